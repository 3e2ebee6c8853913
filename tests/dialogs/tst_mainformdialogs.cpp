#include "DialogDriver.h"
#include "data/DBConnection.h"
#include "dialogs/frmCamera.h"
#include "dialogs/frmReader.h"
#include "display/MainForm.h"
#include "net/HandlerQueue.h"
#include "readers/ReaderDevice.h"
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
    std::unique_ptr<MainForm> m_window;
    test::ReaderSim m_entrance;
    test::ReaderSim m_exit;
    static constexpr qint32 kReaderKey = 4711;

    void pressAccessKey(Qt::Key key)
    {
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        QTest::keyClick(m_window.get(), key, Qt::AltModifier);
    }

private slots:
    void initTestCase()
    {
        if (::getuid() != 0)
            QSKIP("the reader emulators listen on the readers' own port 4370, which needs root");
        // Both emulators on the readers' own port, each at a loopback address of its own.
        QVERIFY(m_entrance.start(u"127.0.0.161"_s, 4370, kReaderKey));
        QVERIFY(m_exit.start(u"127.0.0.162"_s, 4370, kReaderKey));
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        QVERIFY(m_folder->writeNoPhoto());
        // A stored key the readers refuse, and no central server: the station starts degraded.
        QVERIFY(m_folder->writeSettings(std::nullopt,
                                        ReaderSettings{u"127.0.0.161"_s, u"1"_s, u"127.0.0.162"_s, u"1"_s}));
        QVERIFY(test::openSettings());
        m_window = std::make_unique<MainForm>();
        m_window->show();
        QTRY_VERIFY_WITH_TIMEOUT(m_window->startupTickDone(), 30000);
        QVERIFY(m_window->Reader1()->isVisible());
        QCOMPARE(m_window->Reader1()->text(), u"Reader 1: Not Connected..."_s);
    }

    void cleanupTestCase()
    {
        m_window.reset();
        DBConnection::cnSettings().release();
        m_folder.reset();
        DBConnection::shutdown();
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
        QCOMPARE(parent, m_window.get());
        QVERIFY(!QApplication::activeModalWidget());
    }

    void aReaderUpdateReconnectsBothReadersWithTheNewKey_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("connected");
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
        QCOMPARE(m_window->station().strCommkey1, key);
        QCOMPARE(m_window->station().strCommkey2, key);
        const QString expected = connected ? u"links 1 enabled 1"_s : u"links 0 enabled 0"_s;
        QTRY_COMPARE_WITH_TIMEOUT(m_entrance.status(), expected, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_exit.status(), expected, 10000);
        QCOMPARE(m_window->Reader1()->text(),
                 connected ? u"Reader 1: Connected..."_s : u"Reader 1: Not Connected..."_s);
        QCOMPARE(m_window->Reader2()->text(),
                 connected ? u"Reader 2: Connected..."_s : u"Reader 2: Not Connected..."_s);
        QCOMPARE(m_window->Reader1()->isVisible(), !connected);
        QCOMPARE(m_window->Reader2()->isVisible(), !connected);
    }
};

QTEST_MAIN(TestMainFormDialogs)
#include "tst_mainformdialogs.moc"
