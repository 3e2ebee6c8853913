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
    static QCoro::Task<> waitingHandler(QStringList* log, int waitMs, bool* finished,
                                        AsyncWait** finishing = nullptr)
    {
        *log << u"begins"_s;
        AsyncWait wait(waitMs);
        if (finishing)
            *finishing = &wait;
        *finished = co_await wait;
        *log << u"ends"_s;
    }

    static QCoro::Task<> twoWaits(QStringList* log, bool* first, bool* second)
    {
        AsyncWait wait(30000);
        *first = co_await wait;
        AsyncWait later(30000); // the handler goes on to its next wait
        *second = co_await later;
        *log << u"handler returns"_s;
    }

private slots:
    void cleanup() { HandlerQueue::instance().resetForTesting(); }

    void aWaitingHandlerReturnsToTheLoopAndWhatArrivesRunsAfterItInOrder()
    {
        auto& queue = HandlerQueue::instance();
        QStringList log;
        bool finished = true;
        int ticks = 0;
        QTimer clock;
        connect(&clock, &QTimer::timeout, this, [&] { ++ticks; });
        clock.start(5);
        queue.run(this, [&] { return waitingHandler(&log, 80, &finished); });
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
        HandlerQueue::instance().run(this, [&] { return waitingHandler(&log, 30000, &finished, &wait); });
        QVERIFY(wait);
        QTimer::singleShot(10, this, [&] { wait->finish(); });
        QTRY_COMPARE(log, (QStringList{u"begins"_s, u"ends"_s}));
        QVERIFY(finished);

        // A wait finished before it begins does not suspend at all.
        AsyncWait already(30000);
        already.finish();
        AsyncWait::Awaiter awaiter = already.operator co_await();
        QVERIFY(awaiter.await_ready());
        QVERIFY(awaiter.await_resume());
    }

    void aPendingTickIsNotQueuedTwice()
    {
        auto& queue = HandlerQueue::instance();
        int ticks = 0;
        int events = 0;
        {
            HandlerQueue::Busy busy;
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
        auto& queue = HandlerQueue::instance();
        bool ran = false;
        bool after = false;
        {
            HandlerQueue::Busy busy;
            auto owner = std::make_unique<QObject>();
            queue.run(owner.get(), [&] { ran = true; });
            queue.run(this, [&] { after = true; });
        }
        QTRY_VERIFY(after);
        QVERIFY(!ran);
    }

    void aModalDialogLetsQueuedAndNewHandlersRunAtOnce()
    {
        auto& queue = HandlerQueue::instance();
        QStringList log;
        queue.run(this, [&] {
            queue.run(this, [&] { log << u"queued before the dialog"_s; });
            QCOMPARE(queue.pending(), 1u);
            HandlerQueue::ModalScope modal;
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
        auto& queue = HandlerQueue::instance();
        QStringList log;
        bool finished = true;
        AsyncWait* wait = nullptr;
        queue.run(this, [&] {
            HandlerQueue::ModalScope modal;
            queue.run(this, [&] { return waitingHandler(&log, 30000, &finished, &wait); });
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
        auto& queue = HandlerQueue::instance();
        QStringList ran;
        {
            HandlerQueue::Busy busy;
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
        auto& queue = HandlerQueue::instance();
        QStringList log;
        bool firstWaitFinished = true;
        bool laterWaitFinished = true;
        QElapsedTimer elapsed;
        elapsed.start();
        queue.run(this, [&] { return twoWaits(&log, &firstWaitFinished, &laterWaitFinished); });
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
        queue.run(this, [&] { return waitingHandler(&log, 10, &finished); });
        QTRY_VERIFY(!queue.busy());
        QVERIFY(!finished);
        QCOMPARE(log.last(), u"ends"_s);
    }
};

QTEST_GUILESS_MAIN(TestHandlerQueue)
#include "tst_handlerqueue.moc"
