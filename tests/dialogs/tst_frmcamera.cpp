/*
 * Drives the server-settings dialog against a live central test server. Each case opens it with
 * frmCamera::showModal while a ModalDriver types into the four boxes and presses Update
 * (PushButton1), Close (PushButton2) or Test (PushButton3), and a BoxRecorder keeps every message
 * box and gives the queued answers. Results are read from the stored MSServer rows through
 * test::storedServers and from the central connection's backend process id, which changes only
 * when that connection is replaced. All Qt log output of the run is recorded so that
 * cleanupTestCase can check that no typed password was logged.
 */
#include "DialogDriver.h"
#include "data/DBConnection.h"
#include "data/SettingsService.h"
#include "dialogs/frmCamera.h"
#include "eventloop/HandlerQueue.h"
#include "support/CentralServer.h"
#include "support/ProgramFolderFixture.h"
#include "support/SettingsFixture.h"
#include "support/SilentHost.h"
#include "support/TestDatabases.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;
using Driver = test::ModalDriver<frmCamera>;

namespace {
// Every message logged during the whole run, kept across cases so that cleanupTestCase can search
// it for passwords.
QStringList g_log;
// The handler in place before recordLog; it is called on from recordLog and put back at the end.
QtMessageHandler g_previousHandler = nullptr;
// Records the message, then forwards it so the usual output still appears.
void recordLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    g_log << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}
} // namespace

class TestFrmCamera : public QObject
{
    Q_OBJECT

    // Outlives the databases and the queue made for each case.
    WaitsInProgress m_waits;
    // Made anew in init and dropped in cleanup; its cnCentral is the station's central connection
    // under test.
    std::unique_ptr<test::TestDatabases> m_databases;
    // One central server for the whole run, started in initTestCase; if a case stops it, cleanup
    // restarts it.
    test::CentralServer m_server;
    // Replaced in each init; its file holds the test server's settings as the single stored row.
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    // Replaced in each init and handed to showModal with the dialog.
    std::unique_ptr<HandlerQueue> m_queue;
    // Each password typed in these tests, so that none may show up in a box or a log line.
    QStringList m_passwords{test::CentralServer::password(), u"It's new"_s, u"wrong-pw-31"_s};

    // A login other than the stored one, so the new central connection can be told from the old.
    QStringList newLogin(const QString& password) const
    {
        // Fields in the order of the four boxes: server, database, login, password. other_gate is
        // the role initTestCase creates, with the password It's new.
        return {m_server.address(), test::CentralServer::database(), u"other_gate"_s, password};
    }
    // The backend process id of the central connection's session. An unchanged id shows the
    // connection was not replaced; an empty string means the query gave no row.
    QString centralSession()
    {
        const auto result =
            QCoro::waitFor(m_databases->cnCentral().query(u"select pg_backend_pid() as pid"_s));
        return result.hasRow() ? result.firstRow->text(u"pid"_s) : QString();
    }

    // In the order SettingsService::fields and newLogin use, so a list index and a box index
    // always name the same field.
    static QList<QLineEdit*> boxes(frmCamera& d) { return {d.txtServer, d.txtDatabase, d.txtUID, d.txtPWD}; }
    static QStringList texts(frmCamera& d)
    {
        QStringList result;
        for (QLineEdit* box : boxes(d))
            result << box->text();
        return result;
    }
    // Clears each box, then types every key, so the dialog receives the same keyboard input an
    // operator would give; values needs one entry per box.
    static void type(frmCamera& d, const QStringList& values)
    {
        const auto edits = boxes(d);
        for (int i = 0; i < edits.size(); ++i) {
            edits[i]->clear();
            QTest::keyClicks(edits[i], values[i]);
        }
    }
    // Test and Update go on after the click while the server is asked: the dialog is driven on once
    // the answer has come.
    static void clickAndWait(frmCamera& d, QPushButton* button)
    {
        // A QVERIFY failing here only leaves this helper, so the driver goes on while the failure
        // still counts. The wait gives up after 60 seconds.
        button->click();
        QVERIFY(QTest::qWaitFor([&d] { return !d.loginUnderWay(); }, 60000));
    }
    static void checkBox(const test::BoxRecorder::Box& box, const QString& text, const QString& title,
                         QMessageBox::Icon icon, QMessageBox::StandardButtons buttons)
    {
        QCOMPARE(box.text, text);
        QCOMPARE(box.title, title);
        QCOMPARE(box.icon, icon);
        QCOMPARE(box.buttons, buttons);
    }

private slots:
    // The handler goes in first so that server start-up and the role creation are recorded too.
    // The doubled quote writes It's new inside the SQL literal.
    void initTestCase()
    {
        g_previousHandler = qInstallMessageHandler(recordLog);
        CORVANE_START_CENTRAL_OR_SKIP(m_server);
        QVERIFY(m_server.exec(u"create role other_gate login password 'It''s new'"_s));
        // Gives the second login read access to bottomscroll.
        QVERIFY(m_server.exec(u"grant select on bottomscroll to other_gate"_s));
    }

