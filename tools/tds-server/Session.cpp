/*
 * Serves one TDS client on top of PostgreSQL. run takes it through PRELOGIN (the encryption
 * choice), an optional TLS handshake, LOGIN7, which opens a libpq connection with the client's own
 * user, password and database, then serve, which answers SQL batches and RPCs until the client
 * leaves. Batches and RPCs both go through runStatement, which has execute run the SQL and turns
 * its libpq results into TDS tokens; execute watches the PostgreSQL and client sockets together so
 * an ATTENTION cancels the query. Prepared statements stay in m_prepared under handles from
 * m_nextHandle for the session. The shared ServerState's cutArmed flag makes one statement's
 * answer stop mid-stream.
 */
#include "Session.h"

#include "ResultSets.h"
#include "SqlText.h"
#include "TdsWire.h"
#include "Tokens.h"
#include "Values.h"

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

// The static mutex keeps lines written from different threads from interleaving; newlines inside a
// line become spaces so each event stays one line of output.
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

// Names of the PRELOGIN ENCRYPTION byte values, for log lines.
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

} // namespace

// ===========================================================================================

Session::Session(int fd, std::string peer, const ServerConfig& config, ServerState& state)
    : m_fd(fd), m_peer(std::move(peer)), m_config(config), m_state(state)
{
}

Session::~Session()
{
    // TLS is taken down before the socket is closed; PQfinish runs only when login left a
    // PostgreSQL connection.
    dropTls();
    if (m_pg)
        PQfinish(m_pg);
    if (m_fd >= 0)
        ::close(m_fd);
}

// ---- session ------------------------------------------------------------------------------

