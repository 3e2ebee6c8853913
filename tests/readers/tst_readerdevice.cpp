// ReaderDevice against the reader emulator over real TCP on loopback.
#include "eventloop/AsyncWait.h"
#include "readers/LinkTimings.h"
#include "readers/ReaderDevice.h"
#include "support/ReaderSim.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;
using corvane::test::ReaderSim;

namespace {

// Converts every argument of one recorded AttendanceTransaction emission with toInt, so a whole
// event can be compared with a literal list of ten numbers in a single QCOMPARE.
QList<qint32> values(const QList<QVariant>& arguments)
{
    QList<qint32> out;
    for (const QVariant& v : arguments)
        out << v.toInt();
    return out;
}

// The handshakes the emulator failed: each one a guess of the key for a peer that is not the reader.
qsizetype refusedHandshakes(const ReaderSim& sim)
{
    // The bool from startsWith adds one for a matching line and zero otherwise.
    qsizetype count = 0;
    for (const QString& line : sim.lines())
        count += line.startsWith(u"handshake failed from "_s);
    return count;
}

// Kept global because a QtMessageHandler is a plain function pointer and cannot capture; the case
// clears it just before installing recordJournal.
QStringList g_journal;
// Holds what qInstallMessageHandler returned, so recordJournal can pass each message on and the
// scope guard can put the earlier handler back.
QtMessageHandler g_previousHandler = nullptr;
void recordJournal(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    g_journal << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// Starts from a default LinkTimings and overrides only the three retry fields, so every other
// timing keeps the type's own default.
reader::LinkTimings retryTimings(int firstRetryMs, int longestRetryMs, int longestBackOffMs)
{
    reader::LinkTimings timings;
    timings.firstRetryMs = firstRetryMs;
    timings.longestRetryMs = longestRetryMs;
    timings.longestBackOffMs = longestBackOffMs;
    return timings;
}

} // namespace

// Each case function starts its own ReaderSim on a different loopback address, so no case dials a
// listener left by another.
class TestReaderDevice : public QObject
{
    Q_OBJECT

    // What the cases' waits belong to.
    WaitsInProgress m_waits;

    // Opens the device on the emulator with events enabled, as the connection dialog does.
    bool connectAndEnable(ReaderDevice& device, ReaderSim& sim, qint32 key)
    {
        // The key must be set before OpenLink, since the handshake on opening uses it.
        device.SetCommKey(key);
        if (!QCoro::waitFor(device.OpenLink(sim.address(), sim.port())))
            return false;
        device.setProperty("PostConnectSetting", 0);
        // The result of EnableEvents is discarded; success is judged from the emulator's log lines
        // instead.
        QCoro::waitFor(device.EnableEvents(1, 32767));
        return sim.waitForLine(u"link opened"_s) && sim.waitForLine(u"events enabled"_s);
    }

private slots:

    // readerKey is the key the emulator starts with, stationKey the one the device offers; dialled
    // says whether a connection reaches the emulator at all, linked whether OpenLink succeeds.
    void openLink_data()
    {
        QTest::addColumn<qint32>("readerKey");
        QTest::addColumn<qint32>("stationKey");
        QTest::addColumn<bool>("allowKeyZero");
        QTest::addColumn<bool>("dialled");
        QTest::addColumn<bool>("linked");
        QTest::newRow("right key") << 1234 << 1234 << false << true << true;
        QTest::newRow("negative key") << -77 << -77 << false << true << true;
        QTest::newRow("wrong key") << 1234 << 1235 << false << true << false;
        // The emulator has key 0 but the station offers 99: the device dials, and the reader
        // refuses the handshake.
        QTest::newRow("key where the reader has none") << 0 << 99 << false << true << false;
        // Key 0 is refused before any connection, unless allowed explicitly.
        QTest::newRow("key 0 on both") << 0 << 0 << false << false << false;
        // The reader's key does not matter here: a station key of 0 alone stops the device before
        // dialling.
        QTest::newRow("no key where the reader has one") << 99 << 0 << false << false << false;
        QTest::newRow("key 0 on both, allowed") << 0 << 0 << true << true << true;
    }

