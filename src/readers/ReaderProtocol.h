#pragma once

// The frame codec of the station-to-reader link (docs/reader-protocol.md). Pure functions and small
// value types, no sockets, so that both ends and the fuzz targets share it.

#include <QByteArray>
#include <QByteArrayView>
#include <array>
#include <cstdint>

namespace corvane::reader {

constexpr quint32 kMagic = 0x43565244; // "CVRD"
constexpr quint8 kVersion = 1;
constexpr int kHeaderSize = 8;
constexpr int kMaxBodySize = 128;
constexpr int kMaxFrameSize = kHeaderSize + kMaxBodySize;
constexpr int kNonceSize = 32;
constexpr int kMacSize = 32;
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
    Challenge = 0x02, // device -> station: device nonce, device proof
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
QByteArray encodeChallenge(QByteArrayView deviceNonce, QByteArrayView deviceProof);
QByteArray encodeAuth(QByteArrayView stationProof);
QByteArray encodeError(ErrorCode code);
quint16 errorCodeOf(const Frame& frame); // 0 when not an error frame

// Key material. The communication key itself never crosses the wire.
QByteArray makeNonce(); // kNonceSize bytes from the system's secure generator
QByteArray deviceProof(qint32 key, QByteArrayView stationNonce, QByteArrayView deviceNonce);
QByteArray stationProof(qint32 key, QByteArrayView stationNonce, QByteArrayView deviceNonce);
QByteArray sessionKey(qint32 key, QByteArrayView stationNonce, QByteArrayView deviceNonce);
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

} // namespace corvane::reader
