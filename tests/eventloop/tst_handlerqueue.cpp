#include "eventloop/HandlerQueue.h"
#include "eventloop/ShortWait.h"

#include <QTimer>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

class TestHandlerQueue : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { HandlerQueue::instance().resetForTesting(); }

    void handlersArrivingDuringAWaitRunAfterItInOrder()
    {
        auto& queue = HandlerQueue::instance();
        QStringList log;
        queue.run([&] {
            log << u"tick begins"_s;
            QTimer::singleShot(5, this, [&] { queue.run([&] { log << u"event 1"_s; }); });
            QTimer::singleShot(10, this, [&] { queue.run([&] { log << u"event 2"_s; }); });
            ShortWait wait(60);
            QVERIFY(!wait.exec());
            log << u"tick ends"_s;
        });
        QCOMPARE(log, (QStringList{u"tick begins"_s, u"tick ends"_s, u"event 1"_s, u"event 2"_s}));
        QCOMPARE(queue.pending(), 0u);
    }

    void aPendingTickIsNotQueuedTwice()
    {
        auto& queue = HandlerQueue::instance();
        int ticks = 0;
        int events = 0;
        {
            HandlerQueue::Closed gate;
            for (int i = 0; i < 3; ++i) {
                queue.run([&] { ++ticks; }, u"Timer2"_s);
                queue.run([&] { ++events; });
            }
            QCOMPARE(queue.pending(), 4u);
        }
        QTRY_COMPARE(ticks, 1);
        QCOMPARE(events, 3);
    }

    void aModalDialogLetsQueuedAndNewHandlersRunAtOnce()
    {
        auto& queue = HandlerQueue::instance();
        QStringList log;
        queue.run([&] {
            QTimer::singleShot(0, this, [&] { queue.run([&] { log << u"queued before the dialog"_s; }); });
            processPendingEvents();
            QCOMPARE(queue.pending(), 1u);
            HandlerQueue::ModalScope modal;
            QEventLoop dialogLoop; // stands for the dialog's own loop
            QTimer::singleShot(20, this, [&] { queue.run([&] { log << u"during the dialog"_s; }); });
            QTimer::singleShot(60, &dialogLoop, &QEventLoop::quit);
            dialogLoop.exec();
            log << u"dialog closed"_s;
        });
        QCOMPARE(log,
                 (QStringList{u"queued before the dialog"_s, u"during the dialog"_s, u"dialog closed"_s}));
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
            HandlerQueue::Closed gate;
            // Interleaved arrival: A0 A1 .. with B's events after A5, A7, ...
            int b = 0;
            for (int a = 0; a < first; ++a) {
                queue.runBounded([&ran, a] { ran << u"A%1"_s.arg(a); }, u"Reader 1"_s, 4);
                if ((a == 5 || a == 7 || (first <= 5 && a == first - 1)) && b < second) {
                    queue.runBounded([&ran, b] { ran << u"B%1"_s.arg(b); }, u"Reader 2"_s, 4);
                    ++b;
                }
            }
            QVERIFY(queue.pending(u"Reader 1"_s) <= 4u);
        }
        QTRY_COMPARE(ran, expected);
        QCOMPARE(queue.dropped(u"Reader 1"_s), quint64(droppedFirst));
        QCOMPARE(queue.dropped(u"Reader 2"_s), quint64(0));
    }

    void exitCutsTheRunningWaitsShortAndGoesFirst()
    {
        auto& queue = HandlerQueue::instance();
        QStringList log;
        bool firstWaitFinished = true;
        bool laterWaitFinished = true;
        QElapsedTimer elapsed;
        elapsed.start();
        queue.run([&] {
            QTimer::singleShot(0, this, [&] {
                queue.run([&] { log << u"reader event"_s; });
                queue.runUrgent([&] { log << u"exit"_s; }, u"Exit"_s);
                queue.runUrgent([&] { log << u"exit again"_s; }, u"Exit"_s);
            });
            ShortWait wait(30000);
            firstWaitFinished = wait.exec();
            ShortWait later(30000); // the handler in progress goes on to its next wait
            laterWaitFinished = later.exec();
            log << u"handler returns"_s;
        });
        QTRY_COMPARE(log, (QStringList{u"handler returns"_s, u"exit"_s, u"reader event"_s}));
        QVERIFY(!firstWaitFinished);
        QVERIFY(!laterWaitFinished);
        QVERIFY(elapsed.elapsed() < 30000);
        QVERIFY(!queue.urgentPending());
        ShortWait afterwards(10);
        QVERIFY(!afterwards.exec()); // waits time out normally again
    }

    void aWaitFinishedEarlyReportsSo()
    {
        ShortWait wait(5000);
        QTimer::singleShot(10, this, [&] { wait.finish(); });
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(wait.exec());
        QVERIFY(elapsed.elapsed() < 5000);
    }
};

QTEST_GUILESS_MAIN(TestHandlerQueue)
#include "tst_handlerqueue.moc"