    // Each case starts with the test server as the stored row, its certificate pinned, and the
    // central connection open as the stored login. Cases that need other stored rows repeat the
    // folder and settings steps themselves.
    void init()
    {
        m_databases = std::make_unique<test::TestDatabases>(m_waits);
        m_queue = std::make_unique<HandlerQueue>(m_waits);
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        QVERIFY(m_folder->writeSettings(m_server.settings(), std::nullopt));
        QVERIFY(test::openSettings(*m_databases, m_folder->programFolder()));
        // A station set up as the guide says trusts its server's certificate.
        QVERIFY(m_server.pinTdsCertificate(m_databases->cnSettings()));
        QVERIFY(QCoro::waitFor(m_databases->ReconnectCentral()));
    }

    void cleanup()
    {
        // Only the failure case stops the server; restarting it here keeps the next init working.
        if (!m_server.isRunning())
            QVERIFY(m_server.restart());
        // The databases go before the folder that holds their settings file.
        m_databases.reset();
        m_folder.reset();
    }

    void cleanupTestCase()
    {
        // The handler is restored first; then every line of the run is checked against every
        // password the cases type.
        qInstallMessageHandler(g_previousHandler);
        for (const QString& line : std::as_const(g_log)) {
            for (const QString& password : std::as_const(m_passwords))
                QVERIFY2(!line.contains(password), qPrintable(u"a password reached the log"_s));
        }
    }

    // Sizes are in twips, 1440 per inch, scaled by the logical DPI. At 96 dpi, px is 96/1440, so
    // the dialog is 5805·96/1440 = 387 by 2805·96/1440 = 187 pixels. The tab order takes seven
    // presses over eight expected widgets, and the last is txtServer again, so the order must wrap
    // round.
    void looksAsDesignedAndMasksThePassword()
    {
        QList<QWidget*> order;
        QList<QWidget*> expected;
        Driver driver([&](frmCamera& d) {
            QCOMPARE(d.windowTitle(), u"Server"_s);
            QVERIFY(d.windowFlags().testFlag(Qt::Tool));
            QCOMPARE(d.minimumSize(), d.maximumSize());
            const double px = d.logicalDpiX() / 1440.0;
            const double py = d.logicalDpiY() / 1440.0;
            QCOMPARE(d.size(), QSize(qRound(5805 * px), qRound(2805 * py)));
            QCOMPARE(d.Label1->geometry(),
                     QRect(qRound(-315 * px), qRound(360 * py), qRound(1995 * px), qRound(195 * py)));
            QCOMPARE(d.PushButton3->geometry(),
                     QRect(qRound(2475 * px), qRound(2115 * py), qRound(1320 * px), qRound(330 * py)));
            QCOMPARE(d.Label4->text(), u"Password:"_s);
            QCOMPARE(d.PushButton3->text(), u"Test"_s);
            for (QPushButton* button : {d.PushButton1, d.PushButton2, d.PushButton3})
                QVERIFY(!button->icon().pixmap(16, 16).isNull());
            QCOMPARE(d.txtPWD->echoMode(), QLineEdit::Password);
            // The stored password is present only in masked form.
            QVERIFY(!d.txtPWD->displayText().contains(test::CentralServer::password()));

            expected = {d.txtServer,   d.txtDatabase, d.txtUID,      d.txtPWD,
                        d.PushButton1, d.PushButton2, d.PushButton3, d.txtServer};
            order = test::tabOrder(d, expected.size() - 1);
            d.PushButton2->click();
        });
        // Blocks until the dialog closes; the driver acts from inside its event loop.
        frmCamera::showModal(*m_queue, m_databases->service, nullptr);
        QVERIFY(driver.driven);
        QCOMPARE(order, expected);
    }

