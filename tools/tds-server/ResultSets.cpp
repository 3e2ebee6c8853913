/*
 * Turns libpq results into TDS tokens. describe maps each result column's PostgreSQL type OID to a
 * ColumnKind, putColMetadata writes the COLMETADATA token from those columns, and putRow writes
 * one ROW token from libpq's text values. describe must run first on the same result, because
 * putRow takes each cell's encoding and byte limit from the column at the same index. errorNumber
 * maps a SQLSTATE to a SQL Server error number for the client's error token.
 */
#include "ResultSets.h"

#include "Tokens.h"
#include "Values.h"

#include <QDate>
#include <cmath>
#include <cstdio>

namespace corvane::tds {
namespace {

// PostgreSQL's built-in type OIDs for the types given their own kind; every other type stays
// TextMax and goes as NVARCHAR(MAX).
constexpr Oid kBool = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kFloat4Oid = 700, kFloat8Oid = 701,
              kBpchar = 1042, kVarchar = 1043, kDateOid = 1082, kTimestamp = 1114;

} // namespace

std::vector<Column> describe(const PGresult* result)
{
    std::vector<Column> columns;
    for (int i = 0; i < PQnfields(result); ++i) {
        Column c;
        c.name = QString::fromUtf8(PQfname(result, i));
        const Oid type = PQftype(result, i);
        // For bpchar and varchar the type modifier is the declared length plus 4, or -1 when no
        // length was declared.
        const int mod = PQfmod(result, i);
        switch (type) {
        case kBool:
            c.kind = ColumnKind::Bit;
            break;
        case kInt2Oid:
            c.kind = ColumnKind::Int2;
            break;
        case kInt4Oid:
            c.kind = ColumnKind::Int4;
            break;
        case kInt8Oid:
            c.kind = ColumnKind::Int8;
            break;
        case kFloat4Oid:
        case kFloat8Oid:
            c.kind = ColumnKind::Float;
            break;
        case kTimestamp:
        case kDateOid:
            c.kind = ColumnKind::DateTime;
            break;
        case kBpchar:
        case kVarchar:
            // varchar(n): room for n characters even where each takes a surrogate pair.
            if (mod > 4 && (mod - 4) * 4 <= 8000) {
                c.kind = ColumnKind::Text;
                c.maxBytes = uint16_t((mod - 4) * 4);
            }
            break;
        default:
            break;
        }
        columns.push_back(c);
    }
    return columns;
}

void putColMetadata(Writer& w, const std::vector<Column>& columns)
{
    w.u8(kColMetadata);
    w.u16(uint16_t(columns.size()));
    for (const Column& c : columns) {
        w.u32(0);      // user type
        w.u16(0x0001); // nullable
        switch (c.kind) {
        case ColumnKind::Text:
            w.u8(kNVarChar);
            w.u16(c.maxBytes);
            // A sized NVARCHAR carries its maximum byte length and then the collation.
            w.raw(kCollation, 5);
            break;
        case ColumnKind::TextMax:
            w.u8(kNVarChar);
            // A maximum length of 0xFFFF marks NVARCHAR(MAX), whose cells putRow sends in chunked
            // form.
            w.u16(0xFFFF);
            w.raw(kCollation, 5);
            break;
        case ColumnKind::Int2:
            w.u8(kIntN);
            w.u8(2);
            break;
        case ColumnKind::Int4:
            w.u8(kIntN);
            w.u8(4);
            break;
        case ColumnKind::Int8:
            w.u8(kIntN);
            w.u8(8);
            break;
        case ColumnKind::Bit:
            w.u8(kBitN);
            w.u8(1);
            break;
        case ColumnKind::Float:
            w.u8(kFltN);
            w.u8(8);
            break;
        case ColumnKind::DateTime:
            w.u8(kDateTimN);
            w.u8(8);
            break;
        }
        w.bVarChar(c.name);
    }
}

namespace {

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as DATETIME's days since 1900-01-01 and 1/300 s ticks.
bool toDateTime(const char* text, int32_t& days, uint32_t& ticks)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char fraction[16] = {0};
    // Only the date is required; with no time the hour, minute and second stay 0. %9[0-9] takes at
    // most nine fraction digits, which fits the 16-byte buffer.
    const int fields = std::sscanf(text, "%d-%d-%d %d:%d:%d.%9[0-9]", &year, &month, &day, &hour, &minute,
                                   &second, fraction);
    // Fewer than three fields, or an impossible date, fails, and putRow sends the cell as NULL.
    if (fields < 3)
        return false;
    const QDate date(year, month, day);
    if (!date.isValid())
        return false;
    // Example: 12:00:00.5 is 43200.5 s, which is 12960150 ticks.
    double seconds = hour * 3600.0 + minute * 60.0 + second;
    if (fraction[0])
        seconds += std::atof((std::string("0.") + fraction).c_str());
    int64_t t = std::llround(seconds * 300.0);
    int64_t d = kDateTimeEpoch.daysTo(date);
    // Rounding can reach a whole day: 23:59:59.999 gives 25919999.7, rounded to 25920000, so it
    // becomes tick 0 of the next day.
    if (t >= 300LL * 86400) {
        t -= 300LL * 86400;
        ++d;
    }
    days = int32_t(d);
    ticks = uint32_t(t);
    return true;
}

} // namespace

