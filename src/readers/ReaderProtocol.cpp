#include "readers/ReaderProtocol.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtEndian>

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

QByteArray keyedHash(qint32 key, QByteArrayView label, QByteArrayView stationNonce,
                     QByteArrayView deviceNonce)
{
    QMessageAuthenticationCode code(QCryptographicHash::Sha256, keyBytes(key));
    code.addData(label.data(), label.size());
    code.addData(stationNonce.data(), stationNonce.size());
    code.addData(deviceNonce.data(), deviceNonce.size());
    return code.result();
}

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
        return kNonceSize + kMacSize;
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

QByteArray encodeChallenge(QByteArrayView deviceNonce, QByteArrayView proof)
{
    return plainFrame(Type::Challenge, QByteArray(deviceNonce.toByteArray() + proof.toByteArray()));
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
    QByteArray nonce(kNonceSize, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(nonce.data()),
                                         reinterpret_cast<quint32*>(nonce.data() + kNonceSize));
    return nonce;
}

QByteArray deviceProof(qint32 key, QByteArrayView stationNonce, QByteArrayView deviceNonce)
{
    return keyedHash(key, "CVRD1 device proof", stationNonce, deviceNonce);
}

QByteArray stationProof(qint32 key, QByteArrayView stationNonce, QByteArrayView deviceNonce)
{
    return keyedHash(key, "CVRD1 station proof", stationNonce, deviceNonce);
}

QByteArray sessionKey(qint32 key, QByteArrayView stationNonce, QByteArrayView deviceNonce)
{
    return keyedHash(key, "CVRD1 session key", stationNonce, deviceNonce);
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
    Q_ASSERT(isValid() && isSessionType(type) && payload.size() == sessionPayloadSize(type));
    const int bodySize = kSeqSize + int(payload.size()) + kMacSize;
    QByteArray frame = header(type, bodySize);
    QByteArray seqAndPayload;
    appendU32(seqAndPayload, m_sendSeq++);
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

} // namespace corvane::reader