    void loadShowsTheFirstRow_data() { test::addStoredRowCounts(); }
    void loadShowsTheFirstRow()
    {
        QFETCH(int, rows);
        QVERIFY(
            m_folder->writeSettings(rows ? std::optional(m_server.settings()) : std::nullopt, std::nullopt));
        QVERIFY(test::openSettings(*m_databases, m_folder->programFolder()));
        QVERIFY(m_server.pinTdsCertificate(m_databases->cnSettings()));
        for (int i = 1; i < rows; ++i)
            QVERIFY(test::addServerRow(*m_databases, {u"127.0.0.%1"_s.arg(50 + i), u"db"_s, u"u"_s, u"p"_s}));
        QStringList shown;
        test::BoxRecorder recorder;
        Driver driver([&](frmCamera& d) {
            shown = texts(d);
            d.PushButton2->click();
        });
        frmCamera::showModal(*m_queue, m_databases->service, nullptr);
        QCOMPARE(shown, rows ? SettingsService::fields(m_server.settings()) : QStringList(4, QString()));
        QVERIFY(recorder.boxes.isEmpty());
    }

    // Both buttons, each of the four fields, either empty or two spaces: 16 rows, so a field of
    // spaces alone also counts as blank.
    void blankFieldsAreRefusedByTestAndUpdate_data()
    {
        QTest::addColumn<bool>("update");
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("value");
        for (bool update : {false, true}) {
            for (int field = 0; field < 4; ++field) {
                QTest::addRow("%s, field %d empty", update ? "Update" : "Test", field)
                    << update << field << QString();
                QTest::addRow("%s, field %d spaces", update ? "Update" : "Test", field)
                    << update << field << u"  "_s;
            }
        }
    }
    // A blank field is refused with one warning before any login. The dialog stays open with the
    // text as typed, the stored row is unchanged, and the central session id is the same.
    void blankFieldsAreRefusedByTestAndUpdate()
    {
        QFETCH(bool, update);
        QFETCH(int, field);
        QFETCH(QString, value);
        const QString session = centralSession();
        QStringList typed = newLogin(u"It's new"_s);
        typed[field] = value;
        QStringList afterwards;
        bool stayedOpen = false;
        test::BoxRecorder recorder;
        Driver driver([&](frmCamera& d) {
            type(d, typed);
            clickAndWait(d, update ? d.PushButton1 : d.PushButton3);
            stayedOpen = d.isVisible();
            afterwards = texts(d);
            d.PushButton2->click();
        });
        frmCamera::showModal(*m_queue, m_databases->service, nullptr);
        QVERIFY(stayedOpen);
        QCOMPARE(afterwards, typed);
        QCOMPARE(recorder.boxes.size(), 1);
        checkBox(recorder.boxes[0], u"Please do not leave blank fields."_s, u"Mandatory Entry"_s,
                 QMessageBox::Warning, QMessageBox::Ok);
        QCOMPARE(test::storedServers(*m_databases), QList<ServerSettings>{m_server.settings()});
        QCOMPARE(centralSession(), session);
    }

