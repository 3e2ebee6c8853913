/*
 * Exercises the central-database side of TestDatabases against a live test server: how connection
 * strings are built, when ReconnectCentral and TestCentralConnection succeed or fail, person
 * lookups with bound values, certificate checks, and how stopped, paused or locked servers are
 * survived. Each case gets fresh databases and a program folder from init. useSettings writes the
 * server row into the folder's settings file and opens cnSettings on it, which is where
 * ReconnectCentral reads the server from, so it must come before the first reconnect. Cases that
 * shorten the database threads' statement or login time-outs set them back to five seconds at
 * their end.
 */
#include "data/CentralQueries.h"
#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "support/CentralServer.h"
#include "support/ProgramFolderFixture.h"
#include "support/SilentHost.h"
#include "support/TestDatabases.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;

class TestCentralDatabase : public QObject
{
    Q_OBJECT

    // Outlives the databases made for each case.
    WaitsInProgress m_waits;
    // Reset before m_folder in cleanup, so its settings connection closes before the folder goes.
    std::unique_ptr<test::TestDatabases> m_databases;
    test::CentralServer m_server;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;

    // std::nullopt writes a settings file with no MSServer row, as the first failure row uses.
    void useSettings(const std::optional<ServerSettings>& server)
    {
        QVERIFY(m_folder->writeSettings(server, std::nullopt));
        QString error;
        QVERIFY2(m_databases->cnSettings().open(m_folder->settingsFile(), &error), qPrintable(error));
    }

private slots:
    void initTestCase() { CORVANE_START_CENTRAL_OR_SKIP(m_server); }

    void init()
    {
        m_databases = std::make_unique<test::TestDatabases>(m_waits);
        m_folder = std::make_unique<test::ProgramFolderFixture>();
    }

    void cleanup()
    {
        m_databases.reset();
        m_folder.reset();
    }

    void connectionStringIsBuiltAsStoredFields_data()
    {
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("encryption");
        QTest::addColumn<QString>("caFile");
        QTest::addColumn<QString>("expected");
        // The tail of every string with encryption required and no CA file; the off row spells out
        // its own tail.
        const QString required = u"Port=1433;TDS_Version=7.4;Encryption=require;"_s;
        QTest::newRow("plain") << QStringList{u"10.0.0.5"_s, u"att"_s, u"sa"_s, u"pw"_s} << u"required"_s
                               << QString()
                               << u"Driver={SQL Server};Server=10.0.0.5;Database=att;Uid=sa;Pwd=pw;"_s +
                                      required;
        QTest::newRow("empty password")
            << QStringList{u"10.0.0.5"_s, u"att"_s, u"sa"_s, QString()} << u"required"_s << QString()
            << u"Driver={SQL Server};Server=10.0.0.5;Database=att;Uid=sa;Pwd=;"_s + required;
        // A quote and an inner blank need no braces; the value is passed through as it is.
        QTest::newRow("quote and blank inside stay as they are")
            << QStringList{u"10.0.0.5"_s, u"att"_s, u"sa"_s, u"pa'ss word"_s} << u"required"_s << QString()
            << u"Driver={SQL Server};Server=10.0.0.5;Database=att;Uid=sa;Pwd=pa'ss word;"_s + required;
        // A value with a semicolon is wrapped in braces, so the rest stays part of the password
        // and cannot override Port or Encryption.
        QTest::newRow("a semicolon in the password cannot add an attribute")
            << QStringList{u"10.0.0.5"_s, u"att"_s, u"sa"_s, u"x;Port=1;Encryption=off"_s} << u"required"_s
            << QString()
            << u"Driver={SQL Server};Server=10.0.0.5;Database=att;Uid=sa;Pwd={x;Port=1;Encryption=off};"_s +
                   required;
        // Blanks at either end also get braces, so the driver keeps them.
        QTest::newRow("blanks around a value are kept")
            << QStringList{u"10.0.0.5"_s, u"att"_s, u" sa"_s, u" pw "_s} << u"required"_s << QString()
            << u"Driver={SQL Server};Server=10.0.0.5;Database=att;Uid={ sa};Pwd={ pw };"_s + required;
        QTest::newRow("encryption switched off by the administrator")
            << QStringList{u"10.0.0.5"_s, u"att"_s, u"sa"_s, u"pw"_s} << u"off"_s << QString()
            << u"Driver={SQL Server};Server=10.0.0.5;Database=att;Uid=sa;Pwd=pw;Port=1433;TDS_Version=7.4;"
               u"Encryption=off;"_s;
        // With a CA file the string drops Port, TDS_Version and Encryption and names the server by
        // a fixed Servername instead of Server.
        QTest::newRow("certificate checked against a CA file")
            << QStringList{u"10.0.0.5"_s, u"att"_s, u"sa"_s, u"pw"_s} << u"required"_s
            << u"/etc/ssl/school ca.pem"_s
            << u"Driver={SQL Server};Servername=corvane-central;Database=att;Uid=sa;Pwd=pw;"_s;
    }
    void connectionStringIsBuiltAsStoredFields()
    {
        QFETCH(QStringList, values);
        QFETCH(QString, encryption);
        QFETCH(QString, caFile);
        QFETCH(QString, expected);
        // Only the text "off" gives Encryption::Off; any other value in the column means Required.
        CentralSecurity security;
        security.encryption =
            encryption == u"off"_s ? CentralSecurity::Encryption::Off : CentralSecurity::Encryption::Required;
        security.cafile = caFile;
        QCOMPARE(
            DBConnection::centralConnectionString({values[0], values[1], values[2], values[3]}, security),
            expected);
    }