    void openLink()
    {
        QFETCH(qint32, readerKey);
        QFETCH(qint32, stationKey);
        QFETCH(bool, allowKeyZero);
        QFETCH(bool, dialled);
        QFETCH(bool, linked);
        // The guard below unsets the variable on every exit, including a failed QVERIFY, so an
        // allowing row cannot leak into the rows after it.
        if (allowKeyZero)
            qputenv(ReaderDevice::kAllowKeyZeroVariable, "1");
        const auto restore = qScopeGuard([] { qunsetenv(ReaderDevice::kAllowKeyZeroVariable); });
        ReaderSim sim;
        // Port 0 lets the emulator take a free port, which sim.port() then reports for dialling.
        QVERIFY(sim.start(u"127.0.0.2"_s, 0, readerKey));
        ReaderDevice device(m_waits);
        device.SetCommKey(stationKey);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(QCoro::waitFor(device.OpenLink(sim.address(), sim.port())), linked);
        // Both success and refusal must be decided within 5 s, not by a long timeout.
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(device.isLinked(), linked);
        // An undialled row leaves no emulator line to wait for.
        if (dialled)
            QVERIFY(sim.waitForLine(linked ? u"link opened"_s : u"link refused"_s));
        // Events are never enabled in this case, so the second count is 0 in every row.
        QCOMPARE(sim.status(), linked ? u"links 1 enabled 0"_s : u"links 0 enabled 0"_s);
        if (!dialled)
            QVERIFY(!sim.lines().contains(u"link refused"_s) && !sim.lines().contains(u"link opened"_s));
        if (!linked)
            QVERIFY(!device.lastFailure().isEmpty());
        // A refusal made before dialling must name key 0 in its failure text.
        if (!dialled)
            QVERIFY2(device.lastFailure().contains(u"key 0"_s), qPrintable(device.lastFailure()));
    }

    void eventsArriveInOrderWithAllTenValues()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.3"_s, 0, 4711));
        ReaderDevice device(m_waits);
        QSignalSpy spy(&device, &ReaderDevice::AttendanceTransaction);
        QVERIFY(connectAndEnable(device, sim, 4711));
        QCOMPARE(sim.status(), u"links 1 enabled 1"_s);

        sim.send(u"verify 1001 2011-03-09 14:05:07"_s);
        sim.send(u"verify 7 2024-12-31 23:59:59"_s);
        sim.send(u"verify -3 2000-01-01 00:00:00"_s);
        sim.send(u"verify 2147483647 2024-02-29 12:00:05"_s);
        // Twenty events, ids 5000 to 5019 with seconds 00 to 19, sent back to back to check that a
        // burst keeps its order.
        for (int i = 0; i < 20; ++i)
            sim.send(u"verify %1 2025-06-01 08:00:%2"_s.arg(5000 + i).arg(i, 2, 10, QChar(u'0')));
        sim.send(u"verify 42"_s);
        // Four single events, twenty from the loop and the one without a time make 25 emissions.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 25, 5000);

        // The date and time come through as plain integers: 2011-03-09 14:05:07 becomes 2011, 3,
        // 9, 14, 5, 7, after the id and the fixed 0, 0, 1.
        QCOMPARE(values(spy[0]), (QList<qint32>{1001, 0, 0, 1, 2011, 3, 9, 14, 5, 7}));
        QCOMPARE(values(spy[1]), (QList<qint32>{7, 0, 0, 1, 2024, 12, 31, 23, 59, 59}));
        QCOMPARE(values(spy[2]), (QList<qint32>{-3, 0, 0, 1, 2000, 1, 1, 0, 0, 0}));
        // The largest qint32 id and a leap day pass through unchanged.
        QCOMPARE(values(spy[3]), (QList<qint32>{2147483647, 0, 0, 1, 2024, 2, 29, 12, 0, 5}));
        for (int i = 0; i < 20; ++i)
            QCOMPARE(values(spy[4 + i]), (QList<qint32>{5000 + i, 0, 0, 1, 2025, 6, 1, 8, 0, i}));
        // Without a time the event carries the reader's own clock.
        const QList<qint32> last = values(spy[24]);
        QCOMPARE(last[0], 42);
        const QDateTime stamped(QDate(last[4], last[5], last[6]), QTime(last[7], last[8], last[9]));
        QVERIFY(stamped.isValid());
        // The emulator runs on this machine, so its clock and the test's local clock agree within
        // the 60 s allowed.
        QVERIFY(qAbs(stamped.secsTo(QDateTime::currentDateTime())) < 60);
        QVERIFY(sim.waitForLine(u"event 42"_s));
    }

    void closeLinkThenOpenLinkAgain()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.4"_s, 0, 55));
        ReaderDevice device(m_waits);
        QSignalSpy spy(&device, &ReaderDevice::AttendanceTransaction);
        QVERIFY(connectAndEnable(device, sim, 55));

