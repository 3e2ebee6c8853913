#pragma once

// The frame codec of the station-to-reader link (docs/reader-protocol.md). Pure functions and small
// value types, no sockets, so that both ends and the fuzz targets share it.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

namespace corvane::reader {

constexpr quint32 kMagic = 0x43565244; // "CVRD"
constexpr quint8 kVersion = 2;
constexpr int kHeaderSize = 8;
constexpr int kMaxBodySize = 128;
constexpr int kMaxFrameSize = kHeaderSize + kMaxBodySize;
constexpr int kNonceSize = 32;
constexpr int kMacSize = 32;
constexpr int kSaltSize = 16;
constexpr int kLinkKeySize = 32;
constexpr int kSeqSize = 4;
constexpr int kEventValues = 10;

constexpr quint16 kDefaultPort = 4370;
constexpr int kHandshakeTimeoutMs = 3000;
constexpr int kHeartbeatIntervalMs = 1000;
constexpr int kSilenceLimitMs = 5000;

enum class Type : quint8
{
    // Handshake frames: no sequence number, no MAC.
    Hello = 0x01,     // station -> device: station nonce
    Challenge = 0x02, // device -> station: device salt, device nonce, device proof
    Auth = 0x03,      // station -> device: station proof
    Error = 0x0F,     // either way, ends the link: error code
                      // Session frames: sequence number and MAC under the session key.
    Opened = 0x10,    // device -> station: the link is authenticated
    Setting = 0x11,   // station -> device: post-connect setting
    Enable = 0x12,    // station -> device: enable events (two values)
    Event = 0x20,     // device -> station: attendance event (ten values)
    Heartbeat = 0x30, // either way
    Close = 0x31,     // either way, ends the link
};

enum class ErrorCode : quint16
{
    AuthenticationFailed = 1,
    Malformed = 2,
    Integrity = 3, // bad MAC or sequence number
    Unexpected = 4,
    Refused = 5,
    Timeout = 6,
};

// Which end sends: part of every MAC, so a frame can never be reflected back to its sender.
enum class Direction : quint8
{
    StationToDevice = 'S',
    DeviceToStation = 'D',
};

bool isSessionType(Type type);

// The body length a frame of this type must declare; -1 for an unknown type.
int expectedBodySize(quint8 type);

struct Frame
{
    Type type = Type::Error;
    QByteArray header; // the eight header bytes, covered by the MAC
    QByteArray body;
};

enum class DecodeStatus
{
    Incomplete, // more bytes are needed
    Ok,         // one frame was taken off the front
    Malformed,  // the bytes can never become a valid frame: end the link
};

// Takes one frame off the front of `buffer`. Never reads past `buffer`, never keeps more than one
// frame; on Ok sets `consumed` to the frame's size.
DecodeStatus decodeFrame(QByteArrayView buffer, Frame* frame, qsizetype* consumed);

// Collects bytes from a stream and hands out whole frames. Callers hand in at most kMaxFrameSize
// bytes at a time and take every frame before reading more, so the buffer stays bounded: a header
// that cannot start a valid frame fails at once instead of being buffered.
class FrameReader
{
public:
    // Appends bytes and takes the next frame, if any; call with empty `data` to take the following ones.
    DecodeStatus next(QByteArrayView data, Frame* frame);
    bool failed() const { return m_failed; }
    qsizetype buffered() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
    bool m_failed = false;
};

// Handshake frames.
QByteArray encodeHello(QByteArrayView stationNonce);
QByteArray encodeChallenge(QByteArrayView salt, QByteArrayView deviceNonce, QByteArrayView deviceProof);
QByteArray encodeAuth(QByteArrayView stationProof);
QByteArray encodeError(ErrorCode code);
quint16 errorCodeOf(const Frame& frame); // 0 when not an error frame

// Key material. The communication key itself never crosses the wire.
QByteArray makeNonce(); // kNonceSize bytes from the system's secure generator
QByteArray makeSalt();  // kSaltSize bytes from the system's secure generator

// The cost of one derivation, which is also the cost of one guess at the key: scrypt with
// N = 2^15, r = 8, p = 1 needs 128 * r * N = 32 MiB of memory.
struct LinkKeyCost
{
    quint64 n = quint64(1) << 15;
    quint32 r = 8;
    quint32 p = 1;
    quint64 memoryBytes() const { return 128 * quint64(r) * n; }
};

// The link key: the communication key stretched with scrypt and the device's salt. Slow and
// memory-hard on purpose; empty when the derivation could not run (too little memory).
QByteArray deriveLinkKey(qint32 key, QByteArrayView salt, const LinkKeyCost& cost = {});
// The same, computed at most once per (key, salt) in this process and kept. Thread-safe.
QByteArray linkKey(qint32 key, QByteArrayView salt);
std::optional<QByteArray> cachedLinkKey(qint32 key, QByteArrayView salt);
// How many derivations linkKey() has run in this process.
int linkKeyDerivations();
// Empties the cache, so the next link pays for the derivation as a freshly started station does.
void forgetLinkKeys();

// The reader's address as the station dialled it and as the device knows itself; it goes into
// both proofs and the session key, so a link opened to one reader cannot be handed to another.
struct DeviceAddress
{
    quint32 ipv4 = 0;
    quint16 port = 0;
};

QByteArray deviceProof(QByteArrayView linkKey, DeviceAddress device, QByteArrayView stationNonce,
                       QByteArrayView deviceNonce);
QByteArray stationProof(QByteArrayView linkKey, DeviceAddress device, QByteArrayView stationNonce,
                        QByteArrayView deviceNonce);
QByteArray sessionKey(QByteArrayView linkKey, DeviceAddress device, QByteArrayView stationNonce,
                      QByteArrayView deviceNonce);
bool constantTimeEqual(QByteArrayView a, QByteArrayView b);

// One end of an authenticated link: seals outgoing frames and checks incoming ones. Sequence
// numbers start at 0 in each direction and must arrive exactly in order.
class Session
{
public:
    Session() = default;
    Session(QByteArray key, Direction sending);

