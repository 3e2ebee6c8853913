/*
 * Defines TDS constants and a Writer/Reader pair for building and parsing little-endian payloads.
 * Writer appends to its public bytes string, and patchU16 later overwrites a length slot reserved
 * earlier. Reader walks a string it borrows by reference. A short read sets a sticky failure flag
 * and returns zero or empty, so callers can parse a run of fields and check ok() once. utf16Bytes
 * and fromUtf16Bytes convert between QString and bare UTF-16LE.
 */
#pragma once

// The byte-level pieces of TDS 7.4 ([MS-TDS]) the test server needs: little-endian writers and
// readers, packet and token constants.

#include <QString>
#include <cstdint>
#include <cstring>
#include <string>

namespace corvane::tds {

// Packet types ([MS-TDS] 2.2.3.1.1).
enum PacketType : uint8_t
{
    kSqlBatch = 0x01,
    kRpc = 0x03,
    kTabularResult = 0x04,
    kAttention = 0x06,
    kBulkLoad = 0x07,
    kTransactionManager = 0x0E,
    kLogin7 = 0x10,
    kSspi = 0x11,
    kPrelogin = 0x12,
};
// A status bit marking the last packet of a message.
constexpr uint8_t kStatusEom = 0x01;
constexpr size_t kHeaderSize = 8;

// Tokens ([MS-TDS] 2.2.7).
enum Token : uint8_t
{
    kColMetadata = 0x81,
    kError = 0xAA,
    kInfo = 0xAB,
    kReturnValue = 0xAC,
    kLoginAck = 0xAD,
    kFeatureExtAck = 0xAE,
    kRow = 0xD1,
    kEnvChange = 0xE3,
    kReturnStatus = 0x79,
    kDone = 0xFD,
    kDoneProc = 0xFE,
    kDoneInProc = 0xFF,
};

// DONE status bits.
enum DoneStatus : uint16_t
{
    // No bits set.
    kDoneFinal = 0x0000,
    kDoneMore = 0x0001,
    kDoneError = 0x0002,
    kDoneInXact = 0x0004,
    kDoneCount = 0x0010,
    kDoneAttn = 0x0020,
    kDoneSrvError = 0x0100,
};

// Data types ([MS-TDS] 2.2.5.4).
enum DataType : uint8_t
{
    kNull = 0x1F,
    kInt1 = 0x30,
    kBit = 0x32,
    kInt2 = 0x34,
    kInt4 = 0x38,
    kDateTim4 = 0x3A,
    kFlt4 = 0x3B,
    kMoney = 0x3C,
    kDateTime = 0x3D,
    kFlt8 = 0x3E,
    kMoney4 = 0x7A,
    kInt8 = 0x7F,
    kGuid = 0x24,
    kIntN = 0x26,
    kDecimal = 0x37,
    kNumeric = 0x3F,
    kBitN = 0x68,
    kDecimalN = 0x6A,
    kNumericN = 0x6C,
    kFltN = 0x6D,
    kMoneyN = 0x6E,
    kDateTimN = 0x6F,
    kDateN = 0x28,
    kTimeN = 0x29,
    kDateTime2N = 0x2A,
    kDateTimeOffsetN = 0x2B,
    kBigVarBinary = 0xA5,
    kBigVarChar = 0xA7,
    kBigBinary = 0xAD,
    kBigChar = 0xAF,
    kNVarChar = 0xE7,
    kNChar = 0xEF,
    kText = 0x23,
    kImage = 0x22,
    kNText = 0x63,
};

// Latin1_General_CI_AS as SQL Server sends it: LCID 0x0409, case/accent/kana/width flags, sort 52.
inline const char kCollation[5] = {'\x09', '\x04', '\xD0', '\x00', '\x34'};

class Writer
{
public:
    // Public so that the finished payload can be moved out.
    std::string bytes;

