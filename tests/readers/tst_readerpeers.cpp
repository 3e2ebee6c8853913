// Peers that do not play by the rules, written with raw sockets: a device without the key, a
// station without the key, and a device with the key that sends bad frames.
#include "eventloop/HandlerQueue.h"
#include "readers/LinkTimings.h"
#include "readers/NetworkGateReader.h"
#include "readers/ReaderDevice.h"
#include "readers/ReaderProtocol.h"
#include "support/ReaderSim.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;
using namespace corvane::reader;

namespace {

// A device of the test's own making on a raw QTcpServer. Honest, it completes the handshake with the
// key; in its other modes it breaks one rule.
class FakeDevice : public QObject
{
    Q_OBJECT

public:
    enum class Mode
    {
        Honest,
        GuessesKey,           // does not know the key: runs the exchange with another
        EventBeforeHandshake, // skips the handshake and sends an event
        Mute,                 // accepts and never answers
        OtherReader,          // knows the key, but is not the reader the station dialled
        HangsUpAfterAuth,     // takes the station's proof of the key and ends the connection
    };

    FakeDevice(Mode mode, qint32 key, const LinkTimings& timings = {}) : m_mode(mode), m_key(key)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &FakeDevice::onConnection);
        connect(&m_heartbeat, &QTimer::timeout, this, [this] {
            if (m_open && m_sendHeartbeats)
                m_socket->write(m_end->seal(Type::Heartbeat, {}));
        });
        m_heartbeat.start(timings.heartbeatIntervalMs);
    }

    bool listen(const QString& address = u"127.0.0.1"_s, quint16 port = 0)
    {
        return m_server.listen(QHostAddress(address), port);
    }
    quint16 port() const { return m_server.serverPort(); }

    int connections = 0;
    bool gotAuth = false;
    QList<quint16> errorsReceived;
    int heartbeatsReceived = 0;
    bool peerGone = false;

    bool isOpen() const { return m_open; }
    void setSendHeartbeats(bool on) { m_sendHeartbeats = on; }
    void setMode(Mode mode) { m_mode = mode; }

    QByteArray sealEvent(qint32 enroll)
    {
        const EventValues values{enroll, 0, 0, 1, 2024, 4, 5, 6, 7, 8};
        return m_end->session().seal(Type::Event, encodeInts(values.data(), kEventValues));
    }
    void sendRaw(const QByteArray& bytes) { m_socket->write(bytes); }

private:
    void onConnection()
    {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            if (m_socket)
                m_socket->abort();
            m_socket = socket;
            m_reader = FrameReader();
            m_open = false;
            peerGone = false;
            ++connections;
            DeviceAddress own{socket->localAddress().toIPv4Address(), socket->localPort()};
            if (m_mode == Mode::OtherReader)
                own.ipv4 += 1; // what the exit reader (same key) would compute for a link relayed to it
            m_end.emplace(m_mode == Mode::GuessesKey ? m_key + 1 : m_key, own);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                if (socket == m_socket) {
                    peerGone = true;
                    m_open = false;
                }
            });
        }
    }

    void onReadyRead(QTcpSocket* socket)
    {
        if (socket != m_socket)
            return;
        while (socket->bytesAvailable() > 0) {
            Frame frame;
            DecodeStatus status = m_reader.next(socket->read(kMaxFrameSize), &frame);
            while (status == DecodeStatus::Ok) {
                handle(frame);
                status = m_reader.next({}, &frame);
            }
            QVERIFY(status != DecodeStatus::Malformed);
        }
    }

    void handle(const Frame& frame)
    {
        if (frame.type == Type::Error) {
            errorsReceived << errorCodeOf(frame);
            return;
        }
        if (frame.type == Type::Hello && m_mode == Mode::Mute)
            return;
        if (frame.type == Type::Hello && m_mode == Mode::EventBeforeHandshake) {
            Session guess(QByteArray(kSessionKeySize, 'g'), Direction::DeviceToStation);
            m_socket->write(guess.seal(Type::Opened, QByteArray(kTagSize, 't')));
            const EventValues values{666, 0, 0, 1, 2024, 4, 5, 6, 7, 8};
            m_socket->write(guess.seal(Type::Event, encodeInts(values.data(), kEventValues)));
            return;
        }
        gotAuth = gotAuth || frame.type == Type::Auth;
        if (frame.type == Type::Auth && m_mode == Mode::HangsUpAfterAuth) {
            m_socket->abort();
            peerGone = true;
            return;
        }
        const Outcome out = m_end->receive(frame);
        m_socket->write(out.send);
        m_open = m_end->state() == DeviceEnd::State::Open;
        if (m_mode == Mode::Honest)
            QVERIFY2(!out.ended, "the station sent a frame the device refuses");
        heartbeatsReceived += frame.type == Type::Heartbeat ? 1 : 0;
    }

    Mode m_mode;
    qint32 m_key;
    QTcpServer m_server;
    QTcpSocket* m_socket = nullptr;
    FrameReader m_reader;
    std::optional<DeviceEnd> m_end;
    bool m_open = false;
    bool m_sendHeartbeats = true;
    QTimer m_heartbeat;
};

