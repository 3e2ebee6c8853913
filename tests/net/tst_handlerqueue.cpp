#include "net/HandlerQueue.h"
#include "net/ShortWait.h"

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
