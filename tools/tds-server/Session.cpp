#include "Session.h"

#include "TdsWire.h"

#include <QDate>
#include <QRegularExpression>
#include <QString>
#include <QTime>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvane::tds {

void emitLine(const std::string& line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::string out = line;
    for (char& c : out) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    out += '\n';
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
}

namespace {

std::string utf8(const QString& text)
{
    return text.toStdString();
}

const char* encryptionName(uint8_t value)
{
    switch (value) {
    case 0:
        return "off";
    case 1:
        return "on";
    case 2:
        return "not_sup";
    case 3:
        return "req";
    default:
        return "unknown";
    }
}

// ---- tokens -------------------------------------------------------------------------------

void putDone(Writer& w, uint8_t token, uint16_t status, uint16_t curCmd, uint64_t count)
{
    w.u8(token);
    w.u16(status);
    w.u16(curCmd);
    w.u64(count);
}

void putMessage(Writer& w, uint8_t token, uint32_t number, uint8_t state, uint8_t severity,
                const QString& text)
{
    Writer body;
    body.u32(number);
    body.u8(state);
    body.u8(severity);
    body.usVarChar(text);
    body.bVarChar(u"corvane-tds-test"_s);
    body.bVarChar(QString());
    body.u32(1);
    w.u8(token);
    w.u16(uint16_t(body.size()));
    w.raw(body.bytes);
}

void putEnvChange(Writer& w, uint8_t type, const std::string& values)
{
    w.u8(kEnvChange);
    w.u16(uint16_t(1 + values.size()));
    w.u8(type);
    w.raw(values);
}

void putEnvChangeText(Writer& w, uint8_t type, const QString& now, const QString& before)
{
    Writer v;
    v.bVarChar(now);
    v.bVarChar(before);
    putEnvChange(w, type, v.bytes);
}

// ---- values -------------------------------------------------------------------------------

const QDate kDateTimeEpoch(1900, 1, 1);
const QDate kDate2Epoch(1, 1, 1);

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
        text = data.size() && data[0] ? "1" : "0";
        integer = data.size() && data[0] ? 1 : 0;
        isInteger = true;
        return;
    case kFlt4:
    case kFlt8:
    case kFltN: {
        char buffer[64];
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
        const int timeBytes = scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
        uint64_t units = r.uN(timeBytes);
        for (int i = scale; i < 9; ++i)
            units *= 10;
        if (type == kTimeN) {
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
        isNull = true;
        return;
    }
}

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
    if (!r.ok())
        return false;
    if (!isNull)
        convertValue(type, data, scale, isNull, text, integer, isInteger);
    return true;
}

// ---- SQL ----------------------------------------------------------------------------------

// @P1-style placeholders outside quotes become $1; everything else is left as it is.
std::string translateSql(const std::string& sql)
{
    std::string out;
    out.reserve(sql.size());
    char quote = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (quote) {
            out += c;
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out += c;
            continue;
        }
        if (c == '@' && i + 2 < sql.size() && (sql[i + 1] == 'P' || sql[i + 1] == 'p') &&
            std::isdigit(static_cast<unsigned char>(sql[i + 2]))) {
            size_t j = i + 2;
            std::string number;
            while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j])))
                number += sql[j++];
            out += '$';
            out += number;
            i = j - 1;
            continue;
        }
        out += c;
    }
    return out;
}

std::string trimmedLower(const std::string& text)
{
    return QString::fromStdString(text).trimmed().toLower().toStdString();
}

// ---- result sets --------------------------------------------------------------------------

enum class ColumnKind
{
    Text,
    TextMax,
    Int2,
    Int4,
    Int8,
    Bit,
    Float,
    DateTime
};

struct Column
{
    QString name;
    ColumnKind kind = ColumnKind::TextMax;
    uint16_t maxBytes = 0;
};

constexpr Oid kBool = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kFloat4Oid = 700, kFloat8Oid = 701,
              kBpchar = 1042, kVarchar = 1043, kDateOid = 1082, kTimestamp = 1114;