    void reconnectAnswersFalseForEachFailure_data()
    {
        QTest::addColumn<int>("failure");
        QTest::newRow("no MSServer row") << 0;
        QTest::newRow("server stored as a host name fails the probe") << 1;
        QTest::newRow("null server name") << 2;
        QTest::newRow("login refused") << 3;
        QTest::newRow("no such database") << 4;
    }
    void reconnectAnswersFalseForEachFailure()
    {
        QFETCH(int, failure);
        ServerSettings settings = m_server.settings();
        std::optional<ServerSettings> stored = settings;
        // The case numbers match the rows in reconnectAnswersFalseForEachFailure_data; each spoils
        // one field of otherwise working settings.
        switch (failure) {
        case 0:
            stored.reset();
            break;
        case 1:
            stored->servername = u"localhost"_s;
            break;
        case 2:
            stored->servername = QString();
            break;
        case 3:
            stored->serverpwd = u"wrong"_s;
            break;
        case 4:
            stored->serverdatabase = u"nosuch"_s;
            break;
        }
        useSettings(stored);
        QVERIFY(!QCoro::waitFor(m_databases->ReconnectCentral()));
        QVERIFY(!m_databases->cnCentral().isOpen());
        QVERIFY(!m_databases->lastCentralFailure().isEmpty());
        // Whatever the failure, the saved reason must never repeat the real password.
        QVERIFY(!m_databases->lastCentralFailure().contains(test::CentralServer::password()));
        // Only inside the network namespace; there the host name reaches the server, so its
        // failure on reconnect comes from the probe alone.
        if (failure == 1 && qEnvironmentVariable("CORVANE_IN_NETNS") == u"1"_s) {
            // The same values pass the test, which makes no probe.
            QVERIFY(QCoro::waitFor(m_databases->TestCentralConnection(
                u"localhost"_s, settings.serverdatabase, settings.serveruid, settings.serverpwd)));
        }
    }

