/*
 * Reads one RPC parameter's type byte, its TYPE_INFO and its value bytes from a Reader, and
 * renders the value as text in forms PostgreSQL accepts: decimal integers, fixed-point strings,
 * ISO dates and timestamps, UUID text and hex bytea. readTypedValue does the wire reading and
 * passes the raw bytes, plus any scale it read, to convertValue. Integer and bit values also come
 * back as an int64 with isInteger set. A NULL is reported through isNull, either from the wire
 * length or from convertValue when a type has no conversion. False means an unknown type or a
 * reader that ran short.
 */
#include "Values.h"

#include <QDate>
#include <QString>
#include <cmath>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace corvane::tds {
namespace {

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// Day 0 of the DATE, DATETIME2 and DATETIMEOFFSET day counts. TIME values are also formatted
// against this date, and the date part is then cut off.
const QDate kDate2Epoch(1, 1, 1);

// Sub-microsecond digits are truncated. For example, 3723500000000 ns gives 3723 s and 500000 µs,
// so the result is "YYYY-MM-DD 01:02:03.500000".
std::string formatMoment(const QDate& date, int64_t nanosOfDay)
{
    const int64_t seconds = nanosOfDay / 1000000000;
    const int64_t micros = (nanosOfDay % 1000000000) / 1000;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", date.year(), date.month(),
                  date.day(), int(seconds / 3600), int(seconds / 60 % 60), int(seconds % 60),
                  static_cast<long long>(micros));
    return buffer;
}

// Builds the digits of magnitude, pads zeros on the left until there is at least one digit before
// the point, then inserts the point scale digits from the end. For example, 12345 with scale 4
// gives "1.2345", and 5 with scale 2 goes "5" to "005" to "0.05". The do-while makes a zero
// magnitude yield "0".
std::string decimalText(bool positive, unsigned __int128 magnitude, int scale)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), char('0' + int(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude);
    while (int(digits.size()) <= scale)
        digits.insert(digits.begin(), '0');
    if (scale > 0)
        digits.insert(digits.end() - scale, '.');
    return positive ? digits : "-" + digits;
}

