#include "readers/ReaderProtocol.h"

#include <QHash>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QMutex>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <openssl/evp.h>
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

QByteArray keyBytes(qint32 key)
{
    QByteArray out;
    appendU32(out, quint32(key));
    return out;
}

QByteArray keyedHash(QByteArrayView linkKey, QByteArrayView label, DeviceAddress device,
                     QByteArrayView stationNonce, QByteArrayView deviceNonce)
{
    QByteArray address;
    appendU32(address, device.ipv4);
    appendU16(address, device.port);
    QMessageAuthenticationCode code(QCryptographicHash::Sha256, linkKey.toByteArray());
    code.addData(label.data(), label.size());
    code.addData(address);
    code.addData(stationNonce.data(), stationNonce.size());
    code.addData(deviceNonce.data(), deviceNonce.size());
    return code.result();
}

// Nonces and salts come straight from the kernel's generator, with no generator of our own between.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    qsizetype filled = 0;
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

struct LinkKeyCache
{
    QMutex mutex;
    QList<std::pair<QByteArray, QByteArray>> entries; // (key and salt, link key), newest last
    int derivations = 0;
};

LinkKeyCache& cache()
{
    static LinkKeyCache instance;
    return instance;
}

// Few devices talk to one station; a bound keeps a device that changes its salt on every link from
// growing the cache.
constexpr int kCachedLinkKeys = 8;