// The journal's lines, so a test can wait for the one that tells what it waits for.
QStringList g_journal;
QtMessageHandler g_previousHandler = nullptr;
void recordJournal(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    g_journal << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

QByteArray readFrames(QTcpSocket& socket, int timeoutMs, QList<Frame>* frames)
{
    QByteArray all;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs && socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(50);
        all += socket.readAll();
    }
    all += socket.readAll();
    FrameReader reader;
    Frame frame;
    DecodeStatus status = reader.next(all, &frame);
    while (status == DecodeStatus::Ok) {
        frames->append(frame);
        status = reader.next({}, &frame);
    }
    return all;
}

// What a handler saw of a link it awaited, as the station awaits one.
struct AwaitedLink
{
    QStringList* log = nullptr;
    bool done = false;
    bool linked = true;
    qint64 waitedMs = -1;
    const int* ticks = nullptr;
    int ticksWhenDone = -1;
    QElapsedTimer clock;
};

QCoro::Task<> awaitLink(QCoro::Task<bool> opening, AwaitedLink* seen)
{
    seen->linked = co_await std::move(opening);
    seen->waitedMs = seen->clock.elapsed();
    seen->done = true;
    if (seen->ticks)
        seen->ticksWhenDone = *seen->ticks;
    if (seen->log)
        *seen->log << u"open returned"_s;
}

} // namespace

class TestReaderPeers : public QObject
{
    Q_OBJECT