// Uses PostgreSQL's hex bytea form: "\x" followed by two lowercase digits per byte. Empty input
// gives just "\x".
std::string hexBytea(const std::string& bytes)
{
    static const char* hex = "0123456789abcdef";
    std::string out = "\\x";
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// A PLP value starts with a 64-bit total length, where all ones means NULL. It is followed by
// chunks, each with a 32-bit length, up to a zero-length terminator. Chunks are appended as read,
// and the total is not compared with their sum.
bool readPlp(Reader& r, std::string& out, bool& isNull)
{
    const uint64_t total = r.u64();
    if (total == 0xFFFFFFFFFFFFFFFFull) {
        isNull = true;
        return r.ok();
    }
    isNull = false;
    for (;;) {
        const uint32_t chunk = r.u32();
        if (!r.ok())
            return false;
        if (chunk == 0)
            return true;
        out += r.bytes(chunk);
        if (!r.ok())
            return false;
    }
}

// Converts a value of the given TDS type (fixed or with its length already read) to text.
void convertValue(uint8_t type, const std::string& data, int scale, bool& isNull, std::string& text,
                  int64_t& integer, bool& isInteger)
{
    Reader r(data);
    isInteger = false;
    switch (type) {
    case kInt1:
    case kInt2:
    case kInt4:
    case kInt8:
    case kIntN: {
        // The width comes from the data size. One byte is read unsigned, so FF gives 255. Wider
        // values are sign-extended, so a two-byte raw 0xFFFF gives -1.
        const size_t n = data.size();
        uint64_t raw = r.uN(int(n));
        int64_t v = 0;
        if (n == 1)
            v = int64_t(uint8_t(raw));
        else if (n == 2)
            v = int16_t(raw);
        else if (n == 4)
            v = int32_t(raw);
        else
            v = int64_t(raw);
        integer = v;
        isInteger = true;
        text = std::to_string(v);
        return;
    }
    case kBit:
    case kBitN:
        // Any nonzero first byte counts as 1. Empty data counts as 0.
        integer = !data.empty() && data[0] ? 1 : 0;
        text.assign(1, integer ? '1' : '0');
        isInteger = true;
        return;
    case kFlt4:
    case kFlt8:
    case kFltN: {
        char buffer[64];
        // Four bytes are taken as a float and anything else as a double. 9 and 17 significant
        // digits are enough to round-trip each type.
        if (data.size() == 4) {
            float f;
            std::memcpy(&f, data.data(), 4);
            std::snprintf(buffer, sizeof buffer, "%.9g", double(f));
        } else {
            double d;
            std::memcpy(&d, data.data(), 8);
            std::snprintf(buffer, sizeof buffer, "%.17g", d);
        }
        text = buffer;
        return;
    }
    case kMoney:
    case kMoney4:
    case kMoneyN: {
        int64_t v = 0;
        // The eight-byte form stores the high 32 bits first. The value is in ten-thousandths, so
        // -12345 becomes "-1.2345". -(v+1)+1 avoids overflowing on the most negative int64.
        if (data.size() == 4) {
            v = int32_t(r.u32());
        } else {
            const uint64_t hi = r.u32();
            const uint64_t lo = r.u32();
            v = int64_t((hi << 32) | lo);
        }
        const bool positive = v >= 0;
        const unsigned __int128 magnitude =
            positive ? (unsigned __int128)(v) : (unsigned __int128)(-(v + 1)) + 1;
        text = decimalText(positive, magnitude, 4);
        return;
    }
    case kDateTime:
    case kDateTim4:
    case kDateTimN: {
        // The small form holds days since 1900-01-01 and minutes of the day. The full form holds
        // signed days and ticks of 1/300 s. (ticks*10+1)/3 turns ticks into rounded milliseconds:
        // 1 tick gives 3 ms, 2 ticks give 7 ms, and 300 ticks give 1000 ms.
        if (data.size() == 4) {
            const int days = r.u16();
            const int minutes = r.u16();
            text = formatMoment(kDateTimeEpoch.addDays(days), int64_t(minutes) * 60 * 1000000000);
        } else {
            const int32_t days = int32_t(r.u32());
            const uint32_t ticks = r.u32();
            const int64_t ms = (int64_t(ticks) * 10 + 1) / 3;
            text = formatMoment(kDateTimeEpoch.addDays(days), ms * 1000000);
        }
        return;
    }
    case kDateN:
        text = kDate2Epoch.addDays(int64_t(r.uN(3))).toString(Qt::ISODate).toStdString();
        return;
    case kTimeN:
    case kDateTime2N:
    case kDateTimeOffsetN: {
        // Scales 0 to 2 take 3 bytes, 3 to 4 take 4 bytes, and higher scales take 5 bytes. Units
        // are 10^-scale seconds, multiplied by 10 once per missing digit to reach nanoseconds, so
        // scale 7 multiplies by 100.
        const int timeBytes = scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
        uint64_t units = r.uN(timeBytes);
        for (int i = scale; i < 9; ++i)
            units *= 10;
        if (type == kTimeN) {
            // Drops "0001-01-01 ", the 11 characters before the time.
            text = formatMoment(kDate2Epoch, int64_t(units)).substr(11);
            return;
        }
        const QDate date = kDate2Epoch.addDays(int64_t(r.uN(3)));
        text = formatMoment(date, int64_t(units));
        if (type == kDateTimeOffsetN) {
            const int offset = int16_t(r.u16());
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "%+03d:%02d", offset / 60, std::abs(offset) % 60);
            text += " UTC"; // the stored moment is UTC; the offset only says where it was written
            (void)buffer;
            text = text.substr(0, text.size() - 4) + "+00:00";
        }
        return;
    }
    case kDecimalN:
    case kNumericN:
    case kDecimal:
    case kNumeric: {
        // The sign byte is 1 for positive. The magnitude follows least-significant byte first,
        // using at most 16 bytes. For example, 01 39 30 00 00 with scale 2 gives 12345, which
        // becomes "123.45".
        const bool positive = r.u8() == 1;
        unsigned __int128 magnitude = 0;
        const size_t n = data.size() - 1;
        for (size_t i = 0; i < n && i < 16; ++i)
            magnitude |= (unsigned __int128)uint8_t(data[1 + i]) << (8 * i);
        text = decimalText(positive, magnitude, scale);
        return;
    }
    case kGuid: {
        if (data.size() != 16) {
            isNull = true;
            return;
        }
        char buffer[40];
        const auto* b = reinterpret_cast<const unsigned char*>(data.data());
        // The first three groups are stored byte-reversed, so they are printed back to front. The
        // last eight bytes are printed in stored order.
        std::snprintf(buffer, sizeof buffer,
                      "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                      b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                      b[15]);
        text = buffer;
        return;
    }
    case kNVarChar:
    case kNChar:
    case kNText:
        // UTF-16 bytes are decoded by fromUtf16Bytes and re-encoded as UTF-8.
        text = utf8(fromUtf16Bytes(data));
        return;
    case kBigVarChar:
    case kBigChar:
    case kText:
        // Single-byte text in the Latin1 collation.
        text = utf8(QString::fromLatin1(data.data(), qsizetype(data.size())));
        return;
    case kBigVarBinary:
    case kBigBinary:
    case kImage:
        text = hexBytea(data);
        return;
    default:
        // Types with no conversion here are passed on as NULL.
        isNull = true;
        return;
    }
}

} // namespace

