/*
 * Tests the settings dialogs through one MainForm that stays open for the whole run. Each case
 * presses the window's Alt access keys and drives whatever modal dialog appears, either with a
 * ModalDriver or with a timer that polls for the active modal widget. Two reader simulators listen
 * on port 4370 at their own loopback addresses and report their link state and the handshakes they
 * refused, so a saved key can be checked against real connections. initTestCase builds the window
 * once with a key the simulators refuse. cleanup clears the operator PIN and the PIN lock after
 * each case, while saved reader keys carry over from one case to the next.
 */
#include "DialogDriver.h"
#include "data/DBConnection.h"
#include "data/SettingsService.h"
#include "dialogs/frmCamera.h"
#include "dialogs/frmPin.h"
#include "dialogs/frmReader.h"
#include "display/MainForm.h"
#include "eventloop/HandlerQueue.h"
#include "readers/LinkTimings.h"
#include "readers/ReaderDevice.h"
#include "station/LiveStationServices.h"
#include "station/Station.h"
#include "support/ProgramFolderFixture.h"
#include "support/ReaderSim.h"
#include "support/SettingsFixture.h"

#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;

// The settings dialogs as the operator reaches them: through the main window's access keys.
class TestMainFormDialogs : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    // Holds the databases, settings service, handler queue and reader factory the window is built
    // with; it is declared before m_window so that it is destroyed after it.
    LiveStationServices m_services;
    std::unique_ptr<MainForm> m_window;
    test::ReaderSim m_entrance;
    test::ReaderSim m_exit;
    // The key both simulators are started with and accept.
    static constexpr qint32 kReaderKey = 4711;

    void pressAccessKey(Qt::Key key)
    {
        // The key click only reaches the window once it is active, so the helper waits for that
        // first.
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        QTest::keyClick(m_window.get(), key, Qt::AltModifier);
    }

    // Saves `key` for both readers through the reader settings dialog.
    void saveReaderKey(const QString& key)
    {
        test::BoxRecorder recorder;
        test::ModalDriver<frmReader> driver([&](frmReader& d) {
            // setText fills the key boxes directly; both addresses stay as stored.
            d.txtCommKeyEntrance->setText(key);
            d.txtCommKeyExit->setText(key);
            d.PushButton1->click();
        });
        pressAccessKey(Qt::Key_D);
        // QTRY is needed because the access key presses its button a moment after the key click.
        QTRY_VERIFY(driver.driven);
        QVERIFY(!driver.leftOpen);
        // Only the success message may appear, and the dialog has closed itself.
        QCOMPARE(recorder.texts(), QStringList{u"New reader settings updated."_s});
    }

    qsizetype refusedHandshakes(const test::ReaderSim& sim)
    {
        // Counts the simulator's output lines that contain the refusal text, one line per refused
        // handshake.
        return sim.lines().filter(u"handshake failed from "_s).size();
    }