    // What the cases' waits belong to.
    WaitsInProgress m_waits;

private slots:
    void initTestCase() { g_previousHandler = qInstallMessageHandler(recordJournal); }
    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }
    void cleanup() { g_journal.clear(); }

    void aDeviceWithoutTheKeyCannotOpenALinkNorSendAnEvent_data()
    {
        // Backs off: the station's proof of the key went out, so the device could test a guess of
        // it however it ended the handshake; the station then waits ever longer to offer it again.
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("backsOff");
        QTest::newRow("guesses the key") << int(FakeDevice::Mode::GuessesKey) << true;
        QTest::newRow("sends an event before the handshake")
            << int(FakeDevice::Mode::EventBeforeHandshake) << false;
        QTest::newRow("another reader with the same key") << int(FakeDevice::Mode::OtherReader) << true;
        QTest::newRow("hangs up after the station's proof")
            << int(FakeDevice::Mode::HangsUpAfterAuth) << true;
    }

    void aDeviceWithoutTheKeyCannotOpenALinkNorSendAnEvent()
    {
        QFETCH(int, mode);
        QFETCH(bool, backsOff);
        FakeDevice fake(FakeDevice::Mode(mode), 2024);
        QVERIFY(fake.listen());
        ReaderDevice device(m_waits);
        QSignalSpy spy(&device, &ReaderDevice::AttendanceTransaction);
        device.SetCommKey(2024);
        QVERIFY(!QCoro::waitFor(device.OpenLink(u"127.0.0.1"_s, fake.port())));
        QVERIFY(!device.isLinked());
        QTRY_VERIFY(fake.peerGone);
        // The station's AUTH, if the device got one, gave it nothing: no link opened at either end.
        QVERIFY(!fake.isOpen());
        // An event that came in before the link failed would be waiting in the queue by now.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(spy.count(), 0);
        // A refused link is not re-opened in the background: no attempt is scheduled.
        QVERIFY(!device.isReconnecting());
        QCOMPARE(fake.connections, 1);
        QCOMPARE(device.keyRefusedBackOffMs(), backsOff ? LinkTimings{}.longestRetryMs : 0);
        // Asked again at once, as the three-minute check would: only a device that had the proof
        // is kept waiting.
        QCOMPARE(QCoro::waitFor(device.OpenLink(u"127.0.0.1"_s, fake.port())), false);
        QCOMPARE(fake.connections, backsOff ? 1 : 2);
    }

    void aStationWithoutTheKeyIsRefusedByTheReader_data()
    {
        QTest::addColumn<bool>("sendsAuth");
        QTest::newRow("guessed confirmation") << true;
        QTest::newRow("enable without a handshake") << false;
    }

    void aStationWithoutTheKeyIsRefusedByTheReader()
    {
        QFETCH(bool, sendsAuth);
        test::ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.10"_s, 0, 31337));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(sim.address()), sim.port());
        QVERIFY(socket.waitForConnected(3000));
        // A station with a guessed key: its share and confirmation are what that key gives.
        StationEnd guess(31338, DeviceAddress{QHostAddress(sim.address()).toIPv4Address(), sim.port()});
        if (sendsAuth) {
            socket.write(guess.hello());
            QList<Frame> frames;
            QTRY_VERIFY(socket.bytesAvailable() >= kHeaderSize + kNonceSize + kPointSize);
            readFrames(socket, 0, &frames);
            QCOMPARE(frames.size(), 1);
            QCOMPARE(frames[0].type, Type::Challenge);
            socket.write(guess.receive(frames[0]).send);
        } else {
            Session forged(QByteArray(kSessionKeySize, 'g'), Direction::StationToDevice);
            const qint32 enable[2] = {1, 32767};
            socket.write(forged.seal(Type::Enable, encodeInts(enable, 2)));
        }
        QList<Frame> frames;
        readFrames(socket, 3000, &frames);
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!frames.isEmpty());
        QCOMPARE(frames.last().type, Type::Error);
        QCOMPARE(errorCodeOf(frames.last()),
                 quint16(sendsAuth ? ErrorCode::AuthenticationFailed : ErrorCode::Unexpected));
        QVERIFY(sim.waitForLine(u"link refused"_s));
        QCOMPARE(sim.status(), u"links 0 enabled 0"_s);
        QVERIFY(!sim.lines().contains(u"link opened"_s));
    }

    void badFramesEndTheLinkAndRaiseNothing_data()
    {
        QTest::addColumn<QString>("attack");
        for (const char* attack :
             {"garbage", "oversized", "replayed event", "altered event", "skipped sequence", "forged MAC",
              "device-bound frame", "unauthenticated event"})
            QTest::newRow(attack) << QString::fromLatin1(attack);
    }

    void badFramesEndTheLinkAndRaiseNothing()
    {
        QFETCH(QString, attack);
        FakeDevice fake(FakeDevice::Mode::Honest, 777);
        QVERIFY(fake.listen());
        ReaderDevice device(m_waits);
        QSignalSpy spy(&device, &ReaderDevice::AttendanceTransaction);
        device.SetCommKey(777);
        QVERIFY(QCoro::waitFor(device.OpenLink(u"127.0.0.1"_s, fake.port())));
        QTRY_VERIFY(fake.isOpen());

        const QByteArray legit = fake.sealEvent(1);
        fake.sendRaw(legit);
        QTRY_COMPARE(spy.count(), 1);

        QByteArray bad;
        if (attack == u"garbage") {
            bad = QByteArray(500, Qt::Uninitialized);
            QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(bad.data()), bad.size() / 4);
        } else if (attack == u"oversized") {
            bad = legit.first(kHeaderSize);
            bad[6] = char(0xFF);
            bad[7] = char(0xFF);
            bad += QByteArray(256 * 1024, 'A');
        } else if (attack == u"replayed event") {
            bad = legit;
        } else if (attack == u"altered event") {
            bad = fake.sealEvent(2);
            bad[kHeaderSize + kSeqSize + 3] = char(99); // enroll number 2 becomes 99
        } else if (attack == u"skipped sequence") {
            fake.sealEvent(2);
            bad = fake.sealEvent(3);
        } else if (attack == u"forged MAC") {
            bad = fake.sealEvent(2);
            bad.replace(bad.size() - kMacSize, kMacSize, makeNonce());
        } else if (attack == u"device-bound frame") {
            Session reflected(QByteArray(kSessionKeySize, 'k'), Direction::StationToDevice);
            bad = reflected.seal(Type::Event, fake.sealEvent(2).sliced(kHeaderSize + kSeqSize, 40));
        } else {
            bad = encodeChallenge(makeNonce(), QByteArray(kPointSize, 'p')) + fake.sealEvent(2);
        }
        fake.sendRaw(bad);
        QTRY_VERIFY(fake.peerGone);
        QVERIFY(!fake.errorsReceived.isEmpty());

        // The component re-opens the link by itself; events flow again, and nothing came of the bad frame.
        QTRY_COMPARE_WITH_TIMEOUT(fake.connections, 2, 5000);
        QTRY_VERIFY(fake.isOpen());
        QTRY_VERIFY(device.isLinked());
        fake.sendRaw(fake.sealEvent(5));
        QTRY_COMPARE(spy.count(), 2);
        QCOMPARE(spy[0][0].toInt(), 1);
        QCOMPARE(spy[1][0].toInt(), 5);
    }

    void heartbeatsFlowAndASilentReaderCountsAsLost()
    {
        LinkTimings quick;
        quick.heartbeatIntervalMs = 200;
        quick.silenceLimitMs = 1000;
        FakeDevice fake(FakeDevice::Mode::Honest, 5, quick);
        QVERIFY(fake.listen());
        ReaderDevice device(m_waits, quick);
        device.SetCommKey(5);
        QVERIFY(QCoro::waitFor(device.OpenLink(u"127.0.0.1"_s, fake.port())));
        QTRY_VERIFY(fake.isOpen());
        // The station heartbeats at most once an interval: this many span more than a silence limit,
        // which the quiet link outlived on the reader's heartbeats alone.
        const int spanningTheSilenceLimit = quick.silenceLimitMs / quick.heartbeatIntervalMs + 2;
        QTRY_VERIFY_WITH_TIMEOUT(fake.heartbeatsReceived >= spanningTheSilenceLimit, 20000);
        QVERIFY(device.isLinked());
        QCOMPARE(fake.connections, 1);

        fake.setSendHeartbeats(false);
        QTRY_VERIFY_WITH_TIMEOUT(fake.peerGone, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(g_journal.filter(u"link closed: the reader fell silent"_s).size() == 1,
                                 5000);
        QTRY_COMPARE_WITH_TIMEOUT(fake.connections, 2, 20000);
    }

    void openLinkWaitKeepsTimersRunningButQueuesHandlers()
    {
        FakeDevice fake(FakeDevice::Mode::Mute, 31);
        QVERIFY(fake.listen());
        ReaderDevice device(m_waits);
        device.SetCommKey(31);
        int ticks = 0;
        QTimer clockTick;
        connect(&clockTick, &QTimer::timeout, this, [&] { ++ticks; });
        clockTick.start(50);
        QStringList log;
        HandlerQueue queue(m_waits);
        QTimer::singleShot(100, this, [&] { queue.run(this, [&] { log << u"reader event"_s; }); });

        AwaitedLink seen;
        seen.log = &log;
        seen.ticks = &ticks;
        seen.clock.start();
        queue.run(this, [&] { return awaitLink(device.OpenLink(u"127.0.0.1"_s, fake.port()), &seen); });
        QVERIFY(!seen.done);
        QTRY_COMPARE_WITH_TIMEOUT(log, (QStringList{u"open returned"_s, u"reader event"_s}),
                                  ReaderDevice::kOpenTimeoutMs + 5000);
        QVERIFY(!seen.linked);
        QVERIFY2(seen.waitedMs < ReaderDevice::kOpenTimeoutMs + 1000,
                 qPrintable(QString::number(seen.waitedMs)));
        QVERIFY2(seen.ticksWhenDone >= 10, qPrintable(QString::number(seen.ticksWhenDone)));
    }

    // The wait lives on in the awaiting coroutine after the reader is gone: it ends at once and
    // answers false without touching the reader again (the sanitizer build would see it).
    void aReaderDeletedWhileItsLinkIsAwaitedAnswersFalse_data()
    {
        QTest::addColumn<QString>("call");
        QTest::newRow("OpenLink") << u"OpenLink"_s;
        QTest::newRow("EnableEvents opening a closed link again") << u"EnableEvents"_s;
        QTest::newRow("a network reader's open") << u"open"_s;
    }

    void aReaderDeletedWhileItsLinkIsAwaitedAnswersFalse()
    {
        QFETCH(QString, call);
        FakeDevice fake(FakeDevice::Mode::Honest, 31);
        // A network reader dials the protocol's port.
        QVERIFY(call == u"open"_s ? fake.listen(u"127.0.0.23"_s, kDefaultPort) : fake.listen());
        QObject* owner = nullptr;
        AwaitedLink seen;
        if (call == u"open"_s) {
            fake.setMode(FakeDevice::Mode::Mute);
            auto* reader = new NetworkGateReader(m_waits, Gate::Entrance, u"127.0.0.23"_s, u"31"_s);
            owner = reader;
            seen.clock.start();
            awaitLink(reader->open(), &seen);
        } else {
            auto* device = new ReaderDevice(m_waits);
            owner = device;
            device->SetCommKey(31);
            if (call == u"EnableEvents"_s)
                QVERIFY(QCoro::waitFor(device->OpenLink(u"127.0.0.1"_s, fake.port())));
            fake.setMode(FakeDevice::Mode::Mute);
            if (call == u"EnableEvents"_s)
                device->CloseLink();
            seen.clock.start();
            if (call == u"OpenLink"_s)
                awaitLink(device->OpenLink(u"127.0.0.1"_s, fake.port()), &seen);
            else
                awaitLink(device->EnableEvents(1, 32767), &seen);
        }
        QTRY_COMPARE(fake.connections, call == u"EnableEvents"_s ? 2 : 1);
        QVERIFY(!seen.done);
        delete owner;
        QTRY_VERIFY(seen.done);
        QVERIFY(!seen.linked);
        QVERIFY2(seen.waitedMs < ReaderDevice::kOpenTimeoutMs, qPrintable(QString::number(seen.waitedMs)));
    }

    // A later call decides the link; the wait of the one before it answers false and changes nothing.
    void aCallMadeWhileALinkIsAwaitedDecidesTheLink_data()
    {
        QTest::addColumn<bool>("openAgain");
        QTest::newRow("CloseLink") << false;
        QTest::newRow("OpenLink again") << true;
    }

    void aCallMadeWhileALinkIsAwaitedDecidesTheLink()
    {
        QFETCH(bool, openAgain);
        FakeDevice fake(FakeDevice::Mode::Mute, 31);
        QVERIFY(fake.listen());
        ReaderDevice device(m_waits);
        device.SetCommKey(31);
        AwaitedLink first;
        first.clock.start();
        awaitLink(device.OpenLink(u"127.0.0.1"_s, fake.port()), &first);
        QTRY_COMPARE(fake.connections, 1);
        QVERIFY(!first.done);
        if (openAgain) {
            fake.setMode(FakeDevice::Mode::Honest);
            QVERIFY(QCoro::waitFor(device.OpenLink(u"127.0.0.1"_s, fake.port())));
        } else {
            device.CloseLink();
        }
        QTRY_VERIFY(first.done);
        QVERIFY(!first.linked);
        QVERIFY2(first.waitedMs < ReaderDevice::kOpenTimeoutMs, qPrintable(QString::number(first.waitedMs)));
        QCOMPARE(device.isLinked(), openAgain);
        QCOMPARE(device.isReconnecting(), false);
        QVERIFY2(device.lastFailure().isEmpty(), qPrintable(device.lastFailure()));
        QVERIFY(g_journal.filter(u"link not opened"_s).isEmpty());
        if (openAgain) {
            QVERIFY(!fake.peerGone);
            QVERIFY(fake.isOpen());
        }
    }
};

QTEST_GUILESS_MAIN(TestReaderPeers)
#include "tst_readerpeers.moc"