// Reads TYPE_INFO and the value of one RPC parameter ([MS-TDS] 2.2.6.6).
bool readTypedValue(Reader& r, uint8_t& type, bool& isNull, std::string& text, int64_t& integer,
                    bool& isInteger)
{
    type = r.u8();
    isNull = false;
    std::string data;
    int scale = 0;
    switch (type) {
    case kNull:
        isNull = true;
        return r.ok();
    case kInt1:
    case kBit:
        data = r.bytes(1);
        break;
    case kInt2:
        data = r.bytes(2);
        break;
    case kInt4:
    case kDateTim4:
    case kFlt4:
    case kMoney4:
        data = r.bytes(4);
        break;
    case kInt8:
    case kMoney:
    case kDateTime:
    case kFlt8:
        data = r.bytes(8);
        break;
    // Nullable fixed types carry a maximum length and then the actual length, where 0 marks NULL.
    case kIntN:
    case kBitN:
    case kFltN:
    case kMoneyN:
    case kDateTimN:
    case kGuid: {
        r.u8(); // maximum length
        const uint8_t length = r.u8();
        if (length == 0)
            isNull = true;
        else
            data = r.bytes(length);
        break;
    }
    case kDecimalN:
    case kNumericN:
    case kDecimal:
    case kNumeric: {
        // Maximum length, precision and scale come before the value's own length. Only the scale
        // is kept, for convertValue.
        r.u8();
        r.u8(); // precision
        scale = r.u8();
        const uint8_t length = r.u8();
        if (length == 0)
            isNull = true;
        else
            data = r.bytes(length);
        break;
    }
    case kDateN: {
        const uint8_t length = r.u8();
        if (length == 0)
            isNull = true;
        else
            data = r.bytes(length);
        break;
    }
    // The scale comes first because it decides how many bytes the time part uses.
    case kTimeN:
    case kDateTime2N:
    case kDateTimeOffsetN: {
        scale = r.u8();
        const uint8_t length = r.u8();
        if (length == 0)
            isNull = true;
        else
            data = r.bytes(length);
        break;
    }
    case kBigVarChar:
    case kBigChar:
    case kNVarChar:
    case kNChar:
    case kBigVarBinary:
    case kBigBinary: {
        const uint16_t maxLength = r.u16();
        // Only the character types carry the 5-byte collation. A maximum length of 0xFFFF marks a
        // PLP-encoded MAX type, and otherwise an actual length of 0xFFFF marks NULL.
        if (type != kBigVarBinary && type != kBigBinary)
            r.bytes(5); // collation
        if (maxLength == 0xFFFF) {
            if (!readPlp(r, data, isNull))
                return false;
        } else {
            const uint16_t length = r.u16();
            if (length == 0xFFFF)
                isNull = true;
            else
                data = r.bytes(length);
        }
        break;
    }
    case kText:
    case kNText:
    case kImage: {
        // A 32-bit maximum length, the collation for the two text types, and then a 32-bit length,
        // where all ones marks NULL.
        r.u32();
        if (type != kImage)
            r.bytes(5);
        const uint32_t length = r.u32();
        if (length == 0xFFFFFFFF)
            isNull = true;
        else
            data = r.bytes(length);
        break;
    }
    default:
        return false;
    }
    // Checked once after all reads, so a value cut short is rejected before any conversion.
    if (!r.ok())
        return false;
    if (!isNull)
        convertValue(type, data, scale, isNull, text, integer, isInteger);
    return true;
}
} // namespace corvane::tds