std::vector<Column> describe(const PGresult* result)
{
    std::vector<Column> columns;
    for (int i = 0; i < PQnfields(result); ++i) {
        Column c;
        c.name = QString::fromUtf8(PQfname(result, i));
        const Oid type = PQftype(result, i);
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
            w.raw(kCollation, 5);
            break;
        case ColumnKind::TextMax:
            w.u8(kNVarChar);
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

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as DATETIME's days since 1900-01-01 and 1/300 s ticks.
bool toDateTime(const char* text, int32_t& days, uint32_t& ticks)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char fraction[16] = {0};
    const int fields = std::sscanf(text, "%d-%d-%d %d:%d:%d.%9[0-9]", &year, &month, &day, &hour, &minute,
                                   &second, fraction);
    if (fields < 3)
        return false;
    const QDate date(year, month, day);
    if (!date.isValid())
        return false;
    double seconds = hour * 3600.0 + minute * 60.0 + second;
    if (fraction[0])
        seconds += std::atof((std::string("0.") + fraction).c_str());
    int64_t t = std::llround(seconds * 300.0);
    int64_t d = kDateTimeEpoch.daysTo(date);
    if (t >= 300LL * 86400) {
        t -= 300LL * 86400;
        ++d;
    }
    days = int32_t(d);
    ticks = uint32_t(t);
    return true;
}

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
                std::string bytes = utf16Bytes(QString::fromUtf8(value));
                if (bytes.size() > c.maxBytes)
                    bytes.resize(c.maxBytes);
                w.u16(uint16_t(bytes.size()));
                w.raw(bytes);
            }
            break;
        case ColumnKind::TextMax:
            if (isNull) {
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
                w.u8(value[0] == 't' ? 1 : 0);
            }
            break;
        case ColumnKind::Float:
            if (isNull) {
                w.u8(0);
            } else {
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
    if (state.rfind("22", 0) == 0)
        return 245; // conversion failed
    return 50000;
}

} // namespace

// ===========================================================================================

Session::Session(int fd, std::string peer, const ServerConfig& config, ServerState& state)
    : m_fd(fd), m_peer(std::move(peer)), m_config(config), m_state(state)
{
}

Session::~Session()
{
    dropTls();
    if (m_pg)
        PQfinish(m_pg);
    if (m_fd >= 0)
        ::close(m_fd);
}

// ---- transport ----------------------------------------------------------------------------

bool Session::fillInput(int timeoutMs)
{
    if (m_eof)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0)
        return errno == EINTR;
    if (ready == 0)
        return true;
    char buffer[16384];
    const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0) {
        m_eof = true;
        return false;
    }
    if (m_mode != Mode::Tls) {
        m_in.append(buffer, size_t(got));
        return true;
    }
    BIO_write(m_rbio, buffer, int(got));
    for (;;) {
        char plain[16384];
        const int n = SSL_read(m_ssl, plain, sizeof plain);
        if (n > 0) {
            m_in.append(plain, size_t(n));
            continue;
        }
        const int error = SSL_get_error(m_ssl, n);
        flushTls(false);
        if (error == SSL_ERROR_WANT_READ)
            return true;
        m_eof = true;
        return false;
    }
}

bool Session::takePacket(Packet& packet)
{
    if (m_in.size() < kHeaderSize)
        return false;
    const size_t length = (size_t(uint8_t(m_in[2])) << 8) | uint8_t(m_in[3]);
    if (length < kHeaderSize) {
        // Not TDS: treat as a broken connection.
        m_eof = true;
        m_in.clear();
        return false;
    }
    if (m_in.size() < length)
        return false;
    packet.type = uint8_t(m_in[0]);
    packet.status = uint8_t(m_in[1]);
    packet.payload = m_in.substr(kHeaderSize, length - kHeaderSize);
    m_in.erase(0, length);
    return true;
}

bool Session::readPacket(Packet& packet)
{
    while (!takePacket(packet)) {
        if (!fillInput(-1))
            return false;
    }
    return true;
}

bool Session::readMessage(Packet& message)
{
    message = Packet{};
    Packet packet;
    for (;;) {
        if (!readPacket(packet))
            return false;
        message.type = packet.type;
        message.status = packet.status;
        message.payload += packet.payload;
        if (packet.status & kStatusEom)
            return true;
    }
}