void Session::run()
{
    emitLine("connection from " + m_peer);
    // Both stay false unless prelogin agrees on encryption.
    bool encryptLogin = false;
    bool encryptSession = false;
    if (prelogin(encryptLogin, encryptSession)) {
        bool ready = true;
        if (encryptLogin)
            ready = tlsHandshake();
        // Stored before login, which reads it to decide whether TLS stays on after LOGIN7.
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
    // 2 (NOT_SUP) stands when the client sends no ENCRYPTION option.
    uint8_t clientEncryption = 2;
    Reader r(message.payload);
    for (;;) {
        // Each option is a token byte, a big-endian offset from the payload start and a length,
        // until 0xFF; only ENCRYPTION (0x01) is read, and only when its offset lies inside the
        // payload.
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
        // On follows the client: OFF gets OFF (login-only encryption), NOT_SUP gets NOT_SUP, ON or
        // REQ gets ON.
        answer = clientEncryption == 0 ? 0 : clientEncryption == 2 ? 2 : 1;
        break;
    case Encryption::Required:
        answer = 3;
        break;
    }
    // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, terminator.
    Writer w;
    // Five 5-byte option entries and the terminator put the data at 26; with lengths 6, 1, 1, 0, 1
    // the offsets are 26, 32, 33, 34, 34, so THREADID is empty and MARS shares its offset.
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
    // Server version bytes, the same ones LOGINACK sends later.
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
    // TLS runs when neither side said NOT_SUP, and covers the whole session only when the answer
    // was ON or REQ. Example: a client saying OFF to On gets OFF back, so only LOGIN7 is
    // encrypted.
    encryptLogin = answer != 2 && clientEncryption != 2;
    encryptSession = encryptLogin && (answer == 1 || answer == 3);
    return true;
}

// The refusal tokens are sent without checking the result; false always comes back so run ends the
// connection.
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
    // Fixed part of LOGIN7: total length, TDS version, packet size; the byte at offset 27 holds
    // the flags whose 0x10 bit asks for the feature extension acknowledged at the end.
    r.u32(); // length
    const uint32_t tdsVersion = r.u32();
    const uint32_t packetSize = r.u32();
    r.seek(27);
    const uint8_t flags3 = r.u8();
    // Each variable field is found through a little-endian offset and a character count stored at
    // a fixed place; the count is in UTF-16 units, so the field takes twice as many bytes. A field
    // reaching past the payload reads as empty.
    auto field = [&](size_t at, bool password = false) {
        Reader f(p, at);
        const uint16_t offset = f.u16();
        const uint16_t length = f.u16();
        if (!f.ok() || size_t(offset) + size_t(length) * 2 > p.size())
            return QString();
        std::string bytes = p.substr(offset, size_t(length) * 2);
        if (password) {
            // Each password byte arrives with its nibbles swapped and then XORed with 0xA5; XOR
            // first, then swap back, to restore it.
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
    // Taken before dropTls, so the log still says LOGIN7 came over TLS.
    const bool encrypted = m_mode == Mode::Tls;
    // Login-only encryption: TLS ends with LOGIN7, the answer already goes in the clear.
    if (encrypted && !m_encryptSession)
        dropTls();
    // A payload shorter than 94 bytes, or a read past its end above, ends the connection with no
    // answer at all.
    if (!r.ok() || p.size() < 94) {
        emitLine("login refused reason=malformed LOGIN7");
        return false;
    }
    // The client's packet size, within what SQL Server allows.
    if (packetSize >= 512 && packetSize <= 32767)
        m_packetSize = packetSize;

    // Builds a refused login's tokens: the given error, optionally the generic 18456 after it,
    // then DONE with the error bit.
    auto refusal = [&](uint32_t number, uint8_t severity, const QString& text, bool with18456) {
        Writer w;
        putMessage(w, kError, number, 1, severity, text);
        if (with18456)
            putMessage(w, kError, 18456, 1, 14, u"Login failed for user '%1'."_s.arg(user));
        putDone(w, kDone, kDoneError, 0, 0);
        return w.bytes;
    };
    const uint8_t major = uint8_t(tdsVersion >> 24);
    // Only TDS 7.2 to 7.4 are accepted, judged by the version's top byte; anything older or newer
    // gets 18456.
    if (tdsVersion < 0x72000000u || major > 0x74) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", tdsVersion);
        return refuseLogin(std::string("tds version ") + hex,
                           refusal(18456, 14, u"Login failed for user '%1'."_s.arg(user), false));
    }
    // LOGINACK answers with a version matching the client's: 7.4 by default, 7.2 and 7.3 their
    // own.
    uint32_t ackVersion = 0x74000004;
    if (major == 0x72)
        ackVersion = 0x72090002;
    else if (major == 0x73)
        ackVersion = 0x730B0003;

    // PostgreSQL checks the login over TCP.
    std::vector<const char*> keys;
    std::vector<const char*> values;
    // The configured connection parameters come first, the login's after; libpq's keyword and
    // value arrays end with a null entry each.
    for (const auto& [key, value] : m_config.postgres) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    const std::string pgUser = utf8(user);
    const std::string pgPassword = utf8(password);
    // No database name means one named after the user, as PostgreSQL does itself.
    const std::string pgDatabase = database.isEmpty() ? pgUser : utf8(database);
    keys.insert(keys.end(), {"user", "password", "dbname", "client_encoding", "application_name", "options"});
    values.insert(values.end(), {pgUser.c_str(), pgPassword.c_str(), pgDatabase.c_str(), "UTF8",
                                 "corvane-tds-server", "-c DateStyle=ISO,MDY"});
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The connection is started without blocking; the loop drives PQconnectPoll, waiting for the
    // socket to read or write as it asks, all within one 30-second deadline.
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
            // A timeout or a spent deadline leaves the connection not OK, handled below as a
            // failure.
            if (left <= 0 || ::poll(&q, 1, left) == 0)
                break;
            state = PQconnectPoll(m_pg);
        }
    }
    if (!m_pg || PQstatus(m_pg) != CONNECTION_OK) {
        const std::string error = m_pg ? PQerrorMessage(m_pg) : "out of memory";
        // Verbose errors carry the SQLSTATE after the severity, as in "FATAL:  28P01: password
        // authentication failed".
        static const QRegularExpression stateField(u"(?:FATAL|ERROR|PANIC):\\s+([0-9A-Z]{5}):"_s);
        const QString errorText = QString::fromStdString(error);
        const QRegularExpressionMatch match = stateField.match(errorText);
        const QString sqlstate = match.hasMatch() ? match.captured(1) : QString();
        if (m_pg) {
            PQfinish(m_pg);
            m_pg = nullptr;
        }
        // A bad password or refused role gets 18456 alone; a missing database gets 4060 and then
        // 18456; anything else, unreachable included, gets 50000 with the first error line.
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
        // The password is removed from that line so it reaches neither the log nor the client's
        // message.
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
    // ENVCHANGE 1 (database): the new name is the client's, else the one PostgreSQL opened; the
    // old one is master.
    putEnvChangeText(w, 1, database.isEmpty() ? QString::fromStdString(pgDatabase) : database, u"master"_s);
    putMessage(w, kInfo, 5701, 2, 0,
               u"Changed database context to '%1'."_s.arg(QString::fromStdString(pgDatabase)));
    {
        // ENVCHANGE 7 (collation): a length of 5 and the collation bytes as the new value, an
        // empty old value.
        Writer v;
        v.u8(5);
        v.raw(kCollation, 5);
        v.u8(0);
        putEnvChange(w, 7, v.bytes);
    }
    putEnvChangeText(w, 2, u"us_english"_s, QString());
    putMessage(w, kInfo, 5703, 1, 0, u"Changed language setting to us_english."_s);
    {
        // LOGINACK body: interface, TDS version big-endian, program name, server version; its
        // length goes before it.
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
    // ENVCHANGE 4 (packet size): the negotiated size as both new and old value.
    putEnvChangeText(w, 4, QString::number(m_packetSize), QString::number(m_packetSize));
    // A client that asked for the feature extension gets an acknowledgement with no features, just
    // the terminator.
    if (flags3 & 0x10) {
        w.u8(kFeatureExtAck);
        w.u8(0xFF);
    }
    putDone(w, kDone, kDoneFinal, 0, 0);
    // "session-encrypted" reads m_mode after dropTls, so it tells whether TLS is still on.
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
    // One whole message per turn; any handler answering false ends the session.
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
        // An ATTENTION during a statement is consumed in execute, so one arriving here came after
        // the answer.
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

// Sends the partial tokens if any, then shuts the socket both ways; m_eof stops execute from
// polling the client again.
bool Session::cutNow(const std::string& partial)
{
    emitLine("fault cut: closing the connection mid-statement");
    if (!partial.empty())
        sendPackets(kTabularResult, partial, false);
    ::shutdown(m_fd, SHUT_RDWR);
    m_eof = true;
    return false;
}

bool Session::onBatch(const std::string& payload)
{
    // After ALL_HEADERS the batch payload is the SQL text in UTF-16.
    const std::string sql = utf8(fromUtf16Bytes(payload.substr(skipAllHeaders(payload))));
    emitLine("batch " + sql);
    const std::string lower = trimmedLower(sql);
    // Session SET statements get a bare final DONE and never reach PostgreSQL.
    if (isSessionSetting(lower)) {
        Writer w;
        putDone(w, kDone, kDoneFinal, 0, 0);
        return sendPackets(kTabularResult, w.bytes);
    }
    std::string tokens;
    bool failed = false;
    // Batch SQL goes through translateSql and then translateProbes, without parameters and outside
    // a procedure, so results end with plain DONE tokens.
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
    // Procedure ids 1 to 15; id 0 and ids past the table give "unknown", which onRpc answers as a
    // procedure it does not handle.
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

// RETURNVALUE token: ordinal, name, output status, user type, flags, an INTN(4) type, then the
// value's length and the value.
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
    // One request may hold several RPCs; their answers collect in w and go back in one message at
    // the end.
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
        // A name length of 0xFFFF means a procedure id follows instead of a name.
        if (nameLength == 0xFFFF)
            procedure = procedureName(r.u16());
        else
            procedure = trimmedLower(utf8(r.utf16(nameLength)));
        r.u16(); // option flags
        std::vector<Param> params;
        while (r.ok() && !r.atEnd()) {
            const size_t at = r.pos();
            const uint8_t next = r.u8();
            // The parameter list ends at the next RPC's separator or at 0xFE; the byte is only
            // peeked, then the reader goes back.
            if (next == 0x80 || next == 0xFF || next == 0xFE) {
                r.seek(at);
                break;
            }
            r.seek(at);
            Param p;
            p.name = utf8(r.bVarChar());
            const uint8_t status = r.u8();
            // Status bit 0x01 marks an output parameter.
            p.output = status & 0x01;
            if (!readTypedValue(r, p.type, p.isNull, p.text, p.integer, p.isInteger)) {
                emitLine("rpc " + procedure + ": cannot decode parameter " + p.name + " of type " +
                         std::to_string(p.type));
                Writer e;
                putMessage(e, kError, 8009, 1, 16,
                           u"The TDS test server cannot decode parameter type 0x%1."_s.arg(p.type, 2, 16,
                                                                                           QLatin1Char('0')));
                putDone(e, kDoneProc, kDoneError, 0, 0);
                // A parameter that cannot be decoded is answered with that error alone, and the
                // request ends there.
                return sendPackets(kTabularResult, e.bytes);
            }
            params.push_back(std::move(p));
        }
        if (!r.ok()) {
            emitLine("rpc " + procedure + ": malformed request");
            return false;
        }

        // Parameters from index `from` onward; an index past the end gives none.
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
        // sp_executesql: parameter 0 is the SQL, parameter 1 the declarations, the values start at
        // 2.
        if (procedure == "sp_executesql" && !params.empty()) {
            sql = translateSql(params[0].text);
            bound = values(2);
            describe = params[0].text;
        } else if (procedure == "sp_prepexec" && params.size() >= 3) {
            // sp_prepexec: parameter 0 receives the handle, parameter 2 is the SQL, the values
            // start at 3; the translated SQL is kept under a new handle that is not reused.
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
            // sp_prepare stores the statement and returns its handle without running it.
            prepareOnly = true;
            describe = "handle=" + std::to_string(handle) + " " + params[2].text;
        } else if (procedure == "sp_execute" && !params.empty()) {
            const auto found = m_prepared.find(int(params[0].integer));
            describe = "handle=" + std::to_string(params[0].integer);
            // An unknown handle leaves sql empty, answered with 8179 below.
            if (found != m_prepared.end()) {
                sql = found->second;
                describe += " " + sql;
            }
            bound = values(1);
        } else if (procedure == "sp_unprepare" && !params.empty()) {
            // Erasing a handle that is not there changes nothing; the answer is the same return
            // status and DONE.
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
            // Each output parameter comes back as a RETURNVALUE: the first (the cursor) as 0, any
            // other with the integer it was sent with.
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
        // The log line shows each bound value with the TDS type it came as.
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
            // Inside a procedure results end with DONEINPROC; failed becomes true when any of them
            // is an error.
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
        // A failed statement returns status -6, else 0; prepare and prepexec also return their
        // handle.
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
    // The PGresults from execute are owned here and cleared by release on every path.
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
    // Within an RPC every result carries the MORE bit, since the procedure's DONEPROC follows.
    const uint8_t doneToken = inProc ? kDoneInProc : kDone;
    // A libpq send or read failure is reported first, before any results that came.
    if (!outcome.failure.empty()) {
        putMessage(w, kError, 50000, 1, 16, QString::fromStdString(outcome.failure).trimmed());
        putDone(w, doneToken, uint16_t(kDoneError | (inProc ? kDoneMore : 0)), 0xC1, 0);
        failed = true;
    }
    const size_t count = outcome.results.size();
    for (size_t i = 0; i < count; ++i) {
        PGresult* result = outcome.results[i];
        // Outside a procedure only the last result is sent without MORE.
        const uint16_t more = (inProc || i + 1 < count) ? kDoneMore : 0;
        switch (PQresultStatus(result)) {
        case PGRES_TUPLES_OK: {
            const std::vector<Column> columns = describe(result);
            putColMetadata(w, columns);
            // The bytes up to the first COLMETADATA are kept as the answer a cut sends.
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
            // Commands without a row count give an empty string, so their DONE has no COUNT bit.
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
            // Error results are logged with their SQLSTATE, which picks the SQL Server number; the
            // primary message is preferred over the full text.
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
    // A statement with no results and no failure still needs its own DONE.
    if (count == 0 && outcome.failure.empty())
        putDone(w, doneToken, inProc ? kDoneMore : kDoneFinal, 0, 0);
    release();
    // exchange(false) makes one arming cut only one statement, whichever session runs it; the cut
    // sends the kept COLMETADATA part, else the first half of the tokens.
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
    // A NULL parameter goes as a null pointer; the pointers refer to the params' strings, which
    // live until the call returns.
    for (const Param& p : params)
        values.push_back(p.isNull ? nullptr : p.text.c_str());
    // Without parameters PQsendQuery may run several statements, each its own result; with them
    // PQsendQueryParams sends text values and leaves their types for PostgreSQL to infer.
    const int sent = params.empty() ? PQsendQuery(m_pg, sql.c_str())
                                    : PQsendQueryParams(m_pg, sql.c_str(), int(params.size()), nullptr,
                                                        values.data(), nullptr, nullptr, 0);
    if (!sent) {
        outcome.failure = PQerrorMessage(m_pg);
        return outcome;
    }
    bool cancelled = false;
    // The cancel request is sent at most once; the query still ends through the results read
    // below.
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
        // Reads what the PostgreSQL socket has, then takes every result complete without blocking;
        // a null result means the query has finished.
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
        // Waits on both sockets with no timeout; after the client's end of input only
        // PostgreSQL's; an interrupted poll is retried.
        pollfd fds[2] = {{PQsocket(m_pg), POLLIN, 0}, {m_fd, POLLIN, 0}};
        const nfds_t count = m_eof ? 1 : 2;
        if (::poll(fds, count, -1) < 0 && errno != EINTR)
            break;
        if (count == 2 && fds[1].revents) {
            // When the client is gone the query is cancelled, and the loop goes on until
            // PostgreSQL has ended it.
            if (!fillInput(0)) {
                outcome.clientGone = true;
                cancel();
            }
        }
    }
    return outcome;
}

} // namespace corvane::tds
