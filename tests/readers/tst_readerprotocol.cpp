/*
 * Tests the reader link protocol end to end in one process. It checks the CPace string encodings
 * and group arithmetic against fixed vectors, the four-frame handshake between a station end and a
 * device end, sealed session frames with their sequence numbers, and the frame decoder fed whole,
 * cut, mutated or random bytes. The helpers in the anonymous namespace build frames and run both
 * ends in memory: runHandshake hands each end's output to the other as a decoded frame.
 * SessionPair keeps the two sessions of one completed handshake, so a test can seal at one end and
 * open at the other. Every random loop uses a fixed seed, so each run sees the same inputs.
 */
#include "fuzz/FrameFuzz.h"
#include "fuzz/LinkFuzz.h"
#include "readers/ReaderProtocol.h"

#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane::reader;

namespace {

// Accepts only bytes that hold exactly one whole frame. Any other status, or bytes left over after
// the frame, stops the whole test run with qFatal instead of failing one case.
Frame decodeOne(const QByteArray& bytes)
{
    Frame frame;
    qsizetype consumed = 0;
    if (decodeFrame(bytes, &frame, &consumed) != DecodeStatus::Ok || consumed != bytes.size())
        qFatal("a frame of ours did not decode");
    return frame;
}

// Serialises the kEventValues integers with encodeInts, giving the payload the tests seal as the
// body of an EVENT frame.
QByteArray eventPayload(const EventValues& values)
{
    return encodeInts(values.data(), kEventValues);
}

// Both ends of one link in memory, frames passed by hand as the sockets would.
struct Handshake
{
    // The four frames in the order they were sent. A stage the handshake never reached leaves its
    // frame empty.
    QByteArray hello, challenge, auth, opened;
    // Taken from the opened flag of the last Outcome each end returned. The flag stays false if
    // the handshake ended before that end's final step.
    bool stationOpened = false;
    bool deviceOpened = false;
    // Set only from the station's receipt of OPENED, so it stays empty and None when the device
    // refused earlier.
    QString stationReason;
    EndCause stationCause = EndCause::None;
    // Optional so runHandshake can construct the ends in place. A test can also emplace a fresh
    // end over an opened one to get an end still in its handshake.
    std::optional<StationEnd> station;
    std::optional<DeviceEnd> device;
};

// Runs hello, challenge, auth and opened in that order, each end receiving the other's bytes
// through decodeOne. The default Ephemeral::fresh() arguments are evaluated on every call, so each
// run gets its own random values unless the caller passes fixed ones, as the documented-handshake
// test does.
Handshake runHandshake(qint32 stationKey, DeviceAddress dialled, qint32 deviceKey, DeviceAddress deviceOwn,
                       Ephemeral stationRandom = Ephemeral::fresh(),
                       Ephemeral deviceRandom = Ephemeral::fresh())
{
    Handshake h;
    h.station.emplace(stationKey, dialled, stationRandom);
    h.device.emplace(deviceKey, deviceOwn, deviceRandom);
    h.hello = h.station->hello();
    // The device's answer to HELLO is the CHALLENGE frame.
    Outcome atDevice = h.device->receive(decodeOne(h.hello));
    h.challenge = atDevice.send;
    Outcome atStation = h.station->receive(decodeOne(h.challenge));
    h.auth = atStation.send;
    // If the station ended on the challenge, auth holds whatever the station sent on ending, and
    // opened and both flags stay at their defaults.
    if (atStation.ended)
        return h;
    atDevice = h.device->receive(decodeOne(h.auth));
    h.deviceOpened = atDevice.opened;
    // A device that refuses the auth leaves opened empty and stationOpened false, which
    // theHandshakeNamesTheReader checks.
    if (atDevice.ended)
        return h;
    h.opened = atDevice.send;
    // The only point where the station can open: it needs the device's OPENED frame.
    atStation = h.station->receive(decodeOne(h.opened));
    h.stationOpened = atStation.opened;
    h.stationReason = atStation.reason;
    h.stationCause = atStation.cause;
    return h;
}

// A station and a device session after one honest handshake.
struct SessionPair
{
    SessionPair()
    {
        // Same key and same address at both ends, so this handshake always completes.
        Handshake h = runHandshake(1, {0x7f000001, 4370}, 1, {0x7f000001, 4370});
        station = h.station->session();
        device = h.device->session();
    }
    // Held by value. Later tests copy these sessions so that each round or iteration starts from
    // the same sequence state.
    Session station;
    Session device;
};

// The "name: value" lines of the handshake example in docs/reader-protocol.md.
QMap<QString, QString> documentedHandshake()
{
    // The path comes from the CORVANE_SOURCE_DIR environment variable. A file that cannot be
    // opened gives an empty map, which the test reports through QVERIFY2.
    QFile doc(qEnvironmentVariable("CORVANE_SOURCE_DIR") + u"/docs/reader-protocol.md"_s);
    if (!doc.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(doc.readAll());
    const qsizetype start = text.indexOf(u"```handshake-example\n"_s);
    // The search for the closing fence starts past the opening one. If start is -1 the search
    // begins at 3 and can still find a fence, which is why both values are checked below.
    const qsizetype end = text.indexOf(u"```"_s, start + 4);
    QMap<QString, QString> values;
    if (start < 0 || end < 0)
        return values;
    // A name of letters and spaces, a colon, then the value. The expression is static, so it is
    // compiled once.
    static const QRegularExpression line(u"^([a-zA-Z ]+): *(.*)$"_s);
    for (const QString& row : text.mid(start, end - start).split(u'\n')) {
        const QRegularExpressionMatch match = line.match(row.trimmed());
        if (match.hasMatch())
            values.insert(match.captured(1), match.captured(2).remove(u' '));
    }
    return values;
}

// Lowercase hex from QByteArray::toHex, the form every comparison against the document uses.
QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

// Each private slot is one QtTest case. A slot ending in _data fills the rows that the slot of the
// same name reads with QFETCH.
class TestReaderProtocol : public QObject
{
    Q_OBJECT

private slots:
    // The string functions of the CPace draft (appendix A), with its own vectors.
    void cpaceEncodings_data()
    {
        QTest::addColumn<QByteArray>("got");
        QTest::addColumn<QByteArray>("expected");
        QByteArray range127;
        QByteArray range128;
        for (int i = 0; i < 128; ++i)
            (i < 127 ? range127 : range128).append(char(i));
        range128.prepend(range127);
        QTest::newRow("prepend_len empty") << cpace::prependLen({}) << QByteArray::fromHex("00");
        QTest::newRow("prepend_len 1234") << cpace::prependLen("1234") << QByteArray::fromHex("0431323334");
        QTest::newRow("prepend_len 127 bytes")
            << cpace::prependLen(range127) << QByteArray("\x7f") + range127;
        // At 128 bytes the length prefix grows from one byte to two (0x80 0x01), while 127 still
        // takes the single byte 0x7f.
        QTest::newRow("prepend_len 128 bytes")
            << cpace::prependLen(range128) << QByteArray("\x80\x01") + range128;
        // The empty string still contributes a length byte of 00 between "5" and "678".
        QTest::newRow("lv_cat") << cpace::lvCat({"1234", "5", "", "678"})
                                << QByteArray::fromHex("043132333401350003363738");
        // The transcript is two lvCat results joined, each a pair of length-prefixed strings.
        QTest::newRow("transcript_ir")
            << QByteArray(cpace::lvCat({"123", "PartyA"}) + cpace::lvCat({"234", "PartyB"}))
            << QByteArray::fromHex("03313233065061727479410332333406506172747942");
    }
    void cpaceEncodings()
    {
        QFETCH(QByteArray, got);
        QFETCH(QByteArray, expected);
        // Compared as hex so that a failure prints readable values.
        QCOMPARE(got.toHex(), expected.toHex());
    }

    // The draft's ristretto255 / SHA-512 vectors (appendix B.3): generator, both shares, K from
    // both sides and the initiator-responder ISK.
    void cpaceRistretto255Vectors()
    {
        const QByteArray prs = "Password";
        const QByteArray ci = QByteArray::fromHex("0b415f696e69746961746f720b425f726573706f6e646572");
        const QByteArray sid = QByteArray::fromHex("7e4b4791d6a8ef019b936c79fb7f2c57");
        const QByteArray generatorString =
            cpace::generatorString(cpace::kDsi, prs, ci, sid, cpace::kHashBlockSize);
        // The run of 200 '0' characters is 100 zero bytes of padding inside the expected generator
        // string, written in hex.
        QCOMPARE(generatorString.toHex(),
                 QByteArray("11435061636552697374726574746f3235350850617373776f726464") +
                     QByteArray(200, '0') +
                     "180b415f696e69746961746f720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f2c57");
        const QByteArray g = cpace::calculateGenerator(prs, ci, sid);
        QCOMPARE(g.toHex(), QByteArray("222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56"));

        const QByteArray ya =
            QByteArray::fromHex("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08");
        const QByteArray yb =
            QByteArray::fromHex("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d");
        const auto shareA = cpace::scalarMult(ya, g);
        const auto shareB = cpace::scalarMult(yb, g);
        // scalarMult returns an optional; both results are checked before they are dereferenced
        // below.
        QVERIFY(shareA && shareB);
        QCOMPARE(shareA->toHex(),
                 QByteArray("d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157"));
        QCOMPARE(shareB->toHex(),
                 QByteArray("3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258"));
        const auto kA = cpace::scalarMult(ya, *shareB);
        const auto kB = cpace::scalarMult(yb, *shareA);
        QVERIFY(kA && kB);
        QCOMPARE(kA->toHex(), QByteArray("80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f"));
        // The two sides must reach the same K, each from its own scalar and the other side's
        // share.
        QCOMPARE(*kB, *kA);
        // The ISK takes the session id, K and each share followed by its associated data, in
        // initiator-then-responder order.
        QCOMPARE(cpace::intermediateKey(sid, *kA, *shareA, "ADa", *shareB, "ADb").toHex(),
                 QByteArray("b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
                            "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447"));
    }

    // Appendix B.3.10 and B.3.11: a valid multiplication, and the encodings that must abort.
    void cpaceScalarMultChecksThePoint_data()
    {
        QTest::addColumn<QByteArray>("point");
        QTest::addColumn<QByteArray>("expected"); // empty: must fail
        QTest::newRow("valid")
            << QByteArray::fromHex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")
            << QByteArray::fromHex("7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e");
        QTest::newRow("not a valid encoding")
            << QByteArray::fromHex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c")
            << QByteArray();
        // The identity is written as an all-zero point, and the non-canonical row is all 0xff
        // bytes.
        QTest::newRow("identity") << QByteArray(kPointSize, '\0') << QByteArray();
        QTest::newRow("non-canonical") << QByteArray(kPointSize, '\xff') << QByteArray();
    }
    void cpaceScalarMultChecksThePoint()
    {
        QFETCH(QByteArray, point);
        QFETCH(QByteArray, expected);
        const QByteArray s =
            QByteArray::fromHex("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
        const auto result = cpace::scalarMult(s, point);
        // has_value() must match whether an expected value was given, so every row that must fail
        // is also checked to fail.
        QCOMPARE(result.has_value(), !expected.isEmpty());
        if (result)
            QCOMPARE(result->toHex(), expected.toHex());
    }

    // The example handshake in docs/reader-protocol.md: both ends run with its fixed random values
    // and must produce its bytes exactly.
    void theDocumentedHandshakeIsWhatBothEndsSend()
    {
        const QMap<QString, QString> doc = documentedHandshake();
        QVERIFY2(!doc.isEmpty(), "no handshake-example block in docs/reader-protocol.md");
        // The key is parsed as a decimal integer, and the address goes through QHostAddress to its
        // IPv4 value.
        const qint32 key = doc.value(u"key"_s).toInt();
        const DeviceAddress at{QHostAddress(doc.value(u"address"_s)).toIPv4Address(),
                               quint16(doc.value(u"port"_s).toUInt())};
        const Ephemeral station{QByteArray::fromHex(doc.value(u"station nonce"_s).toLatin1()),
                                QByteArray::fromHex(doc.value(u"station scalar"_s).toLatin1())};
        const Ephemeral device{QByteArray::fromHex(doc.value(u"device nonce"_s).toLatin1()),
                               QByteArray::fromHex(doc.value(u"device scalar"_s).toLatin1())};
        // Both ends use one key, one address and the document's fixed nonces and scalars, so every
        // frame they produce is fixed.
        Handshake h = runHandshake(key, at, key, at, station, device);
        QVERIFY(h.stationOpened && h.deviceOpened);

        const QByteArray sid = handshake::sessionId(station.nonce, device.nonce);
        const QByteArray g =
            cpace::calculateGenerator(handshake::passwordBytes(key), handshake::channelId(at), sid);
        // The challenge body is the device nonce followed by the device share, so slicing past
        // kNonceSize leaves the share.
        const QByteArray deviceShare = decodeOne(h.challenge).body.sliced(kNonceSize);
        // K is recomputed outside the ends, from the device scalar and the station share at the
        // front of the auth body.
        const QByteArray k = *cpace::scalarMult(device.scalar, decodeOne(h.auth).body.first(kPointSize));
        // keys() is given the device share before the station share, the same order the computed
        // list checks against the document.
        const handshake::Keys keys =
            handshake::keys(sid, k, deviceShare, decodeOne(h.auth).body.first(kPointSize));
        const QList<std::pair<QString, QByteArray>> computed{
            {u"password bytes"_s, handshake::passwordBytes(key)},
            {u"channel identifier"_s, handshake::channelId(at)},
            {u"session id"_s, sid},
            {u"generator string"_s,
             cpace::generatorString(cpace::kDsi, handshake::passwordBytes(key), handshake::channelId(at), sid,
                                    cpace::kHashBlockSize)},
            {u"generator"_s, g},
            {u"hello"_s, h.hello},
            {u"challenge"_s, h.challenge},
            {u"auth"_s, h.auth},
            {u"opened"_s, h.opened},
            {u"shared point"_s, k},
            {u"isk"_s, keys.isk},
            {u"mac key"_s, keys.macKey},
            {u"station confirmation"_s, keys.stationConfirmation},
            {u"device confirmation"_s, keys.deviceConfirmation},
            {u"session key"_s, keys.sessionKey},
        };
        // Every mismatch is collected first, so one failure lists all the names that differ rather
        // than only the first.
        QStringList drifted;
        for (const auto& [name, bytes] : computed) {
            if (doc.value(name) != hex(bytes))
                drifted << u"%1: the document has \"%2\", the ends computed %3"_s.arg(name, doc.value(name),
                                                                                      hex(bytes));
        }
        QVERIFY2(drifted.isEmpty(), qPrintable(drifted.join(u'\n')));
        // The station has sealed nothing through its session by the end of the handshake, so its
        // sent count is still zero.
        QCOMPARE(h.station->session().sentCount(), 0u);
    }

    // A link dialled to the entrance reader must not open on the exit reader, even with one key
    // for both; nor with another key.
    void theHandshakeNamesTheReader_data()
    {
        QTest::addColumn<quint32>("deviceIp");
        QTest::addColumn<quint16>("devicePort");
        QTest::addColumn<qint32>("deviceKey");
        QTest::addColumn<bool>("opens");
        // Only the first row matches the station's dialled address, port and key. Each other row
        // changes exactly one of them.
        QTest::newRow("the reader dialled") << 0x7f00000bu << quint16(4370) << 424242 << true;
        QTest::newRow("another reader, same key") << 0x7f00000cu << quint16(4370) << 424242 << false;
        QTest::newRow("another port, same key") << 0x7f00000bu << quint16(4371) << 424242 << false;
        QTest::newRow("the reader dialled, other key") << 0x7f00000bu << quint16(4370) << 424243 << false;
        QTest::newRow("the reader dialled, negated key") << 0x7f00000bu << quint16(4370) << -424242 << false;
    }
    void theHandshakeNamesTheReader()
    {
        QFETCH(quint32, deviceIp);
        QFETCH(quint16, devicePort);
        QFETCH(qint32, deviceKey);
        QFETCH(bool, opens);
        // The station always dials the same address with key 424242. Only the device's own address
        // and key vary between rows.
        const Handshake h = runHandshake(424242, {0x7f00000b, 4370}, deviceKey, {deviceIp, devicePort});
        // The station confirms first; the device refuses a confirmation made for another reader or key.
        QCOMPARE(h.deviceOpened, opens);
        // The station can open only after the device has sent OPENED, so both flags follow the
        // same row value.
        QCOMPARE(h.stationOpened, opens);
        if (!opens) {
            QCOMPARE(h.device->state(), DeviceEnd::State::Ended);
            QVERIFY(h.opened.isEmpty());
        }
    }

    // Every share, both confirmations and the session key come out fresh for every link, and the
    // two confirmations differ, so neither can be sent back as the other.
    void everyLinkHasItsOwnKeys()
    {
        const DeviceAddress at{0x7f00000b, 4370};
        // Same key and address twice, with fresh ephemeral values each time from the default
        // arguments.
        const Handshake one = runHandshake(77, at, 77, at);
        const Handshake two = runHandshake(77, at, 77, at);
        QVERIFY(one.stationOpened && two.stationOpened);
        // Past the header and the nonce, a challenge holds the device share, which must differ
        // between the two links.
        QVERIFY(one.challenge.sliced(kHeaderSize + kNonceSize) !=
                two.challenge.sliced(kHeaderSize + kNonceSize));
        QVERIFY(one.auth != two.auth);
        // The auth frame after its header and the station share is the station confirmation.
        const QByteArray stationConfirmation = one.auth.sliced(kHeaderSize + kPointSize);
        // An OPENED body starts with the sequence number, followed by the confirmation tag.
        const QByteArray deviceConfirmation = decodeOne(one.opened).body.sliced(kSeqSize, kTagSize);
        QVERIFY(stationConfirmation != deviceConfirmation);
        // The station's own confirmation played back as the device's does not open the link, even
        // in a frame whose MAC verifies.
        StationEnd station(77, at);
        DeviceEnd device(77, at);
        const Outcome challenge = device.receive(decodeOne(station.hello()));
        const Outcome auth = station.receive(decodeOne(challenge.send));
        QVERIFY(device.receive(decodeOne(auth.send)).opened);
        // sealAs with the device's own session key and sequence 0 gives a frame whose MAC
        // verifies, but whose body is the station's confirmation instead of the device's.
        const QByteArray played =
            device.session().sealAs(0, Type::Opened, auth.send.sliced(kHeaderSize + kPointSize));
        const Outcome reflected = station.receive(decodeOne(played));
        QVERIFY(reflected.ended && !reflected.opened);
        // The station ends the link with cause WrongKey and sends an ERROR frame carrying
        // AuthenticationFailed.
        QCOMPARE(reflected.cause, EndCause::WrongKey);
        QCOMPARE(errorCodeOf(decodeOne(reflected.send)), quint16(ErrorCode::AuthenticationFailed));
    }

    // A share that is no group element, or the identity, ends the handshake at whichever end gets it.
    void invalidSharesEndTheHandshake_data()
    {
        QTest::addColumn<QByteArray>("share");
        QTest::newRow("identity") << QByteArray(kPointSize, '\0');
        QTest::newRow("not on the group")
            << QByteArray::fromHex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c");
        QTest::newRow("non-canonical") << QByteArray(kPointSize, '\xff');
    }
    void invalidSharesEndTheHandshake()
    {
        QFETCH(QByteArray, share);
        const DeviceAddress at{0x7f000001, 4370};
        StationEnd station(5, at);
        // The station gets a challenge with a fresh nonce and the bad share. Its ERROR reply
        // carries AuthenticationFailed.
        const Outcome atStation = station.receive(decodeOne(encodeChallenge(makeNonce(), share)));
        QVERIFY(atStation.ended);
        QCOMPARE(errorCodeOf(decodeOne(atStation.send)), quint16(ErrorCode::AuthenticationFailed));

        DeviceEnd device(5, at);
        // A HELLO first moves the device to waiting for auth. The auth frame's tag is filler bytes
        // of 'c'.
        device.receive(decodeOne(encodeHello(makeNonce())));
        const Outcome atDevice = device.receive(decodeOne(encodeAuth(share, QByteArray(kTagSize, 'c'))));
        QVERIFY(atDevice.ended && atDevice.authFailed && !atDevice.opened);
        QCOMPARE(errorCodeOf(decodeOne(atDevice.send)), quint16(ErrorCode::AuthenticationFailed));
    }

    // A frame sent the wrong way is refused before its MAC or the link's state is looked at, with
    // ERROR 4, even when its MAC would verify.
    void framesTheWrongWayGetError4_data()
    {
        QTest::addColumn<bool>("atStation");
        QTest::addColumn<bool>("open");
        QTest::addColumn<int>("type");
        // Every wrong-way type is tried both during the handshake and on an opened link.
        for (const bool open : {false, true}) {
            const char* when = open ? "open" : "handshake";
            for (Type t : {Type::Hello, Type::Auth, Type::Setting, Type::Enable})
                QTest::addRow("station gets %02x, %s", int(t), when) << true << open << int(t);
            for (Type t : {Type::Challenge, Type::Opened, Type::Event})
                QTest::addRow("device gets %02x, %s", int(t), when) << false << open << int(t);
        }
    }
    void framesTheWrongWayGetError4()
    {
        QFETCH(bool, atStation);
        QFETCH(bool, open);
        QFETCH(int, type);
        // Key 9 at both ends, so both sessions exist for sealing before any end is replaced.
        Handshake h = runHandshake(9, {0x7f000001, 4370}, 9, {0x7f000001, 4370});
        QVERIFY(h.stationOpened);
        QByteArray bytes;
        const Type t = Type(type);
        if (isSessionType(t)) {
            // Sealed with the receiver's own key and direction, so that only the direction is wrong.
            Session& mine = atStation ? h.station->session() : h.device->session();
            // A session seals in its own sending direction, so a frame sealed by the receiver's
            // session arrives the wrong way round. The body size is the type's expected body minus
            // the sequence number and the MAC.
            bytes = mine.seal(t, QByteArray(expectedBodySize(quint8(t)) - kSeqSize - kMacSize, '\0'));
        } else {
            // A handshake frame built by hand: fixed header bytes, the type, a two-byte length of
            // 0 and the body size, then a body of 0x01 bytes.
            bytes = QByteArray(QByteArray::fromHex("4356524403") + char(t) + char(0) +
                               char(expectedBodySize(quint8(t)))) +
                    QByteArray(expectedBodySize(quint8(t)), '\x01');
        }
        Outcome out;
        if (atStation) {
            // For the handshake case the opened end is replaced by a fresh one that has not
            // started.
            if (!open)
                h.station.emplace(9, DeviceAddress{0x7f000001, 4370});
            out = h.station->receive(decodeOne(bytes));
        } else {
            if (!open)
                h.device.emplace(9, DeviceAddress{0x7f000001, 4370});
            out = h.device->receive(decodeOne(bytes));
        }
        QVERIFY(out.ended);
        // ErrorCode::Unexpected is what the ERROR frame carries here for a frame sent the wrong
        // way.
        QCOMPARE(errorCodeOf(decodeOne(out.send)), quint16(ErrorCode::Unexpected));
    }

    // The sequence numbers never wrap: the last one goes out as a CLOSE whatever was asked, the
    // sender is over, and the receiver takes that CLOSE; the number after it is never valid.
    void theLastSequenceNumberCarriesOnlyAClose()
    {
        SessionPair pair;
        // The first argument sets the sending number and the second the receiving one. The device
        // then sends at kLastSequence - 1 and the station expects that number.
        pair.device.skipTo(kLastSequence - 1, 0);
        pair.station.skipTo(0, kLastSequence - 1);
        QByteArray payload;
        QVERIFY(pair.station.open(decodeOne(pair.device.seal(Type::Heartbeat, {})), &payload));
        // The device is now at kLastSequence, so an EVENT request comes out as a CLOSE.
        const QByteArray last = pair.device.seal(Type::Event, eventPayload({}));
        QCOMPARE(decodeOne(last).type, Type::Close);
        QVERIFY(pair.device.sendingSpent());
        // Once its numbers are spent the sender seals nothing, and returns an empty array.
        QVERIFY(pair.device.seal(Type::Heartbeat, {}).isEmpty());
        QVERIFY(pair.station.open(decodeOne(last), &payload));

        // Anything but a CLOSE at the last number, and anything at the number after it, is refused.
        Session receiver = pair.station;
        receiver.skipTo(0, kLastSequence);
        // A copy of the receiver waiting at kLastSequence refuses a HEARTBEAT there.
        QVERIFY(!receiver.open(decodeOne(pair.device.sealAs(kLastSequence, Type::Heartbeat, {})), &payload));
        // 0xFFFFFFFF, the top of the 32-bit range, is refused even for a CLOSE.
        receiver.skipTo(0, 0xFFFFFFFFu);
        QVERIFY(!receiver.open(decodeOne(pair.device.sealAs(0xFFFFFFFFu, Type::Close, {})), &payload));

        // An end whose numbers are spent is over once that CLOSE is sealed.
        Handshake h = runHandshake(3, {0x7f000001, 4370}, 3, {0x7f000001, 4370});
        // Sealing through the StationEnd, not only its session, also moves the end to Ended.
        h.station->session().skipTo(kLastSequence, 0);
        QCOMPARE(decodeOne(h.station->seal(Type::Heartbeat, {})).type, Type::Close);
        QCOMPARE(h.station->state(), StationEnd::State::Ended);
    }

    // A peer of another version is told apart from noise, so the journal can say which it is.
    void anotherVersionIsNamed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("version");
        QTest::newRow("version 2 hello") << QByteArray::fromHex("435652440201002011") << 2;
        QTest::newRow("version 2 error") << QByteArray::fromHex("43565244020f00020001") << 2;
        // Five bytes are enough for the reader to name the version.
        QTest::newRow("version 4, header only") << QByteArray::fromHex("4356524404") << 4;
        QTest::newRow("noise") << QByteArray("GET / HTTP/1.1\r\n") << 0;
    }
    void anotherVersionIsNamed()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, version);
        FrameReader reader;
        Frame frame;
        // Every row is Malformed. Only otherVersion() tells another version from noise, which
        // gives 0.
        QCOMPARE(reader.next(bytes, &frame), DecodeStatus::Malformed);
        QCOMPARE(int(reader.otherVersion()), version);
    }