bool Session::sendBytes(const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(m_fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

// Sends what TLS wrote: inside PRELOGIN packets during the handshake, else as it is.
bool Session::flushTls(bool wrapped)
{
    std::string out;
    char buffer[16384];
    int n;
    while ((n = BIO_read(m_wbio, buffer, sizeof buffer)) > 0)
        out.append(buffer, size_t(n));
    if (out.empty())
        return true;
    if (!wrapped)
        return sendBytes(out.data(), out.size());
    const size_t room = m_packetSize - kHeaderSize;
    std::string packets;
    for (size_t at = 0; at < out.size(); at += room) {
        const size_t chunk = std::min(room, out.size() - at);
        const size_t length = chunk + kHeaderSize;
        packets += char(kPrelogin);
        packets += char(at + chunk >= out.size() ? kStatusEom : 0);
        packets += char(length >> 8);
        packets += char(length & 0xFF);
        packets += '\0';
        packets += '\0';
        packets += char(m_packetId++);
        packets += '\0';
        packets.append(out, at, chunk);
    }
    return sendBytes(packets.data(), packets.size());
}

bool Session::sendPackets(uint8_t type, const std::string& payload, bool endOfMessage)
{
    const size_t room = m_packetSize - kHeaderSize;
    std::string packets;
    size_t at = 0;
    do {
        const size_t chunk = std::min(room, payload.size() - at);
        const bool last = at + chunk >= payload.size();
        const size_t length = chunk + kHeaderSize;
        packets += char(type);
        packets += char(last && endOfMessage ? kStatusEom : 0);
        packets += char(length >> 8);
        packets += char(length & 0xFF);
        packets += '\0';
        packets += '\0';
        packets += char(m_packetId++);
        packets += '\0';
        packets.append(payload, at, chunk);
        at += chunk;
    } while (at < payload.size());
    if (m_mode != Mode::Tls)
        return sendBytes(packets.data(), packets.size());
    size_t done = 0;
    while (done < packets.size()) {
        const int n = SSL_write(m_ssl, packets.data() + done, int(packets.size() - done));
        if (n <= 0)
            return false;
        done += size_t(n);
        if (!flushTls(false))
            return false;
    }
    return true;
}

bool Session::tlsHandshake()
{
    m_ssl = SSL_new(m_config.tls);
    m_rbio = BIO_new(BIO_s_mem());
    m_wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(m_ssl, m_rbio, m_wbio);
    SSL_set_accept_state(m_ssl);
    m_mode = Mode::Handshake;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(m_ssl);
        if (!flushTls(true))
            return false;
        if (r == 1)
            break;
        const int error = SSL_get_error(m_ssl, r);
        if (error != SSL_ERROR_WANT_READ) {
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            emitLine("tls failed " + std::string(text));
            return false;
        }
        Packet packet;
        if (!readMessage(packet)) {
            emitLine("tls failed: the client closed the connection during the handshake");
            return false;
        }
        if (packet.type != kPrelogin) {
            emitLine("tls failed: packet type " + std::to_string(packet.type) + " during the handshake");
            return false;
        }
        BIO_write(m_rbio, packet.payload.data(), int(packet.payload.size()));
    }
    m_mode = Mode::Tls;
    emitLine(std::string("tls established ") + SSL_get_version(m_ssl));
    // Anything the client sent after its last handshake record is TLS data already.
    if (!m_in.empty()) {
        std::string pending;
        std::swap(pending, m_in);
        BIO_write(m_rbio, pending.data(), int(pending.size()));
    }
    return true;
}

void Session::dropTls()
{
    if (m_ssl)
        SSL_free(m_ssl); // frees both BIOs
    m_ssl = nullptr;
    m_rbio = m_wbio = nullptr;
    if (m_mode != Mode::Plain)
        m_mode = Mode::Plain;
}

// ---- session ------------------------------------------------------------------------------

void Session::run()
{
    emitLine("connection from " + m_peer);
    bool encryptLogin = false;
    bool encryptSession = false;
    if (prelogin(encryptLogin, encryptSession)) {
        bool ready = true;
        if (encryptLogin)
            ready = tlsHandshake();
        m_encryptSession = encryptSession;
        if (ready && login())
            serve();
    }
    emitLine("connection closed " + m_peer);
}

bool Session::prelogin(bool& encryptLogin, bool& encryptSession)
{
    Packet message;
    if (!readMessage(message))
        return false;
    if (message.type != kPrelogin) {
        emitLine("prelogin expected, got packet type " + std::to_string(message.type));
        return false;
    }
    uint8_t clientEncryption = 2;
    Reader r(message.payload);
    for (;;) {
        const uint8_t option = r.u8();
        if (!r.ok() || option == 0xFF)
            break;
        const uint16_t offset = r.u16be();
        const uint16_t length = r.u16be();
        if (option == 0x01 && length >= 1 && offset < message.payload.size())
            clientEncryption = uint8_t(message.payload[offset]);
    }
    uint8_t answer = 2;
    switch (m_config.encryption) {
    case Encryption::Off:
        answer = 2; // NOT_SUP
        break;
    case Encryption::On:
        answer = clientEncryption == 0 ? 0 : clientEncryption == 2 ? 2 : 1;
        break;
    case Encryption::Required:
        answer = 3;
        break;
    }
    // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, terminator.
    Writer w;
    const uint16_t start = 5 * 5 + 1;
    const uint8_t options[] = {0x00, 0x01, 0x02, 0x03, 0x04};
    const uint16_t lengths[] = {6, 1, 1, 0, 1};
    uint16_t offset = start;
    for (int i = 0; i < 5; ++i) {
        w.u8(options[i]);
        w.u16be(offset);
        w.u16be(lengths[i]);
        offset = uint16_t(offset + lengths[i]);
    }
    w.u8(0xFF);
    const uint8_t version[] = {15, 0, 0x07, 0xD0, 0, 0};
    w.raw(version, 6);
    w.u8(answer);
    w.u8(0); // INSTOPT: the default instance
    w.u8(0); // MARS off
    if (!sendPackets(kTabularResult, w.bytes))
        return false;

    const bool refuse = (clientEncryption == 2 && answer == 3) ||
                        ((clientEncryption == 1 || clientEncryption == 3) && answer == 2);
    emitLine(std::string("prelogin client-encryption=") + encryptionName(clientEncryption) +
             " answered=" + encryptionName(answer) + (refuse ? " refused" : ""));
    if (refuse) {
        // A client that cannot encrypt facing REQ, or one that requires it facing NOT_SUP: the
        // connection ends ([MS-TDS] 2.2.6.5). The client may already be closing it.
        return false;
    }
    encryptLogin = answer != 2 && clientEncryption != 2;
    encryptSession = encryptLogin && (answer == 1 || answer == 3);
    return true;
}

bool Session::refuseLogin(const std::string& reason, const std::string& payload)
{
    emitLine("login refused user=" + m_user + " reason=" + reason);
    sendPackets(kTabularResult, payload);
    return false;
}

bool Session::login()
{
    Packet message;
    if (!readMessage(message))
        return false;
    if (message.type != kLogin7) {
        emitLine("login expected, got packet type " + std::to_string(message.type));
        return false;
    }
    const std::string& p = message.payload;
    Reader r(p);
    r.u32(); // length
    const uint32_t tdsVersion = r.u32();
    const uint32_t packetSize = r.u32();
    r.seek(27);
    const uint8_t flags3 = r.u8();
    auto field = [&](size_t at, bool password = false) {
        Reader f(p, at);
        const uint16_t offset = f.u16();
        const uint16_t length = f.u16();
        if (!f.ok() || size_t(offset) + size_t(length) * 2 > p.size())
            return QString();
        std::string bytes = p.substr(offset, size_t(length) * 2);
        if (password) {
            for (char& c : bytes) {
                uint8_t b = uint8_t(c) ^ 0xA5;
                c = char(uint8_t((b << 4) | (b >> 4)));
            }
        }
        return fromUtf16Bytes(bytes);
    };
    const QString host = field(36);
    const QString user = field(40);
    const QString password = field(44, true);
    const QString app = field(48);
    const QString database = field(68);
    m_user = utf8(user);
    const bool encrypted = m_mode == Mode::Tls;
    // Login-only encryption: TLS ends with LOGIN7, the answer already goes in the clear.
    if (encrypted && !m_encryptSession)
        dropTls();
    if (!r.ok() || p.size() < 94) {
        emitLine("login refused reason=malformed LOGIN7");
        return false;
    }
    // The client's packet size, within what SQL Server allows.
    if (packetSize >= 512 && packetSize <= 32767)
        m_packetSize = packetSize;

    auto refusal = [&](uint32_t number, uint8_t severity, const QString& text, bool with18456) {
        Writer w;
        putMessage(w, kError, number, 1, severity, text);
        if (with18456)
            putMessage(w, kError, 18456, 1, 14, u"Login failed for user '%1'."_s.arg(user));
        putDone(w, kDone, kDoneError, 0, 0);
        return w.bytes;
    };
    const uint8_t major = uint8_t(tdsVersion >> 24);
    if (tdsVersion < 0x72000000u || major > 0x74) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", tdsVersion);
        return refuseLogin(std::string("tds version ") + hex,
                           refusal(18456, 14, u"Login failed for user '%1'."_s.arg(user), false));
    }
    uint32_t ackVersion = 0x74000004;
    if (major == 0x72)
        ackVersion = 0x72090002;
    else if (major == 0x73)
        ackVersion = 0x730B0003;

    // PostgreSQL checks the login over TCP.
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [key, value] : m_config.postgres) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    const std::string pgUser = utf8(user);
    const std::string pgPassword = utf8(password);
    const std::string pgDatabase = database.isEmpty() ? pgUser : utf8(database);
    keys.insert(keys.end(), {"user", "password", "dbname", "client_encoding", "application_name", "options"});
    values.insert(values.end(), {pgUser.c_str(), pgPassword.c_str(), pgDatabase.c_str(), "UTF8",
                                 "corvane-tds-server", "-c DateStyle=ISO,MDY"});
    keys.push_back(nullptr);
    values.push_back(nullptr);
    m_pg = PQconnectStartParams(keys.data(), values.data(), 0);
    if (m_pg)
        PQsetErrorVerbosity(m_pg, PQERRORS_VERBOSE);
    if (m_pg && PQstatus(m_pg) != CONNECTION_BAD) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        PostgresPollingStatusType state = PGRES_POLLING_WRITING;
        while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
            pollfd q{PQsocket(m_pg), short(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count());
            if (left <= 0 || ::poll(&q, 1, left) == 0)
                break;
            state = PQconnectPoll(m_pg);
        }
    }
    if (!m_pg || PQstatus(m_pg) != CONNECTION_OK) {
        const std::string error = m_pg ? PQerrorMessage(m_pg) : "out of memory";
        static const QRegularExpression stateField(u"(?:FATAL|ERROR|PANIC):\\s+([0-9A-Z]{5}):"_s);
        const QString errorText = QString::fromStdString(error);
        const QRegularExpressionMatch match = stateField.match(errorText);
        const QString sqlstate = match.hasMatch() ? match.captured(1) : QString();
        if (m_pg) {
            PQfinish(m_pg);
            m_pg = nullptr;
        }
        if (sqlstate == u"28P01"_s || sqlstate == u"28000"_s)
            return refuseLogin("password (postgresql " + utf8(sqlstate) + ")",
                               refusal(18456, 14, u"Login failed for user '%1'."_s.arg(user), false));
        if (sqlstate == u"3D000"_s)
            return refuseLogin(
                "database (postgresql 3D000)",
                refusal(
                    4060, 11,
                    u"Cannot open database \"%1\" requested by the login. The login failed."_s.arg(database),
                    true));
        QString firstLine = errorText.trimmed().section(u'\n', 0, 0);
        firstLine.remove(pgPassword.empty() ? QString() : QString::fromStdString(pgPassword));
        return refuseLogin("postgresql " +
                               (sqlstate.isEmpty() ? std::string("unreachable") : utf8(sqlstate)) + ": " +
                               utf8(firstLine),
                           refusal(50000, 16,
                                   u"The database server behind the TDS test server refused or did not "
                                   u"answer: %1"_s.arg(firstLine),
                                   true));
    }

    Writer w;
    putEnvChangeText(w, 1, database.isEmpty() ? QString::fromStdString(pgDatabase) : database, u"master"_s);
    putMessage(w, kInfo, 5701, 2, 0,
               u"Changed database context to '%1'."_s.arg(QString::fromStdString(pgDatabase)));
    {
        Writer v;
        v.u8(5);
        v.raw(kCollation, 5);
        v.u8(0);
        putEnvChange(w, 7, v.bytes);
    }
    putEnvChangeText(w, 2, u"us_english"_s, QString());
    putMessage(w, kInfo, 5703, 1, 0, u"Changed language setting to us_english."_s);
    {
        Writer body;
        body.u8(1); // SQL_TSQL
        body.u32be(ackVersion);
        body.bVarChar(u"Microsoft SQL Server"_s);
        const uint8_t version[] = {15, 0, 0x07, 0xD0};
        body.raw(version, 4);
        w.u8(kLoginAck);
        w.u16(uint16_t(body.size()));
        w.raw(body.bytes);
    }
    putEnvChangeText(w, 4, QString::number(m_packetSize), QString::number(m_packetSize));
    if (flags3 & 0x10) {
        w.u8(kFeatureExtAck);
        w.u8(0xFF);
    }
    putDone(w, kDone, kDoneFinal, 0, 0);
    emitLine("login user=" + pgUser + " database=" + pgDatabase + " encrypted=" + (encrypted ? "yes" : "no") +
             " session-encrypted=" + (m_mode == Mode::Tls ? "yes" : "no") + " tds=" +
             (major == 0x74   ? "7.4"
              : major == 0x73 ? "7.3"
                              : "7.2") +
             " app=" + utf8(app));
    return sendPackets(kTabularResult, w.bytes);
}

