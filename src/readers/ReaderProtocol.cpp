/*
 * Implements the station-to-reader wire format and its CPace key exchange, shared by both ends.
 * Every frame is an eight-byte header (magic, version, type, big-endian body length) plus a body
 * whose length is fixed by its type, so decodeFrame and FrameReader can reject a stream byte by
 * byte before buffering it. Handshake frames travel unauthenticated, while the cpace and handshake
 * helpers turn the key, channel id and session id into a generator, a shared point, confirmation
 * tags and a session key. Session then seals and opens session frames with HMAC-SHA256 and
 * strictly consecutive sequence numbers.
 */
#include "readers/ReaderProtocol.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <sodium.h>
#include <sys/random.h>

namespace corvane::reader {

namespace {

void appendU16(QByteArray& out, quint16 value)
{
    char bytes[2];
    qToBigEndian(value, bytes);
    out.append(bytes, 2);
}

void appendU32(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    out.append(bytes, 4);
}

quint32 readU32(const char* bytes)
{
    return qFromBigEndian<quint32>(bytes);
}

// The length field is a quint16 cast of bodySize; callers keep it within kMaxBodySize. A HELLO,
// for example, is this header with length 16 followed by the 16-byte nonce, 24 bytes in all.
QByteArray header(Type type, int bodySize)
{
    QByteArray out;
    out.reserve(kHeaderSize);
    appendU32(out, kMagic);
    out.append(char(kVersion));
    out.append(char(type));
    appendU16(out, quint16(bodySize));
    return out;
}

QByteArray plainFrame(Type type, QByteArrayView body)
{
    return header(type, int(body.size())) + body.toByteArray();
}

// Nonces come straight from the kernel's generator, with no generator of our own between.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    qsizetype filled = 0;
    // getrandom may return fewer bytes than asked, so the loop keeps filling from the offset
    // reached. An interrupted call is retried, and any other failure or a zero return aborts the
    // process instead of handing out a partial nonce.
    while (filled < size) {
        const ssize_t got = ::getrandom(bytes.data() + filled, size_t(size - filled), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            qFatal("no random bytes from the kernel: %s", std::strerror(errno));
        filled += got;
    }
    return bytes;
}

bool sodiumReady()
{
    // The static local runs sodium_init once, and its result (success or failure) is cached for
    // every later call.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const unsigned char* bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char*>(view.data());
}

unsigned char* bytesOf(QByteArray& array)
{
    return reinterpret_cast<unsigned char*>(array.data());
}

QByteArray sha512(QByteArrayView data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512);
}

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data)
{
    return QMessageAuthenticationCode::hash(data.toByteArray(), key.toByteArray(),
                                            QCryptographicHash::Sha256);
}

// -1 marks types that are not session frames; both isSessionType and expectedBodySize rely on that
// value.
int sessionPayloadSize(Type type)
{
    switch (type) {
    case Type::Heartbeat:
    case Type::Close:
        return 0;
    case Type::Setting:
        return 4;
    case Type::Enable:
        return 8;
    case Type::Opened:
        return kTagSize;
    case Type::Event:
        return 4 * kEventValues;
    default:
        return -1;
    }
}

} // namespace

bool isSessionType(Type type)
{
    return sessionPayloadSize(type) >= 0;
}

bool travels(Type type, Direction towards)
{
    // There is no default, so a byte outside the enum falls through to the final false.
    switch (type) {
    case Type::Error:
    case Type::Heartbeat:
    case Type::Close:
        return true;
    case Type::Hello:
    case Type::Auth:
    case Type::Setting:
    case Type::Enable:
        return towards == Direction::StationToDevice;
    case Type::Challenge:
    case Type::Opened:
    case Type::Event:
        return towards == Direction::DeviceToStation;
    }
    return false;
}

// The sizes are exact, not maxima: HELLO 16, CHALLENGE 48, AUTH 64, ERROR 2, HEARTBEAT 4+0+32=36,
// EVENT 4+40+32=76, and -1 for an unknown type.
int expectedBodySize(quint8 type)
{
    switch (Type(type)) {
    case Type::Hello:
        return kNonceSize;
    case Type::Challenge:
        return kNonceSize + kPointSize;
    case Type::Auth:
        return kPointSize + kTagSize;
    case Type::Error:
        return 2;
    default:
        break;
    }
    const int payload = sessionPayloadSize(Type(type));
    return payload < 0 ? -1 : kSeqSize + payload + kMacSize;
}