void putRow(Writer& w, const PGresult* result, int row, const std::vector<Column>& columns)
{
    w.u8(kRow);
    for (int i = 0; i < int(columns.size()); ++i) {
        const Column& c = columns[size_t(i)];
        const bool isNull = PQgetisnull(result, row, i);
        const char* value = PQgetvalue(result, row, i);
        switch (c.kind) {
        case ColumnKind::Text:
            if (isNull) {
                w.u16(0xFFFF);
            } else {
                // NULL is a length of 0xFFFF; a value is its UTF-16 bytes, cut to the column's
                // byte limit when longer.
                std::string bytes = utf16Bytes(QString::fromUtf8(value));
                if (bytes.size() > c.maxBytes)
                    bytes.resize(c.maxBytes);
                w.u16(uint16_t(bytes.size()));
                w.raw(bytes);
            }
            break;
        case ColumnKind::TextMax:
            if (isNull) {
                // The chunked form: a 64-bit total length (all ones for NULL), then chunks each
                // led by a 32-bit length, ended by a zero-length chunk; an empty string sends
                // total 0 and only the terminator.
                w.u64(0xFFFFFFFFFFFFFFFFull);
            } else {
                const std::string bytes = utf16Bytes(QString::fromUtf8(value));
                w.u64(bytes.size());
                if (!bytes.empty()) {
                    w.u32(uint32_t(bytes.size()));
                    w.raw(bytes);
                }
                w.u32(0);
            }
            break;
        case ColumnKind::Int2:
        case ColumnKind::Int4:
        case ColumnKind::Int8: {
            // Each integer goes with its length byte; NULL is length 0.
            const int size = c.kind == ColumnKind::Int2 ? 2 : c.kind == ColumnKind::Int4 ? 4 : 8;
            if (isNull) {
                w.u8(0);
            } else {
                const long long v = std::atoll(value);
                w.u8(uint8_t(size));
                for (int b = 0; b < size; ++b)
                    w.u8(uint8_t(uint64_t(v) >> (8 * b)));
            }
            break;
        }
        case ColumnKind::Bit:
            if (isNull) {
                w.u8(0);
            } else {
                w.u8(1);
                // libpq gives booleans as "t" or "f".
                w.u8(value[0] == 't' ? 1 : 0);
            }
            break;
        case ColumnKind::Float:
            if (isNull) {
                w.u8(0);
            } else {
                // float4 also goes as an 8-byte float, since describe gives both float types the
                // same kind.
                const double d = std::strtod(value, nullptr);
                uint64_t bits;
                std::memcpy(&bits, &d, 8);
                w.u8(8);
                w.u64(bits);
            }
            break;
        case ColumnKind::DateTime: {
            int32_t days = 0;
            uint32_t ticks = 0;
            // A date that does not parse is sent as NULL, like a real NULL.
            if (isNull || !toDateTime(value, days, ticks)) {
                w.u8(0);
            } else {
                w.u8(8);
                w.u32(uint32_t(days));
                w.u32(ticks);
            }
            break;
        }
        }
    }
}

// SQLSTATE -> a SQL Server error number the client may recognise.
uint32_t errorNumber(const char* sqlstate)
{
    const std::string state = sqlstate ? sqlstate : "";
    if (state == "42P01")
        return 208; // Invalid object name
    if (state == "42703")
        return 207; // Invalid column name
    if (state == "42601")
        return 102; // Incorrect syntax
    if (state == "42501")
        return 229; // permission denied
    if (state == "57014")
        return 3617; // cancelled
    // Every class 22 (data exception) state maps to 245.
    if (state.rfind("22", 0) == 0)
        return 245; // conversion failed
    // Any other state, and a missing one, gets the generic 50000.
    return 50000;
}
} // namespace corvane::tds
