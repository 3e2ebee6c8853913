#include "eventloop/HandlerQueue.h"
#include "net/modPing.h"
#include "support/SilentHost.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;

class TestModPing : public QObject
{
    Q_OBJECT

    static QCoro::Task<> probeAndNote(QString host, bool* answered, QStringList* order,
                                      QElapsedTimer* elapsed, qint64* waited)
    {
        *answered = co_await modPing::PingHost(host);
        *waited = elapsed->elapsed();
        *order << u"probe done"_s;
    }

private slots:
    void cleanup()
    {
        modPing::setSocketLibraryUnavailableForTesting(false);
        modPing::setIcmpUnavailableForTesting(false);
    }

    void loopbackAnswers()
    {
        if (::getuid() != 0)
            QSKIP("ICMP needs root or cap_net_raw here (ping_group_range excludes every group)");
        QVERIFY(QCoro::waitFor(modPing::PingHost(u"127.0.0.1"_s)));
        modPing::ReplyBuffer reply;
        QCOMPARE(QCoro::waitFor(modPing::SendEcho(u"127.0.0.1"_s, {}, &reply)), 0);
        QCOMPARE(reply.status(), 0);
    }

    void textsThatAreNoAddressAreFalseWithoutSending_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("host name") << u"localhost"_s;
        QTest::newRow("empty") << QString();
        QTest::newRow("broadcast parses to the failure value") << u"255.255.255.255"_s;
        QTest::newRow("instance suffix") << u"127.0.0.1\\SQLEXPRESS"_s;
        QTest::newRow("embedded nul") << u"127.0.0.1\0x"_s;
        // Forms the system's parser reads as a loopback address, which the settings refuse.
        QTest::newRow("short form") << u"127.1"_s;
        QTest::newRow("leading zero") << u"010.0.0.1"_s;
        QTest::newRow("hexadecimal field") << u"0x7f.0.0.1"_s;
        QTest::newRow("one hexadecimal number") << u"0x7f000001"_s;
        QTest::newRow("one decimal number") << u"2130706433"_s;
        QTest::newRow("wildcard") << u"0.0.0.0"_s;
    }
    void textsThatAreNoAddressAreFalseWithoutSending()
    {
        QFETCH(QString, host);
        modPing::ReplyBuffer reply;
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(QCoro::waitFor(modPing::SendEcho(host, {}, &reply)), -1);
        QVERIFY(!QCoro::waitFor(modPing::PingHost(host)));
        // Nothing was sent, so nothing was waited for.
        QVERIFY2(elapsed.elapsed() < modPing::kEchoTimeoutMs, qPrintable(QString::number(elapsed.elapsed())));
    }

    void silentHostIsFalseAfterTheWaitWhileTheWindowKeepsTicking()
    {
        const QString silent = test::silentHost();
        if (silent.isEmpty() || ::getuid() != 0)
            QSKIP("needs root and the private network namespace with a silent host");
        int clockTicks = 0;
        QTimer clock;
        connect(&clock, &QTimer::timeout, this, [&] { ++clockTicks; });
        clock.start(20);

        // The probe is awaited by a handler, as the station does; a reader event that comes due
        // meanwhile waits until the probe is over.
        QStringList order;
        bool answered = true;
        qint64 waited = 0;
        QElapsedTimer elapsed;
        elapsed.start();
        HandlerQueue::instance().run(
            this, [&] { return probeAndNote(silent, &answered, &order, &elapsed, &waited); });
        QVERIFY(order.isEmpty());
        QTimer::singleShot(100, this,
                           [&] { HandlerQueue::instance().run(this, [&] { order << u"reader event"_s; }); });
        QTRY_COMPARE(order, (QStringList{u"probe done"_s, u"reader event"_s}));
        QVERIFY(!answered);
        QVERIFY2(waited >= modPing::kEchoTimeoutMs - 50, qPrintable(QString::number(waited)));
        // The clock kept ticking during the wait.
        QVERIFY2(clockTicks >= 10, qPrintable(QString::number(clockTicks)));
        QVERIFY(QCoro::waitFor(modPing::PingHost(u"127.0.0.1"_s)));
    }

    void probeThatCannotRunAnswersTrue_data()
    {
        QTest::addColumn<bool>("socketLibraryFails");
        QTest::newRow("socket library does not start") << true;
        QTest::newRow("no ICMP handle") << false;
    }
    void probeThatCannotRunAnswersTrue()
    {
        QFETCH(bool, socketLibraryFails);
        if (socketLibraryFails)
            modPing::setSocketLibraryUnavailableForTesting(true);
        else
            modPing::setIcmpUnavailableForTesting(true);
        const QString silent = test::silentHost().isEmpty() ? u"192.0.2.1"_s : test::silentHost();
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(QCoro::waitFor(modPing::PingHost(silent)));
        QVERIFY(QCoro::waitFor(modPing::PingHost(u"127.0.0.1"_s)));
        QVERIFY(elapsed.elapsed() < modPing::kEchoTimeoutMs);
        if (!socketLibraryFails) {
            modPing::ReplyBuffer reply;
            QCOMPARE(QCoro::waitFor(modPing::SendEcho(u"127.0.0.1"_s, {}, &reply)), 0);
            // Still no address, still -1: the text is judged before any handle is needed.
            QCOMPARE(QCoro::waitFor(modPing::SendEcho(u"localhost"_s, {}, &reply)), -1);
        }
    }
};

QTEST_GUILESS_MAIN(TestModPing)
#include "tst_modping.moc"
