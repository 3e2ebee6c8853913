#include "fuzz/FrameFuzz.h"
#include "readers/ReaderProtocol.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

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
        const QByteArray key = sessionKey(0x12345678, stationNonce, deviceNonce);
        station = Session(key, Direction::StationToDevice);
        device = Session(key, Direction::DeviceToStation);
    }
    Session station;
    Session device;
};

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
    void handshakeProofsDependOnKeyNoncesAndRole()
    {
        const QByteArray a = makeNonce();
        const QByteArray b = makeNonce();
        QCOMPARE(a.size(), kNonceSize);
        QVERIFY(a != b);
        const QByteArray proof = deviceProof(7, a, b);
        QCOMPARE(proof.size(), kMacSize);
        QCOMPARE(deviceProof(7, a, b), proof);
        QVERIFY(deviceProof(8, a, b) != proof);
        QVERIFY(deviceProof(7, b, a) != proof);
        QVERIFY(stationProof(7, a, b) != proof);
        QVERIFY(sessionKey(7, a, b) != proof && sessionKey(7, a, b) != stationProof(7, a, b));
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
        badVersion[4] = 2;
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
        QByteArray stream = encodeHello(makeNonce()) + encodeChallenge(makeNonce(), makeNonce());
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
        Session outsider(sessionKey(1, makeNonce(), makeNonce()), Direction::StationToDevice);

        int inputs = 0;
        for (int i = 0; i < 20000; ++i, ++inputs) {
            QByteArray bytes(random.bounded(2 * kMaxFrameSize + 16), Qt::Uninitialized);
            for (char& c : bytes)
                c = char(random.bounded(256));
            if (i % 2 && bytes.size() >= 8) // give half of them a valid-looking start
                bytes.replace(0, 5, QByteArray("CVRD\x01", 5));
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