// ---- requests -----------------------------------------------------------------------------

void Session::serve()
{
    for (;;) {
        Packet message;
        if (!readMessage(message))
            return;
        bool keep = true;
        switch (message.type) {
        case kSqlBatch:
            keep = onBatch(message.payload);
            break;
        case kRpc:
            keep = onRpc(message.payload);
            break;
        case kAttention:
            // It came after the answer was sent: acknowledge it all the same.
            emitLine("attention (after the answer)");
            keep = answerAttention();
            break;
        default: {
            emitLine("unsupported packet type " + std::to_string(message.type));
            Writer w;
            putMessage(w, kError, 50000, 1, 16,
                       u"The TDS test server does not handle packet type %1."_s.arg(message.type));
            putDone(w, kDone, kDoneError, 0, 0);
            keep = sendPackets(kTabularResult, w.bytes);
            break;
        }
        }
        if (!keep)
            return;
    }
}

bool Session::answerAttention()
{
    Writer w;
    putDone(w, kDone, kDoneAttn, 0, 0);
    return sendPackets(kTabularResult, w.bytes);
}

bool Session::cutNow(const std::string& partial)
{
    emitLine("fault cut: closing the connection mid-statement");
    if (!partial.empty())
        sendPackets(kTabularResult, partial, false);
    ::shutdown(m_fd, SHUT_RDWR);
    m_eof = true;
    return false;
}

