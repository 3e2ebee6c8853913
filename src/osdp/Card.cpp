#include "osdp/Card.h"

namespace corvane::osdp {

namespace {

void setBit(QByteArray& bits, int index)
{
    bits[index / 8] = char(quint8(bits[index / 8]) | (0x80 >> (index % 8)));
}

int onesIn(const CardBits& read, int first, int count)
{
    int ones = 0;
    for (int i = first; i < first + count; ++i)
        ones += bitAt(read, i) ? 1 : 0;
    return ones;
}

} // namespace

bool bitAt(const CardBits& read, int index)
{
    if (index < 0 || index >= read.bitCount || index / 8 >= read.bits.size())
        return false;
    return quint8(read.bits[index / 8]) & (0x80 >> (index % 8));
}

CardBits encodeRawBits(quint64 value, int bitCount)
{
    CardBits read;
    read.format = kFormatRaw;
    read.bitCount = bitCount;
    read.bits = QByteArray((bitCount + 7) / 8, '\0');
    for (int i = 0; i < bitCount; ++i) {
        const int shift = bitCount - 1 - i;
        if (shift < 64 && ((value >> shift) & 1))
            setBit(read.bits, i);
    }
    return read;
}

CardBits encodeWiegand26(quint8 facility, quint16 card)
{
    const quint64 payload = (quint64(facility) << 16) | card;
    CardBits read = encodeRawBits(payload << 1, 26);
    read.format = kFormatWiegand;
    if (onesIn(read, 1, 12) % 2 == 1)
        setBit(read.bits, 0);
    if (onesIn(read, 13, 12) % 2 == 0)
        setBit(read.bits, 25);
    return read;
}

std::optional<Wiegand26> decodeWiegand26(const CardBits& read)
{
    if (read.bitCount != 26 || read.bits.size() < 4)
        return std::nullopt;
    if ((onesIn(read, 0, 13) % 2) != 0 || (onesIn(read, 13, 13) % 2) != 1)
        return std::nullopt;
    quint32 payload = 0;
    for (int i = 1; i <= 24; ++i)
        payload = (payload << 1) | (bitAt(read, i) ? 1 : 0);
    return Wiegand26{quint8(payload >> 16), quint16(payload & 0xFFFF)};
}

std::optional<quint64> bitsAsNumber(const CardBits& read)
{
    quint64 value = 0;
    for (int i = 0; i < read.bitCount; ++i) {
        if (value >> 63)
            return std::nullopt;
        value = (value << 1) | (bitAt(read, i) ? 1 : 0);
    }
    if (read.bits.size() * 8 < read.bitCount)
        return std::nullopt;
    return value;
}

} // namespace corvane::osdp
