#include "fuzz/FrameFuzz.h"
#include "fuzz/LinkFuzz.h"
#include "readers/ReaderProtocol.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane::reader;

namespace {

// A station and a device session sharing one handshake.
struct SessionPair
{
    SessionPair()
    {
        const QByteArray stationNonce = makeNonce();
        const QByteArray deviceNonce = makeNonce();
        const QByteArray key = sessionKey(QByteArray(kLinkKeySize, 'k'), DeviceAddress{0x7f000001, 4370},
                                          stationNonce, deviceNonce);
        station = Session(key, Direction::StationToDevice);
        device = Session(key, Direction::DeviceToStation);
    }
    Session station;
    Session device;
};

// Both ends of one link in memory, frames passed by hand as the sockets would.
struct Handshake
{
    bool stationOpened = false;
    bool deviceOpened = false;
    QString stationReason;
    QByteArray challenge;
};

Frame decodeOne(const QByteArray& bytes);

// A "Vm...:" line of /proc/self/status, in KiB; read without allocating much.
long statusKiB(const char* field)
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').front().toLong();
    }
    return -1;
}

Handshake runHandshake(qint32 stationKey, DeviceAddress dialled, const QByteArray& deviceLinkKey,
                       const QByteArray& salt, DeviceAddress deviceOwn)
{
    Handshake result;
    StationEnd station(stationKey, dialled, makeNonce());
    DeviceEnd device(deviceLinkKey, salt, deviceOwn, makeNonce());
    Outcome atDevice = device.receive(decodeOne(station.hello()));
    result.challenge = atDevice.send;
    Outcome atStation = station.receive(decodeOne(atDevice.send));
    if (atStation.needLinkKey)
        atStation = station.provideLinkKey(linkKey(stationKey, station.salt()));
    result.stationReason = atStation.reason;
    if (atStation.ended)
        return result;
    atDevice = device.receive(decodeOne(atStation.send));
    result.deviceOpened = atDevice.opened;
    if (atDevice.ended)
        return result;
    atStation = station.receive(decodeOne(atDevice.send));
    result.stationOpened = atStation.opened;
    return result;
}

Frame decodeOne(const QByteArray& bytes)
{
    Frame frame;
    qsizetype consumed = 0;
    if (decodeFrame(bytes, &frame, &consumed) != DecodeStatus::Ok || consumed != bytes.size())
        qFatal("a frame of ours did not decode");
    return frame;
}

QByteArray eventPayload(const EventValues& values)
{
    return encodeInts(values.data(), kEventValues);
}

} // namespace

class TestReaderProtocol : public QObject
{
    Q_OBJECT

private slots:
    void handshakeProofsDependOnKeyAddressNoncesAndRole()
    {
        const QByteArray a = makeNonce();
        const QByteArray b = makeNonce();
        QCOMPARE(a.size(), kNonceSize);
        QVERIFY(a != b);
        const QByteArray key(kLinkKeySize, '7');
        const QByteArray otherKey(kLinkKeySize, '8');
        const DeviceAddress at{0x0a000001, 4370};
        const QByteArray proof = deviceProof(key, at, a, b);
        QCOMPARE(proof.size(), kMacSize);
        QCOMPARE(deviceProof(key, at, a, b), proof);
        QVERIFY(deviceProof(otherKey, at, a, b) != proof);
        QVERIFY(deviceProof(key, at, b, a) != proof);
        QVERIFY(deviceProof(key, DeviceAddress{0x0a000002, 4370}, a, b) != proof);
        QVERIFY(deviceProof(key, DeviceAddress{0x0a000001, 4371}, a, b) != proof);
        QVERIFY(stationProof(key, at, a, b) != proof);
        QVERIFY(sessionKey(key, at, a, b) != proof &&
                sessionKey(key, at, a, b) != stationProof(key, at, a, b));
        // The opening frame carries the station's nonce and nothing derived from the key.
        const QByteArray hello = encodeHello(a);
        Frame frame;
        qsizetype consumed = 0;
        QCOMPARE(decodeFrame(hello, &frame, &consumed), DecodeStatus::Ok);
        QCOMPARE(consumed, hello.size());
        QCOMPARE(frame.type, Type::Hello);
        QCOMPARE(frame.body, a);
        QCOMPARE(hello.size(), frame.header.size() + a.size());
    }