namespace {

size_t skipAllHeaders(const std::string& payload)
{
    Reader r(payload);
    const uint32_t total = r.u32();
    // ALL_HEADERS (TDS 7.2+): its total length counts itself.
    if (r.ok() && total >= 4 && total <= payload.size())
        return total;
    return 0;
}

// The fixed answers to the session settings and probes FreeTDS and QODBC send.
bool isSessionSetting(const std::string& lower)
{
    return lower.rfind("set ", 0) == 0 || lower.rfind("if @@trancount", 0) == 0 ||
           lower.rfind("begin tran", 0) == 0 || lower.rfind("commit", 0) == 0 ||
           lower.rfind("rollback", 0) == 0;
}

std::string translateProbes(const std::string& sql)
{
    QString text = QString::fromStdString(sql);
    static const std::pair<QString, QString> probes[] = {
        {u"@@spid"_s, u"pg_backend_pid()"_s},
        {u"@@version"_s, u"'Microsoft SQL Server 2019 (corvane-tds-test over PostgreSQL)'"_s},
        {u"@@trancount"_s, u"0"_s},
        {u"@@servername"_s, u"'corvane-tds-test'"_s},
        {u"@@language"_s, u"'us_english'"_s},
        {u"db_name()"_s, u"current_database()"_s},
    };
    for (const auto& [from, to] : probes)
        text.replace(from, to, Qt::CaseInsensitive);
    return text.toStdString();
}

} // namespace