    void reconnectOpensAFreshConnectionAndQueriesWork()
    {
        // The first line is the one readMarquee must return; its quote must come back unchanged.
        QVERIFY(m_server.setMarquee({u"Welcome to St. Agnes'"_s, u"second"_s}));
        useSettings(m_server.settings());
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        QVERIFY(m_databases->cnCentral().isOpen());
        const auto marquee = QCoro::waitFor(CentralQueries::readMarquee(m_databases->cnCentral()));
        QVERIFY2(marquee.ok, qPrintable(marquee.error));
        QVERIFY(marquee.hasRow);
        QCOMPARE(marquee.text, u"Welcome to St. Agnes'"_s);
    }

    void aFailedProbeLeavesAnOpenConnectionOpen()
    {
        useSettings(m_server.settings());
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        // The new row names an unreachable address; the settings are reopened so ReconnectCentral
        // reads it.
        QVERIFY(m_folder->writeSettings(ServerSettings{u"not-an-address"_s, u"x"_s, u"x"_s, u"x"_s},
                                        std::nullopt));
        QString error;
        QVERIFY(m_databases->cnSettings().open(m_folder->settingsFile(), &error));
        // The failed reconnect must leave the connection from the first reconnect open and usable.
        QVERIFY(!QCoro::waitFor(m_databases->ReconnectCentral()));
        QVERIFY(m_databases->cnCentral().isOpen());
        QVERIFY(QCoro::waitFor(CentralQueries::readMarquee(m_databases->cnCentral())).ok);
    }

    // TestCentralConnection works on cnTest, which must be closed after a success and after a
    // refusal alike.
    void testConnectionNeverTouchesTheCentralConnection()
    {
        useSettings(m_server.settings());
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        const auto s = m_server.settings();
        QVERIFY(QCoro::waitFor(
            m_databases->TestCentralConnection(s.servername, s.serverdatabase, s.serveruid, s.serverpwd)));
        QVERIFY(!m_databases->cnTest().isOpen());
        QVERIFY(!QCoro::waitFor(
            m_databases->TestCentralConnection(s.servername, s.serverdatabase, s.serveruid, u"bad"_s)));
        QVERIFY(!m_databases->cnTest().isOpen());
        QVERIFY(m_databases->cnCentral().isOpen());
        QVERIFY(QCoro::waitFor(CentralQueries::readMarquee(m_databases->cnCentral())).ok);
    }

    void emptyPasswordIsTried()
    {
        // A login role with no password, allowed to read the marquee table.
        QVERIFY(m_server.exec(u"create role nopw login"_s));
        QVERIFY(m_server.exec(u"grant select on bottomscroll to nopw"_s));
        // scram refuses a login without a password: the attempt is made and answered by the server.
        QVERIFY(!QCoro::waitFor(m_databases->TestCentralConnection(
            m_server.address(), test::CentralServer::database(), u"nopw"_s, QString())));
        QVERIFY2(m_databases->lastCentralFailure().contains(u"password"_s, Qt::CaseInsensitive),
                 qPrintable(m_databases->lastCentralFailure()));
    }

    void aPasswordWithBlanksAroundItLogsIn()
    {
        // The stored password has blanks at both ends; the trimmed form must then be refused,
        // proving nothing trims it on the way.
        QVERIFY(m_server.exec(u"create role edged login password ' pa ss '"_s));
        QVERIFY(m_server.exec(u"grant select on bottomscroll to edged"_s));
        const QString server = m_server.address();
        const QString database = test::CentralServer::database();
        QVERIFY2(
            QCoro::waitFor(m_databases->TestCentralConnection(server, database, u"edged"_s, u" pa ss "_s)),
            qPrintable(m_databases->lastCentralFailure()));
        QVERIFY(
            !QCoro::waitFor(m_databases->TestCentralConnection(server, database, u"edged"_s, u"pa ss"_s)));
    }

