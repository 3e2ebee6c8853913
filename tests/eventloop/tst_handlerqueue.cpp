#include "eventloop/AsyncWait.h"
#include "eventloop/HandlerQueue.h"

#include <QTimer>
#include <QtTest>
#include <memory>

using namespace Qt::StringLiterals;
using namespace corvane;

class TestHandlerQueue : public QObject
{
    Q_OBJECT

    // A handler that logs, waits up to `waitMs` (or until finished through `finishing`), and logs again.
    static QCoro::Task<> waitingHandler(WaitsInProgress* waits, QStringList* log, int waitMs, bool* finished,
                                        AsyncWait** finishing = nullptr)
    {
        *log << u"begins"_s;
        AsyncWait wait(*waits, waitMs);
        if (finishing)
            *finishing = &wait;
        *finished = co_await wait;
        *log << u"ends"_s;
    }

    static QCoro::Task<> twoWaits(WaitsInProgress* waits, QStringList* log, bool* first, bool* second)
    {
        AsyncWait wait(*waits, 30000);
        *first = co_await wait;
        AsyncWait later(*waits, 30000); // the handler goes on to its next wait
        *second = co_await later;
        *log << u"handler returns"_s;
    }

    static QCoro::Task<> noteHowTheWaitEnded(WaitsInProgress* waits, int waitMs, AsyncWait** waiting,
                                             QString* ended)
    {
        AsyncWait wait(*waits, waitMs);
        *waiting = &wait;
        const bool finished = co_await wait;
        *waiting = nullptr;
        *ended = finished ? u"finished"_s : wait.interrupted() ? u"interrupted"_s : u"timed out"_s;
    }

    // The waits of m_queue's handlers, which its Exit ends.
    WaitsInProgress m_waits;
    std::unique_ptr<HandlerQueue> m_queue;

private slots:
    void init() { m_queue = std::make_unique<HandlerQueue>(m_waits); }
    void cleanup() { m_queue.reset(); }

    void aWaitingHandlerReturnsToTheLoopAndWhatArrivesRunsAfterItInOrder()
    {
        HandlerQueue& queue = *m_queue;
        QStringList log;
        bool finished = true;
        int ticks = 0;
        QTimer clock;
        connect(&clock, &QTimer::timeout, this, [&] { ++ticks; });
        clock.start(5);
        queue.run(this, [&] { return waitingHandler(&m_waits, &log, 80, &finished); });
        // Suspended in its wait, not running a loop of its own: the caller goes on at once.
        QCOMPARE(log, QStringList{u"begins"_s});
        QVERIFY(queue.busy());
        queue.run(this, [&] { log << u"event 1"_s; });
        QTimer::singleShot(10, this, [&] { queue.run(this, [&] { log << u"event 2"_s; }); });
        QCOMPARE(log, QStringList{u"begins"_s});
        QTRY_COMPARE(log, (QStringList{u"begins"_s, u"ends"_s, u"event 1"_s, u"event 2"_s}));
        QVERIFY(!finished);
        QVERIFY(ticks > 0);
        QVERIFY(!queue.busy());
        QCOMPARE(queue.pending(), 0u);
    }

    void aWaitFinishedEarlyReportsSo()
    {
        QStringList log;
        bool finished = false;
        AsyncWait* wait = nullptr;
        m_queue->run(this, [&] { return waitingHandler(&m_waits, &log, 30000, &finished, &wait); });
        QVERIFY(wait);
        QTimer::singleShot(10, this, [&] { wait->finish(); });
        QTRY_COMPARE(log, (QStringList{u"begins"_s, u"ends"_s}));
        QVERIFY(finished);

        // A wait finished before it begins does not suspend at all.
        AsyncWait already(m_waits, 30000);
        already.finish();
        AsyncWait::Awaiter awaiter = already.operator co_await();
        QVERIFY(awaiter.await_ready());
        QVERIFY(awaiter.await_resume());
    }

    void aPendingTickIsNotQueuedTwice()
    {
        HandlerQueue& queue = *m_queue;
        int ticks = 0;
        int events = 0;
        {
            HandlerQueue::Busy busy(queue);
            for (int i = 0; i < 3; ++i) {
                queue.run(
                    this, [&] { ++ticks; }, u"Timer2"_s);
                queue.run(this, [&] { ++events; });
            }
            QCOMPARE(queue.pending(), 4u);
        }
        QTRY_COMPARE(ticks, 1);
        QTRY_COMPARE(events, 3);
    }