DecodeStatus decodeFrame(QByteArrayView buffer, Frame* frame, qsizetype* consumed, quint8* otherVersion)
{
    // Reject as early as the bytes allow, so a stream of garbage is never buffered.
    static const QByteArray magic = header(Type::Error, 0).left(4);
    // Only the magic bytes already received are compared, so a two-byte buffer that disagrees with
    // the first two magic bytes is Malformed at once.
    const qsizetype magicBytes = std::min<qsizetype>(buffer.size(), 4);
    if (buffer.first(magicBytes) != QByteArrayView(magic).first(magicBytes))
        return DecodeStatus::Malformed;
    // A wrong version is still Malformed, but the byte is reported so the caller can name the
    // peer's version.
    if (buffer.size() > 4 && quint8(buffer[4]) != kVersion) {
        if (otherVersion)
            *otherVersion = quint8(buffer[4]);
        return DecodeStatus::Malformed;
    }
    // An unknown type byte fails before the length field arrives.
    if (buffer.size() > 5 && expectedBodySize(quint8(buffer[5])) < 0)
        return DecodeStatus::Malformed;
    if (buffer.size() < kHeaderSize)
        return DecodeStatus::Incomplete;
    const int declared = qFromBigEndian<quint16>(buffer.data() + 6);
    // The declared length must match the type's exact size, so a peer can never make the reader
    // wait for or buffer a longer body.
    if (declared > kMaxBodySize || declared != expectedBodySize(quint8(buffer[5])))
        return DecodeStatus::Malformed;
    if (buffer.size() < kHeaderSize + declared)
        return DecodeStatus::Incomplete;
    // The outputs are written only on Ok; on Incomplete or Malformed, frame and consumed are left
    // as they were.
    frame->type = Type(quint8(buffer[5]));
    frame->header = buffer.first(kHeaderSize).toByteArray();
    frame->body = buffer.sliced(kHeaderSize, declared).toByteArray();
    *consumed = kHeaderSize + declared;
    return DecodeStatus::Ok;
}

// Each call returns at most one frame and leaves the rest buffered. Once Malformed, the reader
// stays failed for good and drops its buffer, so later bytes are never examined.
DecodeStatus FrameReader::next(QByteArrayView data, Frame* frame)
{
    if (m_failed)
        return DecodeStatus::Malformed;
    m_buffer.append(data);
    qsizetype consumed = 0;
    const DecodeStatus status = decodeFrame(m_buffer, frame, &consumed, &m_otherVersion);
    if (status == DecodeStatus::Ok)
        m_buffer.remove(0, consumed);
    else if (status == DecodeStatus::Malformed) {
        m_failed = true;
        m_buffer.clear();
    }
    return status;
}

QByteArray encodeHello(QByteArrayView stationNonce)
{
    return plainFrame(Type::Hello, stationNonce);
}

QByteArray encodeChallenge(QByteArrayView deviceNonce, QByteArrayView deviceShare)
{
    return plainFrame(Type::Challenge, QByteArray(deviceNonce.toByteArray() + deviceShare.toByteArray()));
}

QByteArray encodeAuth(QByteArrayView stationShare, QByteArrayView stationConfirmation)
{
    return plainFrame(Type::Auth, QByteArray(stationShare.toByteArray() + stationConfirmation.toByteArray()));
}

QByteArray encodeError(ErrorCode code)
{
    QByteArray body;
    appendU16(body, quint16(code));
    return plainFrame(Type::Error, body);
}

quint16 errorCodeOf(const Frame& frame)
{
    // 0 means no code, covering both a non-ERROR frame and a body of the wrong size.
    if (frame.type != Type::Error || frame.body.size() != 2)
        return 0;
    return qFromBigEndian<quint16>(frame.body.constData());
}

QByteArray makeNonce()
{
    return randomBytes(kNonceSize);
}