    void replacedConnectionsEndTheirSessions()
    {
        useSettings(m_server.settings());
        // 25 rounds of reconnect and test connection; afterwards the server must show at most one
        // station session, so each replaced or test connection ended its own.
        for (int i = 0; i < 25; ++i) {
            QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
            const auto s = m_server.settings();
            QVERIFY(QCoro::waitFor(m_databases->TestCentralConnection(s.servername, s.serverdatabase,
                                                                      s.serveruid, s.serverpwd)));
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_server.stationSessionsAtMost(1), 5000);
        // Releasing the last connection must bring the count to zero.
        m_databases->cnCentral().release();
        QTRY_COMPARE_WITH_TIMEOUT(m_server.stationSessions(), 0, 5000);
    }

    void lookupFindsPersonAndRemarkWithBoundValues()
    {
        // Person and remark keys carry a quote, so the lookup only matches when values are bound
        // rather than pasted into the statement.
        QVERIFY(m_server.exec(u"delete from userinfo; delete from remarks"_s));
        QVERIFY(m_server.addPerson(u"1234"_s, u"S-1'A"_s, u"Ann O'Neil"_s, u"Grade 7"_s));
        QVERIFY(
            m_server.addRemark(u"S-1'A"_s, u"2026-03-09 14:05:07"_s, u"2026-03-09 18:00:00"_s, u"Dentist"_s));
        useSettings(m_server.settings());
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        // Exactly the remark's start: the start is included, while one second earlier finds the
        // person with no remark.
        const QDateTime at(QDate(2026, 3, 9), QTime(14, 5, 7));
        auto found = QCoro::waitFor(CentralQueries::lookupPerson(m_databases->cnCentral(), 1234, at));
        QCOMPARE(found.outcome, PersonLookup::Outcome::Found);
        QCOMPARE(found.ssn, u"S-1'A"_s);
        QCOMPARE(found.name, u"Ann O'Neil"_s);
        QCOMPARE(found.remark, u"Dentist"_s); // the period's first end is included
        found = QCoro::waitFor(CentralQueries::lookupPerson(m_databases->cnCentral(), 1234, at.addSecs(-1)));
        QCOMPARE(found.remark, QString());
        // A moment from the station's own clock carries milliseconds; the second it falls in
        // still belongs to a period that ends in that second.
        const QDateTime lastSecond(QDate(2026, 3, 9), QTime(18, 0, 0, 640));
        found = QCoro::waitFor(CentralQueries::lookupPerson(m_databases->cnCentral(), 1234, lastSecond));
        QCOMPARE(found.remark, u"Dentist"_s);
        // An unknown number is answered NotEnrolled, not Failed.
        const auto missing = QCoro::waitFor(CentralQueries::lookupPerson(m_databases->cnCentral(), 99, at));
        QCOMPARE(missing.outcome, PersonLookup::Outcome::NotEnrolled);
    }