    // The handshake fuzz targets' driver: a plain link opens and delivers through it, and a few
    // thousand random inputs from a fixed seed break none of its rules.
    void linkFuzzDriverReachesTheSession()
    {
        using namespace corvane::test::linkfuzz;
        // A driver script that opens one link and delivers two events, with bodies of 0x07 and
        // 0x08 bytes, per the checks below.
        QByteArray station("\x00\x01\x00\x00\x02\x08\x00\x02\x00\x03", 10);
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

        // A device script that opens one link and leads to one ENABLE.
        QByteArray device("\x00\x01\x00\x02\x00\x00\x03\x00\x02", 9);
        device += QByteArray(8, '\x01');
        const DeviceRun deviceRan = driveDevice(device);
        QCOMPARE(deviceRan.opened, 1);
        QCOMPARE(deviceRan.enables, 1);

        // 3000 rounds from seed 777, with lengths from 0 to 399 bytes. The runs' results are not
        // inspected here.
        QRandomGenerator random(777);
        for (int i = 0; i < 3000; ++i) {
            QByteArray bytes(random.bounded(400), Qt::Uninitialized);
            for (char& c : bytes)
                c = char(random.bounded(256));
            // Start most of them with an honest opening so the session is reached.
            if (i % 2)
                bytes.prepend(QByteArray("\x05\x01\x00\x00\x02\x08\x00", 7));
            driveStation(bytes);
            driveDevice(i % 2 ? QByteArray("\x05\x01\x00\x02\x00\x00", 6) + bytes : bytes);
        }
    }

