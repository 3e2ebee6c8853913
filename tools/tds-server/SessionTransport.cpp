/*
 * Moves TDS packets between the client socket and the session, either as plain bytes or through
 * OpenSSL using memory BIOs. Bytes from recv are appended to m_in as they are, or fed to m_rbio
 * and decrypted into m_in. takePacket slices whole packets off the front of m_in, and readMessage
 * joins them until a packet carries the EOM status. Outgoing payloads are split into packets of at
 * most m_packetSize bytes, each stamped with the next m_packetId, then sent raw or through
 * SSL_write, with flushTls draining m_wbio to the socket. During tlsHandshake (Mode::Handshake)
 * the TLS records travel inside PRELOGIN packets; after it the mode is Tls until dropTls.
 */
#include "Session.h"
#include "TdsWire.h"

#include <cerrno>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::tds {

// Returns true whenever reading may go on, even if nothing arrived (poll timeout, EINTR, EAGAIN,
// or TLS wanting more bytes). Returns false after end of stream, a TLS failure, or another
// poll/recv error. A timeoutMs of -1 waits without limit.
bool Session::fillInput(int timeoutMs)
{
    // Once end of stream is seen, every later call fails at once, so the read loops above it stop.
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
    // In Plain and Handshake modes the bytes go to m_in unchanged; during the handshake
    // tlsHandshake reads them back as PRELOGIN packets.
    if (m_mode != Mode::Tls) {
        m_in.append(buffer, size_t(got));
        return true;
    }
    // Encrypted bytes go into the read BIO, and the loop decrypts every record that is complete.
    BIO_write(m_rbio, buffer, int(got));
    for (;;) {
        char plain[16384];
        const int n = SSL_read(m_ssl, plain, sizeof plain);
        if (n > 0) {
            m_in.append(plain, size_t(n));
            continue;
        }
        const int error = SSL_get_error(m_ssl, n);
        // SSL_read can queue output of its own, so the write BIO is drained before the error is
        // judged.
        flushTls(false);
        // WANT_READ means a record is still partial and more socket bytes are needed; any other
        // result ends the stream.
        if (error == SSL_ERROR_WANT_READ)
            return true;
        m_eof = true;
        return false;
    }
}

// Header: byte 0 is the type, byte 1 the status, and bytes 2-3 the big-endian total length
// including the 8-byte header. For example, 00 10 gives 16, so the payload is 8 bytes. Returns
// false while a packet is incomplete and leaves m_in as it is.
bool Session::takePacket(Packet& packet)
{
    if (m_in.size() < kHeaderSize)
        return false;
    const size_t length = (size_t(uint8_t(m_in[2])) << 8) | uint8_t(m_in[3]);
    // A length below the header size could never consume its own header.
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
        // Only the EOM bit ends the message; the type and status kept are those of the last
        // packet.
        if (packet.status & kStatusEom)
            return true;
    }
}

bool Session::sendBytes(const char* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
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
    // With the default 4096 the room is 4088, so 5000 bytes of TLS output become two PRELOGIN
    // packets: 4088 bytes with status 0, then 912 bytes with EOM.
    const size_t room = m_packetSize - kHeaderSize;
    std::string packets;
    for (size_t at = 0; at < out.size(); at += room) {
        const size_t chunk = std::min(room, out.size() - at);
        const size_t length = chunk + kHeaderSize;
        packets += char(kPrelogin);
        packets += char(at + chunk >= out.size() ? kStatusEom : 0);
        packets += char(length >> 8);
        packets += char(length & 0xFF);
        // Bytes 4-5 (SPID) and byte 7 (window) are zero; byte 6 is the packet id, which wraps at
        // 256 because it is a uint8_t.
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
    // The do-while loop means an empty payload still goes out as one header-only packet.
    do {
        const size_t chunk = std::min(room, payload.size() - at);
        const bool last = at + chunk >= payload.size();
        const size_t length = chunk + kHeaderSize;
        packets += char(type);
        // With endOfMessage false the last packet lacks EOM, so a later call can continue the same
        // message.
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
        // The whole framed stream is encrypted, headers included, and each write is flushed to the
        // socket unwrapped.
        const int n = SSL_write(m_ssl, packets.data() + done, int(packets.size() - done));
        if (n <= 0)
            return false;
        done += size_t(n);
        if (!flushTls(false))
            return false;
    }
    return true;
}

// Needs m_config.tls to be set.
bool Session::tlsHandshake()
{
    m_ssl = SSL_new(m_config.tls);
    m_rbio = BIO_new(BIO_s_mem());
    m_wbio = BIO_new(BIO_s_mem());
    // From here m_ssl owns both BIOs.
    SSL_set_bio(m_ssl, m_rbio, m_wbio);
    SSL_set_accept_state(m_ssl);
    m_mode = Mode::Handshake;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(m_ssl);
        // The flush runs on every round, including the one where r is 1, so the server's last
        // handshake flight is sent.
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
        // The client's handshake records arrive as PRELOGIN message payloads.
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

// Can be called whether or not TLS was set up.
void Session::dropTls()
{
    if (m_ssl)
        SSL_free(m_ssl); // frees both BIOs
    m_ssl = nullptr;
    m_rbio = m_wbio = nullptr;
    if (m_mode != Mode::Plain)
        m_mode = Mode::Plain;
}
} // namespace corvane::tds
