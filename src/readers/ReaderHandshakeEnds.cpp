/*
 * Implements both ends of the reader protocol as state machines that never touch a socket:
 * StationEnd for the station that dials, DeviceEnd for the reader. Each takes one decoded Frame
 * through receive and answers with an Outcome saying what to send, whether the link opened or
 * ended, and any event or request it carried. The handshake builds a generator from the key, an
 * address and both nonces, exchanges shares, and checks confirmations before a Session seals and
 * opens later frames. Once an end fails it is Ended and ignores every further frame.
 */
#include "readers/ReaderProtocol.h"

namespace corvane::reader {

namespace {

// An unknown code keeps its number in the text.
QString errorReason(quint16 code)
{
    switch (ErrorCode(code)) {
    case ErrorCode::AuthenticationFailed:
        return QStringLiteral("the reader refused the key");
    case ErrorCode::Refused:
        return QStringLiteral("the reader is busy and refused the link");
    case ErrorCode::Delayed:
        return QStringLiteral("the reader delays links from this station after a failed handshake");
    case ErrorCode::Timeout:
        return QStringLiteral("the reader timed the handshake out");
    default:
        return QStringLiteral("the reader reported error %1").arg(code);
    }
}

// Matches errorReason case for case; any other code is a ProtocolError.
EndCause errorCause(quint16 code)
{
    switch (ErrorCode(code)) {
    case ErrorCode::AuthenticationFailed:
        return EndCause::WrongKey;
    case ErrorCode::Refused:
        return EndCause::Busy;
    case ErrorCode::Delayed:
        return EndCause::Delayed;
    case ErrorCode::Timeout:
        return EndCause::Timeout;
    default:
        return EndCause::ProtocolError;
    }
}

} // namespace

StationEnd::StationEnd(qint32 key, DeviceAddress dialled, Ephemeral ephemeral)
    : m_key(key), m_dialled(dialled), m_ephemeral(std::move(ephemeral))
{
}

// tellPeer decides whether an Error frame goes back; an end answering the peer's Error or Close
// stays silent.
Outcome StationEnd::fail(EndCause cause, const QString& reason, ErrorCode code, bool tellPeer)
{
    m_state = State::Ended;
    Outcome out;
    if (tellPeer)
        out.send = encodeError(code);
    out.ended = true;
    out.cause = cause;
    out.reason = reason;
    return out;
}

Outcome StationEnd::receive(const Frame& frame)
{
    // Frames still arriving after the end, for instance in the same read, give an empty Outcome.
    if (m_state == State::Ended)
        return {};
    // An Error from the reader ends the link in any state and gets no reply.
    if (frame.type == Type::Error) {
        const quint16 code = errorCodeOf(frame);
        return fail(errorCause(code), errorReason(code), ErrorCode::Unexpected, false);
    }
    // A frame that only a station sends is refused before anything else is looked at.
    if (!travels(frame.type, Direction::DeviceToStation))
        return fail(EndCause::ProtocolError, QStringLiteral("a frame that only a station sends"),
                    ErrorCode::Unexpected, true);
    switch (m_state) {
    case State::AwaitChallenge: {
        if (frame.type != Type::Challenge)
            return fail(EndCause::ProtocolError, QStringLiteral("unexpected frame during the handshake"),
                        ErrorCode::Unexpected, true);
        // The body holds the reader's nonce, then its share.
        const QByteArrayView deviceNonce = QByteArrayView(frame.body).first(kNonceSize);
        const QByteArrayView deviceShare = QByteArrayView(frame.body).sliced(kNonceSize, kPointSize);
        // Both nonces, the key and the dialled address go into the generator, and so into every
        // key that follows.
        const QByteArray sid = handshake::sessionId(m_ephemeral.nonce, deviceNonce);
        const QByteArray g =
            cpace::calculateGenerator(handshake::passwordBytes(m_key), handshake::channelId(m_dialled), sid);
        const auto share = cpace::scalarMult(m_ephemeral.scalar, g);
        const auto k = cpace::scalarMult(m_ephemeral.scalar, deviceShare);
        // Either product failing ends the handshake, and the reader is told authentication failed.
        if (!share || !k)
            return fail(EndCause::ProtocolError, QStringLiteral("the reader sent an invalid share"),
                        ErrorCode::AuthenticationFailed, true);
        const handshake::Keys keys = handshake::keys(sid, *k, deviceShare, *share);
        // The reader's expected confirmation is kept for its Opened frame.
        m_deviceConfirmation = keys.deviceConfirmation;
        m_session = Session(keys.sessionKey, Direction::StationToDevice);
        m_state = State::AwaitOpened;
        Outcome out;
        out.send = encodeAuth(*share, keys.stationConfirmation);
        return out;
    }
    case State::AwaitOpened: {
        QByteArray payload;
        if (frame.type != Type::Opened)
            return fail(EndCause::ProtocolError, QStringLiteral("unexpected frame during the handshake"),
                        ErrorCode::Unexpected, true);
        // Under another key the MAC fails first; with a right MAC the confirmation must still hold.
        if (!m_session.open(frame, &payload) || !constantTimeEqual(payload, m_deviceConfirmation))
            return fail(EndCause::WrongKey, QStringLiteral("the reader did not prove the key"),
                        ErrorCode::AuthenticationFailed, true);
        // Reached only by an Opened frame that passes the MAC and carries the expected
        // confirmation.
        m_state = State::Open;
        Outcome out;
        out.opened = true;
        return out;
    }
    case State::Open: {
        // After the handshake, only session frame types are opened with the session key.
        if (!isSessionType(frame.type))
            return fail(EndCause::ProtocolError, QStringLiteral("unexpected frame"), ErrorCode::Unexpected,
                        true);
        QByteArray payload;
        // Only an integrity failure is answered with ErrorCode::Integrity.
        if (!m_session.open(frame, &payload))
            return fail(EndCause::ProtocolError, QStringLiteral("a frame failed its integrity check"),
                        ErrorCode::Integrity, true);
        switch (frame.type) {
        case Type::Heartbeat:
            return {};
        // The reader's Close ends the link without an Error in reply.
        case Type::Close:
            return fail(EndCause::ClosedByReader, QStringLiteral("the reader closed the link"),
                        ErrorCode::Unexpected, false);
        case Type::Event: {
            EventValues values{};
            Outcome out;
            // An event whose payload does not decode is dropped without ending the link.
            if (decodeInts(payload, values.data(), kEventValues))
                out.event = values;
            return out;
        }
        default:
            return fail(EndCause::ProtocolError, QStringLiteral("unexpected frame"), ErrorCode::Unexpected,
                        true);
        }
    }
    case State::Ended:
        break;
    }
    return {};
}

QByteArray StationEnd::seal(Type type, QByteArrayView payload)
{
    if (m_state != State::Open)
        return {};
    QByteArray frame = m_session.seal(type, payload);
    // The frame is still returned and sent; once the sending side is spent, later seals return
    // empty.
    if (m_session.sendingSpent())
        m_state = State::Ended;
    return frame;
}

// The key becomes password bytes once, here.
DeviceEnd::DeviceEnd(qint32 key, DeviceAddress own, Ephemeral ephemeral)
    : m_password(handshake::passwordBytes(key)), m_own(own), m_ephemeral(std::move(ephemeral))
{
}

// Unlike StationEnd::fail, no reason text is carried.
Outcome DeviceEnd::fail(EndCause cause, ErrorCode code, bool tellPeer)
{
    m_state = State::Ended;
    Outcome out;
    if (tellPeer)
        out.send = encodeError(code);
    out.ended = true;
    out.cause = cause;
    return out;
}

Outcome DeviceEnd::receive(const Frame& frame)
{
    if (m_state == State::Ended)
        return {};
    if (frame.type == Type::Error)
        return fail(EndCause::ProtocolError, ErrorCode::Unexpected, false);
    if (!travels(frame.type, Direction::StationToDevice))
        return fail(EndCause::ProtocolError, ErrorCode::Unexpected, true);
    switch (m_state) {
    case State::AwaitHello: {
        if (frame.type != Type::Hello)
            return fail(EndCause::ProtocolError, ErrorCode::Unexpected, true);
        // The session id takes the station nonce then the reader nonce, the same order StationEnd
        // uses, so both compute the same id.
        m_sid = handshake::sessionId(frame.body, m_ephemeral.nonce);
        // The reader's own address here against the dialled one in StationEnd: a station that
        // dialled another address derives a different generator.
        const QByteArray g = cpace::calculateGenerator(m_password, handshake::channelId(m_own), m_sid);
        const auto share = cpace::scalarMult(m_ephemeral.scalar, g);
        if (!share)
            return fail(EndCause::ProtocolError, ErrorCode::Unexpected, true);
        // The share is kept for Auth, where keys takes the reader's share before the station's, as
        // in StationEnd.
        m_share = *share;
        m_state = State::AwaitAuth;
        Outcome out;
        out.send = encodeChallenge(m_ephemeral.nonce, m_share);
        return out;
    }
    case State::AwaitAuth: {
        if (frame.type != Type::Auth)
            return fail(EndCause::ProtocolError, ErrorCode::Unexpected, true);
        const QByteArrayView stationShare = QByteArrayView(frame.body).first(kPointSize);
        const QByteArrayView confirmation = QByteArrayView(frame.body).sliced(kPointSize, kTagSize);
        const auto k = cpace::scalarMult(m_ephemeral.scalar, stationShare);
        // Without k, default Keys are compared, so both failures take the same path.
        const handshake::Keys keys =
            k ? handshake::keys(m_sid, *k, m_share, stationShare) : handshake::Keys{};
        if (!k || !constantTimeEqual(confirmation, keys.stationConfirmation)) {
            Outcome out = fail(EndCause::WrongKey, ErrorCode::AuthenticationFailed, true);
            // authFailed lets the caller tell a wrong key from other endings.
            out.authFailed = true;
            return out;
        }
        m_session = Session(keys.sessionKey, Direction::DeviceToStation);
        m_state = State::Open;
        Outcome out;
        out.opened = true;
        // Opened is the first sealed frame and carries the reader's confirmation, which StationEnd
        // checks against its own.
        out.send = m_session.seal(Type::Opened, keys.deviceConfirmation);
        return out;
    }
    case State::Open: {
        if (!isSessionType(frame.type))
            return fail(EndCause::ProtocolError, ErrorCode::Unexpected, true);
        QByteArray payload;
        if (!m_session.open(frame, &payload))
            return fail(EndCause::ProtocolError, ErrorCode::Integrity, true);
        Outcome out;
        switch (frame.type) {
        case Type::Heartbeat:
            return out;
        case Type::Setting: {
            qint32 value = 0;
            // A Setting or Enable whose payload does not decode leaves the Outcome empty.
            if (decodeInts(payload, &value, 1))
                out.setting = value;
            return out;
        }
        case Type::Enable: {
            std::array<qint32, 2> values{0, 0};
            if (decodeInts(payload, values.data(), 2))
                out.enable = values;
            return out;
        }
        case Type::Close:
            return fail(EndCause::ClosedByStation, ErrorCode::Unexpected, false);
        default:
            return fail(EndCause::ProtocolError, ErrorCode::Unexpected, true);
        }
    }
    case State::Ended:
        break;
    }
    return {};
}

QByteArray DeviceEnd::seal(Type type, QByteArrayView payload)
{
    if (m_state != State::Open)
        return {};
    QByteArray frame = m_session.seal(type, payload);
    if (m_session.sendingSpent())
        m_state = State::Ended;
    return frame;
}

} // namespace corvane::reader