    void constantTimeEqualCompares()
    {
        QVERIFY(constantTimeEqual("abc", "abc"));
        QVERIFY(!constantTimeEqual("abc", "abd"));
        // Inputs of different length compare unequal, and two empty inputs compare equal.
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
        // An EVENT frame, once sealed, must fit the decoder's frame limit.
        QVERIFY(one.size() <= kMaxFrameSize);

        QByteArray payload;
        // The second frame carries the number after the expected one. Refusing it does not advance
        // the station, since the first frame still opens next.
        QVERIFY(!pair.station.open(decodeOne(two), &payload)); // out of order
        QVERIFY(pair.station.open(decodeOne(one), &payload));
        EventValues got{};
        QVERIFY(decodeInts(payload, got.data(), kEventValues));
        QCOMPARE(got, first);
        QVERIFY(!pair.station.open(decodeOne(one), &payload)); // replayed
        // After the first frame, the second one's number is the expected one.
        QVERIFY(pair.station.open(decodeOne(two), &payload));
        QVERIFY(decodeInts(payload, got.data(), kEventValues));
        QCOMPARE(got, second);

        // A frame the station sent cannot be reflected back to it as if from the device.
        const QByteArray mine = pair.station.seal(Type::Heartbeat, {});
        // The station's own frame carries its sending direction, so the station refuses it while
        // the device opens it.
        QVERIFY(!pair.station.open(decodeOne(mine), &payload));
        QVERIFY(pair.device.open(decodeOne(mine), &payload));
    }