    // A school whose server has a real certificate: with the CA file stored, the login goes through
    // only when the certificate is signed by it and names the server's address.
    void aStoredCaFileChecksTheServersCertificate()
    {
        // The certificate check belongs to the SQL Server driver, so the case only runs over TDS.
        if (!test::CentralServer::overTds())
            QSKIP("the certificate check is the SQL Server driver's");
        QTemporaryDir keys;
        // Makes a self-signed certificate and key named after name, with the given subject
        // alternative name; true only when openssl exits with 0.
        auto makeCertificate = [&](const QString& name, const QString& subjectAltName) {
            return QProcess::execute(u"openssl"_s,
                                     {u"req"_s, u"-x509"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s,
                                      u"-days"_s, u"2"_s, u"-subj"_s, u"/CN=school-sql"_s, u"-addext"_s,
                                      u"subjectAltName="_s + subjectAltName, u"-keyout"_s,
                                      keys.filePath(name + u".key"_s), u"-out"_s,
                                      keys.filePath(name + u".pem"_s)}) == 0;
        };
        // server and other both name the server's address but are separate self-signed
        // certificates, so trusting one does not trust the other.
        QVERIFY(makeCertificate(u"server"_s, u"IP:"_s + m_server.address()));
        QVERIFY(makeCertificate(u"other"_s, u"IP:"_s + m_server.address()));
        // named is trusted as its own CA but names only a DNS name, not the address the station
        // dials.
        QVERIFY(makeCertificate(u"named"_s, u"DNS:sql.school.lan"_s));
        const struct
        {
            QString served;
            QString trusted;
            bool connects;
        } cases[] = {{u"server"_s, u"server"_s, true},
                     {u"server"_s, u"other"_s, false},
                     {u"named"_s, u"named"_s, false}};
        useSettings(m_server.settings());
        for (const auto& c : cases) {
            // Restarts the TDS front with this row's certificate before each attempt.
            QVERIFY(m_server.restartTds({u"--certificate"_s, keys.filePath(c.served + u".pem"_s), u"--key"_s,
                                         keys.filePath(c.served + u".key"_s)}));
            CentralSecurity security;
            security.cafile = keys.filePath(c.trusted + u".pem"_s);
            QString error;
            // The CA path is stored in the settings each round, where ReconnectCentral reads it.
            QVERIFY(SettingsStore::writeCentralSecurity(m_databases->cnSettings(), security, &error));
            QCOMPARE(QCoro::waitFor(m_databases->ReconnectCentral()), c.connects);
            if (c.connects) {
                QVERIFY(QCoro::waitFor(CentralQueries::readMarquee(m_databases->cnCentral())).ok);
            } else {
                // A refusal must be classified as CertificateRefused rather than a general login
                // failure.
                QCOMPARE(m_databases->lastCentralFailureCause().cause,
                         DBConnection::CentralFailure::Cause::CertificateRefused);
            }
        }
        // Clears the stored security and restarts TDS without a certificate, so later cases see
        // the plain setup.
        QVERIFY(SettingsStore::writeCentralSecurity(m_databases->cnSettings(), {}, nullptr));
        QVERIFY(m_server.restartTds({}));
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
    }

    void aStoppedServerFailsQueriesWithoutHanging()
    {
        useSettings(m_server.settings());
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        m_server.stop();
        const auto marquee = QCoro::waitFor(CentralQueries::readMarquee(m_databases->cnCentral()));
        QVERIFY(!marquee.ok);
        // A streak of the same failure keeps saying why, not only the first time.
        QStringList reasons;
        for (int i = 0; i < 3; ++i) {
            QVERIFY(!QCoro::waitFor(m_databases->ReconnectCentral()));
            reasons << m_databases->lastCentralFailure();
        }
        // The same stopped server must give the same, full reason on every reconnect of the
        // streak.
        QVERIFY2(reasons[0].contains(u"Nothing accepts connections"_s), qPrintable(reasons[0]));
        QCOMPARE(reasons[1], reasons[0]);
        QCOMPARE(reasons[2], reasons[0]);
        QVERIFY(m_server.restart());
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        QVERIFY(QCoro::waitFor(CentralQueries::readMarquee(m_databases->cnCentral())).ok);
    }

