#pragma once

#include <QByteArray>
#include <optional>

namespace corvane::osdp {

// One card read as a reader reports it: the bits left-justified, first bit in the top of byte 0.
struct CardBits
{
    quint8 format = 0; // 0 raw, 1 Wiegand
    int bitCount = 0;
    QByteArray bits;

    bool operator==(const CardBits&) const = default;
};

constexpr quint8 kFormatRaw = 0;
constexpr quint8 kFormatWiegand = 1;

// A 26-bit H10301 read: even parity over the first 12 data bits, 8-bit facility code, 16-bit card
// number, odd parity over the last 12.
CardBits encodeWiegand26(quint8 facility, quint16 card);
struct Wiegand26
{
    quint8 facility = 0;
    quint16 card = 0;
};
// nullopt unless 26 bits with both parities right.
std::optional<Wiegand26> decodeWiegand26(const CardBits& read);

// `value` in `bitCount` bits, most significant first.
CardBits encodeRawBits(quint64 value, int bitCount);
// The bits as one unsigned number; nullopt above 64 bits of value.
std::optional<quint64> bitsAsNumber(const CardBits& read);
bool bitAt(const CardBits& read, int index);

} // namespace corvane::osdp