    void aHandlerWhoseOwnerIsGoneIsDropped()
    {
        HandlerQueue& queue = *m_queue;
        bool ran = false;
        bool after = false;
        {
            HandlerQueue::Busy busy(queue);
            auto owner = std::make_unique<QObject>();
            queue.run(owner.get(), [&] { ran = true; });
            queue.run(this, [&] { after = true; });
        }
        QTRY_VERIFY(after);
        QVERIFY(!ran);
    }

    void aModalDialogLetsQueuedAndNewHandlersRunAtOnce()
    {
        HandlerQueue& queue = *m_queue;
        QStringList log;
        queue.run(this, [&] {
            queue.run(this, [&] { log << u"queued before the dialog"_s; });
            QCOMPARE(queue.pending(), 1u);
            HandlerQueue::ModalScope modal(queue);
            QEventLoop dialogLoop; // stands for the dialog's own loop
            QTimer::singleShot(20, this, [&] { queue.run(this, [&] { log << u"during the dialog"_s; }); });
            QTimer::singleShot(60, &dialogLoop, &QEventLoop::quit);
            dialogLoop.exec();
            log << u"dialog closed"_s;
        });
        QCOMPARE(log,
                 (QStringList{u"queued before the dialog"_s, u"during the dialog"_s, u"dialog closed"_s}));
    }

    void aHandlerStillWaitingWhenTheDialogClosesHoldsTheQueue()
    {
        HandlerQueue& queue = *m_queue;
        QStringList log;
        bool finished = true;
        AsyncWait* wait = nullptr;
        queue.run(this, [&] {
            HandlerQueue::ModalScope modal(queue);
            queue.run(this, [&] { return waitingHandler(&m_waits, &log, 30000, &finished, &wait); });
            log << u"dialog closed"_s;
        });
        queue.run(this, [&] { log << u"next"_s; });
        QVERIFY(wait);
        QVERIFY(queue.busy());
        wait->finish();
        QTRY_COMPARE(log, (QStringList{u"begins"_s, u"dialog closed"_s, u"ends"_s, u"next"_s}));
    }