    // One guess at the key costs what one derivation costs: time and, above all, memory that a
    // graphics card or a chip cannot spread over thousands of guesses at once.
    void oneGuessCostsAtLeast50MsAnd32MiB()
    {
        const QByteArray salt = makeSalt();
        // The memory first, while this process has never derived (its allocator keeps no freed
        // block that a derivation could reuse): a child derives once and reports how far its peak
        // resident size rose above what it had just before.
        int pipeEnds[2];
        QCOMPARE(pipe(pipeEnds), 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            const long before = statusKiB("VmRSS:");
            const bool ok = deriveLinkKey(123456, salt).size() == kLinkKeySize;
            const long grew = statusKiB("VmHWM:") - before;
            _exit(ok && write(pipeEnds[1], &grew, sizeof grew) == sizeof grew ? 0 : 1);
        }
        close(pipeEnds[1]);
        long grewKiB = 0;
        const bool reported = read(pipeEnds[0], &grewKiB, sizeof grewKiB) == sizeof grewKiB;
        close(pipeEnds[0]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(reported && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QVERIFY2(grewKiB >= 32 * 1024, qPrintable(u"the child grew by %1 KiB"_s.arg(grewKiB)));

        QElapsedTimer clock;
        clock.start();
        const QByteArray derived = deriveLinkKey(123456, salt);
        const qint64 ms = clock.elapsed();
        QCOMPARE(derived.size(), kLinkKeySize);
        QVERIFY2(ms >= 50, qPrintable(u"one derivation took %1 ms"_s.arg(ms)));
        qInfo("one guess: %lld ms, %ld KiB more resident", qlonglong(ms), grewKiB);
    }

    // The link key, and with it the whole handshake, changes with the device's salt: a table of
    // keys computed in advance for one reader is useless against another.
    void theHandshakeDiffersWithTheSalt()
    {
        const QByteArray salt1(kSaltSize, '\x01');
        const QByteArray salt2(kSaltSize, '\x02');
        const QByteArray key1 = linkKey(555123, salt1);
        const QByteArray key2 = linkKey(555123, salt2);
        QVERIFY(key1 != key2);
        QVERIFY(linkKey(555124, salt1) != key1);
        QCOMPARE(deriveLinkKey(555123, salt1), key1);

        const QByteArray stationNonce(kNonceSize, 's');
        const QByteArray deviceNonce(kNonceSize, 'd');
        const DeviceAddress at{0x7f00000b, 4370};
        DeviceEnd one(key1, salt1, at, deviceNonce);
        DeviceEnd two(key2, salt2, at, deviceNonce);
        const QByteArray hello = encodeHello(stationNonce);
        const QByteArray challenge1 = one.receive(decodeOne(hello)).send;
        const QByteArray challenge2 = two.receive(decodeOne(hello)).send;
        QCOMPARE(decodeOne(challenge1).body.first(kSaltSize), salt1);
        QVERIFY(challenge1.sliced(challenge1.size() - kMacSize) !=
                challenge2.sliced(challenge2.size() - kMacSize));

        // Both opens, each with its own salt.
        QVERIFY(runHandshake(555123, at, key1, salt1, at).stationOpened);
        QVERIFY(runHandshake(555123, at, key2, salt2, at).stationOpened);
    }

    void theLinkKeyIsDerivedOncePerKeyAndSalt()
    {
        const QByteArray salt = makeSalt();
        const int before = linkKeyDerivations();
        QVERIFY(!cachedLinkKey(8080, salt));
        const QByteArray first = linkKey(8080, salt);
        QCOMPARE(linkKeyDerivations(), before + 1);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(linkKey(8080, salt), first);
        QCOMPARE(*cachedLinkKey(8080, salt), first);
        QCOMPARE(linkKeyDerivations(), before + 1);
        linkKey(8081, salt);
        QCOMPARE(linkKeyDerivations(), before + 2);
    }

    // Entrance and exit may share a key; a link dialled to one must not open on the other.
    void theProofsNameTheReader_data()
    {
        QTest::addColumn<quint32>("deviceIp");
        QTest::addColumn<quint16>("devicePort");
        QTest::addColumn<qint32>("deviceKey");
        QTest::addColumn<bool>("opens");
        QTest::newRow("the reader dialled") << 0x7f00000bu << quint16(4370) << 424242 << true;
        QTest::newRow("another reader, same key") << 0x7f00000cu << quint16(4370) << 424242 << false;
        QTest::newRow("another port, same key") << 0x7f00000bu << quint16(4371) << 424242 << false;
        QTest::newRow("the reader dialled, other key") << 0x7f00000bu << quint16(4370) << 424243 << false;
    }
    void theProofsNameTheReader()
    {
        QFETCH(quint32, deviceIp);
        QFETCH(quint16, devicePort);
        QFETCH(qint32, deviceKey);
        QFETCH(bool, opens);
        const QByteArray salt(kSaltSize, 'n');
        const DeviceAddress dialled{0x7f00000b, 4370};
        const Handshake result = runHandshake(424242, dialled, linkKey(deviceKey, salt), salt,
                                              DeviceAddress{deviceIp, devicePort});
        QCOMPARE(result.stationOpened, opens);
        QCOMPARE(result.deviceOpened, opens);
        if (!opens)
            QCOMPARE(result.stationReason, u"the reader did not prove the key"_s);

        // The station's own proof is bound the same way: relayed to the other reader, it is refused.
        const QByteArray stationNonce = makeNonce();
        const QByteArray deviceNonce = makeNonce();
        const QByteArray key = linkKey(424242, salt);
        DeviceEnd other(key, salt, DeviceAddress{deviceIp, devicePort}, deviceNonce);
        other.receive(decodeOne(encodeHello(stationNonce)));
        const Outcome out =
            other.receive(decodeOne(encodeAuth(stationProof(key, dialled, stationNonce, deviceNonce))));
        QCOMPARE(out.opened, deviceIp == dialled.ipv4 && devicePort == dialled.port);
    }

    // The handshake fuzz targets' driver: a plain link opens and delivers through it, and a few
    // thousand random inputs from a fixed seed break none of its rules.
    void linkFuzzDriverReachesTheSession()
    {
        using namespace corvane::test::linkfuzz;
        QByteArray station("\x00\x01\x00\x02\x00\x00\x02\x00\x03", 9);
        station += QByteArray(4 * kEventValues, '\x07');
        station += QByteArray("\x02\x00\x03", 3) + QByteArray(4 * kEventValues, '\x08');
        StationRun ran = driveStation(station);
        QCOMPARE(ran.opened, 1);
        QCOMPARE(ran.events, 2);
        QVERIFY(!ran.ended);
        // The same event again, by its sequence number: the link ends and nothing more is delivered.
        station += QByteArray("\x02\x01\x03\x00\x00\x00\x01", 7) + QByteArray(4 * kEventValues, '\x08');
        ran = driveStation(station);
        QCOMPARE(ran.events, 2);
        QVERIFY(ran.ended);

        QByteArray device("\x00\x01\x00\x02\x00\x03\x00\x02", 8);
        device += QByteArray(8, '\x01');
        const DeviceRun deviceRan = driveDevice(device);
        QCOMPARE(deviceRan.opened, 1);
        QCOMPARE(deviceRan.enables, 1);

        QRandomGenerator random(777);
        for (int i = 0; i < 3000; ++i) {
            QByteArray bytes(random.bounded(400), Qt::Uninitialized);
            for (char& c : bytes)
                c = char(random.bounded(256));
            // Start most of them with an honest opening so the session is reached.
            if (i % 2)
                bytes.prepend(QByteArray("\x05\x01\x00\x02\x00\x00", 6));
            driveStation(bytes);
            driveDevice(i % 2 ? QByteArray("\x05\x01\x00\x02\x00", 5) + bytes : bytes);
        }
    }

    void constantTimeEqualCompares()
    {
        QVERIFY(constantTimeEqual("abc", "abc"));
        QVERIFY(!constantTimeEqual("abc", "abd"));
        QVERIFY(!constantTimeEqual("abc", "ab"));
        QVERIFY(constantTimeEqual({}, {}));
    }

    void sealedFramesOpenInOrderOnly()
    {
        SessionPair pair;
        const EventValues first{42, 0, 0, 1, 2024, 5, 6, 7, 8, 9};
        const EventValues second{-1, 2, 3, 4, 1999, 12, 31, 23, 59, 59};
        const QByteArray one = pair.device.seal(Type::Event, eventPayload(first));
        const QByteArray two = pair.device.seal(Type::Event, eventPayload(second));
        QVERIFY(one.size() <= kMaxFrameSize);

        QByteArray payload;
        QVERIFY(!pair.station.open(decodeOne(two), &payload)); // out of order
        QVERIFY(pair.station.open(decodeOne(one), &payload));
        EventValues got{};
        QVERIFY(decodeInts(payload, got.data(), kEventValues));
        QCOMPARE(got, first);
        QVERIFY(!pair.station.open(decodeOne(one), &payload)); // replayed
        QVERIFY(pair.station.open(decodeOne(two), &payload));
        QVERIFY(decodeInts(payload, got.data(), kEventValues));
        QCOMPARE(got, second);

        // A frame the station sent cannot be reflected back to it as if from the device.
        const QByteArray mine = pair.station.seal(Type::Heartbeat, {});
        QVERIFY(!pair.station.open(decodeOne(mine), &payload));
        QVERIFY(pair.device.open(decodeOne(mine), &payload));
    }

    void decoderRejectsBadHeaders_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        const QByteArray hello = encodeHello(makeNonce());
        QByteArray badVersion = hello;
        badVersion[4] = 1; // the version before the stretched key
        QByteArray unknownType = hello;
        unknownType[5] = 0x55;
        QByteArray oversized = hello;
        oversized[6] = char(0xFF);
        oversized[7] = char(0xFF);
        QByteArray wrongLength = hello;
        wrongLength[7] = 0x21;
        QTest::newRow("valid") << hello << int(DecodeStatus::Ok);
        QTest::newRow("partial header") << hello.first(5) << int(DecodeStatus::Incomplete);
        QTest::newRow("partial body") << hello.first(20) << int(DecodeStatus::Incomplete);
        QTest::newRow("empty") << QByteArray() << int(DecodeStatus::Incomplete);
        QTest::newRow("wrong first byte") << QByteArray("X") << int(DecodeStatus::Malformed);
        QTest::newRow("text") << QByteArray("GET / HTTP/1.1\r\n\r\n") << int(DecodeStatus::Malformed);
        QTest::newRow("bad version") << badVersion.first(5) << int(DecodeStatus::Malformed);
        QTest::newRow("unknown type") << unknownType.first(6) << int(DecodeStatus::Malformed);
        QTest::newRow("oversized") << oversized.first(8) << int(DecodeStatus::Malformed);
        QTest::newRow("length not the type's") << wrongLength << int(DecodeStatus::Malformed);
    }

    void decoderRejectsBadHeaders()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        Frame frame;
        qsizetype consumed = 0;
        QCOMPARE(int(decodeFrame(bytes, &frame, &consumed)), status);
    }