namespace cpace {

// The length is written seven bits at a time, low bits first, with the high bit set while more
// follow. Example: length 200 gives 0xC8 0x01, length 5 gives 0x05, and empty data gives just
// 0x00.
QByteArray prependLen(QByteArrayView data)
{
    QByteArray out;
    quint64 length = quint64(data.size());
    do {
        const quint8 low = quint8(length & 0x7f);
        length >>= 7;
        out.append(char(length ? low | 0x80 : low));
    } while (length);
    return out + data.toByteArray();
}

QByteArray lvCat(std::initializer_list<QByteArrayView> fields)
{
    QByteArray out;
    for (QByteArrayView field : fields)
        out += prependLen(field);
    return out;
}

QByteArray generatorString(QByteArrayView dsi, QByteArrayView prs, QByteArrayView ci, QByteArrayView sid,
                           int hashBlockSize)
{
    // The padding fills the hash's first block with DSI and PRS alone, whatever the key's length.
    const qsizetype zeros =
        std::max<qsizetype>(0, hashBlockSize - 1 - prependLen(prs).size() - prependLen(dsi).size());
    // The zero field's own one-byte length prefix is what the -1 accounts for. Example: the DSI
    // takes 17+1 bytes and a four-byte PRS takes 4+1, so zeros = 128-1-5-18 = 104. The first four
    // fields are then 18+5+1+104 = 128 bytes, exactly one SHA-512 block.
    return lvCat({dsi, prs, QByteArray(zeros, '\0'), ci, sid});
}

QByteArray calculateGenerator(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid)
{
    if (!sodiumReady())
        return {};
    const QByteArray hash = sha512(generatorString(kDsi, prs, ci, sid, kHashBlockSize));
    QByteArray point(kPointSize, Qt::Uninitialized);
    // The 64-byte SHA-512 digest is mapped onto a ristretto255 point. A failure gives an empty
    // array, which scalarMult later rejects by size.
    if (crypto_core_ristretto255_from_hash(bytesOf(point), bytesOf(hash)) != 0)
        return {};
    return point;
}

QByteArray sampleScalar()
{
    // Unlike calculateGenerator, a libsodium failure here aborts, since there is no scalar to
    // return.
    if (!sodiumReady())
        qFatal("libsodium could not be initialised");
    QByteArray scalar(kScalarSize, Qt::Uninitialized);
    crypto_core_ristretto255_scalar_random(bytesOf(scalar));
    return scalar;
}

std::optional<QByteArray> scalarMult(QByteArrayView scalar, QByteArrayView point)
{
    // The sizes are checked first so libsodium never reads past either view.
    if (!sodiumReady() || scalar.size() != kScalarSize || point.size() != kPointSize)
        return std::nullopt;
    QByteArray out(kPointSize, Qt::Uninitialized);
    // Fails for a non-canonical or invalid encoding and for an identity result.
    if (crypto_scalarmult_ristretto255(bytesOf(out), bytesOf(scalar), bytesOf(point)) != 0)
        return std::nullopt;
    return out;
}

QByteArray intermediateKey(QByteArrayView sid, QByteArrayView k, QByteArrayView ya, QByteArrayView ada,
                           QByteArrayView yb, QByteArrayView adb)
{
    // This yields "CPaceRistretto255_ISK"; the three lvCat groups are concatenated without an
    // outer length prefix.
    const QByteArray dsi = QByteArray(kDsi) + "_ISK";
    return sha512(QByteArray(lvCat({dsi, sid, k}) + lvCat({ya, ada}) + lvCat({yb, adb})));
}

} // namespace cpace

Ephemeral Ephemeral::fresh()
{
    return {makeNonce(), cpace::sampleScalar()};
}

namespace handshake {

QByteArray passwordBytes(qint32 key)
{
    // A negative key keeps its two's-complement bits: -1 becomes FF FF FF FF.
    QByteArray out;
    appendU32(out, quint32(key));
    return out;
}

QByteArray channelId(DeviceAddress device)
{
    QByteArray address;
    appendU32(address, device.ipv4);
    appendU16(address, device.port);
    // The six address bytes are length-prefixed after the protocol label, so a different IPv4 or
    // port gives a different channel id and therefore a different generator.
    return cpace::lvCat({"CVRD3", address});
}

QByteArray sessionId(QByteArrayView stationNonce, QByteArrayView deviceNonce)
{
    // The station's nonce always comes first, giving 32 bytes that both ends build in the same
    // order.
    return stationNonce.toByteArray() + deviceNonce.toByteArray();
}

Keys keys(QByteArrayView sid, QByteArrayView k, QByteArrayView deviceShare, QByteArrayView stationShare)
{
    Keys out;
    out.isk = cpace::intermediateKey(sid, k, deviceShare, kDeviceData, stationShare, kStationData);
    // The confirmation key is the full 64-byte SHA-512 output, used as an HMAC key.
    out.macKey = sha512(QByteArray(QByteArray("CPaceMac") + sid.toByteArray() + out.isk));
    // Each tag binds its own share and associated data, so the device's tag can never pass as the
    // station's.
    out.deviceConfirmation = hmacSha256(out.macKey, cpace::lvCat({deviceShare, kDeviceData}));
    out.stationConfirmation = hmacSha256(out.macKey, cpace::lvCat({stationShare, kStationData}));
    // An HMAC-SHA256 output is 32 bytes, which is kSessionKeySize, so a Session built from it is
    // valid.
    out.sessionKey = hmacSha256(out.isk, "CVRD3 session key");
    return out;
}

} // namespace handshake

