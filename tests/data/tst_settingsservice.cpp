/*
 * Tests the settings service's server test and server update against a real central server and a
 * fresh temporary settings file for each case. A test tells whether the central connection was
 * replaced by comparing the connection's backend process id before and after. updateServer takes
 * the typed settings and a callback that is asked whether to save anyway when the server refuses
 * them, and the tests count the times it is asked. cleanup restarts the server when a test stopped
 * it, so later cases find it running.
 */
#include "data/DBConnection.h"
#include "data/SettingsService.h"
#include "support/CentralServer.h"
#include "support/ProgramFolderFixture.h"
#include "support/SettingsFixture.h"
#include "support/TestDatabases.h"

#include <QtTest>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;
using ServerTest = SettingsService::ServerTest;
using ServerUpdate = SettingsService::ServerUpdate;

Q_DECLARE_METATYPE(ServerUpdate)
Q_DECLARE_METATYPE(ServerTest)

// The server dialog's check and commit logic, against the real settings file and a real central
// server, without a window. The reader rules, which need no server, are tested in tst_settingsrules.
class TestSettingsService : public QObject
{
    Q_OBJECT

    // Outlives the databases made for each case.
    WaitsInProgress m_waits;
    std::unique_ptr<test::TestDatabases> m_databases;
    test::CentralServer m_server;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    const ReaderSettings m_stored{u"127.0.0.21"_s, u"0"_s, u"127.0.0.22"_s, u"0"_s};

    // pg_backend_pid names the server process behind the current connection, so a different value
    // means a new connection. An empty string means the query gave no row.
    QString centralSession()
    {
        const auto result =
            QCoro::waitFor(m_databases->cnCentral().query(u"select pg_backend_pid() as pid"_s));
        return result.hasRow() ? result.firstRow->text(u"pid"_s) : QString();
    }

private slots:
    void initTestCase()
    {
        CORVANE_START_CENTRAL_OR_SKIP(m_server);
        // A second login, with a quote in its password, that serverUpdateOutcomes logs in as to
        // tell its new connection from the stored one.
        QVERIFY(m_server.exec(u"create role other_gate login password 'It''s new'"_s));
        QVERIFY(m_server.exec(u"grant select on bottomscroll to other_gate"_s));
    }

    void init()
    {
        m_databases = std::make_unique<test::TestDatabases>(m_waits);
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        QVERIFY(m_folder->writeSettings(m_server.settings(), m_stored));
        QVERIFY(test::openSettings(*m_databases, m_folder->programFolder()));
    }

    void cleanup()
    {
        // Runs before the databases are dropped, so a case that stopped the server leaves it
        // running for the next one.
        if (!m_server.isRunning())
            QVERIFY(m_server.restart());
        m_databases.reset();
        m_folder.reset();
    }

    void aFailedServerWriteLeavesTheStoredRowsAsTheyWere()
    {
        QVERIFY(test::addServerRow(*m_databases, {u"127.0.0.42"_s, u"second"_s, u"u"_s, u"p"_s}));
        const auto serversBefore = test::storedServers(*m_databases);
        // The locked table makes the write fail after the typed values pass their check.
        QVERIFY(test::lockTable(*m_databases, u"MSServer"_s));
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        const QString session = centralSession();
        ServerSettings typed = m_server.settings();
        // Good values and no callback: the write fails without asking and keeps the old
        // connection.
        const auto updated = QCoro::waitFor(m_databases->service.updateServer(typed, {}));
        QCOMPARE(updated.result, ServerUpdate::WriteFailed);
        QVERIFY(!updated.error.contains(typed.serverpwd));
        QCOMPARE(test::storedServers(*m_databases), serversBefore);
        QCOMPARE(centralSession(), session); // the station goes on with the connection it had

        // Wrong values, with the callback answering yes, give a separate result for a write that
        // fails after asking.
        typed.serverpwd = u"wrong"_s;
        QCOMPARE(QCoro::waitFor(m_databases->service.updateServer(typed, [] { return true; })).result,
                 ServerUpdate::WriteFailedAfterAsk);
        QCOMPARE(test::storedServers(*m_databases), serversBefore);
        QCOMPARE(centralSession(), session);
    }