    void streamCutAnywhereGivesTheSameFrames()
    {
        SessionPair pair;
        QByteArray stream = encodeHello(makeNonce()) + encodeChallenge(makeSalt(), makeNonce(), makeNonce());
        for (int i = 0; i < 20; ++i) {
            const EventValues values{i, 0, 0, 1, 2024, 1, 2, 3, 4, i};
            stream += pair.device.seal(i % 3 ? Type::Event : Type::Heartbeat,
                                       i % 3 ? eventPayload(values) : QByteArray());
        }
        QRandomGenerator random(1234);
        for (int round = 0; round < 200; ++round) {
            Session station = pair.station;
            FrameReader reader;
            QList<Type> types;
            int events = 0;
            for (qsizetype at = 0; at < stream.size();) {
                const qsizetype take =
                    std::min<qsizetype>(1 + random.bounded(kMaxFrameSize), stream.size() - at);
                Frame frame;
                DecodeStatus status = reader.next(QByteArrayView(stream).sliced(at, take), &frame);
                at += take;
                while (status == DecodeStatus::Ok) {
                    types << frame.type;
                    QByteArray payload;
                    if (isSessionType(frame.type)) {
                        QVERIFY(station.open(frame, &payload));
                        events += frame.type == Type::Event ? 1 : 0;
                    }
                    status = reader.next({}, &frame);
                }
                QCOMPARE(status, DecodeStatus::Incomplete);
            }
            QCOMPARE(types.size(), 22);
            QCOMPARE(events, 13);
            QCOMPARE(reader.buffered(), 0);
        }
    }

