/*
 * Drives Startup::Main end to end against a running central server and a throwaway program folder,
 * checking which message boxes appear, which connections open and whether the main window shows.
 * The answer hook set once in initTestCase records every message box into m_boxes and answers Ok,
 * so no case blocks on a dialog and each case can count the boxes it caused. init builds a fresh
 * folder fixture and Startup for each case and points its services at the shared fake clock and
 * that folder. cleanup waits for the handler queue to go idle before shutdown, and destroys the
 * Startup before the folder it reads.
 */
#include "app/Startup.h"
#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "dialogs/MessageBox.h"
#include "display/MainForm.h"
#include "eventloop/HandlerQueue.h"
#include "support/CentralServer.h"
#include "support/FakeClock.h"
#include "support/Privileges.h"
#include "support/ProgramFolderFixture.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {
// Runs one statement on a SQLite file through a short-lived named connection and answers whether
// it both opened and ran without error. The inner block ends db's life before removeDatabase,
// because Qt keeps a named connection while a handle to it is still alive.
bool execOnFile(const QString& path, const QString& sql)
{
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"fixture-edit"_s);
        db.setDatabaseName(path);
        ok = db.open() && db.exec(sql).lastError().type() == QSqlError::NoError;
        db.close();
    }
    QSqlDatabase::removeDatabase(u"fixture-edit"_s);
    return ok;
}

// What the answer hook keeps from each box, so a case can check text, title and icon after Main
// has returned.
struct ShownBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon;
};
} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

    test::CentralServer m_server;
    // Recreated in init, so each case starts from its own folder and settings file.
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    QList<ShownBox> m_boxes;
    // Shared by all cases; cleanup resets it after a case moves it.
    test::FakeClock m_clock;
    // Reset in cleanup before m_folder, since its services were given m_folder->programFolder().
    std::unique_ptr<Startup> m_startup;