    // A statement the server never answers: a lock held by another session (the query time-out
    // cancels it at the server) and a frozen server (only giving the database thread up helps).
    void aStatementThatNeverAnswersFailsAndTheNextOneWorks_data()
    {
        QTest::addColumn<bool>("frozen");
        QTest::newRow("table locked by another session") << false;
        QTest::newRow("server stopped with SIGSTOP") << true;
    }
    void aStatementThatNeverAnswersFailsAndTheNextOneWorks()
    {
        QFETCH(bool, frozen);
        QVERIFY(m_server.exec(u"delete from userinfo"_s));
        QVERIFY(m_server.addPerson(u"1234"_s, u"S-1"_s, u"Ann"_s, u"Grade 7"_s));
        // One-second time-outs keep each bound short; both are set back to five at the end.
        m_databases->threads().setStatementTimeoutSeconds(1);
        m_databases->threads().setLoginTimeoutSeconds(1);
        useSettings(m_server.settings());
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        QVERIFY(frozen ? m_server.pause() : m_server.holdLock(u"userinfo"_s));

        // A 50 ms timer counts ticks while the lookup waits; at least half the expected ticks
        // proves the event loop kept running, e.g. a 2000 ms wait needs 20 or more.
        int ticks = 0;
        QTimer clock;
        connect(&clock, &QTimer::timeout, this, [&] { ++ticks; });
        clock.start(50);
        QElapsedTimer elapsed;
        elapsed.start();
        const QDateTime at(QDate(2026, 3, 9), QTime(14, 5, 7));
        const auto hung = QCoro::waitFor(CentralQueries::lookupPerson(m_databases->cnCentral(), 1234, at));
        const qint64 took = elapsed.elapsed();
        QCOMPARE(hung.outcome, PersonLookup::Outcome::Failed);
        QVERIFY2(ticks >= took / 50 / 2, qPrintable(u"%1 ticks in %2 ms"_s.arg(ticks).arg(took)));
        if (frozen) {
            // psqlODBC never returns from a frozen server: the window gives the thread up at its
            // bound. FreeTDS gives up by itself once its cancel goes unanswered; either way the
            // wait ends within the bound.
            QVERIFY2(took < m_databases->threads().statementWaitMs() + 1000,
                     qPrintable(QString::number(took)));
            // Only the psqlODBC path abandons the thread, which also leaves the central connection
            // closed.
            if (!test::CentralServer::overTds()) {
                QCOMPARE(m_databases->threads().abandonedThreads(), 1);
                QVERIFY(!m_databases->cnCentral().isOpen());
            }
            QVERIFY(m_server.resume());
            // Once the server resumes, the abandoned thread must end within ten seconds.
            QTRY_COMPARE_WITH_TIMEOUT(m_databases->threads().abandonedThreads(), 0, 10000);
        } else {
            // The server cancelled the statement at the query time-out.
            QVERIFY2(took < m_databases->threads().statementTimeoutSeconds() * 1000 + 1000,
                     qPrintable(QString::number(took)));
            QCOMPARE(m_databases->threads().abandonedThreads(), 0);
            m_server.releaseLock();
        }
        // After either kind of hang a reconnect and a lookup must work again, and only one session
        // may remain.
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        const auto found = QCoro::waitFor(CentralQueries::lookupPerson(m_databases->cnCentral(), 1234, at));
        QCOMPARE(found.outcome, PersonLookup::Outcome::Found);
        QCOMPARE(found.name, u"Ann"_s);
        QTRY_VERIFY_WITH_TIMEOUT(m_server.stationSessionsAtMost(1), 10000);
        m_databases->threads().setStatementTimeoutSeconds(5);
        m_databases->threads().setLoginTimeoutSeconds(5);
    }

    // The person and the remark are one statement: a remarks table that never answers fails the whole
    // lookup at the statement's time-out, never a person without the remark, and the replaced
    // connection still ends its session.
    void aRemarkQueryThatNeverAnswersFailsTheLookupAtItsOwnTimeOut()
    {
        QVERIFY(m_server.exec(u"delete from userinfo; delete from remarks"_s));
        QVERIFY(m_server.addPerson(u"1234"_s, u"S-1"_s, u"Ann"_s, u"Grade 7"_s));
        m_databases->threads().setStatementTimeoutSeconds(1);
        useSettings(m_server.settings());
        // Two reconnects leave a replaced connection whose session must end.
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        QVERIFY(m_server.holdLock(u"remarks"_s));
        QElapsedTimer elapsed;
        elapsed.start();
        const QDateTime at(QDate(2026, 3, 9), QTime(14, 5, 7));
        const auto hung = QCoro::waitFor(CentralQueries::lookupPerson(m_databases->cnCentral(), 1234, at));
        const qint64 took = elapsed.elapsed();
        m_server.releaseLock();
        QCOMPARE(hung.outcome, PersonLookup::Outcome::Failed);
        QVERIFY(!hung.error.isEmpty());
        // At least the one-second time-out and under statementWaitMs: the statement time-out
        // failed it, not a thread given up, as the zero count confirms.
        QVERIFY2(took >= 1000 && took < m_databases->threads().statementWaitMs(),
                 qPrintable(QString::number(took)));
        QCOMPARE(m_databases->threads().abandonedThreads(), 0);
        // An unknown person still gives NotEnrolled once the lock is gone, so the failed statement
        // left the connection usable.
        const auto unknown = QCoro::waitFor(CentralQueries::lookupPerson(m_databases->cnCentral(), 99, at));
        QCOMPARE(unknown.outcome, PersonLookup::Outcome::NotEnrolled);
        QTRY_VERIFY_WITH_TIMEOUT(m_server.stationSessionsAtMost(1), 5000);
        m_databases->threads().setStatementTimeoutSeconds(5);
    }