    bool isValid() const { return m_key.size() == kMacSize; }
    QByteArray seal(Type type, QByteArrayView payload);
    // True when the frame is a session frame from the other end with the next sequence number and
    // a valid MAC; then `payload` holds its payload. A false answer changes nothing.
    bool open(const Frame& frame, QByteArray* payload);

    // Seals with a chosen sequence number, as no honest end does: for tests and fuzzing.
    QByteArray sealAs(quint32 sequence, Type type, QByteArrayView payload) const;

    quint32 sentCount() const { return m_sendSeq; }
    quint32 receivedCount() const { return m_receiveSeq; }

private:
    QByteArray mac(Direction direction, QByteArrayView header, QByteArrayView seqAndPayload) const;

    QByteArray m_key;
    Direction m_sending = Direction::StationToDevice;
    quint32 m_sendSeq = 0;
    quint32 m_receiveSeq = 0;
};

using EventValues = std::array<qint32, kEventValues>;

// Big-endian 32-bit integers, exactly `count` of them.
QByteArray encodeInts(const qint32* values, int count);
bool decodeInts(QByteArrayView payload, qint32* values, int count);

// What one end does with a received frame. The socket code writes `send`, then acts on the rest.
struct Outcome
{
    QByteArray send;
    bool opened = false;                         // the link has just become open
    std::optional<EventValues> event;            // station: an attendance event
    std::optional<qint32> setting;               // device: a post-connect setting
    std::optional<std::array<qint32, 2>> enable; // device: an ENABLE
    bool needLinkKey = false;                    // station: derive the link key, then provideLinkKey()
    bool ended = false;
    QString reason; // why it ended, for the log and the operator
};

// The station's end of one link without its socket: handshake, then the session. Every frame,
// whatever its order, goes through receive(); nothing is delivered before both proofs verified.
class StationEnd
{
public:
    enum class State
    {
        AwaitChallenge,
        AwaitLinkKey,
        AwaitOpened,
        Open,
        Ended,
    };

    StationEnd(qint32 key, DeviceAddress dialled, QByteArray stationNonce);

    QByteArray hello() const { return encodeHello(m_stationNonce); }
    Outcome receive(const Frame& frame);
    // Continues the handshake with the key linkKey(key, salt()) once it is at hand.
    Outcome provideLinkKey(const QByteArray& linkKey);
    // A session frame to send; empty unless open.
    QByteArray seal(Type type, QByteArrayView payload);
    // Ends the link from this side (time-out, socket gone); later frames are ignored.
    void end() { m_state = State::Ended; }

    State state() const { return m_state; }
    qint32 key() const { return m_key; }
    QByteArray salt() const { return m_salt; }
    quint32 receivedCount() const { return m_session.receivedCount(); }

private:
    Outcome fail(const QString& reason, ErrorCode code, bool tellPeer);

    qint32 m_key;
    DeviceAddress m_dialled;
    QByteArray m_stationNonce;
    QByteArray m_salt;
    QByteArray m_deviceNonce;
    QByteArray m_deviceProof;
    Session m_session;
    State m_state = State::AwaitChallenge;
};

// The device's end of one link without its socket.
class DeviceEnd
{
public:
    enum class State
    {
        AwaitHello,
        AwaitAuth,
        Open,
        Ended,
    };

    DeviceEnd(QByteArray linkKey, QByteArray salt, DeviceAddress own, QByteArray deviceNonce);

    Outcome receive(const Frame& frame);
    QByteArray seal(Type type, QByteArrayView payload);
    void end() { m_state = State::Ended; }

    State state() const { return m_state; }
    quint32 receivedCount() const { return m_session.receivedCount(); }

private:
    Outcome fail(ErrorCode code, bool tellPeer);

    QByteArray m_linkKey;
    QByteArray m_salt;
    DeviceAddress m_own;
    QByteArray m_deviceNonce;
    QByteArray m_stationNonce;
    Session m_session;
    State m_state = State::AwaitHello;
};

} // namespace corvane::reader