    void decoderRejectsBadHeaders_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        // A fresh HELLO is the base. Byte 4 is the version, byte 5 the type and bytes 6 to 7 the
        // length.
        const QByteArray hello = encodeHello(makeNonce());
        QByteArray badVersion = hello;
        badVersion[4] = 2; // the version before the key exchange
        QByteArray unknownType = hello;
        unknownType[5] = 0x55;
        QByteArray oversized = hello;
        oversized[6] = char(0xFF);
        oversized[7] = char(0xFF);
        QByteArray wrongLength = hello;
        wrongLength[7] = 0x11;
        QTest::newRow("valid") << hello << int(DecodeStatus::Ok);
        // Cut short, a frame is Incomplete rather than Malformed, even with no bytes at all.
        QTest::newRow("partial header") << hello.first(5) << int(DecodeStatus::Incomplete);
        QTest::newRow("partial body") << hello.first(20) << int(DecodeStatus::Incomplete);
        QTest::newRow("empty") << QByteArray() << int(DecodeStatus::Incomplete);
        QTest::newRow("wrong first byte") << QByteArray("X") << int(DecodeStatus::Malformed);
        QTest::newRow("text") << QByteArray("GET / HTTP/1.1\r\n\r\n") << int(DecodeStatus::Malformed);
        // These rows end at the bad header byte, so the decoder must reject it before the rest of
        // the frame arrives.
        QTest::newRow("bad version") << badVersion.first(5) << int(DecodeStatus::Malformed);
        QTest::newRow("unknown type") << unknownType.first(6) << int(DecodeStatus::Malformed);
        QTest::newRow("oversized") << oversized.first(8) << int(DecodeStatus::Malformed);
        // A low length byte of 0x11 does not match the HELLO body size.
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
        // Two handshake frames, then 20 sealed ones. Rounds where i % 3 == 0 (0, 3, ..., 18) give
        // 7 heartbeats, leaving 13 events: 22 frames in all.
        QByteArray stream =
            encodeHello(makeNonce()) + encodeChallenge(makeNonce(), QByteArray(kPointSize, 'p'));
        for (int i = 0; i < 20; ++i) {
            const EventValues values{i, 0, 0, 1, 2024, 1, 2, 3, 4, i};
            stream += pair.device.seal(i % 3 ? Type::Event : Type::Heartbeat,
                                       i % 3 ? eventPayload(values) : QByteArray());
        }
        QRandomGenerator random(1234);
        for (int round = 0; round < 200; ++round) {
            // Each round starts from copies of the station session and a fresh reader, so sequence
            // numbers begin again.
            Session station = pair.station;
            FrameReader reader;
            QList<Type> types;
            int events = 0;
            for (qsizetype at = 0; at < stream.size();) {
                // Chunks of 1 to kMaxFrameSize bytes, with the last one clipped to what remains. A
                // chunk can end inside a frame or hold several frames.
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
                    // An empty view drains frames already buffered before the next chunk is read.
                    status = reader.next({}, &frame);
                }
                // Between chunks the reader must be waiting for more, never Malformed.
                QCOMPARE(status, DecodeStatus::Incomplete);
            }
            QCOMPARE(types.size(), 22);
            QCOMPARE(events, 13);
            // With the whole stream read, no bytes remain buffered.
            QCOMPARE(reader.buffered(), 0);
        }
    }

    // Many thousands of random and mutated inputs, from a fixed seed: the decoder never crashes,
    // never buffers more than a frame, and no frame with a wrong MAC yields anything.
    void randomAndMutatedFrames()
    {
        QRandomGenerator random(20240611);
        SessionPair pair;
        // A session whose key is all 'o' bytes, unknown to the pair. feedFrames must open no frame
        // with it.
        Session outsider(QByteArray(kSessionKeySize, 'o'), Direction::StationToDevice);

        for (int i = 0; i < 20000; ++i) {
            // Lengths up to 2 * kMaxFrameSize + 15 bytes, so some inputs hold more than a frame.
            QByteArray bytes(random.bounded(2 * kMaxFrameSize + 16), Qt::Uninitialized);
            for (char& c : bytes)
                c = char(random.bounded(256));
            if (i % 2 && bytes.size() >= 8) // give half of them a valid-looking start
                bytes.replace(0, 5, QByteArray(QByteArray("CVRD", 4) + char(kVersion)));
            QCOMPARE(corvane::test::feedFrames(bytes, outsider), 0);
        }

        const EventValues values{1001, 0, 0, 1, 2024, 6, 11, 8, 15, 0};
        const QList<QPair<Type, QByteArray>> kinds{{Type::Event, eventPayload(values)},
                                                   {Type::Opened, QByteArray(kTagSize, 't')},
                                                   {Type::Heartbeat, {}},
                                                   {Type::Close, {}}};
        int rejected = 0;
        for (int i = 0; i < 40000; ++i) {
            // Fresh copies each round, so every original is sealed at the same number the station
            // expects.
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
                // Truncation keeps 0 to size - 1 bytes, so the frame always gets shorter.
                mutated.truncate(random.bounded(mutated.size()));
                break;
            case 3: // extend
                mutated.append(QByteArray(1 + random.bounded(64), char(random.bounded(256))));
                break;
            default: { // splice with another type's header
                const auto& other = kinds[random.bounded(kinds.size())];
                // Takes the header of another kind's sealed frame. The device copy's counter
                // moves, but that copy is discarded at the end of the round.
                mutated.replace(0, kHeaderSize, device.seal(other.first, other.second).first(kHeaderSize));
                break;
            }
            }
            FrameReader reader;
            Frame frame;
            DecodeStatus status = reader.next(mutated, &frame);
            // However the bytes were mutated, the reader holds no more than one frame.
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
        // Over 40000 rounds, more than 10000 mutated frames must have been refused.
        QVERIFY(rejected > 10000);
    }
};

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestReaderProtocol)
#include "tst_readerprotocol.moc"