    void aFloodKeepsOnlyTheNewestEventsOfEachReader_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("droppedFirst");
        QTest::newRow("within the bound") << 3 << 1 << QStringList{u"A0"_s, u"A1"_s, u"A2"_s, u"B0"_s} << 0;
        QTest::newRow("one reader floods, the other keeps its events")
            << 9 << 2 << QStringList{u"A5"_s, u"B0"_s, u"A6"_s, u"A7"_s, u"B1"_s, u"A8"_s} << 5;
    }
    void aFloodKeepsOnlyTheNewestEventsOfEachReader()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(QStringList, expected);
        QFETCH(int, droppedFirst);
        HandlerQueue& queue = *m_queue;
        QStringList ran;
        {
            HandlerQueue::Busy busy(queue);
            // Interleaved arrival: A0 A1 .. with B's events after A5, A7, ...
            int b = 0;
            for (int a = 0; a < first; ++a) {
                queue.runBounded(
                    this, [&ran, a] { ran << u"A%1"_s.arg(a); }, u"Reader 1"_s, 4);
                if ((a == 5 || a == 7 || (first <= 5 && a == first - 1)) && b < second) {
                    queue.runBounded(
                        this, [&ran, b] { ran << u"B%1"_s.arg(b); }, u"Reader 2"_s, 4);
                    ++b;
                }
            }
            QVERIFY(queue.pending(u"Reader 1"_s) <= 4u);
        }
        QTRY_COMPARE(ran, expected);
        QCOMPARE(queue.dropped(u"Reader 1"_s), quint64(droppedFirst));
        QCOMPARE(queue.dropped(u"Reader 2"_s), quint64(0));
    }

    void exitCutsTheWaitsShortAndGoesFirst()
    {
        HandlerQueue& queue = *m_queue;
        QStringList log;
        bool firstWaitFinished = true;
        bool laterWaitFinished = true;
        QElapsedTimer elapsed;
        elapsed.start();
        queue.run(this, [&] { return twoWaits(&m_waits, &log, &firstWaitFinished, &laterWaitFinished); });
        QTimer::singleShot(0, this, [&] {
            queue.run(this, [&] { log << u"reader event"_s; });
            queue.runUrgent(
                this, [&] { log << u"exit"_s; }, u"Exit"_s);
            queue.runUrgent(
                this, [&] { log << u"exit again"_s; }, u"Exit"_s);
        });
        QTRY_COMPARE(log, (QStringList{u"handler returns"_s, u"exit"_s, u"reader event"_s}));
        QVERIFY(!firstWaitFinished);
        QVERIFY(!laterWaitFinished);
        QVERIFY(elapsed.elapsed() < 30000);
        QVERIFY(!queue.urgentPending());
        // Waits time out normally again.
        bool finished = true;
        queue.run(this, [&] { return waitingHandler(&m_waits, &log, 10, &finished); });
        QTRY_VERIFY(!queue.busy());
        QVERIFY(!finished);
        QCOMPARE(log.last(), u"ends"_s);
    }

    void aWaitTellsAnInterruptionFromItsTimeOut_data()
    {
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<bool>("interruptedBeforeItBegins");
        QTest::addColumn<bool>("interruptedWhileItWaits");
        QTest::addColumn<QString>("expected");
        QTest::newRow("left alone") << 10 << false << false << u"timed out"_s;
        QTest::newRow("interrupted while it waits") << 30000 << false << true << u"interrupted"_s;
        QTest::newRow("begun while an interruption lives") << 30000 << true << false << u"interrupted"_s;
    }
    void aWaitTellsAnInterruptionFromItsTimeOut()
    {
        QFETCH(int, waitMs);
        QFETCH(bool, interruptedBeforeItBegins);
        QFETCH(bool, interruptedWhileItWaits);
        QFETCH(QString, expected);
        AsyncWait* waiting = nullptr;
        QString ended;
        {
            std::optional<AsyncWait::Interruption> before;
            if (interruptedBeforeItBegins)
                before.emplace(m_waits);
            m_queue->run(this, [&] { return noteHowTheWaitEnded(&m_waits, waitMs, &waiting, &ended); });
        }
        if (interruptedWhileItWaits) {
            QVERIFY(waiting);
            AsyncWait::Interruption interruption(m_waits);
        }
        QTRY_COMPARE(ended, expected);
    }

    void aHandlerStillWaitingWhenItsQueueIsDeletedFinishesWithoutIt_data()
    {
        QTest::addColumn<bool>("waitsDeletedToo");
        QTest::newRow("the queue") << false;
        QTest::newRow("the queue and its waits") << true;
    }
    void aHandlerStillWaitingWhenItsQueueIsDeletedFinishesWithoutIt()
    {
        QFETCH(bool, waitsDeletedToo);
        auto waits = std::make_unique<WaitsInProgress>();
        auto queue = std::make_unique<HandlerQueue>(*waits);
        QStringList log;
        bool finished = false;
        AsyncWait* wait = nullptr;
        queue->run(this, [&] { return waitingHandler(waits.get(), &log, 30000, &finished, &wait); });
        QVERIFY(wait);
        queue.reset();
        if (waitsDeletedToo)
            waits.reset();
        wait->finish();
        QTRY_COMPARE(log, (QStringList{u"begins"_s, u"ends"_s}));
        QVERIFY(finished);
    }

    void eachQueueHoldsOnlyItsOwnHandlers()
    {
        WaitsInProgress otherWaits;
        HandlerQueue other(otherWaits);
        bool ranOnTheOther = false;
        bool ranOnThis = false;
        {
            HandlerQueue::Busy busy(*m_queue);
            m_queue->run(this, [&] { ranOnThis = true; });
            other.run(this, [&] { ranOnTheOther = true; });
            QVERIFY(ranOnTheOther);
            QVERIFY(!ranOnThis);
            QVERIFY(!other.busy());
        }
        QTRY_VERIFY(ranOnThis);
    }

    void anExitEndsOnlyTheWaitsOfItsOwnQueue()
    {
        WaitsInProgress otherWaits;
        HandlerQueue other(otherWaits);
        QStringList log;
        QStringList otherLog;
        bool finished = true;
        bool otherFinished = false;
        AsyncWait* otherWait = nullptr;
        m_queue->run(this, [&] { return waitingHandler(&m_waits, &log, 30000, &finished); });
        other.run(this,
                  [&] { return waitingHandler(&otherWaits, &otherLog, 30000, &otherFinished, &otherWait); });
        QVERIFY(otherWait);
        m_queue->runUrgent(
            this, [&] { log << u"exit"_s; }, u"Exit"_s);
        QTRY_COMPARE(log, (QStringList{u"begins"_s, u"ends"_s, u"exit"_s}));
        QVERIFY(!finished);
        // The other queue's handler still waits, and finishes in its own time.
        QVERIFY(!otherWait->ended());
        QVERIFY(!otherWait->interrupted());
        QVERIFY(other.busy());
        QCOMPARE(otherLog, QStringList{u"begins"_s});
        otherWait->finish();
        QTRY_COMPARE(otherLog, (QStringList{u"begins"_s, u"ends"_s}));
        QVERIFY(otherFinished);
    }
};

QTEST_GUILESS_MAIN(TestHandlerQueue)
#include "tst_handlerqueue.moc"
