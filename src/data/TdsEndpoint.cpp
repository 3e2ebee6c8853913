/*
 * Probes an SQL Server endpoint over TCP with the TDS pre-login exchange. ask sends one pre-login
 * request and reads the encryption option from the reply. fetchCertificate goes further: after
 * that reply it runs a TLS client over memory BIOs, whose records travel inside pre-login packets,
 * until the server's certificate arrives. takePackets cuts the received stream into whole packets
 * and encryptionAnswer parses a reply. Both coroutines wire socket signals to an AsyncWait and
 * ignore anything the socket reports after the wait has ended.
 */
#include "data/TdsEndpoint.h"

#include "eventloop/AsyncWait.h"

#include <QTcpSocket>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>

using namespace Qt::StringLiterals;

namespace corvane::TdsEndpoint {
namespace {

constexpr quint8 kPreloginPacket = 0x12;
constexpr quint8 kTabularResultPacket = 0x04;
constexpr quint8 kEndOfMessage = 0x01;
constexpr quint8 kOptionVersion = 0x00;
constexpr quint8 kOptionEncryption = 0x01;
constexpr quint8 kOptionTerminator = 0xFF;
constexpr quint8 kEncryptOn = 0x01;
// Header layout as packetHeader builds it: type, status, two-byte big-endian length that includes
// the header, two session bytes, packet number, window.
constexpr int kHeaderSize = 8;

// The caller must ensure bytes `at` and `at + 1` exist.
quint16 bigEndian16(const QByteArray& data, int at)
{
    return quint16((quint8(data[at]) << 8) | quint8(data[at + 1]));
}

void appendBigEndian16(QByteArray& data, quint16 value)
{
    data.append(char(value >> 8));
    data.append(char(value & 0xFF));
}

// The limit includes the header, so each packet carries at most 4088 payload bytes.
constexpr int kLargestPacket = 4096;

// The length counts the header too: a 100-byte payload gives 108. Session and window are zero.
QByteArray packetHeader(quint8 type, bool last, int payloadSize, quint8 packetNumber)
{
    QByteArray header;
    header.append(char(type));
    header.append(char(last ? kEndOfMessage : 0));
    appendBigEndian16(header, quint16(kHeaderSize + payloadSize));
    header.append(QByteArray("\x00\x00", 2));
    header.append(char(packetNumber));
    header.append(char(0));
    return header;
}

// Whole TDS packets taken off the front of `buffer`.
QList<QByteArray> takePackets(QByteArray& buffer, bool* malformed)
{
    QList<QByteArray> packets;
    // An incomplete trailing packet stays in `buffer` so the next read can complete it.
    while (buffer.size() >= kHeaderSize) {
        const int length = bigEndian16(buffer, 2);
        // A length below 8 cannot even cover its own header. Stopping here also keeps a zero
        // length from looping forever without consuming bytes.
        if (length < kHeaderSize) {
            *malformed = true;
            break;
        }
        if (buffer.size() < length)
            break;
        packets << buffer.left(length);
        buffer.remove(0, length);
    }
    return packets;
}

struct SslFree
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

QString openSslError()
{
    // Only the earliest queued error is reported; the rest are cleared. Code 0 means nothing was
    // queued, e.g. when the peer stopped mid-handshake.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return u"the handshake did not complete"_s;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// A TLS client over memory: what it writes goes out inside pre-login packets, what the server sends
// inside them comes back in. Verification is off on purpose: only the certificate is wanted.
class PreloginHandshake
{
public:
    // Must succeed before feed or step is used. Versions below TLS 1.2 are refused.
    bool start()
    {
        m_context.reset(SSL_CTX_new(TLS_client_method()));
        if (!m_context)
            return false;
        SSL_CTX_set_min_proto_version(m_context.get(), TLS1_2_VERSION);
        SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_NONE, nullptr);
        m_ssl.reset(SSL_new(m_context.get()));
        if (!m_ssl)
            return false;
        m_in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        SSL_set_bio(m_ssl.get(), m_in, m_out);
        SSL_set_connect_state(m_ssl.get());
        return true;
    }

    // Runs the handshake as far as the bytes allow; true once it is complete, false while it waits
    // for more or when it failed (see failed()).
    bool step()
    {
        // Any error other than WANT_READ is kept in m_failure; the caller checks it only after
        // sending the outgoing bytes, so an alert still reaches the server.
        const int result = SSL_do_handshake(m_ssl.get());
        if (result == 1)
            return true;
        if (SSL_get_error(m_ssl.get(), result) != SSL_ERROR_WANT_READ)
            m_failure = openSslError();
        return false;
    }

    void feed(const QByteArray& payload) { BIO_write(m_in, payload.constData(), int(payload.size())); }

    // Drains every TLS record waiting in m_out and splits them into pre-login packets. Only the
    // final one is marked end of message, e.g. 5000 bytes become a 4088-byte packet and a 912-byte
    // last one. With nothing pending, the result is empty.
    QByteArray takeOutgoingPackets()
    {
        QByteArray records;
        char buffer[4096];
        int n = 0;
        while ((n = BIO_read(m_out, buffer, sizeof buffer)) > 0)
            records.append(buffer, n);
        QByteArray packets;
        const int room = kLargestPacket - kHeaderSize;
        for (qsizetype at = 0; at < records.size(); at += room) {
            const QByteArray chunk = records.mid(at, room);
            packets += packetHeader(kPreloginPacket, at + room >= records.size(), int(chunk.size()),
                                    ++m_packetNumber) +
                       chunk;
        }
        return packets;
    }

    std::optional<ServerCertificate> peerCertificate() const
    {
        // The get1 variant returns a counted reference, so it is freed right after encoding.
        X509* certificate = SSL_get1_peer_certificate(m_ssl.get());
        if (!certificate)
            return std::nullopt;
        unsigned char* encoded = nullptr;
        const int length = i2d_X509(certificate, &encoded);
        X509_free(certificate);
        if (length <= 0)
            return std::nullopt;
        // The DER bytes are copied before OpenSSL's buffer is released.
        const QByteArray der(reinterpret_cast<const char*>(encoded), length);
        OPENSSL_free(encoded);
        return ServerCertificate::fromDer(der);
    }

    QString failed() const { return m_failure; }

private:
    std::unique_ptr<SSL_CTX, SslFree> m_context;
    std::unique_ptr<SSL, SslFree> m_ssl;
    BIO* m_in = nullptr;  // owned by m_ssl
    BIO* m_out = nullptr; // owned by m_ssl
    // The pre-login request already went out as packet 1, so the first handshake packet is
    // numbered 2. The counter is eight bits and wraps after 255.
    quint8 m_packetNumber = 1;
    QString m_failure;
};

} // namespace

QString CertificateAnswer::problemText(const QString& address) const
{
    const QString port = QString::number(kPort);
    switch (state) {
    case State::NothingListening:
        return u"Nothing accepts connections on %1 port %2."_s.arg(address, port);
    case State::NoAnswer:
        return u"The server %1 gave no answer on port %2 in time."_s.arg(address, port);
    case State::NotSqlServer:
        return u"Something answers on %1 port %2, but it is not SQL Server."_s.arg(address, port);
    case State::CannotEncrypt:
        return u"The server %1 cannot encrypt the connection, so it has no certificate to check."_s.arg(
            address);
    case State::HandshakeFailed:
        return u"The server %1 did not complete the encryption handshake: %2"_s.arg(address, detail);
    case State::Presented:
        return {};
    }
    return {};
}

// Flow: connect, send the pre-login, and require a tabular-result reply whose encryption option is
// readable. Every later prelogin or tabular-result packet has its payload fed to the TLS client,
// and any other type ends the fetch.
QCoro::Task<CertificateAnswer> fetchCertificate(WaitsInProgress& waits, QString address, quint16 port,
                                                int timeoutMs)
{
    CertificateAnswer answer;
    QTcpSocket socket;
    QByteArray received;
    bool preloginAnswered = false;
    // Set by conclude so that only the first outcome is recorded.
    bool done = false;
    PreloginHandshake handshake;
    AsyncWait wait(waits, timeoutMs);
    // Once the wait has ended, what the socket still says is not part of the answer.
    auto conclude = [&](CertificateAnswer::State state, const QString& detail = {}) {
        if (done || wait.ended())
            return;
        done = true;
        answer.state = state;
        answer.detail = detail;
        wait.finish();
    };
    QObject::connect(&socket, &QTcpSocket::connected, wait.context(), [&] {
        if (done || wait.ended())
            return;
        answer.connected = true;
        socket.write(preloginRequest());
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, wait.context(), [&] {
        if (done || wait.ended())
            return;
        received += socket.readAll();
        bool malformed = false;
        // Whole packets are taken now; a partial one waits in `received` for the next readyRead.
        const QList<QByteArray> packets = takePackets(received, &malformed);
        if (malformed)
            return conclude(CertificateAnswer::State::NotSqlServer);
        for (const QByteArray& packet : packets) {
            if (done)
                return;
            if (!preloginAnswered) {
                const int encryption = encryptionAnswer(packet);
                if (encryption < 0)
                    return conclude(CertificateAnswer::State::NotSqlServer);
                // The code treats the value 0x02 as the server refusing encryption.
                if (encryption == 0x02)
                    return conclude(CertificateAnswer::State::CannotEncrypt);
                preloginAnswered = true;
                if (!handshake.start())
                    return conclude(CertificateAnswer::State::HandshakeFailed, openSslError());
            } else if (quint8(packet[0]) == kPreloginPacket || quint8(packet[0]) == kTabularResultPacket) {
                handshake.feed(packet.mid(kHeaderSize));
            } else {
                return conclude(CertificateAnswer::State::HandshakeFailed,
                                u"packet type %1 during the handshake"_s.arg(quint8(packet[0])));
            }
            // Right after start this runs with no input, which makes the client produce its first
            // handshake message. That message is sent on the next line.
            const bool complete = handshake.step();
            socket.write(handshake.takeOutgoingPackets());
            if (complete) {
                // Completion alone is not enough: a missing or unencodable certificate still
                // counts as a failed handshake.
                answer.certificate = handshake.peerCertificate();
                return answer.certificate ? conclude(CertificateAnswer::State::Presented)
                                          : conclude(CertificateAnswer::State::HandshakeFailed,
                                                     u"no certificate was presented"_s);
            }
            if (!handshake.failed().isEmpty())
                return conclude(CertificateAnswer::State::HandshakeFailed, handshake.failed());
        }
    });
    QObject::connect(
        &socket, &QTcpSocket::errorOccurred, wait.context(), [&](QAbstractSocket::SocketError error) {
            // The error is classified by progress: refused, never connected, connected but no
            // pre-login answer, or mid-handshake.
            if (error == QAbstractSocket::ConnectionRefusedError)
                return conclude(CertificateAnswer::State::NothingListening);
            if (!answer.connected)
                return conclude(CertificateAnswer::State::NoAnswer);
            // Something took the connection and closed it rather than answer a pre-login.
            if (!preloginAnswered)
                return conclude(CertificateAnswer::State::NotSqlServer);
            conclude(CertificateAnswer::State::HandshakeFailed, u"the server closed the connection"_s);
        });
    socket.connectToHost(address, port);
    co_await wait;
    // Drops the connection at once; signals arriving afterwards are ignored by the ended checks.
    socket.abort();
    // The wait ran out after the pre-login answer while the handshake was still pending. A timeout
    // before that answer leaves the state untouched.
    if (!done && preloginAnswered) {
        answer.state = CertificateAnswer::State::HandshakeFailed;
        answer.detail = u"no answer in time"_s;
    }
    co_return answer;
}

// Builds a 26-byte packet: 8 header bytes plus an 18-byte payload of option table, version data
// and one encryption byte.
QByteArray preloginRequest()
{
    // Two options (version, encryption) and the terminator; offsets count from the payload's start.
    const QByteArray version("\x0F\x00\x07\xD0\x00\x00", 6);
    // Each option entry is 5 bytes (token, big-endian offset, big-endian size) and the terminator
    // adds 1. The version data therefore starts at 11 and the encryption byte at 17.
    const int optionTable = 2 * 5 + 1;
    QByteArray payload;
    payload.append(char(kOptionVersion));
    appendBigEndian16(payload, quint16(optionTable));
    appendBigEndian16(payload, quint16(version.size()));
    payload.append(char(kOptionEncryption));
    appendBigEndian16(payload, quint16(optionTable + version.size()));
    appendBigEndian16(payload, 1);
    payload.append(char(kOptionTerminator));
    payload.append(version);
    payload.append(char(kEncryptOn));

    QByteArray packet;
    packet.append(char(kPreloginPacket));
    packet.append(char(kEndOfMessage));
    appendBigEndian16(packet, quint16(kHeaderSize + payload.size()));
    // Packet number 1, which PreloginHandshake continues from.
    packet.append(QByteArray("\x00\x00\x01\x00", 4)); // session, packet number, window
    packet.append(payload);
    return packet;
}

// Returns the encryption byte of a tabular-result packet, or -1 when the packet is of another
// type, truncated, or lacks a readable encryption option. Offsets are taken from the payload's
// start, not the packet's.
int encryptionAnswer(const QByteArray& packet)
{
    if (packet.size() < kHeaderSize || quint8(packet[0]) != kTabularResultPacket)
        return -1;
    const int length = bigEndian16(packet, 2);
    // A declared length beyond the bytes at hand means the packet is incomplete. Only the first
    // packet is read, even when `packet` holds more.
    if (length < kHeaderSize || length > packet.size())
        return -1;
    const QByteArray payload = packet.mid(kHeaderSize, length - kHeaderSize);
    for (int at = 0; at < payload.size(); at += 5) {
        const quint8 token = quint8(payload[at]);
        if (token == kOptionTerminator)
            return -1;
        // An entry cut short by the end of the payload cannot be trusted.
        if (at + 5 > payload.size())
            return -1;
        const int offset = bigEndian16(payload, at + 1);
        const int size = bigEndian16(payload, at + 3);
        if (token == kOptionEncryption) {
            if (size < 1 || offset >= payload.size())
                return -1;
            return quint8(payload[offset]);
        }
    }
    return -1;
}

// Lighter probe than fetchCertificate: it only needs the pre-login reply and does not start TLS.
QCoro::Task<Answer> ask(WaitsInProgress& waits, QString address, quint16 port, int timeoutMs)
{
    Answer answer;
    QTcpSocket socket;
    QByteArray received;
    bool refused = false;
    AsyncWait wait(waits, timeoutMs);
    // Once the wait has ended, what the socket still says is not part of the answer.
    QObject::connect(&socket, &QTcpSocket::connected, wait.context(), [&] {
        if (wait.ended())
            return;
        socket.write(preloginRequest());
        // The timeout starts again once connected, so connecting and answering each get the full
        // `timeoutMs`.
        wait.restartTimeout();
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, wait.context(), [&] {
        if (wait.ended())
            return;
        received += socket.readAll();
        // Finishes once the bytes cover the length in the first header; anything beyond that is
        // not read.
        if (received.size() >= kHeaderSize && received.size() >= bigEndian16(received, 2))
            wait.finish();
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, wait.context(),
                     [&](QAbstractSocket::SocketError error) {
                         if (wait.ended())
                             return;
                         refused = error == QAbstractSocket::ConnectionRefusedError;
                         wait.finish();
                     });
    socket.connectToHost(address, port);
    co_await wait;
    socket.abort();
    if (refused) {
        answer.state = Answer::State::NothingListening;
        co_return answer;
    }
    // A timeout, or an error other than refusal, with nothing received returns the answer in its
    // default state.
    if (received.isEmpty())
        co_return answer;
    const int encryption = encryptionAnswer(received);
    if (encryption < 0) {
        answer.state = Answer::State::NotSqlServer;
        co_return answer;
    }
    answer.state = Answer::State::Answered;
    // As in fetchCertificate, 0x02 is read as the server refusing encryption.
    answer.cannotEncrypt = encryption == 0x02;
    co_return answer;
}

} // namespace corvane::TdsEndpoint