    // Logins without a time-out of their own against a frozen server: each costs a database thread
    // until the server wakes; only a few may pile up, then requests fail at once.
    void stuckThreadsPileUpOnlyToTheirBound()
    {
        useSettings(m_server.settings());
        m_databases->threads().setLoginTimeoutSeconds(0); // the driver waits for ever
        QVERIFY(m_server.pause());
        // Each failed login against the paused server leaves one more thread waiting, up to
        // kMaxAbandonedThreads.
        for (int i = 0; i < DatabaseThreads::kMaxAbandonedThreads; ++i) {
            QVERIFY(!QCoro::waitFor(m_databases->ReconnectCentral()));
            QCOMPARE(m_databases->threads().abandonedThreads(), i + 1);
        }
        QElapsedTimer elapsed;
        elapsed.start();
        // One more request past the bound fails at once, within loginWaitMs, and says it is still
        // waiting, without adding a thread.
        QVERIFY(!QCoro::waitFor(m_databases->ReconnectCentral()));
        QVERIFY2(elapsed.elapsed() < m_databases->threads().loginWaitMs(),
                 qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY2(m_databases->lastCentralFailure().contains(u"still waiting"_s),
                 qPrintable(m_databases->lastCentralFailure()));
        QCOMPARE(m_databases->threads().abandonedThreads(), DatabaseThreads::kMaxAbandonedThreads);
        QVERIFY(m_server.resume());
        // When the server wakes, the waiting logins finish and the count falls to zero.
        QTRY_COMPARE_WITH_TIMEOUT(m_databases->threads().abandonedThreads(), 0, 20000);
        m_databases->threads().setLoginTimeoutSeconds(5);
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        QVERIFY(QCoro::waitFor(CentralQueries::readMarquee(m_databases->cnCentral())).ok);
        // The logins that woke up late were closed again.
        QTRY_VERIFY_WITH_TIMEOUT(m_server.stationSessionsAtMost(1), 20000);
    }

    void silentServerWaitKeepsTheClockRunning()
    {
        const QString silent = test::silentHost();
        if (silent.isEmpty())
            QSKIP("needs the private network namespace with a silent host");
        // A one-second login time-out bounds the wait for a host that never answers.
        m_databases->threads().setLoginTimeoutSeconds(1);
        int ticks = 0;
        QTimer clock;
        connect(&clock, &QTimer::timeout, this, [&] { ++ticks; });
        clock.start(50);
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(!QCoro::waitFor(m_databases->TestCentralConnection(silent, u"central"_s, u"gate"_s, u"x"_s)));
        // At least half the 50 ms ticks the wait should allow, so the login waits without blocking
        // the event loop.
        QVERIFY2(ticks >= elapsed.elapsed() / 50 / 2,
                 qPrintable(u"%1 ticks in %2 ms"_s.arg(ticks).arg(elapsed.elapsed())));
        m_databases->threads().setLoginTimeoutSeconds(5);
    }
};

QTEST_GUILESS_MAIN(TestCentralDatabase)
#include "tst_centraldatabase.moc"