    // A value that could end its field in the driver's connection string, or a server that is no
    // plain dotted address, is refused before any login, with the reason and the cursor on the box
    // at fault.
    void valuesTheDriverCannotCarryAreRefused_data()
    {
        QTest::addColumn<bool>("update");
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("says");
        for (bool update : {false, true}) {
            const char* button = update ? "Update" : "Test";
            // A name rather than a dotted address is refused with a message naming IPv4.
            QTest::addRow("%s, host name", button) << update << 0 << u"db.school.lan"_s << u"IPv4"_s;
            // Forms the system's parser would read as another host than the one shown.
            QTest::addRow("%s, short form", button) << update << 0 << u"127.1"_s << u"IPv4"_s;
            QTest::addRow("%s, leading zero", button) << update << 0 << u"010.0.0.1"_s << u"leading zeros"_s;
            QTest::addRow("%s, hexadecimal field", button) << update << 0 << u"0x7f.0.0.1"_s << u"IPv4"_s;
            QTest::addRow("%s, one hexadecimal number", button)
                << update << 0 << u"0x7f000001"_s << u"IPv4"_s;
            // The all-zero address is refused as not a single device.
            QTest::addRow("%s, wildcard", button) << update << 0 << u"0.0.0.0"_s << u"single device"_s;
            // The semicolon would start a further attribute in the connection string.
            QTest::addRow("%s, attribute in the database", button)
                << update << 1 << u"central;Encryption=off"_s << u"\";\""_s;
            QTest::addRow("%s, brace in the login", button) << update << 2 << u"gate}"_s << u"\"}\""_s;
            QTest::addRow("%s, closing brace in the password", button)
                << update << 3 << u"pw}Port=1"_s << u"closing brace"_s;
        }
    }
    // The box must name the field at fault and the expected reason, and the focus must move to
    // that box. For the password alone, the typed value must not be repeated. Nothing is stored,
    // and the central session is unchanged.
    void valuesTheDriverCannotCarryAreRefused()
    {
        QFETCH(bool, update);
        QFETCH(int, field);
        QFETCH(QString, value);
        QFETCH(QString, says);
        const QString session = centralSession();
        // The other three fields keep the test server's good values, so only the changed field can
        // be at fault.
        QStringList typed = SettingsService::fields(m_server.settings());
        typed[field] = value;
        bool stayedOpen = false;
        QWidget* focused = nullptr;
        QWidget* atFault = nullptr;
        test::BoxRecorder recorder;
        Driver driver([&](frmCamera& d) {
            type(d, typed);
            clickAndWait(d, update ? d.PushButton1 : d.PushButton3);
            stayedOpen = d.isVisible();
            focused = d.focusWidget();
            atFault = boxes(d)[field];
            d.PushButton2->click();
        });
        frmCamera::showModal(*m_queue, m_databases->service, nullptr);
        QVERIFY(stayedOpen);
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes[0].icon, QMessageBox::Warning);
        QVERIFY2(recorder.boxes[0].text.contains(says), qPrintable(recorder.boxes[0].text));
        const QString named[] = {u"server address"_s, u"database name"_s, u"login"_s, u"password"_s};
        QVERIFY2(recorder.boxes[0].text.contains(named[field]), qPrintable(recorder.boxes[0].text));
        // Only for the password must the typed value stay out of the box.
        QVERIFY(!recorder.boxes[0].text.contains(value) || field != 3);
        QCOMPARE(focused, atFault);
        QCOMPARE(test::storedServers(*m_databases), QList<ServerSettings>{m_server.settings()});
        QCOMPARE(centralSession(), session);
    }

    void testReportsTheAnswerAndChangesNothing_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("good login") << u"It's new"_s << true;
        QTest::newRow("wrong password") << u"wrong-pw-31"_s << false;
    }
    // Test reports success or failure in one box of its own. Whether or not the login works, it
    // neither stores the values nor replaces the central connection.
    void testReportsTheAnswerAndChangesNothing()
    {
        QFETCH(QString, password);
        QFETCH(bool, succeeds);
        const QString session = centralSession();
        bool stayedOpen = false;
        test::BoxRecorder recorder;
        Driver driver([&](frmCamera& d) {
            type(d, newLogin(password));
            clickAndWait(d, d.PushButton3);
            stayedOpen = d.isVisible();
            d.PushButton2->click();
        });
        frmCamera::showModal(*m_queue, m_databases->service, nullptr);
        QVERIFY(stayedOpen);
        QCOMPARE(recorder.boxes.size(), 1);
        if (succeeds)
            checkBox(recorder.boxes[0], u"Connection Succeeded!"_s, u"Server"_s, QMessageBox::Information,
                     QMessageBox::Ok);
        else
            checkBox(recorder.boxes[0], u"Connection Failed!"_s, u"Server"_s, QMessageBox::Critical,
                     QMessageBox::Ok);
        QCOMPARE(test::storedServers(*m_databases), QList<ServerSettings>{m_server.settings()});
        QCOMPARE(centralSession(), session);
    }

    // A server whose certificate is not the trusted one: the operator sees it and decides, in a box
    // of its own, before any login is sent; Test stores nothing, Update stores the certificate.
    void aCertificateNotYetTrustedIsShownAndConfirmedFirst_data()
    {
        QTest::addColumn<bool>("update");
        QTest::addColumn<bool>("trust");
        QTest::newRow("Test, not trusted") << false << false;
        QTest::newRow("Test, trusted") << false << true;
        QTest::newRow("Update, not trusted") << true << false;
        QTest::newRow("Update, trusted") << true << true;
    }
    void aCertificateNotYetTrustedIsShownAndConfirmedFirst()
    {
        // Only over TDS does the server present a certificate to check.
        if (!test::CentralServer::overTds())
            QSKIP("only a SQL Server presents a certificate");
        QFETCH(bool, update);
        QFETCH(bool, trust);
        // Writing empty central security removes the trusted certificate, so the server's
        // certificate is now not yet trusted.
        QVERIFY(SettingsStore::writeCentralSecurity(m_databases->cnSettings(), {}, nullptr));
        const QString fingerprint = ServerCertificate::fromPem(m_server.tdsCertificate())->fingerprint();
        // Server log lines before this point belong to earlier cases; only the later ones are
        // searched for the login.
        const qsizetype linesBefore = m_server.tdsLines().size();
        test::BoxRecorder recorder;
        // Not trusted, the test fails and Update asks whether to save anyway: no.
        recorder.answers = {trust ? QMessageBox::Yes : QMessageBox::No,
                            update && !trust ? QMessageBox::No : QMessageBox::Ok};
        Driver driver([&](frmCamera& d) {
            type(d, newLogin(u"It's new"_s));
            clickAndWait(d, update ? d.PushButton1 : d.PushButton3);
            if (d.isVisible())
                d.PushButton2->click();
        });
        frmCamera::showModal(*m_queue, m_databases->service, nullptr);
        // The first box is the certificate question, with Yes and No, showing its fingerprint,
        // subject and end of validity.
        QVERIFY(!recorder.boxes.isEmpty());
        const auto& question = recorder.boxes[0];
        QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
        QVERIFY2(question.text.contains(fingerprint), qPrintable(question.text));
        QVERIFY(question.text.contains(u"subject:"_s));
        QVERIFY(question.text.contains(u"valid until:"_s));
        const QStringList sent = m_server.tdsLines().mid(linesBefore);
        // The second login reaching the server shows in its log as login user=other_gate; it must
        // appear exactly when the certificate was trusted.
        const bool loggedIn = sent.join(u'\n').contains(u"login user=other_gate"_s);
        QCOMPARE(loggedIn, trust);
        // Untrusted, Test reports failure and Update asks whether to save anyway; trusted, each
        // button gives its usual success box.
        const QString expected = !trust ? (update ? u"Connection Failed! Would you like to save it anyway?"_s
                                                  : u"Connection Failed!"_s)
                                 : update ? u"New server settings updated."_s
                                          : u"Connection Succeeded!"_s;
        QCOMPARE(recorder.boxes.size(), 2);
        QCOMPARE(recorder.boxes[1].text, expected);
        const auto stored = SettingsStore::readCentralSecurity(m_databases->cnSettings()).values;
        // Only Update with a trusted certificate keeps its fingerprint as the pinned one.
        QCOMPARE(stored.pinnedFingerprint(), update && trust ? fingerprint : QString());
    }

    // The stored password is for the stored server, database and login. An impostor at another
    // address (here the test server, which would accept that password) must never be offered it:
    // editing any of the three empties the password box.
    void theStoredPasswordIsNotOfferedToAnotherServerOrLogin_data()
    {
        QTest::addColumn<int>("field");
        QTest::addColumn<bool>("update");
        QTest::addColumn<bool>("kept");
        for (bool update : {false, true}) {
            const char* button = update ? "Update" : "Test";
            QTest::addRow("%s, Server edited", button) << 0 << update << false;
            QTest::addRow("%s, Username edited", button) << 2 << update << false;
            QTest::addRow("%s, Database edited", button) << 1 << update << false;
        }
    }
    // The stored row differs from the test server in one field. Typing the test server's value
    // over that field must empty the password box, so the following Test or Update meets a blank
    // password and stops at the blank-fields warning. The stored row and the central session then
    // stay as they were.
    void theStoredPasswordIsNotOfferedToAnotherServerOrLogin()
    {
        QFETCH(int, field);
        QFETCH(bool, update);
        QFETCH(bool, kept);
        // Stored: the gate's real server is elsewhere; its login and password also open the test server.
        ServerSettings stored = m_server.settings();
        // Field 0 moves the server, 1 the database and 2 the login, matching the box index.
        if (field == 0)
            stored.servername = u"127.0.0.97"_s;
        else if (field == 1)
            stored.serverdatabase = u"elsewhere"_s;
        else
            stored.serveruid = test::CentralServer::login() + u"x"_s;
        QVERIFY(m_folder->writeSettings(stored, std::nullopt));
        QVERIFY(test::openSettings(*m_databases, m_folder->programFolder()));
        QVERIFY(m_server.pinTdsCertificate(m_databases->cnSettings()));
        const QString session = centralSession();
        const QStringList target = SettingsService::fields(m_server.settings());

        QString passwordAfterEdit;
        test::BoxRecorder recorder;
        Driver driver([&](frmCamera& d) {
            QLineEdit* box = boxes(d)[field];
            box->setFocus();
            // The selected text is replaced by typing, so the change arrives as key input.
            box->selectAll();
            QTest::keyClicks(box, target[field]);
            passwordAfterEdit = d.txtPWD->text();
            clickAndWait(d, update ? d.PushButton1 : d.PushButton3);
            if (d.isVisible())
                d.PushButton2->click();
        });
        frmCamera::showModal(*m_queue, m_databases->service, nullptr);
        QCOMPARE(passwordAfterEdit, kept ? stored.serverpwd : QString());
        QCOMPARE(recorder.boxes.size(), 1);
        if (kept)
            QCOMPARE(recorder.boxes[0].text,
                     update ? u"New server settings updated."_s : u"Connection Succeeded!"_s);
        else
            checkBox(recorder.boxes[0], u"Please do not leave blank fields."_s, u"Mandatory Entry"_s,
                     QMessageBox::Warning, QMessageBox::Ok);
        if (!kept) {
            QCOMPARE(test::storedServers(*m_databases), QList<ServerSettings>{stored});
            QCOMPARE(centralSession(), session);
        }
    }

    // rows is how many server rows are stored first; answer -1 means the save-anyway question must
    // not come.
    void updateTestsOpensAndStores_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("answer"); // to the save-anyway question; -1 when it must not come
        QTest::addColumn<bool>("written");
        QTest::addColumn<bool>("centralReplaced");
        QTest::newRow("good login, one row") << u"It's new"_s << 1 << -1 << true << true;
        QTest::newRow("good login, three rows") << u"It's new"_s << 3 << -1 << true << true;
        QTest::newRow("good login, no row") << u"It's new"_s << 0 << -1 << true << true;
        QTest::newRow("refused, saved anyway")
            << u"wrong-pw-31"_s << 1 << int(QMessageBox::Yes) << true << false;
        QTest::newRow("refused, not saved")
            << u"wrong-pw-31"_s << 1 << int(QMessageBox::No) << false << false;
    }
    // The driver never clicks Close. Every row expects Update to close the dialog by itself,
    // whether or not it stored anything, as leftOpen shows.
    void updateTestsOpensAndStores()
    {
        QFETCH(QString, password);
        QFETCH(int, rows);
        QFETCH(int, answer);
        QFETCH(bool, written);
        QFETCH(bool, centralReplaced);
        QVERIFY(
            m_folder->writeSettings(rows ? std::optional(m_server.settings()) : std::nullopt, std::nullopt));
        QVERIFY(test::openSettings(*m_databases, m_folder->programFolder()));
        QVERIFY(m_server.pinTdsCertificate(m_databases->cnSettings()));
        for (int i = 1; i < rows; ++i)
            QVERIFY(test::addServerRow(*m_databases, {u"127.0.0.%1"_s.arg(50 + i), u"db"_s, u"u"_s, u"p"_s}));
        const auto before = test::storedServers(*m_databases);
        const QString session = centralSession();
        const QStringList typed = newLogin(password);

        test::BoxRecorder recorder;
        if (answer >= 0)
            recorder.answers << QMessageBox::StandardButton(answer);
        Driver driver([&](frmCamera& d) {
            type(d, typed);
            clickAndWait(d, d.PushButton1);
        });
        frmCamera::showModal(*m_queue, m_databases->service, nullptr);
        QVERIFY(!driver.leftOpen);

        QStringList expectedTexts;
        if (answer >= 0)
            expectedTexts << u"Connection Failed! Would you like to save it anyway?"_s;
        if (written)
            expectedTexts << u"New server settings updated."_s;
        QCOMPARE(recorder.texts(), expectedTexts);
        if (answer >= 0)
            checkBox(recorder.boxes[0], expectedTexts[0], u"Server"_s, QMessageBox::Critical,
                     QMessageBox::Yes | QMessageBox::No);
        if (written)
            checkBox(recorder.boxes.last(), u"New server settings updated."_s, u"Server"_s,
                     QMessageBox::Information, QMessageBox::Ok);

        const auto after = test::storedServers(*m_databases);
        // A write fills every stored row with the typed values, and an empty table gets one row.
        // Without a write, the rows keep their count and values.
        QCOMPARE(after.size(), written ? std::max(rows, 1) : rows);
        for (int i = 0; i < after.size(); ++i) {
            if (written)
                QCOMPARE(SettingsService::fields(after[i]), typed);
            else
                QCOMPARE(after[i], before[i]);
        }
        QVERIFY(m_databases->cnCentral().isOpen());
        // Saving anyway after a refused login stores the values but keeps the old central
        // connection, still logged in as the original login.
        QCOMPARE(centralSession() != session, centralReplaced);
        const auto who = QCoro::waitFor(m_databases->cnCentral().query(u"select current_user as who"_s));
        QCOMPARE(who.firstRow->text(u"who"_s),
                 centralReplaced ? u"other_gate"_s : test::CentralServer::login());
    }

    void failuresAfterAPassingTestKeepEverythingAndTheDialogOpen_data()
    {
        QTest::addColumn<bool>("serverGoesAway"); // else the settings table refuses the write
        QTest::newRow("central connection does not open") << true;
        QTest::newRow("statement fails") << false;
    }
    // Test passes, and then one of two failures follows. Either the server stops just before the
    // central connection is opened, through the hook given to showModal, with a 2-second login
    // timeout, or the MSServer table is locked so the write fails. Either way there is one
    // critical box with OK only, holding neither the login nor the password; the dialog stays open
    // with the typed text, and the stored row is unchanged.
    void failuresAfterAPassingTestKeepEverythingAndTheDialogOpen()
    {
        QFETCH(bool, serverGoesAway);
        const QString session = centralSession();
        std::function<void()> beforeCentralOpen;
        if (serverGoesAway) {
            m_databases->threads().setLoginTimeoutSeconds(2);
            beforeCentralOpen = [this] { m_server.stop(); };
        } else {
            QVERIFY(test::lockTable(*m_databases, u"MSServer"_s));
        }
        const QStringList typed = newLogin(u"It's new"_s);
        bool stayedOpen = false;
        QStringList afterwards;
        test::BoxRecorder recorder;
        Driver driver([&](frmCamera& d) {
            type(d, typed);
            clickAndWait(d, d.PushButton1);
            stayedOpen = d.isVisible();
            afterwards = texts(d);
            d.PushButton2->click();
        });
        frmCamera::showModal(*m_queue, m_databases->service, nullptr, beforeCentralOpen);
        QVERIFY(stayedOpen);
        QCOMPARE(afterwards, typed);
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes[0].title, u"Server"_s);
        QCOMPARE(recorder.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(recorder.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // typed.mid(2) is the login and the password.
        for (const QString& value : typed.mid(2))
            QVERIFY(!recorder.boxes[0].text.contains(value));
        QCOMPARE(test::storedServers(*m_databases), QList<ServerSettings>{m_server.settings()});
        // Stopping the server ended the old session, so the id is compared only when the server
        // stayed up.
        if (serverGoesAway) {
            QVERIFY(m_server.restart());
        } else {
            QCOMPARE(centralSession(), session);
        }
        QVERIFY(m_databases->cnCentral().isOpen());
    }

    void closingWritesNothing_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("Close button") << 0;
        QTest::newRow("Escape") << 1;
        QTest::newRow("window closed") << 2;
    }
    // The Close button, Escape and closing the window each end the dialog without a box, a write
    // or a new central connection, even with a new login typed.
    void closingWritesNothing()
    {
        QFETCH(int, how);
        const QString session = centralSession();
        test::BoxRecorder recorder;
        Driver driver([&](frmCamera& d) {
            type(d, newLogin(u"It's new"_s));
            if (how == 0)
                d.PushButton2->click();
            else if (how == 1)
                QTest::keyClick(&d, Qt::Key_Escape);
            else
                d.close();
        });
        frmCamera::showModal(*m_queue, m_databases->service, nullptr);
        QVERIFY(!driver.leftOpen);
        QVERIFY(recorder.boxes.isEmpty());
        QCOMPARE(test::storedServers(*m_databases), QList<ServerSettings>{m_server.settings()});
        QCOMPARE(centralSession(), session);
    }

    void aSilentServerDoesNotFreezeTheStation_data()
    {
        QTest::addColumn<bool>("update");
        QTest::newRow("Test") << false;
        QTest::newRow("Update, not saved") << true;
    }
    void aSilentServerDoesNotFreezeTheStation()
    {
        QFETCH(bool, update);
        const QString silent = test::silentHost();
        // Needs a host that never answers; a machine without it skips the case.
        if (silent.isEmpty())
            QSKIP("needs the private network namespace with a silent host");
        // A one-second login timeout keeps the wait for the silent host short. The 5-tick floor on
        // a 50 ms timer asks for at least about 250 ms of handled events during it.
        m_databases->threads().setLoginTimeoutSeconds(1);
        int ticks = 0;
        QTimer clock;
        connect(&clock, &QTimer::timeout, this, [&] { ++ticks; });
        qint64 waited = 0;
        test::BoxRecorder recorder;
        // Update's failure asks whether to save anyway; No keeps the stored row.
        recorder.answers << (update ? QMessageBox::No : QMessageBox::Ok);
        Driver driver([&](frmCamera& d) {
            type(d, {silent, u"central"_s, u"gate"_s, u"wrong-pw-31"_s});
            clock.start(50);
            QElapsedTimer elapsed;
            elapsed.start();
            clickAndWait(d, update ? d.PushButton1 : d.PushButton3);
            waited = elapsed.elapsed();
            clock.stop();
            if (d.isVisible())
                d.PushButton2->click();
        });
        frmCamera::showModal(*m_queue, m_databases->service, nullptr);
        QCOMPARE(recorder.texts(),
                 QStringList{update ? u"Connection Failed! Would you like to save it anyway?"_s
                                    : u"Connection Failed!"_s});
        // The login time-out bounds the wait; the clock kept ticking through it.
        QVERIFY2(waited < (m_databases->threads().loginTimeoutSeconds() + 5) * 1000,
                 qPrintable(QString::number(waited)));
        QVERIFY2(ticks >= 5, qPrintable(u"%1 ticks in %2 ms"_s.arg(ticks).arg(waited)));
        QCOMPARE(test::storedServers(*m_databases), QList<ServerSettings>{m_server.settings()});
    }
};

// A full application, as the dialog is a widget.
QTEST_MAIN(TestFrmCamera)
#include "tst_frmcamera.moc"