int sessionPayloadSize(Type type)
{
    switch (type) {
    case Type::Opened:
    case Type::Heartbeat:
    case Type::Close:
        return 0;
    case Type::Setting:
        return 4;
    case Type::Enable:
        return 8;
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

int expectedBodySize(quint8 type)
{
    switch (Type(type)) {
    case Type::Hello:
        return kNonceSize;
    case Type::Challenge:
        return kSaltSize + kNonceSize + kMacSize;
    case Type::Auth:
        return kMacSize;
    case Type::Error:
        return 2;
    default:
        break;
    }
    const int payload = sessionPayloadSize(Type(type));
    return payload < 0 ? -1 : kSeqSize + payload + kMacSize;
}

DecodeStatus decodeFrame(QByteArrayView buffer, Frame* frame, qsizetype* consumed)
{
    // Reject as early as the bytes allow, so a stream of garbage is never buffered.
    static const QByteArray magic = header(Type::Error, 0).left(4);
    const qsizetype magicBytes = std::min<qsizetype>(buffer.size(), 4);
    if (buffer.first(magicBytes) != QByteArrayView(magic).first(magicBytes))
        return DecodeStatus::Malformed;
    if (buffer.size() > 4 && quint8(buffer[4]) != kVersion)
        return DecodeStatus::Malformed;
    if (buffer.size() > 5 && expectedBodySize(quint8(buffer[5])) < 0)
        return DecodeStatus::Malformed;
    if (buffer.size() < kHeaderSize)
        return DecodeStatus::Incomplete;
    const int declared = qFromBigEndian<quint16>(buffer.data() + 6);
    if (declared > kMaxBodySize || declared != expectedBodySize(quint8(buffer[5])))
        return DecodeStatus::Malformed;
    if (buffer.size() < kHeaderSize + declared)
        return DecodeStatus::Incomplete;
    frame->type = Type(quint8(buffer[5]));
    frame->header = buffer.first(kHeaderSize).toByteArray();
    frame->body = buffer.sliced(kHeaderSize, declared).toByteArray();
    *consumed = kHeaderSize + declared;
    return DecodeStatus::Ok;
}

DecodeStatus FrameReader::next(QByteArrayView data, Frame* frame)
{
    if (m_failed)
        return DecodeStatus::Malformed;
    m_buffer.append(data);
    qsizetype consumed = 0;
    const DecodeStatus status = decodeFrame(m_buffer, frame, &consumed);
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

QByteArray encodeChallenge(QByteArrayView salt, QByteArrayView deviceNonce, QByteArrayView proof)
{
    return plainFrame(Type::Challenge,
                      QByteArray(salt.toByteArray() + deviceNonce.toByteArray() + proof.toByteArray()));
}

QByteArray encodeAuth(QByteArrayView proof)
{
    return plainFrame(Type::Auth, proof);
}

QByteArray encodeError(ErrorCode code)
{
    QByteArray body;
    appendU16(body, quint16(code));
    return plainFrame(Type::Error, body);
}

quint16 errorCodeOf(const Frame& frame)
{
    if (frame.type != Type::Error || frame.body.size() != 2)
        return 0;
    return qFromBigEndian<quint16>(frame.body.constData());
}

QByteArray makeNonce()
{
    return randomBytes(kNonceSize);
}

QByteArray makeSalt()
{
    return randomBytes(kSaltSize);
}

QByteArray deriveLinkKey(qint32 key, QByteArrayView salt, const LinkKeyCost& cost)
{
    const QByteArray password = keyBytes(key);
    QByteArray out(kLinkKeySize, Qt::Uninitialized);
    // Room for the working memory and OpenSSL's own bookkeeping; no more, so a bad cost fails.
    const quint64 maxMemory = cost.memoryBytes() + (quint64(1) << 20);
    if (EVP_PBE_scrypt(password.constData(), size_t(password.size()),
                       reinterpret_cast<const unsigned char*>(salt.data()), size_t(salt.size()), cost.n,
                       cost.r, cost.p, maxMemory, reinterpret_cast<unsigned char*>(out.data()),
                       size_t(out.size())) != 1)
        return {};
    return out;
}

std::optional<QByteArray> cachedLinkKey(qint32 key, QByteArrayView salt)
{
    const QByteArray id = keyBytes(key) + salt.toByteArray();
    LinkKeyCache& c = cache();
    QMutexLocker lock(&c.mutex);
    for (const auto& entry : std::as_const(c.entries)) {
        if (entry.first == id)
            return entry.second;
    }
    return std::nullopt;
}

QByteArray linkKey(qint32 key, QByteArrayView salt)
{
    if (auto known = cachedLinkKey(key, salt))
        return *known;
    // Derived outside the lock: two first links to the same device may both pay, never wait on each other.
    const QByteArray derived = deriveLinkKey(key, salt);
    if (derived.isEmpty())
        return derived;
    const QByteArray id = keyBytes(key) + salt.toByteArray();
    LinkKeyCache& c = cache();
    QMutexLocker lock(&c.mutex);
    ++c.derivations;
    for (const auto& entry : std::as_const(c.entries)) {
        if (entry.first == id)
            return entry.second;
    }
    if (c.entries.size() >= kCachedLinkKeys)
        c.entries.removeFirst();
    c.entries.append({id, derived});
    return derived;
}

void forgetLinkKeys()
{
    LinkKeyCache& c = cache();
    QMutexLocker lock(&c.mutex);
    c.entries.clear();
}

int linkKeyDerivations()
{
    LinkKeyCache& c = cache();
    QMutexLocker lock(&c.mutex);
    return c.derivations;
}

QByteArray deviceProof(QByteArrayView linkKey, DeviceAddress device, QByteArrayView stationNonce,
                       QByteArrayView deviceNonce)
{
    return keyedHash(linkKey, "CVRD2 device proof", device, stationNonce, deviceNonce);
}

QByteArray stationProof(QByteArrayView linkKey, DeviceAddress device, QByteArrayView stationNonce,
                        QByteArrayView deviceNonce)
{
    return keyedHash(linkKey, "CVRD2 station proof", device, stationNonce, deviceNonce);
}

QByteArray sessionKey(QByteArrayView linkKey, DeviceAddress device, QByteArrayView stationNonce,
                      QByteArrayView deviceNonce)
{
    return keyedHash(linkKey, "CVRD2 session key", device, stationNonce, deviceNonce);
}

bool constantTimeEqual(QByteArrayView a, QByteArrayView b)
{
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
    code.addData(&directionByte, 1);
    code.addData(headerBytes.data(), headerBytes.size());
    code.addData(seqAndPayload.data(), seqAndPayload.size());
    return code.result();
}

QByteArray Session::seal(Type type, QByteArrayView payload)
{
    return sealAs(m_sendSeq++, type, payload);
}

QByteArray Session::sealAs(quint32 sequence, Type type, QByteArrayView payload) const
{
    Q_ASSERT(isValid() && isSessionType(type) && payload.size() == sessionPayloadSize(type));
    const int bodySize = kSeqSize + int(payload.size()) + kMacSize;
    QByteArray frame = header(type, bodySize);
    QByteArray seqAndPayload;
    appendU32(seqAndPayload, sequence);
    seqAndPayload.append(payload);
    const QByteArray tag = mac(m_sending, frame, seqAndPayload);
    return frame + seqAndPayload + tag;
}

bool Session::open(const Frame& frame, QByteArray* payload)
{
    if (!isValid() || !isSessionType(frame.type) || frame.header.size() != kHeaderSize ||
        frame.body.size() != expectedBodySize(quint8(frame.type)))
        return false;
    const Direction from =
        m_sending == Direction::StationToDevice ? Direction::DeviceToStation : Direction::StationToDevice;
    const qsizetype macAt = frame.body.size() - kMacSize;
    const QByteArrayView seqAndPayload = QByteArrayView(frame.body).first(macAt);
    const QByteArray expected = mac(from, frame.header, seqAndPayload);
    const bool macOk = constantTimeEqual(expected, QByteArrayView(frame.body).sliced(macAt));
    // The last number is never accepted, so the count cannot wrap and old frames never become valid again.
    const bool seqOk = readU32(frame.body.constData()) == m_receiveSeq && m_receiveSeq != 0xFFFFFFFFu;
    if (!(macOk && seqOk))
        return false;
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
    if (payload.size() != qsizetype(4) * count)
        return false;
    for (int i = 0; i < count; ++i)
        values[i] = qint32(readU32(payload.data() + 4 * i));
    return true;
}

StationEnd::StationEnd(qint32 key, DeviceAddress dialled, QByteArray stationNonce)
    : m_key(key), m_dialled(dialled), m_stationNonce(std::move(stationNonce))
{
}

Outcome StationEnd::fail(const QString& reason, ErrorCode code, bool tellPeer)
{
    m_state = State::Ended;
    Outcome out;
    if (tellPeer)
        out.send = encodeError(code);
    out.ended = true;
    out.reason = reason;
    return out;
}

Outcome StationEnd::receive(const Frame& frame)
{
    if (m_state == State::Ended)
        return {};
    if (frame.type == Type::Error) {
        const quint16 code = errorCodeOf(frame);
        return fail(
            code == quint16(ErrorCode::AuthenticationFailed) ? QStringLiteral("the reader refused the key")
            : code == quint16(ErrorCode::Refused)            ? QStringLiteral("the reader refused the link")
                                                  : QStringLiteral("the reader reported error %1").arg(code),
            ErrorCode::Unexpected, false);
    }
    switch (m_state) {
    case State::AwaitChallenge: {
        if (frame.type != Type::Challenge)
            return fail(QStringLiteral("unexpected frame during the handshake"), ErrorCode::Unexpected, true);
        m_salt = frame.body.first(kSaltSize);
        m_deviceNonce = frame.body.sliced(kSaltSize, kNonceSize);
        m_deviceProof = frame.body.sliced(kSaltSize + kNonceSize, kMacSize);
        m_state = State::AwaitLinkKey;
        Outcome out;
        out.needLinkKey = true;
        return out;
    }
    case State::AwaitLinkKey:
        // The device speaks before it has heard the station's proof.
        return fail(QStringLiteral("unexpected frame during the handshake"), ErrorCode::Unexpected, true);
    case State::AwaitOpened:
    case State::Open: {
        QByteArray payload;
        if (!m_session.open(frame, &payload))
            return fail(QStringLiteral("a frame failed its integrity check"), ErrorCode::Integrity, true);
        if (m_state == State::AwaitOpened) {
            if (frame.type != Type::Opened)
                return fail(QStringLiteral("unexpected frame during the handshake"), ErrorCode::Unexpected,
                            true);
            m_state = State::Open;
            Outcome out;
            out.opened = true;
            return out;
        }
        switch (frame.type) {
        case Type::Heartbeat:
            return {};
        case Type::Close:
            return fail(QStringLiteral("the reader closed the link"), ErrorCode::Unexpected, false);
        case Type::Event: {
            EventValues values{};
            Outcome out;
            if (decodeInts(payload, values.data(), kEventValues))
                out.event = values;
            return out;
        }
        default:
            return fail(QStringLiteral("unexpected frame"), ErrorCode::Unexpected, true);
        }
    }
    case State::Ended:
        break;
    }
    return {};
}

Outcome StationEnd::provideLinkKey(const QByteArray& linkKey)
{
    if (m_state != State::AwaitLinkKey)
        return {};
    if (linkKey.size() != kLinkKeySize)
        return fail(QStringLiteral("the link key could not be derived"), ErrorCode::Unexpected, true);
    if (!constantTimeEqual(m_deviceProof, deviceProof(linkKey, m_dialled, m_stationNonce, m_deviceNonce)))
        return fail(QStringLiteral("the reader did not prove the key"), ErrorCode::AuthenticationFailed,
                    true);
    m_session =
        Session(sessionKey(linkKey, m_dialled, m_stationNonce, m_deviceNonce), Direction::StationToDevice);
    m_state = State::AwaitOpened;
    Outcome out;
    out.send = encodeAuth(stationProof(linkKey, m_dialled, m_stationNonce, m_deviceNonce));
    return out;
}

QByteArray StationEnd::seal(Type type, QByteArrayView payload)
{
    return m_state == State::Open ? m_session.seal(type, payload) : QByteArray();
}

DeviceEnd::DeviceEnd(QByteArray linkKey, QByteArray salt, DeviceAddress own, QByteArray deviceNonce)
    : m_linkKey(std::move(linkKey)), m_salt(std::move(salt)), m_own(own),
      m_deviceNonce(std::move(deviceNonce))
{
}

Outcome DeviceEnd::fail(ErrorCode code, bool tellPeer)
{
    m_state = State::Ended;
    Outcome out;
    if (tellPeer)
        out.send = encodeError(code);
    out.ended = true;
    return out;
}

Outcome DeviceEnd::receive(const Frame& frame)
{
    if (m_state == State::Ended)
        return {};
    if (frame.type == Type::Error)
        return fail(ErrorCode::Unexpected, false);
    switch (m_state) {
    case State::AwaitHello: {
        if (frame.type != Type::Hello)
            return fail(ErrorCode::Unexpected, true);
        m_stationNonce = frame.body;
        m_state = State::AwaitAuth;
        Outcome out;
        out.send = encodeChallenge(m_salt, m_deviceNonce,
                                   deviceProof(m_linkKey, m_own, m_stationNonce, m_deviceNonce));
        return out;
    }
    case State::AwaitAuth: {
        if (frame.type != Type::Auth)
            return fail(ErrorCode::Unexpected, true);
        if (!constantTimeEqual(frame.body, stationProof(m_linkKey, m_own, m_stationNonce, m_deviceNonce)))
            return fail(ErrorCode::AuthenticationFailed, true);
        m_session =
            Session(sessionKey(m_linkKey, m_own, m_stationNonce, m_deviceNonce), Direction::DeviceToStation);
        m_state = State::Open;
        Outcome out;
        out.opened = true;
        out.send = m_session.seal(Type::Opened, {});
        return out;
    }
    case State::Open: {
        QByteArray payload;
        if (!m_session.open(frame, &payload))
            return fail(ErrorCode::Integrity, true);
        Outcome out;
        switch (frame.type) {
        case Type::Heartbeat:
            return out;
        case Type::Setting: {
            qint32 value = 0;
            if (decodeInts(payload, &value, 1))
                out.setting = value;
            return out;
        }
        case Type::Enable: {
            std::array<qint32, 2> values{0, 0};
            if (decodeInts(payload, values.data(), 2))
                out.enable = values;
            return out;
        }
        case Type::Close:
            return fail(ErrorCode::Unexpected, false);
        default:
            return fail(ErrorCode::Unexpected, true);
        }
    }
    case State::Ended:
        break;
    }
    return {};
}

QByteArray DeviceEnd::seal(Type type, QByteArrayView payload)
{
    return m_state == State::Open ? m_session.seal(type, payload) : QByteArray();
}

} // namespace corvane::reader
