#include "app/Startup.h"
#include "data/DBConnection.h"
#include "data/ServerCertificate.h"
#include "data/StationClock.h"
#include "eventloop/HandlerQueue.h"
#include "support/StationRig.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QSet>
#include <QtTest>
#include <qpa/qwindowsysteminterface.h>

using namespace Qt::StringLiterals;
using namespace corvane;

// The whole station against a central server that is up but does not answer, a reader that floods,
// and the operator's commands arriving while the station waits for the server.
class TestCentralFaults : public QObject
{
    Q_OBJECT

    test::StationRig m_station;

    // Runs `act` once, from inside the station's own wait, as soon as the server shows one of the
    // station's statements blocked behind the held lock.
    class WhenBlocked
    {
    public:
        WhenBlocked(test::CentralServer& server, std::function<void()> act)
        {
            QObject::connect(&m_poll, &QTimer::timeout, &m_poll, [this, &server, act = std::move(act)] {
                if (m_done || server.stationStatementsWaitingOnLock() < 1)
                    return;
                m_done = true;
                m_poll.stop();
                act();
            });
            m_poll.start(50);
        }
        bool done() const { return m_done; }

    private:
        QTimer m_poll;
        bool m_done = false;
    };

    // The clock texts seen while the test runs: more than one means the window kept its clock going.
    class ClockWatch
    {
    public:
        explicit ClockWatch(MainForm& form)
        {
            QObject::connect(&m_sample, &QTimer::timeout, &m_sample,
                             [this, &form] { m_seen.insert(form.lblTime()->text()); });
            m_sample.start(100);
        }
        qsizetype distinct() const { return m_seen.size(); }

    private:
        QTimer m_sample;
        QSet<QString> m_seen;
    };

    // Input as the window system delivers it: queued, not sent straight to the widget.
    static void pressAltKey(QWindow* window, Qt::Key key, const QString& text)
    {
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
            window, QEvent::KeyPress, key, Qt::AltModifier, text);
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
            window, QEvent::KeyRelease, key, Qt::AltModifier, text);
    }
    static void doubleClickAt(QWindow* window, const QPointF& local)
    {
        const QPointF global = window->mapToGlobal(local);
        for (int i = 0; i < 2; ++i) {
            QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
                window, local, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
            QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
                window, local, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
        }
    }

    void checkPlaceholder(Gate side, const QString& enroll)
    {
        Pane& pane = m_station.pane(side);
        QCOMPARE(pane.StudNo->text(), u"---"_s);
        QCOMPARE(pane.LName->text(), u"---"_s);
        QCOMPARE(pane.Note->text(), u"AC Number - %1.  Not Encoded."_s.arg(enroll));
        QVERIFY(test::sameColour(m_station.photoColour(pane.Image), m_station.noPhotoColour));
        QCOMPARE(m_station.form().lblSql()->text(), u"No Database Connection."_s);
        QVERIFY(!m_station.form().lblSql()->isHidden());
    }

