#pragma once

// The frame codec and the handshake of the station-to-reader link (docs/reader-protocol.md). Pure
// functions and small value types, no sockets, so that both ends and the fuzz targets share it.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>

namespace corvane::reader {

constexpr quint32 kMagic = 0x43565244; // "CVRD"
constexpr quint8 kVersion = 3;
constexpr int kHeaderSize = 8;
constexpr int kMaxBodySize = 128;
constexpr int kMaxFrameSize = kHeaderSize + kMaxBodySize;
constexpr int kNonceSize = 16;
constexpr int kPointSize = 32;  // an encoded ristretto255 element
constexpr int kScalarSize = 32; // a ristretto255 scalar, little-endian
constexpr int kTagSize = 32;    // a key confirmation
constexpr int kMacSize = 32;
constexpr int kSessionKeySize = 32;
constexpr int kSeqSize = 4;
constexpr int kEventValues = 10;
// The last sequence number a sender uses, and only for its CLOSE; the one after it is never valid.
constexpr quint32 kLastSequence = 0xFFFFFFFEu;

constexpr quint16 kDefaultPort = 4370;
constexpr int kHandshakeTimeoutMs = 3000;
constexpr int kHeartbeatIntervalMs = 1000;
constexpr int kSilenceLimitMs = 5000;

enum class Type : quint8
{
    // Handshake frames: no sequence number, no MAC.
    Hello = 0x01,     // station -> device: station nonce
    Challenge = 0x02, // device -> station: device nonce, device share
    Auth = 0x03,      // station -> device: station share, station confirmation
    Error = 0x0F,     // either way, ends the link: error code
                      // Session frames: sequence number and MAC under the session key.
    Opened = 0x10,    // device -> station: device confirmation; the link is open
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
    Refused = 5, // busy, or switched to refuse links
    Timeout = 6,
    Delayed = 7, // a recent handshake from this address failed: try again later
};

// Why a link ended, in the terms an operator acts on.
enum class EndCause
{
    None,
    WrongKey,         // a confirmation did not verify, or the reader said so (ERROR 1)
    Busy,             // ERROR 5
    Delayed,          // ERROR 7
    Timeout,          // no connection, or no handshake, within the limit; or silence
    ClosedByReader,   // CLOSE, or the connection ended, from the reader's side
    NothingListening, // the connection was refused
    Unreachable,      // another socket error before the connection stood
    OtherVersion,     // the peer speaks another version of the protocol
    ProtocolError,    // a malformed, forged or unexpected frame, or another ERROR
    ClosedByStation,
};

// Which end sends: part of every MAC, so a frame can never be reflected back to its sender.
enum class Direction : quint8
{
    StationToDevice = 'S',
    DeviceToStation = 'D',
};

bool isSessionType(Type type);
// True for the types that `receiver` can ever be sent; anything else is checked before its MAC.
bool travels(Type type, Direction towards);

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
// frame; on Ok sets `consumed` to the frame's size. With `otherVersion`, a frame that is well
// formed up to a version other than ours reports that version there (and is Malformed).
DecodeStatus decodeFrame(QByteArrayView buffer, Frame* frame, qsizetype* consumed,
                         quint8* otherVersion = nullptr);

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
    // The version a failed stream announced when it was a CVRD frame of another version; 0 otherwise.
    quint8 otherVersion() const { return m_otherVersion; }

private:
    QByteArray m_buffer;
    bool m_failed = false;
    quint8 m_otherVersion = 0;
};

// Handshake frames.
QByteArray encodeHello(QByteArrayView stationNonce);
QByteArray encodeChallenge(QByteArrayView deviceNonce, QByteArrayView deviceShare);
QByteArray encodeAuth(QByteArrayView stationShare, QByteArrayView stationConfirmation);
QByteArray encodeError(ErrorCode code);
quint16 errorCodeOf(const Frame& frame); // 0 when not an error frame

// Random bytes straight from the kernel's generator.
QByteArray makeNonce(); // kNonceSize bytes

// CPace over ristretto255 with SHA-512 (draft-irtf-cfrg-cpace), on libsodium.
namespace cpace {

constexpr int kHashBlockSize = 128; // SHA-512's input block
inline constexpr char kDsi[] = "CPaceRistretto255";

QByteArray prependLen(QByteArrayView data);
QByteArray lvCat(std::initializer_list<QByteArrayView> fields);
QByteArray generatorString(QByteArrayView dsi, QByteArrayView prs, QByteArrayView ci, QByteArrayView sid,
                           int hashBlockSize);
// The encoded generator for these inputs; empty if libsodium could not run.
QByteArray calculateGenerator(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid);
// A uniformly random scalar in [1, group order - 1].
QByteArray sampleScalar();
// scalar * point, encoded; nullopt when `point` is no valid encoding or the result is the identity.
std::optional<QByteArray> scalarMult(QByteArrayView scalar, QByteArrayView point);
// ISK in initiator-responder mode: H(lv_cat(DSI || "_ISK", sid, K) || lv_cat(Ya, ADa) || lv_cat(Yb, ADb)).
QByteArray intermediateKey(QByteArrayView sid, QByteArrayView k, QByteArrayView ya, QByteArrayView ada,
                           QByteArrayView yb, QByteArrayView adb);

} // namespace cpace