        // CloseLink takes effect at once: isLinked is false on the next line, with no wait.
        device.CloseLink();
        QVERIFY(!device.isLinked());
        QVERIFY(sim.waitForLine(u"link closed"_s));
        // Nothing re-opens a link that was closed on purpose: no attempt is scheduled.
        QVERIFY(!device.isReconnecting());
        QCOMPARE(sim.status(), u"links 0 enabled 0"_s);
        // An event sent while no link is open is dropped by the emulator, not queued; the single
        // emission after reopening shows event 8 never arrives.
        sim.send(u"verify 8"_s);
        QVERIFY(sim.waitForLine(u"event 8 dropped"_s));

        QVERIFY(connectAndEnable(device, sim, 55));
        sim.send(u"verify 9 2024-01-02 03:04:05"_s);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(values(spy[0]), (QList<qint32>{9, 0, 0, 1, 2024, 1, 2, 3, 4, 5}));
    }

    void openLinkKeepsAWorkingLinkToTheSameReader()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.5"_s, 0, 3));
        ReaderDevice device(m_waits);
        QVERIFY(connectAndEnable(device, sim, 3));
        // Opening again with the same address, port and key keeps the existing link: still one
        // link, and no "link closed" line.
        QVERIFY(QCoro::waitFor(device.OpenLink(sim.address(), sim.port())));
        QCOMPARE(sim.status(), u"links 1 enabled 1"_s);
        QVERIFY(!sim.lines().contains(u"link closed"_s));

        // Another key is another link: the old one closes, and this one is refused.
        device.SetCommKey(4);
        // With key 4 the device first closes the link made with key 3, then dials with a key the
        // emulator refuses.
        QVERIFY(!QCoro::waitFor(device.OpenLink(sim.address(), sim.port())));
        QVERIFY(sim.waitForLine(u"link closed"_s));
        QVERIFY(sim.waitForLine(u"link refused"_s));
        QVERIFY(!device.isLinked());
    }

    void reopensByItselfAfterTheLinkDrops_data()
    {
        QTest::addColumn<bool>("restartReader");
        QTest::newRow("link dropped") << false;
        QTest::newRow("reader restarted") << true;
    }

    void reopensByItselfAfterTheLinkDrops()
    {
        QFETCH(bool, restartReader);
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.6"_s, 0, 8080));
        ReaderDevice device(m_waits);
        QSignalSpy spy(&device, &ReaderDevice::AttendanceTransaction);
        QVERIFY(connectAndEnable(device, sim, 8080));

        // Killing the emulator leaves nothing listening, so the device's own attempts fail until
        // the restart.
        if (restartReader) {
            sim.kill();
            QTRY_VERIFY(!device.isLinked());
            // The reader is away for a while: an attempt fails and the next one backs off.
            QTRY_COMPARE_WITH_TIMEOUT(device.lastFailureCause(), reader::EndCause::NothingListening, 15000);
            QVERIFY(device.isReconnecting());
            QVERIFY(sim.restart());
        } else {
            // The emulator closes the link from its side while still listening, so the device's
            // own reopening finds it at once.
            sim.send(u"drop"_s);
            QVERIFY(sim.waitForLine(u"link closed"_s));
        }
        // The long timeout leaves room for any back-off the device applied during the outage.
        QVERIFY(sim.waitForLine(u"link opened"_s, 15000));
        QVERIFY(sim.waitForLine(u"events enabled"_s));
        QTRY_VERIFY(device.isLinked());
        sim.send(u"verify 31 2024-05-05 05:05:05"_s);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(values(spy[0]), (QList<qint32>{31, 0, 0, 1, 2024, 5, 5, 5, 5, 5}));
    }

    void enableEventsReopensADroppedLink()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.7"_s, 0, 1));
        ReaderDevice device(m_waits);
        QSignalSpy spy(&device, &ReaderDevice::AttendanceTransaction);
        QVERIFY(connectAndEnable(device, sim, 1));
        sim.kill();
        QTRY_VERIFY(!device.isLinked());
        QVERIFY(sim.restart());
        // EnableEvents on a dropped link reopens it before enabling, so isLinked is already true
        // when it completes, without a QTRY wait.
        QCoro::waitFor(device.EnableEvents(1, 32767));
        QVERIFY(device.isLinked());
        QVERIFY(sim.waitForLine(u"events enabled"_s));
        sim.send(u"verify 12"_s);
        QTRY_COMPARE(spy.count(), 1);
    }

    // Another machine takes the reader's address and refuses the station's key: each attempt is one
    // guess for it, so the attempts slow down, doubling up to the longest back-off, and the reader
    // coming back ends the back-off.
    void aRefusedKeyIsOfferedEverMoreSlowly()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.10"_s, 0, 5150));
        const quint16 port = sim.port();
        // First retry 5 ms, longest retry 20 ms, longest back-off 80 ms, short enough for several
        // attempts within the test.
        ReaderDevice device(m_waits, retryTimings(5, 20, 80));
        QVERIFY(connectAndEnable(device, sim, 5150));
        QList<int> backOffs;
        QList<int> delays;
        // Only schedules made while a key back-off is active are recorded; the ordinary retries
        // after the kill, before the impostor listens, have a back-off of 0 and are skipped.
        connect(&device, &ReaderDevice::reconnectScheduled, this, [&](int delayMs) {
            if (device.keyRefusedBackOffMs() == 0)
                return;
            backOffs << device.keyRefusedBackOffMs();
            delays << delayMs;
        });
        g_journal.clear();
        // Installed before the kill, so every message from the refusals that follow is journalled.
        g_previousHandler = qInstallMessageHandler(recordJournal);
        const auto restoreHandler = qScopeGuard([] { qInstallMessageHandler(g_previousHandler); });
        sim.kill();
        ReaderSim impostor;
        impostor.setOptions({u"--failure-delay"_s, u"0"_s});
        // The impostor takes the same address and port with key 5151, so each attempt with the
        // station's key 5150 is refused.
        QVERIFY(impostor.start(u"127.0.0.10"_s, port, 5151));
        QTRY_VERIFY_WITH_TIMEOUT(backOffs.size() >= 6, 15000);
        // The back-off starts at 20 ms, doubles to 40, then to 80, and stays at the 80 ms cap set
        // by retryTimings.
        QCOMPARE(backOffs.first(6), (QList<int>{20, 40, 80, 80, 80, 80}));
        // Each wait is kept in full, whatever the ordinary schedule would allow.
        for (qsizetype i = 0; i < 6; ++i)
            QVERIFY2(delays[i] > backOffs[i] / 2, qPrintable(QString::number(delays[i])));
        // Told when the back-off starts and each time it grows, not at each attempt.
        const QStringList told = g_journal.filter(u"not offered again"_s);
        // One message when the back-off starts at 20 ms and one for each growth, to 40 and to 80;
        // once capped, repeats add none.
        QCOMPARE(told.size(), 3);
        QVERIFY2(told[0].startsWith(u"reader 127.0.0.10:%1: the reader refused the key; "_s.arg(port)) &&
                     told[0].contains(u" for 0.02 s"_s) && told[0].contains(u"up to 0.08 s"_s),
                 qPrintable(told[0]));
        QVERIFY2(told[2].endsWith(u"for 0.08 s"_s), qPrintable(told[2]));

        impostor.kill();
        // The real reader, with key 5150, returns; the device links again and the back-off is
        // cleared to 0.
        QVERIFY(sim.restart());
        QVERIFY(sim.waitForLine(u"events enabled"_s, 15000));
        QTRY_VERIFY(device.isLinked());
        QCOMPARE(device.keyRefusedBackOffMs(), 0);
    }

    // While the wait after a refused key runs, neither the three-minute check's renewal nor its new
    // opening dials the reader; other settings are offered at once.
    void aRefusedKeyIsNotOfferedAgainBeforeItsWaitIsOver()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.11"_s, 0, 3131));
        const quint16 port = sim.port();
        // Waits of 600000 ms outlast the whole test, so any second handshake seen here would be a
        // dial made during the wait.
        ReaderDevice device(m_waits, retryTimings(5, 600000, 600000));
        QVERIFY(connectAndEnable(device, sim, 3131));
        sim.kill();
        QTRY_VERIFY(!device.isLinked());
        ReaderSim impostor;
        impostor.setOptions({u"--failure-delay"_s, u"0"_s});
        QVERIFY(impostor.start(u"127.0.0.11"_s, port, 3132));
        // This EnableEvents dials once and is refused, which sets the WrongKey cause and a
        // back-off already at its 600000 ms cap.
        QVERIFY(!QCoro::waitFor(device.EnableEvents(1, 32767)));
        QCOMPARE(device.lastFailureCause(), reader::EndCause::WrongKey);
        QCOMPARE(device.keyRefusedBackOffMs(), 600000);
        QCOMPARE(impostor.status(), u"links 0 enabled 0"_s);
        QCOMPARE(refusedHandshakes(impostor), 1);

        // These three calls fail without dialling: the handshake count stays at 1 and the cause is
        // still WrongKey.
        QVERIFY(!QCoro::waitFor(device.EnableEvents(1, 32767)));
        QVERIFY(!QCoro::waitFor(device.OpenLink(impostor.address(), port)));
        QVERIFY(!QCoro::waitFor(device.OpenLink(impostor.address(), port)));
        QCOMPARE(device.lastFailureCause(), reader::EndCause::WrongKey);
        QCOMPARE(impostor.status(), u"links 0 enabled 0"_s);
        QCOMPARE(refusedHandshakes(impostor), 1);

        // A different key is another setting, offered at once despite the running wait; its
        // success clears the back-off.
        device.SetCommKey(3132);
        QVERIFY(QCoro::waitFor(device.OpenLink(impostor.address(), port)));
        QCOMPARE(device.keyRefusedBackOffMs(), 0);
    }

    void closeLinkStopsTheReopening()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.8"_s, 0, 2));
        ReaderDevice device(m_waits);
        QVERIFY(connectAndEnable(device, sim, 2));
        sim.kill();
        QTRY_VERIFY(!device.isLinked());
        // CloseLink while a reopening is pending cancels it, so the restarted emulator is never
        // dialled.
        device.CloseLink();
        QVERIFY(!device.isReconnecting());
        QVERIFY(sim.restart());
        QCOMPARE(sim.status(), u"links 0 enabled 0"_s);
        QVERIFY(!device.isLinked());
        QVERIFY(!device.isReconnecting());
    }

    void refusesAddressesThatAreNotDottedIPv4_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("host name") << u"localhost"_s;
        QTest::newRow("short form") << u"127.1"_s;
        QTest::newRow("leading zero") << u"127.0.0.010"_s;
        QTest::newRow("octet too large") << u"127.0.0.256"_s;
        QTest::newRow("five fields") << u"127.0.0.1.1"_s;
        QTest::newRow("with port") << u"127.0.0.1:4370"_s;
        QTest::newRow("IPv6") << u"::1"_s;
        QTest::newRow("empty") << QString();
        QTest::newRow("sign") << u"127.0.0.+1"_s;
        // Dialling the wildcard reaches this machine, where an emulator (or anything else) may listen.
        QTest::newRow("wildcard") << u"0.0.0.0"_s;
        QTest::newRow("broadcast") << u"255.255.255.255"_s;
    }

    void refusesAddressesThatAreNotDottedIPv4()
    {
        QFETCH(QString, address);
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.1"_s, 0, 7));
        ReaderDevice device(m_waits);
        device.SetCommKey(7);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!QCoro::waitFor(device.OpenLink(address, sim.port())));
        // Refusal within 1 s shows the address is checked before any connection attempt.
        QVERIFY(clock.elapsed() < 1000);
        QVERIFY(!device.isLinked());
        QCOMPARE(sim.status(), u"links 0 enabled 0"_s);
        QVERIFY(!sim.lines().contains(u"link refused"_s));
    }

    // No emulator or key is needed: ports 0, 65536 and -4370 are refused before dialling.
    void badPortsAreRefused()
    {
        ReaderDevice device(m_waits);
        QVERIFY(!QCoro::waitFor(device.OpenLink(u"127.0.0.1"_s, 0)));
        QVERIFY(!QCoro::waitFor(device.OpenLink(u"127.0.0.1"_s, 65536)));
        QVERIFY(!QCoro::waitFor(device.OpenLink(u"127.0.0.1"_s, -4370)));
    }

    void nothingListeningFailsAtOnce()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.9"_s, 0, 9));
        const quint16 port = sim.port();
        // Killing the emulator after reading its port leaves that port with nothing listening.
        sim.kill();
        ReaderDevice device(m_waits);
        device.SetCommKey(9);
        QVERIFY(!QCoro::waitFor(device.OpenLink(u"127.0.0.9"_s, port)));
        QVERIFY2(device.lastFailure().startsWith(u"no connection"_s), qPrintable(device.lastFailure()));
    }
};

// No GUI application is created; the core event loop is what QCoro::waitFor and the QTRY macros
// spin while waiting.
QTEST_GUILESS_MAIN(TestReaderDevice)
#include "tst_readerdevice.moc"
