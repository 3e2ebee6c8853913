#include "data/DBConnection.h"
#include "data/SettingsService.h"
#include "support/CentralServer.h"
#include "support/ProgramFolderFixture.h"
#include "support/SettingsFixture.h"

#include <QtTest>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;
using SettingsService::ReaderUpdate;
using SettingsService::ServerTest;
using SettingsService::ServerUpdate;

Q_DECLARE_METATYPE(ServerUpdate)
Q_DECLARE_METATYPE(ServerTest)

// The settings dialogs' load, check and commit logic, against the real settings file and a real
// central server, without a window.
class TestSettingsService : public QObject
{
    Q_OBJECT

    test::CentralServer m_server;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    const ReaderSettings m_stored{u"127.0.0.21"_s, u"0"_s, u"127.0.0.22"_s, u"0"_s};

    QString centralSession()
    {
        const auto result = DBConnection::cnCentral().query(u"select pg_backend_pid() as pid"_s);
        return result.hasRow() ? result.firstRow->text(u"pid"_s) : QString();
    }

private slots:
    void initTestCase()
    {
        CORVANE_START_CENTRAL_OR_SKIP(m_server);
        QVERIFY(m_server.exec(u"create role other_gate login password 'It''s new'"_s));
        QVERIFY(m_server.exec(u"grant select on bottomscroll to other_gate"_s));
    }

    void init()
    {
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        QVERIFY(m_folder->writeSettings(m_server.settings(), m_stored));
        QVERIFY(test::openSettings());
    }

    void cleanup()
    {
        SettingsService::setBeforeCentralOpenForTesting({});
        if (!m_server.isRunning())
            QVERIFY(m_server.restart());
        DBConnection::cnCentral().release();
        DBConnection::cnTest().release();
        DBConnection::cnSettings().release();
        m_folder.reset();
    }

    void cleanupTestCase() { DBConnection::shutdown(); }

    void blankMeansEmptyOrSpacesOnly_data()
    {
        // "%1" stands for the stored value of the field the row is tried on.
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("blank");
        QTest::newRow("empty") << QString() << true;
        QTest::newRow("spaces") << u"   "_s << true;
        QTest::newRow("tab and spaces") << u" \t "_s << true;
        QTest::newRow("leading blank") << u" %1"_s << false;
        QTest::newRow("trailing blank") << u"%1 "_s << false;
        QTest::newRow("as stored (the keys are 0)") << u"%1"_s << false;
    }
    void blankMeansEmptyOrSpacesOnly()
    {
        QFETCH(QString, value);
        QFETCH(bool, blank);
        // Any one blank field of four stops the update, whichever it is.
        for (int field = 0; field < 4; ++field) {
            QStringList fields = SettingsService::fields(m_stored);
            fields[field] = QString(value).replace(u"%1"_s, fields[field]);
            QCOMPARE(SettingsService::isBlank(fields[field]), blank);
            const ReaderSettings typed{fields[0], fields[1], fields[2], fields[3]};
            QCOMPARE(SettingsService::updateReaders(typed),
                     blank ? ReaderUpdate::Blank : ReaderUpdate::Saved);
            QCOMPARE(test::storedReaders().first(), blank ? m_stored : typed);
        }
    }