// The reader's address as the station dialled it and as the device knows itself; it goes into the
// channel identifier, so a link opened to one reader cannot be handed to another.
struct DeviceAddress
{
    quint32 ipv4 = 0;
    quint16 port = 0;
};

// What one end of a handshake draws at random; fixed values only in tests.
struct Ephemeral
{
    QByteArray nonce;  // kNonceSize bytes, half of the session id
    QByteArray scalar; // kScalarSize bytes, never reused, never sent
    static Ephemeral fresh();
};

// The handshake's inputs and results, as both ends compute them (CPace's A is the device, which
// sends its share first; B is the station).
namespace handshake {

QByteArray passwordBytes(qint32 key); // PRS: the key, 4 bytes big-endian
QByteArray channelId(DeviceAddress device);
QByteArray sessionId(QByteArrayView stationNonce, QByteArrayView deviceNonce);
inline constexpr char kDeviceData[] = "reader";   // ADa
inline constexpr char kStationData[] = "station"; // ADb

struct Keys
{
    QByteArray isk;
    QByteArray macKey;              // the key of both confirmations
    QByteArray deviceConfirmation;  // Td, sent in OPENED
    QByteArray stationConfirmation; // Ts, sent in AUTH
    QByteArray sessionKey;          // the MAC key of the session frames
};
// From the shared point K and both shares.
Keys keys(QByteArrayView sid, QByteArrayView k, QByteArrayView deviceShare, QByteArrayView stationShare);

} // namespace handshake

bool constantTimeEqual(QByteArrayView a, QByteArrayView b);

// One end of an authenticated link: seals outgoing frames and checks incoming ones. Sequence
// numbers start at 0 in each direction and must arrive exactly in order.
class Session
{
public:
    Session() = default;
    Session(QByteArray key, Direction sending);

    bool isValid() const { return m_key.size() == kSessionKeySize; }
    // The next frame of this end. At kLastSequence it is a CLOSE whatever was asked: the numbers
    // are spent and the caller must end the link (sendingSpent() tells).
    QByteArray seal(Type type, QByteArrayView payload);
    bool sendingSpent() const { return m_spent; }
    // True when the frame is a session frame from the other end with the next sequence number and
    // a valid MAC; then `payload` holds its payload. A false answer changes nothing.
    bool open(const Frame& frame, QByteArray* payload);

    // Seals with a chosen sequence number, as no honest end does: for tests and fuzzing.
    QByteArray sealAs(quint32 sequence, Type type, QByteArrayView payload) const;
    // Moves both counters on, as if that many frames had passed: for tests.
    void skipTo(quint32 sent, quint32 received)
    {
        m_sendSeq = sent;
        m_receiveSeq = received;
    }

    quint32 sentCount() const { return m_sendSeq; }
    quint32 receivedCount() const { return m_receiveSeq; }

private:
    QByteArray mac(Direction direction, QByteArrayView header, QByteArrayView seqAndPayload) const;

    QByteArray m_key;
    Direction m_sending = Direction::StationToDevice;
    quint32 m_sendSeq = 0;
    quint32 m_receiveSeq = 0;
    bool m_spent = false;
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
    bool authFailed = false;                     // device: a station's confirmation did not verify
    bool ended = false;
    EndCause cause = EndCause::None;
    QString reason; // why it ended, for the journal and the operator
};

// The station's end of one link without its socket: handshake, then the session. Every frame,
// whatever its order, goes through receive(); nothing is delivered before both confirmations verified.
class StationEnd
{
public:
    enum class State
    {
        AwaitChallenge,
        AwaitOpened,
        Open,
        Ended,
    };

    StationEnd(qint32 key, DeviceAddress dialled, Ephemeral ephemeral = Ephemeral::fresh());

    QByteArray hello() const { return encodeHello(m_ephemeral.nonce); }
    Outcome receive(const Frame& frame);
    // A session frame to send; empty unless open. When it spends the last sequence number the frame
    // is a CLOSE and the end is over (state() is Ended).
    QByteArray seal(Type type, QByteArrayView payload);
    // Ends the link from this side (time-out, socket gone); later frames are ignored.
    void end() { m_state = State::Ended; }

    State state() const { return m_state; }
    qint32 key() const { return m_key; }
    quint32 receivedCount() const { return m_session.receivedCount(); }
    Session& session() { return m_session; }

private:
    Outcome fail(EndCause cause, const QString& reason, ErrorCode code, bool tellPeer);

    qint32 m_key;
    DeviceAddress m_dialled;
    Ephemeral m_ephemeral;
    QByteArray m_deviceConfirmation;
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

    DeviceEnd(qint32 key, DeviceAddress own, Ephemeral ephemeral = Ephemeral::fresh());

    Outcome receive(const Frame& frame);
    QByteArray seal(Type type, QByteArrayView payload);
    void end() { m_state = State::Ended; }

    State state() const { return m_state; }
    quint32 receivedCount() const { return m_session.receivedCount(); }
    Session& session() { return m_session; }

private:
    Outcome fail(EndCause cause, ErrorCode code, bool tellPeer);

    QByteArray m_password;
    DeviceAddress m_own;
    Ephemeral m_ephemeral;
    QByteArray m_sid;
    QByteArray m_share;
    Session m_session;
    State m_state = State::AwaitHello;
};

} // namespace corvane::reader