bool Session::onBatch(const std::string& payload)
{
    const std::string sql = utf8(fromUtf16Bytes(payload.substr(skipAllHeaders(payload))));
    emitLine("batch " + sql);
    const std::string lower = trimmedLower(sql);
    if (isSessionSetting(lower)) {
        Writer w;
        putDone(w, kDone, kDoneFinal, 0, 0);
        return sendPackets(kTabularResult, w.bytes);
    }
    std::string tokens;
    bool failed = false;
    switch (runStatement(translateProbes(translateSql(sql)), {}, false, tokens, failed)) {
    case Ran::Closed:
        return false;
    case Ran::Attention:
        return answerAttention();
    case Ran::Done:
        break;
    }
    return sendPackets(kTabularResult, tokens);
}

namespace {

const char* procedureName(uint16_t id)
{
    static const char* names[] = {nullptr,
                                  "sp_cursor",
                                  "sp_cursoropen",
                                  "sp_cursorprepare",
                                  "sp_cursorexecute",
                                  "sp_cursorprepexec",
                                  "sp_cursorunprepare",
                                  "sp_cursorfetch",
                                  "sp_cursoroption",
                                  "sp_cursorclose",
                                  "sp_executesql",
                                  "sp_prepare",
                                  "sp_execute",
                                  "sp_prepexec",
                                  "sp_prepexecrpc",
                                  "sp_unprepare"};
    return id < std::size(names) && names[id] ? names[id] : "unknown";
}

void putReturnStatus(Writer& w, int32_t status)
{
    w.u8(kReturnStatus);
    w.u32(uint32_t(status));
}

void putHandle(Writer& w, const std::string& name, int handle, uint16_t ordinal = 0)
{
    w.u8(kReturnValue);
    w.u16(ordinal);
    w.bVarChar(QString::fromStdString(name));
    w.u8(0x01); // output parameter
    w.u32(0);   // user type
    w.u16(0x0001);
    w.u8(kIntN);
    w.u8(4);
    w.u8(4);
    w.u32(uint32_t(handle));
}

} // namespace