    void unusableValuesAreRefusedAndNothingIsWritten_data()
    {
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("says");
        const QStringList good{u"127.0.0.5"_s, u"5151"_s, u"127.0.0.6"_s, u"6262"_s};
        auto with = [&](int field, const QString& value) {
            QStringList typed = good;
            typed[field] = value;
            return typed;
        };
        QTest::newRow("entrance address with a leading zero")
            << with(0, u"127.0.0.010"_s) << 0 << u"entrance reader's IP address"_s;
        QTest::newRow("exit address is the wildcard") << with(2, u"0.0.0.0"_s) << 2 << u"single device"_s;
        QTest::newRow("exit address is broadcast")
            << with(2, u" 255.255.255.255"_s) << 2 << u"single device"_s;
        QTest::newRow("host name") << with(0, u"reader1.school.lan"_s) << 0 << u"dotted IPv4"_s;
        QTest::newRow("entrance key with a quote")
            << with(1, u"12'34"_s) << 1 << u"entrance reader's communication key"_s;
        QTest::newRow("exit key reads as SQL")
            << with(3, u"O'Brien; drop table readers"_s) << 3 << u"exit reader's communication key"_s;
        QTest::newRow("exit key above 32 bits") << with(3, u"4294967296"_s) << 3 << u"whole number"_s;
        QStringList twoFaults = with(3, u"9z9z"_s);
        twoFaults[2] = u"127.0.0.256"_s;
        QTest::newRow("the first fault in the dialog's order") << twoFaults << 2 << u"0 to 255"_s;
    }
    void unusableValuesAreRefusedAndNothingIsWritten()
    {
        QFETCH(QStringList, typed);
        QFETCH(int, field);
        QFETCH(QString, says);
        QString error;
        int unusable = -1;
        QCOMPARE(SettingsService::updateReaders({typed[0], typed[1], typed[2], typed[3]}, &error, &unusable),
                 ReaderUpdate::Unusable);
        QCOMPARE(unusable, field);
        QVERIFY2(error.contains(says), qPrintable(error));
        // A key is a secret: even a wrong one is not repeated back.
        QVERIFY2(!error.contains(typed[1]) && !error.contains(typed[3]), qPrintable(error));
        QCOMPARE(test::storedReaders(), QList<ReaderSettings>{m_stored});
    }

    void readerUpdateWritesEveryRowAndInsertsIntoAnEmptyTable_data() { test::addStoredRowCounts(); }
    void readerUpdateWritesEveryRowAndInsertsIntoAnEmptyTable()
    {
        QFETCH(int, rows);
        QVERIFY(m_folder->writeSettings(m_server.settings(), rows ? std::optional(m_stored) : std::nullopt));
        QVERIFY(test::openSettings());
        for (int i = 1; i < rows; ++i)
            QVERIFY(test::addReaderRow({u"127.0.0.%1"_s.arg(30 + i), u"%1"_s.arg(i), u"x"_s, u"y"_s}));
        QCOMPARE(SettingsService::loadReaders().hasRow(), rows > 0);
        if (rows)
            QCOMPARE(SettingsService::loadReaders().values, m_stored);

        const ReaderSettings typed{u" 127.0.0.5"_s, u"+1234 "_s, u"127.0.0.6 "_s, u" 007"_s};
        QString error;
        QCOMPARE(SettingsService::updateReaders(typed, &error), ReaderUpdate::Saved);
        const auto stored = test::storedReaders();
        QCOMPARE(stored.size(), std::max(rows, 1));
        for (const ReaderSettings& row : stored)
            QCOMPARE(row, typed);
        QCOMPARE(SettingsService::loadReaders().values, typed);
    }

    void aFailedWriteLeavesTheStoredRowsAsTheyWere()
    {
        QVERIFY(test::addReaderRow({u"127.0.0.40"_s, u"7"_s, u"127.0.0.41"_s, u"8"_s}));
        QVERIFY(test::addServerRow({u"127.0.0.42"_s, u"second"_s, u"u"_s, u"p"_s}));
        const auto readersBefore = test::storedReaders();
        const auto serversBefore = test::storedServers();
        QVERIFY(test::lockTable(u"readers"_s));
        QVERIFY(test::lockTable(u"MSServer"_s));
        QString error;
        QCOMPARE(SettingsService::updateReaders({u"127.0.0.1"_s, u"2"_s, u"127.0.0.3"_s, u"90210"_s}, &error),
                 ReaderUpdate::WriteFailed);
        QVERIFY(!error.isEmpty());
        QVERIFY(!error.contains(u"90210"_s));
        QCOMPARE(test::storedReaders(), readersBefore);

        QVERIFY(DBConnection::ReconnectCentral());
        const QString session = centralSession();
        ServerSettings typed = m_server.settings();
        error.clear();
        QCOMPARE(SettingsService::updateServer(typed, {}, &error), ServerUpdate::WriteFailed);
        QVERIFY(!error.contains(typed.serverpwd));
        QCOMPARE(test::storedServers(), serversBefore);
        QCOMPARE(centralSession(), session); // the station goes on with the connection it had

        typed.serverpwd = u"wrong"_s;
        QCOMPARE(SettingsService::updateServer(
                     typed, [] { return true; }, &error),
                 ServerUpdate::WriteFailedAfterAsk);
        QCOMPARE(test::storedServers(), serversBefore);
        QCOMPARE(centralSession(), session);
    }

