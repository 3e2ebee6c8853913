// An attacker without the key tries to tell the right key from wrong ones offline: from a recorded
// handshake, and from a connection to a reader that it ran itself. It has every public value and
// any scalar of its own; it recomputes the generator for each candidate key and tries every relation
// to the shares and every check of the confirmations that those values allow. It must learn nothing
// beyond the one guess a live connection answers. Controls with a leaked or weak scalar show that
// the same attacker finds the key at once when the handshake gives it a handle.
#include "readers/ReaderProtocol.h"
#include "support/ReaderSim.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QtTest>
#include <sodium.h>

using namespace Qt::StringLiterals;
using namespace corvane::reader;

namespace {

constexpr qint32 kTrueKey = 734019;
constexpr int kSmallScalars = 16;

Frame decodeOne(const QByteArray& bytes)
{
    Frame frame;
    qsizetype consumed = 0;
    if (decodeFrame(bytes, &frame, &consumed) != DecodeStatus::Ok)
        qFatal("not a frame");
    return frame;
}

QByteArray smallScalar(int value)
{
    QByteArray scalar(kScalarSize, '\0');
    scalar[0] = char(value);
    return scalar;
}

QByteArray pointOp(const QByteArray& p, const QByteArray& q, bool add)
{
    QByteArray out(kPointSize, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const auto* a = reinterpret_cast<const unsigned char*>(p.constData());
    const auto* b = reinterpret_cast<const unsigned char*>(q.constData());
    if ((add ? crypto_core_ristretto255_add(o, a, b) : crypto_core_ristretto255_sub(o, a, b)) != 0)
        return {};
    return out;
}

// What the attacker saw of one handshake.
struct Seen
{
    DeviceAddress reader;
    QByteArray sid;
    QByteArray deviceShare;
    QByteArray stationShare;
    QByteArray stationConfirmation; // empty when it sent AUTH itself
    QByteArray opened;              // the OPENED frame; empty when the link did not open
    QByteArray ownScalar;           // the scalar behind the station share when the attacker made it
    QByteArray leakedDeviceScalar;  // controls only
};

// Everything the attacker can check for one candidate key, one character per check: '1' where it
// holds. Far more checks than a machine word has bits.
QByteArray checksThatHold(qint32 candidate, const Seen& seen)
{
    QByteArray bits;
    const auto check = [&](bool holds) { bits.append(holds ? '1' : '0'); };
    const QByteArray g = cpace::calculateGenerator(handshake::passwordBytes(candidate),
                                                   handshake::channelId(seen.reader), seen.sid);
    // A share that is a small multiple of this generator (or the generator itself).
    for (int s = 1; s <= kSmallScalars; ++s) {
        const auto multiple = cpace::scalarMult(smallScalar(s), g);
        check(multiple == seen.deviceShare);
        check(multiple == seen.stationShare);
    }
    check(!seen.leakedDeviceScalar.isEmpty() &&
          cpace::scalarMult(seen.leakedDeviceScalar, g) == seen.deviceShare);
    check(!seen.ownScalar.isEmpty() && cpace::scalarMult(seen.ownScalar, g) == seen.deviceShare);

    // Every shared point it can form from public values, this generator and its own scalar; each
    // is tried as K against both confirmations and against the MAC of OPENED.
    QList<QByteArray> points{g, seen.deviceShare, seen.stationShare};
    for (const QByteArray& a : {seen.deviceShare, seen.stationShare}) {
        points << pointOp(a, g, true) << pointOp(a, g, false);
    }
    points << pointOp(seen.deviceShare, seen.stationShare, true)
           << pointOp(seen.deviceShare, seen.stationShare, false);
    if (!seen.ownScalar.isEmpty()) {
        points << cpace::scalarMult(seen.ownScalar, seen.deviceShare).value_or(QByteArray())
               << cpace::scalarMult(seen.ownScalar, g).value_or(QByteArray());
    }
    if (!seen.leakedDeviceScalar.isEmpty())
        points << cpace::scalarMult(seen.leakedDeviceScalar, seen.stationShare).value_or(QByteArray());
    const std::optional<Frame> opened =
        seen.opened.isEmpty() ? std::nullopt : std::optional<Frame>(decodeOne(seen.opened));
    for (const QByteArray& k : std::as_const(points)) {
        if (k.isEmpty()) {
            bits.append("000");
            continue;
        }
        const handshake::Keys keys = handshake::keys(seen.sid, k, seen.deviceShare, seen.stationShare);
        check(!seen.stationConfirmation.isEmpty() && keys.stationConfirmation == seen.stationConfirmation);
        QByteArray payload;
        check(opened && Session(keys.sessionKey, Direction::StationToDevice).open(*opened, &payload));
        check(opened && opened->body.sliced(kSeqSize, kTagSize) == keys.deviceConfirmation);
    }
    return bits;
}

// The candidates whose checks come out otherwise than for most: those the attacker tells apart,
// among the true key and `wrong` others.
QList<qint32> standingOut(const Seen& seen, int wrong)
{
    QList<qint32> candidates{kTrueKey, kTrueKey + 1, -kTrueKey, 0, 123456};
    QRandomGenerator random(4711);
    while (candidates.size() < wrong + 1)
        candidates << qint32(random.generate());
    QHash<QByteArray, QList<qint32>> byOutcome;
    for (qint32 candidate : std::as_const(candidates))
        byOutcome[checksThatHold(candidate, seen)] << candidate;
    QList<qint32> out;
    qsizetype most = 0;
    for (const QList<qint32>& group : std::as_const(byOutcome))
        most = std::max(most, group.size());
    for (const QList<qint32>& group : std::as_const(byOutcome)) {
        if (group.size() < most)
            out << group;
    }
    return out;
}

// A handshake between the two ends in memory, as a tap on the wire records it.
Seen recordedHandshake(const Ephemeral& deviceRandom = Ephemeral::fresh())
{
    const DeviceAddress reader{0x7f000021, 4370};
    StationEnd station(kTrueKey, reader);
    DeviceEnd device(kTrueKey, reader, deviceRandom);
    const QByteArray hello = station.hello();
    const QByteArray challenge = device.receive(decodeOne(hello)).send;
    const QByteArray auth = station.receive(decodeOne(challenge)).send;
    const Outcome opened = device.receive(decodeOne(auth));
    if (!opened.opened || !station.receive(decodeOne(opened.send)).opened)
        qFatal("the honest handshake did not open");
    Seen seen;
    seen.reader = reader;
    seen.sid = handshake::sessionId(decodeOne(hello).body, decodeOne(challenge).body.first(kNonceSize));
    seen.deviceShare = decodeOne(challenge).body.sliced(kNonceSize);
    seen.stationShare = decodeOne(auth).body.first(kPointSize);
    seen.stationConfirmation = decodeOne(auth).body.sliced(kPointSize);
    seen.opened = opened.send;
    return seen;
}

QList<Frame> readUntilClosed(QTcpSocket& socket)
{
    QByteArray bytes;
    const bool closed = QTest::qWaitFor(
        [&] {
            bytes += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        10000);
    bytes += socket.readAll();
    QList<Frame> frames;
    if (!closed)
        return frames;
    FrameReader reader;
    Frame frame;
    for (DecodeStatus status = reader.next(bytes, &frame); status == DecodeStatus::Ok;
         status = reader.next({}, &frame))
        frames << frame;
    return frames;
}

} // namespace

class TestReaderGuessing : public QObject
{
    Q_OBJECT

private slots:
    void aRecordedHandshakeTellsNoKeyApart()
    {
        QCOMPARE(standingOut(recordedHandshake(), 255), QList<qint32>());
    }

    // The attacker's checks are not empty: given what a broken end would leak, they find the key.
    void theSameAttackerFindsTheKeyWhenAScalarLeaks_data()
    {
        QTest::addColumn<bool>("leaked");
        QTest::addColumn<int>("weakScalar");
        QTest::newRow("the device's scalar leaked") << true << 0;
        QTest::newRow("the device drew scalar 7") << false << 7;
    }
    void theSameAttackerFindsTheKeyWhenAScalarLeaks()
    {
        QFETCH(bool, leaked);
        QFETCH(int, weakScalar);
        Ephemeral deviceRandom = Ephemeral::fresh();
        if (weakScalar)
            deviceRandom.scalar = smallScalar(weakScalar);
        Seen seen = recordedHandshake(deviceRandom);
        if (leaked)
            seen.leakedDeviceScalar = deviceRandom.scalar;
        QCOMPARE(standingOut(seen, 255), QList<qint32>{kTrueKey});
    }

    // The attacker connects to a reader itself and plays the station with an AUTH of its choosing.
    // The reader answers ERROR 1, which rules out at most the key the attacker built the AUTH for;
    // nothing it got lets it test any other key, and its next try from the same address must wait.
    void aKeylessConnectionTellsNoKeyApart_data()
    {
        QTest::addColumn<QString>("strategy");
        QTest::newRow("share and confirmation for a guessed key") << u"guess"_s;
        QTest::newRow("the reader's own share sent back") << u"reflect"_s;
        QTest::newRow("the guessed generator itself as share") << u"generator"_s;
    }
    void aKeylessConnectionTellsNoKeyApart()
    {
        QFETCH(QString, strategy);
        corvane::test::ReaderSim sim;
        sim.setOptions({u"--failure-delay"_s, u"600000"_s});
        QVERIFY(sim.start(u"127.0.0.33"_s, 0, kTrueKey));
        const DeviceAddress reader{QHostAddress(sim.address()).toIPv4Address(), sim.port()};

        QTcpSocket socket;
        socket.connectToHost(QHostAddress(sim.address()), sim.port());
        QVERIFY(socket.waitForConnected(3000));
        const qint32 guess = 111111;
        StationEnd attacker(guess, reader);
        const Ephemeral own = Ephemeral::fresh();
        socket.write(attacker.hello());
        QVERIFY(QTest::qWaitFor(
            [&] { return socket.bytesAvailable() >= kHeaderSize + kNonceSize + kPointSize; }));
        const Frame challenge = decodeOne(socket.read(kHeaderSize + kNonceSize + kPointSize));
        QCOMPARE(challenge.type, Type::Challenge);

        Seen seen;
        seen.reader = reader;
        seen.sid = handshake::sessionId(decodeOne(attacker.hello()).body, challenge.body.first(kNonceSize));
        seen.deviceShare = challenge.body.sliced(kNonceSize);
        const QByteArray g = cpace::calculateGenerator(handshake::passwordBytes(guess),
                                                       handshake::channelId(reader), seen.sid);
        QByteArray auth;
        if (strategy == u"guess"_s) {
            auth = attacker.receive(challenge).send;
            seen.stationShare = decodeOne(auth).body.first(kPointSize);
        } else {
            seen.stationShare = strategy == u"reflect"_s ? seen.deviceShare : g;
            seen.ownScalar = strategy == u"generator"_s ? smallScalar(1) : QByteArray();
            const QByteArray k =
                *cpace::scalarMult(strategy == u"reflect"_s ? own.scalar : smallScalar(1), seen.deviceShare);
            auth = encodeAuth(
                seen.stationShare,
                handshake::keys(seen.sid, k, seen.deviceShare, seen.stationShare).stationConfirmation);
        }
        socket.write(auth);
        const QList<Frame> answer = readUntilClosed(socket);
        QCOMPARE(answer.size(), 1);
        QCOMPARE(errorCodeOf(answer[0]), quint16(ErrorCode::AuthenticationFailed));
        QTRY_VERIFY(!sim.lines().filter(u"handshake failed from"_s).isEmpty());

        const QList<qint32> out = standingOut(seen, 255);
        QVERIFY2(out.isEmpty(), qPrintable(u"%1 candidates stand out"_s.arg(out.size())));

        // The next guess from this address is refused before any handshake.
        QTcpSocket again;
        again.connectToHost(QHostAddress(sim.address()), sim.port());
        QVERIFY(again.waitForConnected(3000));
        again.write(encodeHello(makeNonce()));
        const QList<Frame> refused = readUntilClosed(again);
        QCOMPARE(refused.size(), 1);
        QCOMPARE(errorCodeOf(refused[0]), quint16(ErrorCode::Delayed));
        QVERIFY(!sim.lines().filter(u"delayed "_s).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestReaderGuessing)
#include "tst_readerguessing.moc"
