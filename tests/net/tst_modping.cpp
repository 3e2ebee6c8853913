#include "eventloop/HandlerQueue.h"
#include "net/modPing.h"
#include "support/SilentHost.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QtTest>
#include <cstdio>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;

class TestModPing : public QObject
{
    Q_OBJECT

    // What the cases' waits belong to.
    WaitsInProgress m_waits;

    static QCoro::Task<> probeAndNote(WaitsInProgress* waits, QString host, bool* answered,
                                      QStringList* order, QElapsedTimer* elapsed, qint64* waited)
    {
        *answered = co_await modPing::PingHost(*waits, host);
        *waited = elapsed->elapsed();
        *order << u"probe done"_s;
    }

private slots:
    void loopbackAnswers()
    {
        if (::getuid() != 0)
            QSKIP("ICMP needs root or cap_net_raw here (ping_group_range excludes every group)");
        QVERIFY(QCoro::waitFor(modPing::PingHost(m_waits, u"127.0.0.1"_s)));
        modPing::ReplyBuffer reply;
        QCOMPARE(QCoro::waitFor(modPing::SendEcho(m_waits, u"127.0.0.1"_s, {}, &reply)), 0);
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
        QCOMPARE(QCoro::waitFor(modPing::SendEcho(m_waits, host, {}, &reply)), -1);
        QVERIFY(!QCoro::waitFor(modPing::PingHost(m_waits, host)));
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
        HandlerQueue queue(m_waits);
        queue.run(this, [&] { return probeAndNote(&m_waits, silent, &answered, &order, &elapsed, &waited); });
        QVERIFY(order.isEmpty());
        QTimer::singleShot(100, this, [&] { queue.run(this, [&] { order << u"reader event"_s; }); });
        QTRY_COMPARE(order, (QStringList{u"probe done"_s, u"reader event"_s}));
        QVERIFY(!answered);
        QVERIFY2(waited >= modPing::kEchoTimeoutMs - 50, qPrintable(QString::number(waited)));
        // The clock kept ticking during the wait.
        QVERIFY2(clockTicks >= 10, qPrintable(QString::number(clockTicks)));
        QVERIFY(QCoro::waitFor(modPing::PingHost(m_waits, u"127.0.0.1"_s)));
    }

    // A system that gives the station no ICMP handle (no ping sockets for its group, no cap_net_raw):
    // the probe cannot run and answers True at once, and the journal says why, once. Run for real in
    // a child process whose capabilities lack cap_net_raw, in the test's own network namespace.
    void probeThatCannotRunAnswersTrue()
    {
        if (::getuid() != 0 || test::silentHost().isEmpty())
            QSKIP("needs root in the test's own network namespace to take ICMP away");
        QFile groups(u"/proc/sys/net/ipv4/ping_group_range"_s);
        QVERIFY(groups.open(QIODevice::WriteOnly));
        QVERIFY(groups.write("1 0\n") == 4);
        groups.close();
        QProcess child;
        child.start(u"setpriv"_s,
                    {u"--bounding-set"_s, u"-net_raw"_s, u"--inh-caps"_s, u"-net_raw"_s, u"--"_s,
                     QCoreApplication::applicationFilePath(), QString::fromLatin1(kWithoutIcmp)});
        QVERIFY(child.waitForFinished(30000));
        const QString journal = QString::fromUtf8(child.readAllStandardError());
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(),
                 u"silent host: true; loopback: true; echo: 0; localhost: -1; at once: true"_s);
        QCOMPARE(journal.count(u"no ICMP socket"_s), 1);
    }

public:
    static constexpr char kWithoutIcmp[] = "--probe-without-icmp";

    // The child's side of probeThatCannotRunAnswersTrue: what the probe answers without ICMP. A
    // lookalike of "localhost" still gets -1: the text is judged before any handle is needed.
    static int probeWithoutIcmp()
    {
        WaitsInProgress waits;
        QElapsedTimer elapsed;
        elapsed.start();
        const bool silent = QCoro::waitFor(modPing::PingHost(waits, test::silentHost()));
        const bool loopback = QCoro::waitFor(modPing::PingHost(waits, u"127.0.0.1"_s));
        modPing::ReplyBuffer reply;
        const std::int32_t echo = QCoro::waitFor(modPing::SendEcho(waits, u"127.0.0.1"_s, {}, &reply));
        const std::int32_t localhost = QCoro::waitFor(modPing::SendEcho(waits, u"localhost"_s, {}, &reply));
        const bool atOnce = elapsed.elapsed() < modPing::kEchoTimeoutMs;
        const auto word = [](bool value) { return value ? "true" : "false"; };
        std::printf("silent host: %s; loopback: %s; echo: %d; localhost: %d; at once: %s\n", word(silent),
                    word(loopback), echo, localhost, word(atOnce));
        return 0;
    }
};

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], TestModPing::kWithoutIcmp) == 0)
        return TestModPing::probeWithoutIcmp();
    TestModPing test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_modping.moc"
