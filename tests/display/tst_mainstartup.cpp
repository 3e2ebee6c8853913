#include "app/Startup.h"
#include "data/DBConnection.h"
#include "dialogs/MessageBox.h"
#include "display/MainForm.h"
#include "display/frmLoadingReader.h"
#include "eventloop/HandlerQueue.h"
#include "support/CentralServer.h"
#include "support/ProgramFolderFixture.h"

#include <QtTest>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;

// The main window's start-up tick against a real central database.
class TestMainStartup : public QObject
{
    Q_OBJECT

    test::CentralServer m_server;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    QStringList m_boxes;
    std::unique_ptr<Startup> m_startup;

private slots:
    void initTestCase()
    {
        CORVANE_START_CENTRAL_OR_SKIP(m_server);
        MessageBox::setAnswerHook([this](QMessageBox& box) {
            m_boxes << box.text();
            return QMessageBox::Ok;
        });
    }

    void init()
    {
        m_boxes.clear();
        m_startup = std::make_unique<Startup>();
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        m_startup->services().folder = m_folder->programFolder();
    }

    void cleanup()
    {
        m_startup->shutdown();
        m_startup.reset();
        m_folder.reset();
    }

    void startupTick_data()
    {
        QTest::addColumn<bool>("serverRow");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("marquee");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("expectedMarquee"); // empty: the design caption stays

        const QString good = test::CentralServer::password();
        QTest::newRow("marquee from the first row")
            << true << good << QStringList{u"Welcome back, Corvane!"_s, u"Second line"_s} << true
            << u"Welcome back, Corvane!"_s;
        QTest::newRow("empty bottomscroll keeps the caption")
            << true << good << QStringList{} << true << QString();
        QTest::newRow("null scrolltext keeps the caption")
            << true << good << QStringList{QString()} << true << QString();
        QTest::newRow("no server configured")
            << false << good << QStringList{u"unused"_s} << false << QString();
        QTest::newRow("login refused")
            << true << u"wrong"_s << QStringList{u"unused"_s} << false << QString();
    }
    void startupTick()
    {
        QFETCH(bool, serverRow);
        QFETCH(QString, password);
        QFETCH(QStringList, marquee);
        QFETCH(bool, connected);
        QFETCH(QString, expectedMarquee);

        QVERIFY(m_server.setMarquee(marquee));
        ServerSettings settings = m_server.settings();
        settings.serverpwd = password;
        QVERIFY(m_folder->writeSettings(serverRow ? std::optional(settings) : std::nullopt, std::nullopt));
        QVERIFY(QCoro::waitFor(m_startup->Main()));
        MainForm* form = m_startup->mainForm();
        QVERIFY(form);
        const QString designCaption = form->Label1()->text();

        // What the window shows while the reader dialog is open tells the order of the steps.
        bool dialogSeen = false;
        QString sqlDuringDialog;
        QString marqueeDuringDialog;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (!dialogSeen && qobject_cast<frmLoadingReader*>(QApplication::activeModalWidget())) {
                dialogSeen = true;
                sqlDuringDialog = form->lblSql()->text();
                marqueeDuringDialog = form->Label1()->text();
                QVERIFY(!form->isFullScreen());
            }
        });
        watch.start(10);
        QTRY_VERIFY_WITH_TIMEOUT(form->startupTickDone(), 20000);
        QVERIFY(dialogSeen);

        const QString status = connected ? u"Connected to Database."_s : u"No Database Connection."_s;
        QCOMPARE(sqlDuringDialog, status);
        QCOMPARE(form->lblSql()->text(), status);
        QCOMPARE(form->lblSql()->textColour(), connected ? QColor(0, 255, 0) : QColor(255, 0, 0));
        QCOMPARE(form->lblSql()->isHidden(), connected);
        QCOMPARE(m_startup->services().databases.cnCentral().isOpen(), connected);
        const QString shownMarquee = expectedMarquee.isEmpty() ? designCaption : expectedMarquee;
        QCOMPARE(marqueeDuringDialog, shownMarquee);
        QCOMPARE(form->Label1()->text(), shownMarquee);

        // Then maximized and laid out for the whole screen, once.
        QVERIFY(form->isFullScreen());
        QVERIFY(!form->Timer1()->isActive());
        const QSize screen = form->screen()->geometry().size();
        QTRY_COMPARE(form->size(), screen);
        const float W = screen.width() * 1440.0f / form->logicalDpiX();
        QCOMPARE(unitGeometry(form->LTab()).left, W / 4 - 4155.0f / 2);
        const UnitRect sql = unitGeometry(form->lblSql());
        QCOMPARE(sql.left, W / 2 - sql.width / 2);
        QCOMPARE(unitGeometry(form->Picture1()).top, screen.height() * 1440.0f / form->logicalDpiY() - 1095);

        // The start-up tick runs once per program run.
        m_server.setMarquee({u"changed later"_s});
        QSignalSpy fired(form->Timer1(), &QTimer::timeout);
        form->Timer1()->start();
        QVERIFY(fired.wait(10000));
        QTRY_COMPARE(m_startup->services().queue.pending(), std::size_t(0));
        QCOMPARE(form->Label1()->text(), shownMarquee);
    }
};

QTEST_MAIN(TestMainStartup)
#include "tst_mainstartup.moc"