private slots:
    void initTestCase()
    {
        CORVANE_START_CENTRAL_OR_SKIP(m_server);
        // Every box is recorded and answered Ok at once, so Main never waits on a user.
        MessageBox::setAnswerHook([this](QMessageBox& box) {
            m_boxes.append({box.windowTitle(), box.text(), box.icon()});
            return QMessageBox::Ok;
        });
    }

    void init()
    {
        m_boxes.clear();
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        m_startup = std::make_unique<Startup>();
        m_startup->services().clock = &m_clock;
        m_startup->services().folder = m_folder->programFolder();
    }

    void cleanup()
    {
        // The window's start-up tick may still be waiting on the server or in its reader dialog.
        const HandlerQueue& queue = m_startup->services().queue;
        QTRY_VERIFY_WITH_TIMEOUT(!queue.busy() && !queue.modalOpen() && queue.pending() == 0, 30000);
        m_startup->shutdown();
        m_startup.reset();
        m_folder.reset();
        m_clock.reset();
    }

    // Start-up reads the password; from then on the process can neither dump core nor be read
    // through /proc or ptrace by another process of the same user.
    void theStationIsNotDumpableOnceStarted()
    {
        // Forces the flag on first, so the last check proves Main turned it off rather than
        // finding it left off by an earlier case.
        QCOMPARE(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
        QCOMPARE(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
        QVERIFY(m_folder->writeSettings(m_server.settings(), std::nullopt));
        QVERIFY(QCoro::waitFor(m_startup->Main()));
        QCOMPARE(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    }

    void workingServerOpensEverythingWithoutAMessage()
    {
        QVERIFY(m_folder->writeSettings(m_server.settings(), std::nullopt));
        const QDateTime before = m_clock.now();
        QVERIFY(QCoro::waitFor(m_startup->Main()));
        QVERIFY(m_boxes.isEmpty());
        QVERIFY(m_startup->services().databases.cnSettings().isOpen());
        QVERIFY(m_startup->services().databases.cnCentral().isOpen());
        QVERIFY(m_startup->mainForm());
        // The check time must come from this run; one second of slack below the moment taken
        // before Main.
        QVERIFY(m_startup->mainForm()->station().lastCheck() >= before.addSecs(-1));
        QVERIFY(m_startup->mainForm()->isVisible());
    }

    void noServerRowShowsTheWindowSilently()
    {
        // No server row at all: Main succeeds silently and the central connection is never made,
        // unlike the refused rows below, where it is made but does not open.
        QVERIFY(m_folder->writeSettings(std::nullopt, std::nullopt));
        QVERIFY(QCoro::waitFor(m_startup->Main()));
        QVERIFY(m_boxes.isEmpty());
        QVERIFY(!m_startup->services().databases.cnCentral().isMade());
        QVERIFY(m_startup->mainForm()->isVisible());
    }

    void unreachableOrRefusingServerWarnsOnceThenShowsTheWindow_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("password");
        QTest::newRow("server as a host name") << u"localhost"_s << test::CentralServer::password();
        QTest::newRow("login refused") << QString() << u"wrong"_s;
    }
    void unreachableOrRefusingServerWarnsOnceThenShowsTheWindow()
    {
        QFETCH(QString, server);
        QFETCH(QString, password);
        ServerSettings settings = m_server.settings();
        // An empty server column keeps the working address, so the login row differs only in its
        // password; the host-name row keeps the right password.
        if (!server.isEmpty())
            settings.servername = server;
        settings.serverpwd = password;
        QVERIFY(m_folder->writeSettings(settings, std::nullopt));
        QVERIFY(QCoro::waitFor(m_startup->Main()));
        // Exactly one warning, whichever way the connection failed.
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].text, u"Failed to connect to MSSQL Server."_s);
        QCOMPARE(m_boxes[0].title, u"ZORVIK"_s);
        QCOMPARE(m_boxes[0].icon, QMessageBox::Warning);
        QVERIFY(!m_startup->services().databases.cnCentral().isOpen());
        QVERIFY(m_startup->mainForm()->isVisible());
    }

    void missingOrUnreadableSettingsEndTheStart_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("reported");
        QTest::newRow("missing") << u"missing"_s << u"does not exist"_s;
        QTest::newRow("a folder in its place") << u"folder"_s << u"not a file"_s;
        QTest::newRow("not a database") << u"garbage"_s << u"not a database"_s;
        QTest::newRow("no MSServer table") << u"no table"_s << u"it has no MSServer table"_s;
        QTest::newRow("locked by another program") << u"locked"_s << u"locked"_s;
        QTest::newRow("no read permission") << u"unreadable"_s << u"Permission denied"_s;
    }
    void missingOrUnreadableSettingsEndTheStart()
    {
        QFETCH(QString, cause);
        QFETCH(QString, reported);
        const QString path = m_folder->settingsFile();
        QSqlDatabase holder;
        // Engaged only for the unreadable case and reset right after Main, so the process has its
        // rights back for the checks and cleanup.
        std::optional<test::DacOverrideDropped> withoutOverride;
        if (cause == u"folder"_s) {
            QVERIFY(QDir().mkpath(path));
        } else if (cause == u"garbage"_s) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("this is not a settings file\n").repeated(200));
        } else if (cause == u"no table"_s) {
            QVERIFY(m_folder->writeSettings(m_server.settings(), std::nullopt));
            QVERIFY(execOnFile(path, u"drop table MSServer"_s));
        } else if (cause == u"locked"_s) {
            QVERIFY(m_folder->writeSettings(m_server.settings(), std::nullopt));
            // Holds an exclusive transaction on the settings file for the whole of Main; it is
            // rolled back only after Main returns.
            holder = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"lock-holder"_s);
            holder.setDatabaseName(path);
            QVERIFY(holder.open());
            QVERIFY(holder.exec(u"begin exclusive"_s).lastError().type() == QSqlError::NoError);
        } else if (cause == u"unreadable"_s) {
            QVERIFY(m_folder->writeSettings(m_server.settings(), std::nullopt));
            QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
            withoutOverride.emplace(); // root reads any file unless it gives up that right
        }
        const bool started = QCoro::waitFor(m_startup->Main());
        withoutOverride.reset();
        if (holder.isOpen()) {
            holder.exec(u"rollback"_s);
            holder.close();
        }
        // The handle must be dropped before removeDatabase, or the named connection would stay
        // registered into the next case.
        holder = QSqlDatabase();
        QSqlDatabase::removeDatabase(u"lock-holder"_s);

        QVERIFY(!started);
        QVERIFY(!m_startup->mainForm());
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].icon, QMessageBox::Critical);
        const QString& text = m_boxes[0].text;
        QVERIFY2(text.contains(u"School.db"_s), qPrintable(text));
        QVERIFY2(text.contains(reported, Qt::CaseInsensitive), qPrintable(text));
        // Only the missing-table cause may name MSServer in the message.
        if (cause != u"no table"_s)
            QVERIFY2(!text.contains(u"MSServer"_s), qPrintable(text));
        if (cause == u"missing"_s)
            QVERIFY(text.contains(m_folder->path()));
    }

    void rerunReplacesConnectionsButKeepsTheOneWindow()
    {
        QVERIFY(m_folder->writeSettings(m_server.settings(), std::nullopt));
        QVERIFY(QCoro::waitFor(m_startup->Main()));
        MainForm* window = m_startup->mainForm();
        // A fixed moment makes the second run's check time exactly comparable; the clock is reset
        // right after so later steps use the default.
        m_clock.set(QDateTime(QDate(2030, 1, 1), QTime(8, 0)));
        QVERIFY(QCoro::waitFor(m_startup->Main()));
        m_clock.reset();
        QCOMPARE(m_startup->mainForm(), window);
        QCOMPARE(window->station().lastCheck(), QDateTime(QDate(2030, 1, 1), QTime(8, 0)));
        QVERIFY(m_startup->services().databases.cnCentral().isOpen());
        // The first run's session must end once the second run replaced it, leaving at most one.
        QTRY_VERIFY_WITH_TIMEOUT(m_server.stationSessionsAtMost(1), 5000);

        // A re-run that finds the settings file gone reports it and keeps the station running.
        QFile::remove(m_folder->settingsFile());
        // On a re-run Main still answers true with the file gone, unlike a first start; the one
        // box is the report, the window is the same, and the settings connection from the first
        // run stays open.
        QVERIFY(QCoro::waitFor(m_startup->Main()));
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_startup->mainForm(), window);
        QVERIFY(m_startup->services().databases.cnSettings().isOpen());
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
