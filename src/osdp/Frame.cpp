#include "osdp/Frame.h"

namespace corvane::osdp {

QByteArray byteString(std::initializer_list<int> bytes)
{
    QByteArray out;
    out.reserve(qsizetype(bytes.size()));
    for (int byte : bytes)
        out.append(char(byte));
    return out;
}

quint16 crc16(QByteArrayView bytes)
{
    quint16 crc = 0x1D0F;
    for (char byte : bytes) {
        crc ^= quint16(quint8(byte)) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    }
    return crc;
}

quint8 checksum(QByteArrayView bytes)
{
    quint8 sum = 0;
    for (char byte : bytes)
        sum = quint8(sum + quint8(byte));
    return quint8(-sum);
}

QByteArray encodeFrame(const Frame& frame)
{
    const int checkSize = frame.useCrc ? 2 : 1;
    const qsizetype length =
        kHeaderSize + frame.securityBlock.size() + 1 + frame.data.size() + frame.mac.size() + checkSize;
    QByteArray out;
    out.reserve(length + 1);
    out.append(char(kMark));
    out.append(char(kStartOfMessage));
    out.append(char(frame.address | (frame.isReply ? kReplyBit : 0)));
    out.append(char(length & 0xFF));
    out.append(char((length >> 8) & 0xFF));
    quint8 controlByte = frame.sequence & control::kSequenceMask;
    if (frame.useCrc)
        controlByte |= control::kCrc;
    if (frame.hasSecurityBlock())
        controlByte |= control::kSecurityBlock;
    out.append(char(controlByte));
    out.append(frame.securityBlock);
    out.append(char(frame.code));
    out.append(frame.data);
    out.append(frame.mac);
    const QByteArrayView covered = QByteArrayView(out).sliced(1);
    if (frame.useCrc) {
        const quint16 crc = crc16(covered);
        out.append(char(crc & 0xFF));
        out.append(char(crc >> 8));
    } else {
        out.append(char(checksum(covered)));
    }
    return out;
}

QByteArrayView macCoverage(const QByteArray& encoded)
{
    const int checkSize = (quint8(encoded.at(5)) & control::kCrc) ? 2 : 1;
    return QByteArrayView(encoded).sliced(1, encoded.size() - 1 - checkSize - kMacSize);
}

const char* frameErrorText(FrameError error)
{
    switch (error) {
    case FrameError::None:
        return "no error";
    case FrameError::BadLength:
        return "impossible length";
    case FrameError::BadControl:
        return "reserved control bits set";
    case FrameError::BadSecurityBlock:
        return "malformed security block";
    case FrameError::BadCheck:
        return "check bytes wrong";
    }
    return "unknown";
}

namespace {

// Checks a complete frame's bytes (SOM first, exactly its length) and splits it up.
ParsedFrame parseComplete(const QByteArray& bytes)
{
    ParsedFrame parsed;
    parsed.bytes = bytes;
    const quint8 controlByte = quint8(bytes[4]);
    const bool useCrc = controlByte & control::kCrc;
    const int checkSize = useCrc ? 2 : 1;
    const QByteArrayView covered = QByteArrayView(bytes).first(bytes.size() - checkSize);
    if (useCrc) {
        const quint16 sent =
            quint16(quint8(bytes[bytes.size() - 2]) | (quint8(bytes[bytes.size() - 1]) << 8));
        if (sent != crc16(covered)) {
            parsed.error = FrameError::BadCheck;
            return parsed;
        }
    } else if (quint8(bytes[bytes.size() - 1]) != checksum(covered)) {
        parsed.error = FrameError::BadCheck;
        return parsed;
    }

    Frame& frame = parsed.frame;
    frame.address = quint8(bytes[1]) & ~kReplyBit;
    frame.isReply = quint8(bytes[1]) & kReplyBit;
    frame.sequence = controlByte & control::kSequenceMask;
    frame.useCrc = useCrc;
    qsizetype at = kHeaderSize;
    const qsizetype end = covered.size();
    if (controlByte & control::kSecurityBlock) {
        const int blockSize = quint8(bytes[at]);
        // The block, then at least the code byte.
        if (blockSize < 2 || at + blockSize + 1 > end) {
            parsed.error = FrameError::BadSecurityBlock;
            return parsed;
        }
        frame.securityBlock = bytes.mid(at, blockSize);
        at += blockSize;
    }
    const int macSize = scs::carriesMac(frame.securityType()) ? kMacSize : 0;
    if (at + 1 + macSize > end) {
        parsed.error = FrameError::BadSecurityBlock;
        return parsed;
    }
    frame.code = quint8(bytes[at]);
    ++at;
    frame.data = bytes.mid(at, end - macSize - at);
    frame.mac = bytes.mid(end - macSize, macSize);
    return parsed;
}

} // namespace

QList<ParsedFrame> FrameParser::feed(QByteArrayView bytes)
{
    QList<ParsedFrame> out;
    m_pending.append(bytes);
    while (true) {
        const qsizetype start = m_pending.indexOf(char(kStartOfMessage));
        if (start < 0) {
            m_pending.clear();
            break;
        }
        m_pending.remove(0, start);
        if (m_pending.size() < kHeaderSize)
            break;
        const qsizetype length = quint8(m_pending[2]) | (quint8(m_pending[3]) << 8);
        const quint8 controlByte = quint8(m_pending[4]);
        const qsizetype least = kHeaderSize + 1 + ((controlByte & control::kCrc) ? 2 : 1);
        FrameError early = FrameError::None;
        if (length < least || length > kMaxFrameSize)
            early = FrameError::BadLength;
        else if (controlByte & control::kReserved)
            early = FrameError::BadControl;
        if (early != FrameError::None) {
            ParsedFrame rejected;
            rejected.error = early;
            rejected.bytes = m_pending.first(kHeaderSize);
            out.append(rejected);
            m_pending.remove(0, 1);
            continue;
        }
        if (m_pending.size() < length)
            break;
        ParsedFrame parsed = parseComplete(m_pending.first(length));
        if (parsed.error == FrameError::None) {
            m_pending.remove(0, length);
        } else {
            m_pending.remove(0, 1);
        }
        out.append(std::move(parsed));
    }
    return out;
}

} // namespace corvane::osdp