bool Session::onRpc(const std::string& payload)
{
    Reader r(payload, skipAllHeaders(payload));
    Writer w;
    bool first = true;
    while (!r.atEnd()) {
        if (!first) {
            const uint8_t separator = r.u8(); // 0x80 (or 0xFF) between RPCs of one request
            (void)separator;
            if (r.atEnd())
                break;
        }
        first = false;
        std::string procedure;
        const uint16_t nameLength = r.u16();
        if (nameLength == 0xFFFF)
            procedure = procedureName(r.u16());
        else
            procedure = trimmedLower(utf8(r.utf16(nameLength)));
        r.u16(); // option flags
        std::vector<Param> params;
        while (r.ok() && !r.atEnd()) {
            const size_t at = r.pos();
            const uint8_t next = r.u8();
            if (next == 0x80 || next == 0xFF || next == 0xFE) {
                r.seek(at);
                break;
            }
            r.seek(at);
            Param p;
            p.name = utf8(r.bVarChar());
            const uint8_t status = r.u8();
            p.output = status & 0x01;
            if (!readTypedValue(r, p.type, p.isNull, p.text, p.integer, p.isInteger)) {
                emitLine("rpc " + procedure + ": cannot decode parameter " + p.name + " of type " +
                         std::to_string(p.type));
                Writer e;
                putMessage(e, kError, 8009, 1, 16,
                           u"The TDS test server cannot decode parameter type 0x%1."_s.arg(p.type, 2, 16,
                                                                                           QLatin1Char('0')));
                putDone(e, kDoneProc, kDoneError, 0, 0);
                return sendPackets(kTabularResult, e.bytes);
            }
            params.push_back(std::move(p));
        }
        if (!r.ok()) {
            emitLine("rpc " + procedure + ": malformed request");
            return false;
        }

        auto values = [&](size_t from) {
            std::vector<Param> out(params.begin() + std::ptrdiff_t(std::min(from, params.size())),
                                   params.end());
            return out;
        };
        std::string sql;
        std::vector<Param> bound;
        int handle = 0;
        std::string handleName;
        bool prepareOnly = false;
        bool unprepare = false;
        std::string describe;
        if (procedure == "sp_executesql" && !params.empty()) {
            sql = translateSql(params[0].text);
            bound = values(2);
            describe = params[0].text;
        } else if (procedure == "sp_prepexec" && params.size() >= 3) {
            handle = m_nextHandle++;
            handleName = params[0].name;
            sql = translateSql(params[2].text);
            m_prepared[handle] = sql;
            bound = values(3);
            describe = "handle=" + std::to_string(handle) + " " + params[2].text;
        } else if (procedure == "sp_prepare" && params.size() >= 3) {
            handle = m_nextHandle++;
            handleName = params[0].name;
            m_prepared[handle] = translateSql(params[2].text);
            prepareOnly = true;
            describe = "handle=" + std::to_string(handle) + " " + params[2].text;
        } else if (procedure == "sp_execute" && !params.empty()) {
            const auto found = m_prepared.find(int(params[0].integer));
            describe = "handle=" + std::to_string(params[0].integer);
            if (found != m_prepared.end()) {
                sql = found->second;
                describe += " " + sql;
            }
            bound = values(1);
        } else if (procedure == "sp_unprepare" && !params.empty()) {
            m_prepared.erase(int(params[0].integer));
            unprepare = true;
            describe = "handle=" + std::to_string(params[0].integer);
        } else if (procedure == "sp_cursoropen" && params.size() >= 2 &&
                   isSessionSetting(trimmedLower(params[1].text))) {
            // QODBC sends its "SET QUOTED_IDENTIFIER ON" on a static cursor, which FreeTDS opens as a
            // server cursor: a statement without rows opens none (cursor 0), as SQL Server answers.
            emitLine("rpc sp_cursoropen " + params[1].text);
            putDone(w, kDoneInProc, kDoneMore, 0, 0);
            putReturnStatus(w, 0);
            for (size_t i = 0; i < params.size(); ++i) {
                if (params[i].output)
                    putHandle(w, params[i].name, i == 0 ? 0 : int(params[i].integer), uint16_t(i));
            }
            putDone(w, kDoneProc, kDoneFinal, 0, 0);
            continue;
        } else if (procedure == "sp_cursorclose") {
            emitLine("rpc sp_cursorclose");
            putReturnStatus(w, 0);
            putDone(w, kDoneProc, kDoneFinal, 0, 0);
            continue;
        } else {
            emitLine("rpc " + procedure + " (not handled)");
            // Server cursors over rows (sp_cursoropen on a SELECT, what a scrollable cursor asks for)
            // and other procedures are beyond this test server.
            putMessage(w, kError, 2812, 62, 16,
                       u"Could not find stored procedure '%1' (the TDS test server answers forward-only "
                       u"statements only)."_s.arg(QString::fromStdString(procedure)));
            putDone(w, kDoneProc, kDoneError, 0, 0);
            continue;
        }
        std::string shown = describe;
        for (size_t i = 0; i < bound.size(); ++i) {
            char type[8];
            std::snprintf(type, sizeof type, ":%02x", bound[i].type); // the TDS type it came as
            shown += (i ? ", " : " [") + (bound[i].isNull ? std::string("null") : "'" + bound[i].text + "'") +
                     type + (i + 1 == bound.size() ? "]" : "");
        }
        emitLine("rpc " + procedure + " " + shown);

        bool failed = false;
        if (!prepareOnly && !unprepare) {
            if (sql.empty()) {
                putMessage(w, kError, 8179, 1, 16,
                           u"Could not find prepared statement with handle %1."_s.arg(params[0].integer));
                putDone(w, kDoneProc, kDoneError, 0, 0);
                continue;
            }
            // Parameters in the order of their @Pn names where they carry them.
            std::stable_sort(bound.begin(), bound.end(), [](const Param& a, const Param& b) {
                auto number = [](const Param& p) {
                    return p.name.size() > 2 && (p.name[1] == 'P' || p.name[1] == 'p')
                               ? std::atoi(p.name.c_str() + 2)
                               : 0;
                };
                return number(a) < number(b);
            });
            std::string tokens;
            switch (runStatement(sql, bound, true, tokens, failed)) {
            case Ran::Closed:
                return false;
            case Ran::Attention:
                return answerAttention();
            case Ran::Done:
                break;
            }
            w.raw(tokens);
        }
        putReturnStatus(w, failed ? -6 : 0);
        if (handle)
            putHandle(w, handleName, handle);
        putDone(w, kDoneProc, failed ? kDoneError : kDoneFinal, 0, 0);
    }
    return sendPackets(kTabularResult, w.bytes);
}