    void u8(uint8_t v) { bytes.push_back(char(v)); }
    void u16(uint16_t v)
    {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    // Most significant byte first.
    void u16be(uint16_t v)
    {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            u8(uint8_t(v >> (8 * i)));
    }
    void u32be(uint32_t v)
    {
        for (int i = 3; i >= 0; --i)
            u8(uint8_t(v >> (8 * i)));
    }
    void u64(uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            u8(uint8_t(v >> (8 * i)));
    }
    void raw(const void* data, size_t size) { bytes.append(static_cast<const char*>(data), size); }
    void raw(const std::string& data) { bytes += data; }
    // Writes each UTF-16 code unit, with no count and no terminator.
    void utf16(const QString& text)
    {
        for (QChar c : text)
            u16(c.unicode());
    }
    // B_VARCHAR: a count of UTF-16 units in one byte.
    void bVarChar(const QString& text)
    {
        // A 300-unit string is cut to a count byte of 255 followed by 510 bytes.
        const QString cut = text.left(255);
        u8(uint8_t(cut.size()));
        utf16(cut);
    }
    // US_VARCHAR: a count of UTF-16 units in two bytes.
    void usVarChar(const QString& text)
    {
        const QString cut = text.left(65535);
        u16(uint16_t(cut.size()));
        utf16(cut);
    }
    size_t size() const { return bytes.size(); }
    // Needs at+1 to be below size(); fills in a length once the body after it is known.
    void patchU16(size_t at, uint16_t v)
    {
        bytes[at] = char(uint8_t(v));
        bytes[at + 1] = char(uint8_t(v >> 8));
    }
};

class Reader
{
public:
    // Keeps a reference, so data must outlive the Reader.
    Reader(const std::string& data, size_t from = 0) : m_data(data), m_pos(from) {}

    bool ok() const { return m_ok; }
    bool atEnd() const { return m_pos >= m_data.size(); }
    size_t pos() const { return m_pos; }
    size_t left() const { return m_pos < m_data.size() ? m_data.size() - m_pos : 0; }
    // Seeking past the end fails without moving; seeking to exactly the size is allowed and leaves
    // atEnd() true.
    void seek(size_t pos)
    {
        if (pos > m_data.size())
            m_ok = false;
        else
            m_pos = pos;
    }

    // After any failure every read returns 0.
    uint8_t u8()
    {
        if (!need(1))
            return 0;
        return uint8_t(m_data[m_pos++]);
    }
    uint16_t u16()
    {
        // The two reads sit in separate statements so that the low byte is always read first.
        const uint16_t lo = u8();
        return uint16_t(lo | (uint16_t(u8()) << 8));
    }
    uint16_t u16be()
    {
        const uint16_t hi = u8();
        return uint16_t((hi << 8) | u8());
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(u8()) << (8 * i);
        return v;
    }
    uint64_t u64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t(u8()) << (8 * i);
        return v;
    }
    // Reads count bytes little-endian; count may be at most 8.
    uint64_t uN(int count)
    {
        uint64_t v = 0;
        for (int i = 0; i < count; ++i)
            v |= uint64_t(u8()) << (8 * i);
        return v;
    }
    std::string bytes(size_t count)
    {
        if (!need(count))
            return {};
        std::string out = m_data.substr(m_pos, count);
        m_pos += count;
        return out;
    }
    // Reads units*2 bytes; if fewer are left it returns an empty string and sets the failure flag.
    QString utf16(size_t units)
    {
        if (!need(units * 2))
            return {};
        QString out(qsizetype(units), Qt::Uninitialized);
        for (size_t i = 0; i < units; ++i)
            out[qsizetype(i)] = QChar(char16_t(uint8_t(m_data[m_pos + 2 * i]) |
                                               (uint16_t(uint8_t(m_data[m_pos + 2 * i + 1])) << 8)));
        m_pos += units * 2;
        return out;
    }
    // If the count byte fails, utf16 also fails, because the failure flag is sticky.
    QString bVarChar() { return utf16(u8()); }
    QString usVarChar() { return utf16(u16()); }

private:
    // Once m_ok is false it stays false.
    bool need(size_t count)
    {
        if (!m_ok || m_data.size() - m_pos < count || m_pos > m_data.size()) {
            m_ok = false;
            return false;
        }
        return true;
    }

    const std::string& m_data;
    size_t m_pos = 0;
    bool m_ok = true;
};

// UTF-16LE bytes of a string (no count).
inline std::string utf16Bytes(const QString& text)
{
    Writer w;
    w.utf16(text);
    return std::move(w.bytes);
}

// An odd trailing byte is ignored: 5 bytes give 2 units.
inline QString fromUtf16Bytes(const std::string& bytes)
{
    Reader r(bytes);
    return r.utf16(bytes.size() / 2);
}

} // namespace corvane::tds