private slots:
    void initTestCase()
    {
        // Skipping here skips every case, since none of them can run without the simulators.
        if (::getuid() != 0)
            QSKIP("the reader emulators listen on the readers' own port 4370, which needs root");
        // Both emulators on the readers' own port, each at a loopback address of its own. They take
        // every handshake at once, so a right key right after a wrong one is not delayed.
        m_entrance.setOptions({u"--failure-delay"_s, u"0"_s});
        m_exit.setOptions({u"--failure-delay"_s, u"0"_s});
        // Both simulators must be running before the window starts and tries to reach them.
        QVERIFY(m_entrance.start(u"127.0.0.161"_s, 4370, kReaderKey));
        QVERIFY(m_exit.start(u"127.0.0.162"_s, 4370, kReaderKey));
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        QVERIFY(m_folder->writeNoPhoto());
        // A stored key the readers refuse, and no central server: the station starts degraded.
        QVERIFY(m_folder->writeSettings(std::nullopt,
                                        ReaderSettings{u"127.0.0.161"_s, u"1"_s, u"127.0.0.162"_s, u"1"_s}));
        // Opens the settings database in the folder just written, before the window reads it.
        QVERIFY(test::openSettings(m_services.databases, m_folder->programFolder()));
        m_services.folder = m_folder->programFolder();
        m_window = std::make_unique<MainForm>(m_services.services(), m_services.settingsService);
        m_window->show();
        // The first startup tick may take up to 30 seconds while the readers are tried with the
        // refused key.
        QTRY_VERIFY_WITH_TIMEOUT(m_window->startupTickDone(), 30000);
        // The refused key leaves Reader 1's label visible and showing Not Connected.
        QVERIFY(m_window->Reader1()->isVisible());
        QCOMPARE(m_window->Reader1()->text(), u"Reader 1: Not Connected..."_s);
    }

    void cleanup()
    {
        // Clearing the PIN and the lock after each case keeps a PIN or a lockout from one case out
        // of the next.
        QCOMPARE(m_services.settingsService.updateOperatorPin(QString()),
                 SettingsService::PinUpdate::Cleared);
        m_window->pinLock() = {};
    }

    void cleanupTestCase()
    {
        // The window goes first because it uses the services. The settings connection is released
        // before the folder holding it is removed, and the databases are shut down last.
        m_window.reset();
        m_services.databases.cnSettings().release();
        m_folder.reset();
        m_services.databases.shutdown();
    }

    void accessKeysOpenTheDialogs_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("dialog");
        QTest::newRow("Alt+D: reader settings") << int(Qt::Key_D) << u"frmReader"_s;
        QTest::newRow("Alt+S: server settings") << int(Qt::Key_S) << u"frmCamera"_s;
    }
    void accessKeysOpenTheDialogs()
    {
        QFETCH(int, key);
        QFETCH(QString, dialog);
        QString opened;
        QWidget* parent = nullptr;
        bool driven = false;
        QTimer poll;
        poll.setInterval(10);
        // Polls every 10 ms because the dialog opens a moment after the key and runs its own modal
        // loop. The first visible modal QDialog found is recorded and then closed with Escape.
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!modal || !modal->isVisible())
                return;
            poll.stop();
            driven = true;
            opened = modal->objectName();
            parent = modal->parentWidget();
            QTest::keyClick(modal, Qt::Key_Escape);
        });
        poll.start();
        pressAccessKey(Qt::Key(key));
        // An access key presses its button the way a click does, a moment later.
        QTRY_VERIFY(driven);
        QCOMPARE(opened, dialog);
        // Each dialog is parented to the main window.
        QCOMPARE(parent, m_window.get());
        // After Escape no modal widget is left open.
        QVERIFY(!QApplication::activeModalWidget());
    }

    void aReaderUpdateReconnectsBothReadersWithTheNewKey_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("connected");
        // The right-key row runs first, so the wrong key is what stays stored afterwards; later
        // cases save or write their own keys.
        QTest::newRow("the readers' key") << QString::number(kReaderKey) << true;
        QTest::newRow("a wrong key") << u"4712"_s << false;
    }
    void aReaderUpdateReconnectsBothReadersWithTheNewKey()
    {
        QFETCH(QString, key);
        QFETCH(bool, connected);
        test::BoxRecorder recorder;
        test::ModalDriver<frmReader> driver([&](frmReader& d) {
            d.txtCommKeyEntrance->setText(key);
            d.txtCommKeyExit->setText(key);
            d.PushButton1->click();
        });
        pressAccessKey(Qt::Key_D);
        QTRY_VERIFY(driver.driven);
        QVERIFY(!driver.leftOpen);
        QCOMPARE(recorder.texts(), QStringList{u"New reader settings updated."_s});
        // The reader connection dialog ran before the command returned.
        QCOMPARE(m_window->station().strCommkey1(), key);
        QCOMPARE(m_window->station().strCommkey2(), key);
        const QString expected = connected ? u"links 1 enabled 1"_s : u"links 0 enabled 0"_s;
        // With the right key both simulators reach the status links 1 enabled 1; with a wrong key
        // they stay at links 0 enabled 0.
        QTRY_COMPARE_WITH_TIMEOUT(m_entrance.status(), expected, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_exit.status(), expected, 10000);
        QCOMPARE(m_window->Reader1()->text(),
                 connected ? u"Reader 1: Connected..."_s : u"Reader 1: Not Connected..."_s);
        QCOMPARE(m_window->Reader2()->text(),
                 connected ? u"Reader 2: Connected..."_s : u"Reader 2: Not Connected..."_s);
        // Each reader label is shown only while its reader is not connected.
        QCOMPARE(m_window->Reader1()->isVisible(), !connected);
        QCOMPARE(m_window->Reader2()->isVisible(), !connected);
    }

    // After a refused key a reader is not offered a key again until its wait is over, not even by
    // the three-minute check; saving the reader settings is the operator's word that they changed,
    // and both readers are dialled at once.
    void savingTheReaderSettingsEndsTheWaitAfterARefusedKey()
    {
        // 600000 ms is ten minutes, long enough that no retry or back-off ends on its own during
        // the case.
        reader::LinkTimings timings;
        timings.longestRetryMs = 600000;
        timings.longestBackOffMs = 600000;
        // The readers the saved settings make take these timings.
        m_services.readers = LiveGateReaderFactory(m_services.waits, m_services.settingsService, timings);
        // The guard restores the default factory however the case ends, including through the
        // early returns below.
        const auto restore = qScopeGuard([this] {
            m_services.readers = LiveGateReaderFactory(m_services.waits, m_services.settingsService);
        });
        saveReaderKey(u"4712"_s);
        // saveReaderKey reports failures with QVERIFY, which returns only from the helper, so the
        // case has to stop here itself.
        if (QTest::currentTestFailed())
            return;
        Station& station = m_window->station();
        QVERIFY(station.DevEntrance() && station.DevExit());
        QCOMPARE(station.DevEntrance()->keyRefusedBackOffMs(), 600000);
        QCOMPARE(station.DevExit()->keyRefusedBackOffMs(), 600000);
        // The number of handshakes the entrance simulator has refused for the wrong key so far.
        const qsizetype tried = refusedHandshakes(m_entrance);
        QVERIFY(tried > 0);
        // Opening the entrance reader during its back-off fails without a new handshake: the
        // refusal count stays the same and the simulator shows no link.
        QVERIFY(!QCoro::waitFor(station.reader(Gate::Entrance).open()));
        QCOMPARE(m_entrance.status(), u"links 0 enabled 0"_s);
        QCOMPARE(refusedHandshakes(m_entrance), tried);

        // Saving again, now with the right key, must end the ten-minute wait for both readers at
        // once.
        saveReaderKey(QString::number(kReaderKey));
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(m_entrance.status(), u"links 1 enabled 1"_s, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_exit.status(), u"links 1 enabled 1"_s, 10000);
        // The successful save clears the entrance reader's back-off.
        QCOMPARE(station.DevEntrance()->keyRefusedBackOffMs(), 0);
        QCOMPARE(m_window->Reader1()->text(), u"Reader 1: Connected..."_s);
    }

    // With a PIN stored, either command asks for it first; only the right PIN opens the dialog.
    void aStoredPinIsAskedBeforeEitherDialog_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("dialog"); // the one that opens after the PIN box, if any
        // Each row pairs a command with either the stored PIN 808080 or a wrong one; with the
        // wrong PIN no dialog opens.
        QTest::newRow("Alt+D, the PIN") << int(Qt::Key_D) << u"808080"_s << u"frmReader"_s;
        QTest::newRow("Alt+S, the PIN") << int(Qt::Key_S) << u"808080"_s << u"frmCamera"_s;
        QTest::newRow("Alt+D, a wrong PIN") << int(Qt::Key_D) << u"808081"_s << QString();
        QTest::newRow("Alt+S, a wrong PIN") << int(Qt::Key_S) << u"808081"_s << QString();
    }
    void aStoredPinIsAskedBeforeEitherDialog()
    {
        QFETCH(int, key);
        QFETCH(QString, pin);
        QFETCH(QString, dialog);
        // The PIN is stored per case, and cleanup clears it again.
        QCOMPARE(m_services.settingsService.updateOperatorPin(u"808080"_s),
                 SettingsService::PinUpdate::Saved);
        test::BoxRecorder recorder;
        test::ModalDriver<frmPin> pinBox([&](frmPin& d) {
            QCOMPARE(d.parentWidget(), m_window.get());
            QTest::keyClicks(d.txtPin, pin);
            d.PushButton1->click();
            // A wrong PIN leaves the box open, so Cancel closes it; after the right PIN the box
            // has already closed.
            if (d.isVisible())
                d.PushButton2->click();
        });
        QString opened;
        bool askedFirst = false;
        QTimer poll;
        poll.setInterval(10);
        connect(&poll, &QTimer::timeout, this, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            // Only frmReader or frmCamera is recorded, so the PIN box and message boxes are
            // ignored.
            if (!modal || !modal->isVisible() ||
                (!qobject_cast<frmReader*>(modal) && !qobject_cast<frmCamera*>(modal)))
                return;
            opened = modal->objectName();
            // Records whether the PIN box had already been driven when the settings dialog
            // appeared, which shows the order of the two.
            askedFirst = pinBox.driven;
            QTest::keyClick(modal, Qt::Key_Escape);
        });
        poll.start();
        pressAccessKey(Qt::Key(key));
        QTRY_VERIFY(pinBox.driven);
        if (!dialog.isEmpty())
            QTRY_COMPARE(opened, dialog);
        // The command has returned.
        QTRY_VERIFY(!QApplication::activeModalWidget() && !m_services.queue.busy());
        // opened stays empty when the PIN is wrong, which matches the empty dialog column.
        QCOMPARE(opened, dialog);
        QVERIFY(dialog.isEmpty() || askedFirst);
        // One wrong PIN gives exactly one message counting the tries left; the right PIN gives
        // none.
        QCOMPARE(
            recorder.texts(),
            dialog.isEmpty()
                ? QStringList{u"Wrong PIN. 2 more wrong PINs lock the settings and Exit commands for 1 minute."_s}
                : QStringList{});
    }

    void threeWrongPinsAtOneCommandLockBoth()
    {
        QCOMPARE(m_services.settingsService.updateOperatorPin(u"808080"_s),
                 SettingsService::PinUpdate::Saved);
        test::BoxRecorder recorder;
        test::ModalDriver<frmPin> pinBox([&](frmPin& d) {
            // All three wrong PINs go into the same PIN box, each one followed by OK.
            for (const QString& wrong : {u"1111"_s, u"2222"_s, u"3333"_s}) {
                QTest::keyClicks(d.txtPin, wrong);
                d.PushButton1->click();
            }
        });
        pressAccessKey(Qt::Key_D);
        QTRY_VERIFY(pinBox.driven);
        // After the third wrong PIN the box has closed without Cancel being pressed.
        QVERIFY(!pinBox.leftOpen);
        // One message box appears for each wrong PIN.
        QTRY_COMPARE(recorder.boxes.size(), 3);

        // The other command does not ask: it says the commands are locked and for how long.
        test::ModalDriver<frmPin> notAsked([](frmPin& d) { d.PushButton2->click(); });
        // The other command, pressed while the lock is in force.
        pressAccessKey(Qt::Key_S);
        QTRY_COMPARE(recorder.boxes.size(), 4);
        QVERIFY2(
            recorder.boxes[3].text.startsWith(u"The settings and Exit commands are locked after three wrong "
                                              u"PINs. Try again in "_s),
            qPrintable(recorder.boxes[3].text));
        QTRY_VERIFY(!QApplication::activeModalWidget() && !m_services.queue.busy());
        // The PIN box driver never ran, so the locked command did not ask for a PIN.
        QVERIFY(!notAsked.driven);
    }

    // A reader's verification reaches the pane while the PIN box waits for the operator.
    void aVerificationIsShownWhileThePinBoxIsOpen()
    {
        const QString key = QString::number(kReaderKey);
        QString error;
        // The right key is written straight to the store, without the dialog, so this write does
        // not reconnect anything by itself.
        QVERIFY2(SettingsStore::writeReaders(m_services.databases.cnSettings(),
                                             {u"127.0.0.161"_s, key, u"127.0.0.162"_s, key}, &error),
                 qPrintable(error));
        // The window's own reconnection (Alt+R) links both readers with that key.
        pressAccessKey(Qt::Key_R);
        // Allows up to 15 seconds for the entrance link after Alt+R; the command must then have
        // returned before the PIN is set.
        QTRY_COMPARE_WITH_TIMEOUT(m_entrance.status(), u"links 1 enabled 1"_s, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget() && !m_services.queue.busy(), 10000);

        QCOMPARE(m_services.settingsService.updateOperatorPin(u"808080"_s),
                 SettingsService::PinUpdate::Saved);
        bool shownWhileOpen = false;
        QString note;
        test::ModalDriver<frmPin> pinBox([&](frmPin& d) {
            bool shown = false;
            // Watches for the entrance pane being shown; the connection is dropped again before
            // the box is closed.
            const auto watch = connect(&m_window->station(), &Station::paneShown, this,
                                       [&](Gate side) { shown = shown || side == Gate::Entrance; });
            // Makes the entrance simulator send a verification carrying the number 4242.
            m_entrance.send(u"verify 4242"_s);
            // qWaitFor keeps the event loop running while the PIN box is open, so the pane update
            // can arrive; shownWhileOpen also requires the box to still be visible.
            shownWhileOpen = QTest::qWaitFor([&] { return shown; }, 15000) && d.isVisible();
            disconnect(watch);
            // The left pane's note as it stood while the PIN box was open.
            note = m_window->left().Note->text();
            d.PushButton2->click();
        });
        pressAccessKey(Qt::Key_D);
        QTRY_VERIFY(pinBox.driven);
        QVERIFY(!pinBox.leftOpen);
        QVERIFY(shownWhileOpen);
        // The note shows the number the simulator sent.
        QCOMPARE(note, u"AC Number - 4242.  Not Encoded."_s);
    }
};

QTEST_MAIN(TestMainFormDialogs)
#include "tst_mainformdialogs.moc"