bool constantTimeEqual(QByteArrayView a, QByteArrayView b)
{
    // Lengths are compared openly; only the contents are compared without an early exit.
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Keep the compiler from turning the loop into an early exit.
    volatile unsigned char result = difference;
    return result == 0;
}

Session::Session(QByteArray key, Direction sending) : m_key(std::move(key)), m_sending(sending) {}

QByteArray Session::mac(Direction direction, QByteArrayView headerBytes, QByteArrayView seqAndPayload) const
{
    QMessageAuthenticationCode code(QCryptographicHash::Sha256, m_key);
    const char directionByte = char(direction);
    // The direction byte goes first, so a frame sealed by one end never verifies as coming from
    // the other.
    code.addData(&directionByte, 1);
    code.addData(headerBytes.data(), headerBytes.size());
    code.addData(seqAndPayload.data(), seqAndPayload.size());
    return code.result();
}

QByteArray Session::seal(Type type, QByteArrayView payload)
{
    // Once spent, every call returns an empty array.
    if (m_spent)
        return {};
    // At kLastSequence the request is replaced by a CLOSE. Example: after skipTo(0xFFFFFFFE, 0),
    // seal(Heartbeat) returns a CLOSE numbered 0xFFFFFFFE and sets m_spent.
    if (m_sendSeq >= kLastSequence) {
        m_spent = true;
        return sealAs(kLastSequence, Type::Close, {});
    }
    return sealAs(m_sendSeq++, type, payload);
}

QByteArray Session::sealAs(quint32 sequence, Type type, QByteArrayView payload) const
{
    Q_ASSERT(isValid() && isSessionType(type) && payload.size() == sessionPayloadSize(type));
    const int bodySize = kSeqSize + int(payload.size()) + kMacSize;
    // The MAC covers the header too, so the type and length field are authenticated along with the
    // payload.
    QByteArray frame = header(type, bodySize);
    QByteArray seqAndPayload;
    appendU32(seqAndPayload, sequence);
    seqAndPayload.append(payload);
    const QByteArray tag = mac(m_sending, frame, seqAndPayload);
    return frame + seqAndPayload + tag;
}

bool Session::open(const Frame& frame, QByteArray* payload)
{
    // A frame that is not a correctly sized session frame is refused before any MAC is computed.
    if (!isValid() || !isSessionType(frame.type) || frame.header.size() != kHeaderSize ||
        frame.body.size() != expectedBodySize(quint8(frame.type)))
        return false;
    const Direction from =
        m_sending == Direction::StationToDevice ? Direction::DeviceToStation : Direction::StationToDevice;
    const qsizetype macAt = frame.body.size() - kMacSize;
    const QByteArrayView seqAndPayload = QByteArrayView(frame.body).first(macAt);
    const QByteArray expected = mac(from, frame.header, seqAndPayload);
    const bool macOk = constantTimeEqual(expected, QByteArrayView(frame.body).sliced(macAt));
    // The number after the last is never accepted, so the count cannot wrap and old frames never
    // become valid again; the last one carries only a CLOSE.
    const quint32 seq = readU32(frame.body.constData());
    // Example: with m_receiveSeq at 0xFFFFFFFE, only a CLOSE is accepted. Afterwards the counter
    // is 0xFFFFFFFF, which no sequence number at or below kLastSequence can equal.
    const bool seqOk =
        seq == m_receiveSeq && seq <= kLastSequence && (seq < kLastSequence || frame.type == Type::Close);
    if (!(macOk && seqOk))
        return false;
    // The counter moves only after both checks pass, which is why a refused frame leaves the
    // session unchanged.
    ++m_receiveSeq;
    *payload = seqAndPayload.sliced(kSeqSize).toByteArray();
    return true;
}

QByteArray encodeInts(const qint32* values, int count)
{
    QByteArray out;
    out.reserve(4 * count);
    for (int i = 0; i < count; ++i)
        appendU32(out, quint32(values[i]));
    return out;
}

bool decodeInts(QByteArrayView payload, qint32* values, int count)
{
    // On a size mismatch nothing is written to values.
    if (payload.size() != qsizetype(4) * count)
        return false;
    for (int i = 0; i < count; ++i)
        values[i] = qint32(readU32(payload.data() + 4 * i));
    return true;
}

} // namespace corvane::reader