private slots:
    void initTestCase()
    {
        CORVANE_START_STATION_SERVER_OR_SKIP(m_station);
        QVERIFY(m_station.server().addPerson(u"101"_s, u"S-101"_s, u"Ann Reyes"_s, u"Grade 7"_s));
        QVERIFY(m_station.server().addPerson(u"102"_s, u"S-102"_s, u"Ben Cruz"_s, u"Grade 8"_s));
    }

    void init()
    {
        m_station.statementTimeoutSeconds = 2;
        m_station.loginTimeoutSeconds = 2;
        QVERIFY(m_station.server().restart());
        QVERIFY(m_station.startStation());
        QVERIFY(m_station.folder().writePhoto(u"S-102.jpg"_s, Qt::blue));
        m_station.form().Timer2()->stop();
    }

    void cleanup()
    {
        m_station.server().resume();
        m_station.server().releaseLock();
        // The stuck calls return on the station that made them, before it ends.
        if (m_station.hasStartup())
            QTRY_COMPARE_WITH_TIMEOUT(m_station.databases().threads().abandonedThreads(), 0, 20000);
        m_station.stopStation();
        m_station.statementTimeoutSeconds = 5;
        m_station.loginTimeoutSeconds = 5;
    }

    void aServerThatDoesNotAnswerShowsThePlaceholderThenThePerson_data()
    {
        QTest::addColumn<bool>("frozen");
        QTest::newRow("userinfo locked by another session") << false;
        QTest::newRow("server frozen with SIGSTOP in the middle of a statement") << true;
    }
    void aServerThatDoesNotAnswerShowsThePlaceholderThenThePerson()
    {
        QFETCH(bool, frozen);
        const QString cancelled = u"canceling statement due to statement timeout"_s;
        // Over psqlODBC the server ends the statement at its own time-out; over FreeTDS the driver
        // sends a cancel (ATTENTION) at the time-out and the server answers it.
        const bool overTds = test::CentralServer::overTds();
        const auto cancels = [&] {
            return overTds
                       ? int(m_station.server().tdsLines().filter(u"attention: statement cancelled"_s).size())
                       : m_station.server().logLinesMentioning(cancelled);
        };
        const int cancelledBefore = cancels();
        const quint64 timeoutsBefore = m_station.databases().threads().timeouts();
        const quint64 givenUpBefore = m_station.databases().threads().threadsGivenUp();
        QVERIFY(m_station.server().holdLock(u"userinfo"_s));
        {
            ClockWatch clock(m_station.form());
            // Frozen: the statement waits for the lock when the whole server stops, so not even
            // the server's own time-out can end it.
            WhenBlocked freeze(m_station.server(), [&] {
                if (frozen)
                    QVERIFY(m_station.server().pause());
            });
            QVERIFY(m_station.verify(Gate::Entrance, u"101 2026-03-09 14:05:07"_s, 30000));
            checkPlaceholder(Gate::Entrance, u"101"_s);
            QVERIFY(freeze.done());
            // The monitoring counts the statement that ran out of time, and the thread given up on a
            // frozen server (unless FreeTDS gave up on it first, after its cancel went unanswered).
            QCOMPARE(m_station.databases().threads().timeouts(), timeoutsBefore + 1);
            QVERIFY(m_station.databases().threads().threadsGivenUp() - givenUpBefore <= (frozen ? 1u : 0u));
            if (!frozen) // the server cancelled the statement at the station's query time-out
                QTRY_COMPARE_WITH_TIMEOUT(cancels(), cancelledBefore + 1, 5000);
            // The next one is not stuck behind the first: a fresh login gives up by itself.
            QElapsedTimer next;
            next.start();
            QVERIFY(m_station.verify(Gate::Exit, u"102 2026-03-09 14:05:09"_s, 30000));
            QVERIFY2(next.elapsed() < m_station.databases().threads().statementWaitMs(),
                     qPrintable(QString::number(next.elapsed())));
            checkPlaceholder(Gate::Exit, u"102"_s);
            QVERIFY2(clock.distinct() >= 3, qPrintable(QString::number(clock.distinct())));
        }
        QVERIFY(m_station.server().resume());
        m_station.server().releaseLock();

        QVERIFY(m_station.verify(Gate::Exit, u"102 2026-03-09 14:05:11"_s, 30000));
        Pane& exit = m_station.pane(Gate::Exit);
        QCOMPARE(exit.StudNo->text(), u"S-102"_s);
        QCOMPARE(exit.LName->text(), u"Ben Cruz"_s);
        QVERIFY(test::sameColour(m_station.photoColour(exit.Image), Qt::blue));
        QVERIFY(m_station.form().lblSql()->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(m_station.server().stationSessionsAtMost(2), 20000);
    }

    // Another machine takes the server's address with a certificate of its own (a relay to the same
    // database would look the same): the gate shows the placeholder and red, the stranger hears no
    // login, and the journal names both certificates and what to run if the server's was renewed.
    void aStrangerAtTheServersAddressGetsNoLoginAndTheGateShowsRed()
    {
        if (!test::CentralServer::overTds())
            QSKIP("only a SQL Server presents a certificate");
        QVERIFY(m_station.server().pinTdsCertificate(m_station.databases().cnSettings()));
        const QString pinned = ServerCertificate::fromPem(m_station.server().tdsCertificate())->fingerprint();
        QVERIFY(m_station.verify(Gate::Entrance, u"101 2026-03-09 14:05:07"_s));
        QCOMPARE(m_station.pane(Gate::Entrance).LName->text(), u"Ann Reyes"_s);

        QVERIFY(m_station.server().restartTds({u"--certificate-name"_s, u"stranger"_s}));
        const QString stranger =
            ServerCertificate::fromPem(m_station.server().tdsCertificate())->fingerprint();
        QVERIFY(stranger != pinned);
        QVERIFY(m_station.verify(Gate::Exit, u"102 2026-03-09 14:05:09"_s));
        checkPlaceholder(Gate::Exit, u"102"_s);
        QVERIFY(m_station.server().tdsLines().filter(u"prelogin"_s).size() > 0);
        QVERIFY(m_station.server().tdsLines().filter(u"login user"_s).isEmpty());
        const auto failure = m_station.databases().lastCentralFailureCause();
        QCOMPARE(failure.cause, DBConnection::CentralFailure::Cause::CertificateChanged);
        QVERIFY2(failure.text.contains(pinned) && failure.text.contains(stranger) &&
                     failure.text.contains(u"corvane-settings trust-server"_s),
                 qPrintable(failure.text));
    }

    // A command whose click lands inside a wait for the server runs after the transaction in
    // progress, never nested inside it.
    void aCommandDuringAWaitRunsAfterTheTransaction_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("dialog");
        QTest::newRow("&Device") << int(Qt::Key_D) << u"corvane::frmReader"_s;
        QTest::newRow("&Server") << int(Qt::Key_S) << u"corvane::frmCamera"_s;
        QTest::newRow("&Refresh") << int(Qt::Key_R) << u"corvane::frmLoadingReader"_s;
    }
    void aCommandDuringAWaitRunsAfterTheTransaction()
    {
        QFETCH(int, key);
        QFETCH(QString, dialog);
        MainForm& form = m_station.form();
        QStringList order;
        const auto shown = connect(&form.station(), &Station::paneShown, this, [&] { order << u"shown"_s; });
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible())
                return;
            const QString name = QString::fromLatin1(modal->metaObject()->className());
            if (!order.contains(name))
                order << name;
            if (auto* settings = qobject_cast<QDialog*>(modal);
                settings && name != u"corvane::frmLoadingReader"_s)
                settings->reject();
        });
        watch.start(20);
        QVERIFY(m_station.server().holdLock(u"userinfo"_s));
        // The access key's click comes from a timer, inside the wait for the blocked statement.
        WhenBlocked press(m_station.server(), [&] { QTest::keyClick(&form, Qt::Key(key), Qt::AltModifier); });
        m_station.entrance().send(u"verify 101"_s);
        QTRY_COMPARE_WITH_TIMEOUT(order, (QStringList{u"shown"_s, dialog}), 30000);
        QVERIFY(press.done());
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 20000);
        checkPlaceholder(Gate::Entrance, u"101"_s);
        disconnect(shown);
    }

    void exitEndsTheStationWithinTwoSecondsWhileAStatementHangs_data()
    {
        QTest::addColumn<bool>("doubleClick");
        QTest::newRow("E&xit by its access key") << false;
        QTest::newRow("double-click on the header") << true;
    }
    void exitEndsTheStationWithinTwoSecondsWhileAStatementHangs()
    {
        QFETCH(bool, doubleClick);
        // The full time-out, so that only ending the wait can explain a quick end.
        m_station.databases().threads().setStatementTimeoutSeconds(5);
        MainForm& form = m_station.form();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QVERIFY(m_station.server().holdLock(u"userinfo"_s));
        QElapsedTimer sinceCommand;
        WhenBlocked press(m_station.server(), [&] {
            sinceCommand.start();
            if (doubleClick)
                doubleClickAt(form.windowHandle(), form.Image1()->mapTo(&form, QPointF(20, 20)));
            else
                pressAltKey(form.windowHandle(), Qt::Key_X, u"x"_s);
        });
        m_station.entrance().send(u"verify 101"_s);
        QTimer::singleShot(60000, this, [] { QCoreApplication::exit(1); });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(press.done());
        m_station.startup().shutdown(); // what the program does after its loop, bounded as well
        const qint64 took = sinceCommand.elapsed();
        QVERIFY2(took < 2000, qPrintable(u"%1 ms"_s.arg(took)));
    }

    void aFloodKeepsTheGateCurrentAndMemoryBounded()
    {
        MainForm& form = m_station.form();
        int shown = 0;
        QString lastNote;
        connect(&form.station(), &Station::paneShown, this, [&](Gate side) {
            if (side == Gate::Entrance) {
                ++shown;
                lastNote = m_station.pane(Gate::Entrance).Note->text();
            }
        });
        const quint64 droppedBefore = m_station.form().handlerQueue().dropped(u"Reader 1"_s);
        ClockWatch clock(form);
        m_station.entrance().send(u"burst 5000 1"_s);
        QVERIFY(m_station.entrance().waitForLine(u"burst 5000 sent 5000"_s, 30000));
        // Every event is either shown or counted as dropped; the newest one is shown.
        QTRY_COMPARE_WITH_TIMEOUT(lastNote, u"AC Number - 5000.  Not Encoded."_s, 60000);
        const quint64 dropped = m_station.form().handlerQueue().dropped(u"Reader 1"_s) - droppedBefore;
        QCOMPARE(quint64(shown) + dropped, quint64(5000));
        QVERIFY2(shown <= 100, qPrintable(QString::number(shown)));
        QVERIFY(m_station.form().handlerQueue().pending(u"Reader 1"_s) == 0);
        // A flood handled within one second shows a single clock text; the clock must go on after it.
        QTRY_VERIFY_WITH_TIMEOUT(clock.distinct() >= 2, 5000);
        // The gate still serves people afterwards.
        QVERIFY(m_station.verify(Gate::Exit, u"102 2026-03-09 14:05:11"_s, 30000));
        QCOMPARE(m_station.pane(Gate::Exit).LName->text(), u"Ben Cruz"_s);
        QTRY_VERIFY_WITH_TIMEOUT(m_station.server().stationSessionsAtMost(2), 20000);
    }
};

QTEST_MAIN(TestCentralFaults)
#include "tst_centralfaults.moc"
