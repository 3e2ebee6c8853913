#include "readers/ReaderLink.h"

#include "readers/FrameStream.h"

#include <QPointer>
#include <QTcpSocket>

using namespace Qt::StringLiterals;

namespace corvane {

using namespace reader;

ReaderLink::ReaderLink(const QHostAddress& address, quint16 port, qint32 key, QObject* parent)
    : QObject(parent), m_address(address), m_port(port), m_key(key)
{
    m_tick.setInterval(kHeartbeatIntervalMs / 4);
    connect(&m_tick, &QTimer::timeout, this, &ReaderLink::onTick);
}

ReaderLink::~ReaderLink()
{
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        return;
    // Let a last Close or Error frame reach the reader before the socket goes.
    QTcpSocket* socket = m_socket;
    socket->setParent(nullptr);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(1000, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
}

void ReaderLink::start()
{
    if (m_state != State::Idle)
        return;
    m_socket = new QTcpSocket(this);
    m_socket->setReadBufferSize(kMaxFrameSize * 64);
    connect(m_socket, &QTcpSocket::connected, this, &ReaderLink::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &ReaderLink::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &ReaderLink::onSocketGone);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &ReaderLink::onSocketGone);
    m_state = State::Connecting;
    m_sinceStart.start();
    m_sinceTick.start();
    m_tick.start();
    m_socket->connectToHost(m_address, m_port);
}

void ReaderLink::close()
{
    if (m_state == State::Ended || m_state == State::Idle) {
        m_state = State::Ended;
        return;
    }
    if (m_state == State::Open)
        m_socket->write(m_session.seal(Type::Close, {}));
    m_state = State::Ended;
    m_endReason = u"closed"_s;
    m_tick.stop();
    m_socket->disconnect(this);
    m_socket->disconnectFromHost();
}

void ReaderLink::send(Type type, const QByteArray& payload)
{
    if (m_state == State::Open) {
        m_sinceSent.start();
        m_socket->write(m_session.seal(type, payload));
    }
}

void ReaderLink::onConnected()
{
    if (m_state != State::Connecting)
        return;
    m_stationNonce = makeNonce();
    m_state = State::AwaitChallenge;
    m_socket->write(encodeHello(m_stationNonce));
}

void ReaderLink::onReadyRead()
{
    if (m_state == State::Ended)
        return;
    QPointer<ReaderLink> alive(this);
    const bool wellFormed = readFrames(*m_socket, m_reader, [&](const Frame& frame) {
        m_sinceHeard.start();
        handle(frame);
        return alive && m_state != State::Ended;
    });
    if (!wellFormed)
        end(u"malformed frame"_s, ErrorCode::Malformed, true);
}

void ReaderLink::handle(const Frame& frame)
{
    if (frame.type == Type::Error) {
        const quint16 code = errorCodeOf(frame);
        end(code == quint16(ErrorCode::AuthenticationFailed) ? u"the reader refused the key"_s
            : code == quint16(ErrorCode::Refused)            ? u"the reader refused the link"_s
                                                             : u"the reader reported error %1"_s.arg(code),
            ErrorCode::Unexpected, false);
        return;
    }
    switch (m_state) {
    case State::AwaitChallenge: {
        if (frame.type != Type::Challenge) {
            end(u"unexpected frame during the handshake"_s, ErrorCode::Unexpected, true);
            return;
        }
        const QByteArray deviceNonce = frame.body.first(kNonceSize);
        const QByteArray proof = frame.body.sliced(kNonceSize, kMacSize);
        if (!constantTimeEqual(proof, deviceProof(m_key, m_stationNonce, deviceNonce))) {
            end(u"the reader did not prove the key"_s, ErrorCode::AuthenticationFailed, true);
            return;
        }
        m_session = Session(sessionKey(m_key, m_stationNonce, deviceNonce), Direction::StationToDevice);
        m_state = State::AwaitOpened;
        m_socket->write(encodeAuth(stationProof(m_key, m_stationNonce, deviceNonce)));
        return;
    }
    case State::AwaitOpened:
    case State::Open: {
        QByteArray payload;
        if (!m_session.open(frame, &payload)) {
            end(u"a frame failed its integrity check"_s, ErrorCode::Integrity, true);
            return;
        }
        if (m_state == State::AwaitOpened) {
            if (frame.type != Type::Opened) {
                end(u"unexpected frame during the handshake"_s, ErrorCode::Unexpected, true);
                return;
            }
            m_state = State::Open;
            m_sinceSent.start();
            emit opened();
            return;
        }
        switch (frame.type) {
        case Type::Heartbeat:
            return;
        case Type::Close:
            end(u"the reader closed the link"_s, ErrorCode::Unexpected, false);
            return;
        case Type::Event: {
            EventValues values{};
            if (decodeInts(payload, values.data(), kEventValues))
                emit attendance(values);
            return;
        }
        default:
            end(u"unexpected frame"_s, ErrorCode::Unexpected, true);
            return;
        }
    }
    default:
        end(u"unexpected frame"_s, ErrorCode::Unexpected, true);
        return;
    }
}

void ReaderLink::onSocketGone()
{
    if (m_state == State::Ended)
        return;
    end(m_state == State::Connecting ? u"no connection: %1"_s.arg(m_socket->errorString())
                                     : u"the connection ended"_s,
        ErrorCode::Unexpected, false);
}

void ReaderLink::onTick()
{
    if (m_state == State::Ended)
        return;
    // A late tick means this thread was busy; the reader's heartbeats may be waiting unread, so the
    // stall does not count as silence.
    if (m_sinceTick.restart() > kHeartbeatIntervalMs && m_sinceHeard.isValid())
        m_sinceHeard.start();
    if (m_state != State::Open) {
        if (m_sinceStart.elapsed() > kHandshakeTimeoutMs)
            end(u"the handshake timed out"_s, ErrorCode::Timeout, m_state != State::Connecting);
        return;
    }
    if (m_sinceHeard.elapsed() > kSilenceLimitMs) {
        end(u"the reader fell silent"_s, ErrorCode::Timeout, false);
        return;
    }
    if (m_sinceSent.elapsed() >= kHeartbeatIntervalMs) {
        m_sinceSent.start();
        m_socket->write(m_session.seal(Type::Heartbeat, {}));
    }
}

void ReaderLink::end(const QString& reason, ErrorCode code, bool tellPeer)
{
    if (m_state == State::Ended)
        return;
    const bool wasOpen = m_state == State::Open;
    if (tellPeer && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->write(encodeError(code));
    m_state = State::Ended;
    m_endReason = reason;
    m_tick.stop();
    m_socket->disconnect(this);
    m_socket->disconnectFromHost();
    if (wasOpen)
        emit lost(reason);
    else
        emit failed(reason);
}

} // namespace corvane