    void testNeverTouchesTheCentralConnectionOrTheRow_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<ServerTest>("outcome");
        QTest::newRow("good") << test::CentralServer::password() << ServerTest::Succeeded;
        QTest::newRow("wrong password") << u"wrong"_s << ServerTest::Failed;
        // A password of spaces only is Blank, reported without connecting.
        QTest::newRow("blank password") << u"  "_s << ServerTest::Blank;
    }
    void testNeverTouchesTheCentralConnectionOrTheRow()
    {
        QFETCH(QString, password);
        QFETCH(ServerTest, outcome);
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        const QString session = centralSession();
        QVERIFY(!session.isEmpty());
        const auto before = test::storedServers(*m_databases);
        ServerSettings typed = m_server.settings();
        typed.serverpwd = password;
        // A test result of any kind must leave both the session and the stored rows alone.
        QCOMPARE(QCoro::waitFor(m_databases->service.testServer(typed)).result, outcome);
        QCOMPARE(centralSession(), session);
        QCOMPARE(test::storedServers(*m_databases), before);
    }

    void serverUpdateOutcomes_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("answer"); // -1: the question must not be asked
        QTest::addColumn<ServerUpdate>("outcome");
        QTest::addColumn<bool>("written");
        QTest::addColumn<bool>("centralReplaced");
        // Only good values replace the central connection. Saving anyway after a refusal writes
        // the rows but keeps the old connection.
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
        // The extra row shows that a save writes every stored server row.
        QVERIFY(test::addServerRow(*m_databases, {u"127.0.0.43"_s, u"other"_s, u"u"_s, u"p"_s}));
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        const QString session = centralSession();
        const auto before = test::storedServers(*m_databases);

        // A different login than the stored one, so the new connection can be told from the old.
        ServerSettings typed{m_server.address(), test::CentralServer::database(), u"other_gate"_s,
                             password == test::CentralServer::password() ? u"It's new"_s : password};
        int asked = 0;
        const auto result = QCoro::waitFor(m_databases->service.updateServer(typed, [&] {
                                ++asked;
                                return answer == 1;
                            })).result;
        QCOMPARE(result, outcome);
        QCOMPARE(asked, answer < 0 ? 0 : 1);
        const auto stored = test::storedServers(*m_databases);
        QCOMPARE(stored.size(), before.size());
        for (int i = 0; i < stored.size(); ++i)
            QCOMPARE(stored[i], written ? typed : before[i]);
        QVERIFY(m_databases->cnCentral().isOpen());
        // When replaced, the new connection must belong to the typed login.
        QCOMPARE(centralSession() != session, centralReplaced);
        if (centralReplaced) {
            const auto user = QCoro::waitFor(m_databases->cnCentral().query(u"select current_user as who"_s));
            QCOMPARE(user.firstRow->text(u"who"_s), u"other_gate"_s);
        }
    }

    void aCentralConnectionThatFailsAfterAPassingTestChangesNothing()
    {
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
        const QString session = centralSession();
        const auto before = test::storedServers(*m_databases);
        // The short login timeout keeps the connection attempt to the stopped server from taking
        // long; it is set back to 5 below.
        m_databases->threads().setLoginTimeoutSeconds(2);
        ServerSettings typed = m_server.settings();
        typed.serveruid = u"gate"_s;
        bool asked = false;
        const auto saveAnyway = [&] {
            asked = true;
            return true;
        };
        // Passed as the fourth argument, this stops the server after the typed values have been
        // tested, so only the new connection fails.
        const auto serverGoesAway = [this] { m_server.stop(); };
        const auto updated =
            QCoro::waitFor(m_databases->service.updateServer(typed, saveAnyway, {}, serverGoesAway));
        QCOMPARE(updated.result, ServerUpdate::ConnectionFailed);
        m_databases->threads().setLoginTimeoutSeconds(5);
        // A connection failure is not put to the user, writes nothing, and leaves the old
        // connection made and open.
        QVERIFY(!asked);
        QVERIFY(!updated.error.contains(typed.serverpwd));
        QCOMPARE(test::storedServers(*m_databases), before);
        QVERIFY(m_databases->cnCentral().isMade());
        QVERIFY(m_databases->cnCentral().isOpen());
        QVERIFY(m_server.restart());
    }
};

QTEST_GUILESS_MAIN(TestSettingsService)
#include "tst_settingsservice.moc"