Session::Ran Session::runStatement(const std::string& sql, const std::vector<Param>& params, bool inProc,
                                   std::string& tokens, bool& failed)
{
    Outcome outcome = execute(sql, params);
    auto release = [&] {
        for (PGresult* result : outcome.results)
            PQclear(result);
        outcome.results.clear();
    };
    if (outcome.clientGone) {
        release();
        return Ran::Closed;
    }
    if (outcome.attention) {
        release();
        emitLine("attention: statement cancelled");
        return Ran::Attention;
    }
    Writer w;
    std::string partial;
    const uint8_t doneToken = inProc ? kDoneInProc : kDone;
    if (!outcome.failure.empty()) {
        putMessage(w, kError, 50000, 1, 16, QString::fromStdString(outcome.failure).trimmed());
        putDone(w, doneToken, uint16_t(kDoneError | (inProc ? kDoneMore : 0)), 0xC1, 0);
        failed = true;
    }
    const size_t count = outcome.results.size();
    for (size_t i = 0; i < count; ++i) {
        PGresult* result = outcome.results[i];
        const uint16_t more = (inProc || i + 1 < count) ? kDoneMore : 0;
        switch (PQresultStatus(result)) {
        case PGRES_TUPLES_OK: {
            const std::vector<Column> columns = describe(result);
            putColMetadata(w, columns);
            if (partial.empty())
                partial = w.bytes;
            const int rows = PQntuples(result);
            for (int row = 0; row < rows; ++row)
                putRow(w, result, row, columns);
            putDone(w, doneToken, uint16_t(kDoneCount | more), 0xC1, uint64_t(rows));
            break;
        }
        case PGRES_COMMAND_OK: {
            const char* affected = PQcmdTuples(result);
            if (affected && *affected)
                putDone(w, doneToken, uint16_t(kDoneCount | more), 0xC1,
                        std::strtoull(affected, nullptr, 10));
            else
                putDone(w, doneToken, more, 0xC1, 0);
            break;
        }
        case PGRES_EMPTY_QUERY:
            putDone(w, doneToken, more, 0, 0);
            break;
        default: {
            const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
            const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
            const QString text =
                QString::fromUtf8(primary ? primary : PQresultErrorMessage(result)).trimmed();
            emitLine("statement error " + std::string(state ? state : "?????") + " " + utf8(text));
            putMessage(w, kError, errorNumber(state), 1, 16, text);
            putDone(w, doneToken, uint16_t(kDoneError | more), 0xC1, 0);
            failed = true;
            break;
        }
        }
    }
    if (count == 0 && outcome.failure.empty())
        putDone(w, doneToken, inProc ? kDoneMore : kDoneFinal, 0, 0);
    release();
    if (m_state.cutArmed.exchange(false)) {
        cutNow(partial.empty() ? w.bytes.substr(0, w.bytes.size() / 2) : partial);
        return Ran::Closed;
    }
    tokens += w.bytes;
    return Ran::Done;
}

Session::Outcome Session::execute(const std::string& sql, const std::vector<Param>& params)
{
    Outcome outcome;
    std::vector<const char*> values;
    for (const Param& p : params)
        values.push_back(p.isNull ? nullptr : p.text.c_str());
    const int sent = params.empty() ? PQsendQuery(m_pg, sql.c_str())
                                    : PQsendQueryParams(m_pg, sql.c_str(), int(params.size()), nullptr,
                                                        values.data(), nullptr, nullptr, 0);
    if (!sent) {
        outcome.failure = PQerrorMessage(m_pg);
        return outcome;
    }
    bool cancelled = false;
    auto cancel = [&] {
        if (cancelled)
            return;
        cancelled = true;
        if (PGcancel* handle = PQgetCancel(m_pg)) {
            char error[256];
            PQcancel(handle, error, sizeof error);
            PQfreeCancel(handle);
        }
    };
    for (;;) {
        if (!PQconsumeInput(m_pg)) {
            outcome.failure = PQerrorMessage(m_pg);
            break;
        }
        bool finished = false;
        while (!PQisBusy(m_pg)) {
            PGresult* result = PQgetResult(m_pg);
            if (!result) {
                finished = true;
                break;
            }
            outcome.results.push_back(result);
        }
        if (finished)
            break;
        // An ATTENTION packet waiting in what the client sent?
        if (!outcome.attention && m_in.size() >= kHeaderSize && uint8_t(m_in[0]) == kAttention) {
            const size_t length = (size_t(uint8_t(m_in[2])) << 8) | uint8_t(m_in[3]);
            if (m_in.size() >= length) {
                m_in.erase(0, std::max(length, kHeaderSize));
                outcome.attention = true;
                emitLine("attention");
                cancel();
            }
        }
        pollfd fds[2] = {{PQsocket(m_pg), POLLIN, 0}, {m_fd, POLLIN, 0}};
        const nfds_t count = m_eof ? 1 : 2;
        if (::poll(fds, count, -1) < 0 && errno != EINTR)
            break;
        if (count == 2 && fds[1].revents) {
            if (!fillInput(0)) {
                outcome.clientGone = true;
                cancel();
            }
        }
    }
    return outcome;
}

} // namespace corvane::tds