    // Many thousands of random and mutated inputs, from a fixed seed: the decoder never crashes,
    // never buffers more than a frame, and no frame with a wrong MAC yields anything.
    void randomAndMutatedFrames()
    {
        QRandomGenerator random(20240611);
        QElapsedTimer clock;
        clock.start();
        SessionPair pair;
        Session outsider(sessionKey(makeNonce(), DeviceAddress{}, makeNonce(), makeNonce()),
                         Direction::StationToDevice);

        int inputs = 0;
        for (int i = 0; i < 20000; ++i, ++inputs) {
            QByteArray bytes(random.bounded(2 * kMaxFrameSize + 16), Qt::Uninitialized);
            for (char& c : bytes)
                c = char(random.bounded(256));
            if (i % 2 && bytes.size() >= 8) // give half of them a valid-looking start
                bytes.replace(0, 5, QByteArray(QByteArray("CVRD", 4) + char(kVersion)));
            QCOMPARE(corvane::test::feedFrames(bytes, outsider), 0);
        }

        const EventValues values{1001, 0, 0, 1, 2024, 6, 11, 8, 15, 0};
        const QList<QPair<Type, QByteArray>> kinds{{Type::Event, eventPayload(values)},
                                                   {Type::Opened, {}},
                                                   {Type::Heartbeat, {}},
                                                   {Type::Close, {}}};
        int rejected = 0;
        for (int i = 0; i < 40000; ++i, ++inputs) {
            Session device = pair.device;
            Session station = pair.station;
            const auto& kind = kinds[i % kinds.size()];
            const QByteArray original = device.seal(kind.first, kind.second);
            QByteArray mutated = original;
            switch (random.bounded(5)) {
            case 0: // flip bits
                for (int n = 1 + random.bounded(4); n > 0; --n)
                    mutated[random.bounded(mutated.size())] ^= char(1 << random.bounded(8));
                break;
            case 1: // overwrite a byte
                mutated[random.bounded(mutated.size())] = char(random.bounded(256));
                break;
            case 2: // truncate
                mutated.truncate(random.bounded(mutated.size()));
                break;
            case 3: // extend
                mutated.append(QByteArray(1 + random.bounded(64), char(random.bounded(256))));
                break;
            default: { // splice with another type's header
                const auto& other = kinds[random.bounded(kinds.size())];
                mutated.replace(0, kHeaderSize, device.seal(other.first, other.second).first(kHeaderSize));
                break;
            }
            }
            FrameReader reader;
            Frame frame;
            DecodeStatus status = reader.next(mutated, &frame);
            QVERIFY(reader.buffered() <= kMaxFrameSize);
            if (status != DecodeStatus::Ok)
                continue;
            QByteArray payload;
            const bool accepted = station.open(frame, &payload);
            const QByteArray decodedBytes = frame.header + frame.body;
            // Only the untouched frame may pass; extra bytes after it are the next frame's business.
            QCOMPARE(accepted, decodedBytes == original);
            rejected += accepted ? 0 : 1;
        }
        QVERIFY(rejected > 10000);
        qInfo("%d inputs in %lld ms", inputs, qlonglong(clock.elapsed()));
    }
};

QTEST_GUILESS_MAIN(TestReaderProtocol)
#include "tst_readerprotocol.moc"