    void testNeverTouchesTheCentralConnectionOrTheRow_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<ServerTest>("outcome");
        QTest::newRow("good") << test::CentralServer::password() << ServerTest::Succeeded;
        QTest::newRow("wrong password") << u"wrong"_s << ServerTest::Failed;
        QTest::newRow("blank password") << u"  "_s << ServerTest::Blank;
    }
    void testNeverTouchesTheCentralConnectionOrTheRow()
    {
        QFETCH(QString, password);
        QFETCH(ServerTest, outcome);
        QVERIFY(DBConnection::ReconnectCentral());
        const QString session = centralSession();
        QVERIFY(!session.isEmpty());
        const auto before = test::storedServers();
        ServerSettings typed = m_server.settings();
        typed.serverpwd = password;
        QCOMPARE(SettingsService::testServer(typed), outcome);
        QCOMPARE(centralSession(), session);
        QCOMPARE(test::storedServers(), before);
    }

    void serverUpdateOutcomes_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("answer"); // -1: the question must not be asked
        QTest::addColumn<ServerUpdate>("outcome");
        QTest::addColumn<bool>("written");
        QTest::addColumn<bool>("centralReplaced");
        QTest::newRow("good values") << test::CentralServer::password() << -1 << ServerUpdate::Saved << true
                                     << true;
        QTest::newRow("refused, save anyway")
            << u"wrong"_s << 1 << ServerUpdate::SavedAnyway << true << false;
        QTest::newRow("refused, do not save") << u"wrong"_s << 0 << ServerUpdate::NotSaved << false << false;
        QTest::newRow("blank") << u" "_s << -1 << ServerUpdate::Blank << false << false;
    }
    void serverUpdateOutcomes()
    {
        QFETCH(QString, password);
        QFETCH(int, answer);
        QFETCH(ServerUpdate, outcome);
        QFETCH(bool, written);
        QFETCH(bool, centralReplaced);
        QVERIFY(test::addServerRow({u"127.0.0.43"_s, u"other"_s, u"u"_s, u"p"_s}));
        QVERIFY(DBConnection::ReconnectCentral());
        const QString session = centralSession();
        const auto before = test::storedServers();

        // A different login than the stored one, so the new connection can be told from the old.
        ServerSettings typed{m_server.address(), test::CentralServer::database(), u"other_gate"_s,
                             password == test::CentralServer::password() ? u"It's new"_s : password};
        int asked = 0;
        const auto result = SettingsService::updateServer(typed, [&] {
            ++asked;
            return answer == 1;
        });
        QCOMPARE(result, outcome);
        QCOMPARE(asked, answer < 0 ? 0 : 1);
        const auto stored = test::storedServers();
        QCOMPARE(stored.size(), before.size());
        for (int i = 0; i < stored.size(); ++i)
            QCOMPARE(stored[i], written ? typed : before[i]);
        QVERIFY(DBConnection::cnCentral().isOpen());
        QCOMPARE(centralSession() != session, centralReplaced);
        if (centralReplaced) {
            const auto user = DBConnection::cnCentral().query(u"select current_user as who"_s);
            QCOMPARE(user.firstRow->text(u"who"_s), u"other_gate"_s);
        }
    }

    void aCentralConnectionThatFailsAfterAPassingTestChangesNothing()
    {
        QVERIFY(DBConnection::ReconnectCentral());
        const QString session = centralSession();
        const auto before = test::storedServers();
        CentralConnection::setLoginTimeoutSeconds(2);
        SettingsService::setBeforeCentralOpenForTesting([this] { m_server.stop(); });
        ServerSettings typed = m_server.settings();
        typed.serveruid = u"gate"_s;
        bool asked = false;
        QString error;
        QCOMPARE(SettingsService::updateServer(
                     typed,
                     [&] {
                         asked = true;
                         return true;
                     },
                     &error),
                 ServerUpdate::ConnectionFailed);
        CentralConnection::setLoginTimeoutSeconds(5);
        QVERIFY(!asked);
        QVERIFY(!error.contains(typed.serverpwd));
        QCOMPARE(test::storedServers(), before);
        QVERIFY(DBConnection::cnCentral().isMade());
        QVERIFY(DBConnection::cnCentral().isOpen());
        QVERIFY(m_server.restart());
    }
};

QTEST_GUILESS_MAIN(TestSettingsService)
#include "tst_settingsservice.moc"
