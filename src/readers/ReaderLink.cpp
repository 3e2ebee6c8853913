/*
 * Runs one TCP connection to a reader through its states: start connects, onConnected sends the
 * StationEnd's hello, onReadyRead feeds each decoded frame to the StationEnd, and act carries out
 * what it answers. A timer checks handshake time, silence and heartbeats. Every ending goes
 * through end, which records reason and cause, decides whether the key counts as refused, and
 * emits lost for a link that was open or failed for one that was not. The socket's signals are cut
 * at the end, so after Ended nothing here acts on them.
 */
#include "readers/ReaderLink.h"

#include "readers/FrameStream.h"
#include "stages/BenchStages.h"

#include <QPointer>
#include <QTcpSocket>

using namespace Qt::StringLiterals;

namespace corvane {

using namespace reader;

ReaderLink::ReaderLink(const QHostAddress& address, quint16 port, qint32 key, const LinkTimings& timings,
                       QObject* parent)
    : QObject(parent), m_address(address), m_port(port), m_key(key), m_timings(timings)
{
    // One timer covers the handshake timeout, silence and heartbeats.
    m_tick.setInterval(m_timings.checkIntervalMs());
    connect(&m_tick, &QTimer::timeout, this, &ReaderLink::onTick);
}

// Counts sockets still closing after their link was destroyed.
int ReaderLink::s_lingering = 0;

ReaderLink::~ReaderLink()
{
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    // A socket that is not connected goes with this object, as its child.
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        return;
    // Let a last Close or Error frame reach the reader before the socket goes.
    QTcpSocket* socket = m_socket;
    // Unparented so it outlives the link; it deletes itself on disconnected or after
    // kCloseLingerMs, whichever comes first.
    socket->setParent(nullptr);
    ++s_lingering;
    connect(socket, &QObject::destroyed, socket, [] { --s_lingering; });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kCloseLingerMs, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
}

void ReaderLink::start()
{
    // Later calls do nothing.
    if (m_state != State::Idle)
        return;
    m_socket = new QTcpSocket(this);
    LinkInput::limitReadBuffer(*m_socket);
    connect(m_socket, &QTcpSocket::connected, this, &ReaderLink::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &ReaderLink::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &ReaderLink::onSocketGone);
    // onSocketGone uses the state to tell a failed connect from a dropped link.
    connect(m_socket, &QTcpSocket::errorOccurred, this, &ReaderLink::onSocketGone);
    m_state = State::Connecting;
    m_sinceStart.start();
    m_sinceTick.start();
    m_tick.start();
    m_socket->connectToHost(m_address, m_port);
}

void ReaderLink::close()
{
    // Closing a link that never started or already ended only marks it Ended.
    if (m_state == State::Ended || m_state == State::Idle) {
        m_state = State::Ended;
        return;
    }
    // Only an authenticated link gets a Close frame; a handshake in progress is simply cut.
    if (m_state == State::Open)
        m_socket->write(m_end->seal(Type::Close, {}));
    m_state = State::Ended;
    m_endReason = u"closed"_s;
    // Unlike end, close emits neither lost nor failed.
    m_endCause = EndCause::ClosedByStation;
    m_tick.stop();
    m_socket->disconnect(this);
    m_socket->disconnectFromHost();
}

void ReaderLink::send(Type type, const QByteArray& payload)
{
    if (m_state != State::Open)
        return;
    // A heartbeat becomes due heartbeatIntervalMs after any frame sent, not only after the last
    // heartbeat.
    m_sinceSent.start();
    m_socket->write(m_end->seal(type, payload));
    // The last sequence number went out with a CLOSE: this link is over, the next one starts afresh.
    if (m_end->state() == StationEnd::State::Ended)
        end(u"the link's sequence numbers are spent"_s, EndCause::ClosedByStation, ErrorCode::Unexpected,
            false);
}

void ReaderLink::onConnected()
{
    if (m_state != State::Connecting)
        return;
    m_end.emplace(m_key, DeviceAddress{m_address.toIPv4Address(), m_port});
    m_state = State::Handshake;
    m_socket->write(m_end->hello());
}

void ReaderLink::onReadyRead()
{
    if (m_state == State::Ended)
        return;
    QPointer<ReaderLink> alive(this);
    // The callback stops decoding once a frame has ended the link or a handler has deleted it.
    const LinkInput::Result read = m_input.read(*m_socket, [&](const Frame& frame) {
        handle(frame);
        return alive && m_state != State::Ended;
    });
    if (read == LinkInput::Result::OtherVersion)
        end(u"the reader speaks version %1 of the reader protocol; this station speaks only version %2"_s
                .arg(m_input.otherVersion())
                .arg(kVersion),
            EndCause::OtherVersion, ErrorCode::Malformed, true);
    else if (read == LinkInput::Result::Malformed)
        end(u"malformed frame"_s, EndCause::ProtocolError, ErrorCode::Malformed, true);
}

void ReaderLink::handle(const Frame& frame)
{
    // A frame that arrives before the connect completes finds no StationEnd to take it.
    if (!m_end) {
        end(u"unexpected frame"_s, EndCause::ProtocolError, ErrorCode::Unexpected, true);
        return;
    }
    act(m_end->receive(frame));
}

void ReaderLink::act(const Outcome& outcome)
{
    if (!outcome.send.isEmpty() && m_socket->state() == QAbstractSocket::ConnectedState) {
        m_socket->write(outcome.send);
        // The Auth frame, the station's proof of the key, has just gone out; end uses this to
        // count the key as refused.
        if (m_end->state() == StationEnd::State::AwaitOpened)
            m_confirmationSent = true;
    }
    if (outcome.ended) {
        m_end->end();
        // tellPeer is false because any Error frame was already in outcome.send.
        end(outcome.reason, outcome.cause, ErrorCode::Unexpected, false);
        return;
    }
    if (outcome.opened) {
        m_state = State::Open;
        m_sinceSent.start();
        emit opened();
        return;
    }
    if (outcome.event) {
        CORVANE_STAGE(FrameReceived);
        emit attendance(*outcome.event);
    }
}

void ReaderLink::onSocketGone()
{
    if (m_state == State::Ended)
        return;
    if (m_state != State::Connecting) {
        end(u"the reader ended the connection"_s, EndCause::ClosedByReader, ErrorCode::Unexpected, false);
        return;
    }
    // While connecting, a refused connection means nothing listens at the port; any other error
    // counts as unreachable.
    const bool refused = m_socket->error() == QAbstractSocket::ConnectionRefusedError;
    end(u"no connection: %1"_s.arg(m_socket->errorString()),
        refused ? EndCause::NothingListening : EndCause::Unreachable, ErrorCode::Unexpected, false);
}

void ReaderLink::onTick()
{
    if (m_state == State::Ended)
        return;
    // A late tick means this thread was busy; the reader's heartbeats may be waiting unread, so the
    // stall does not count as silence.
    if (m_sinceTick.restart() > m_timings.heartbeatIntervalMs)
        m_input.forgiveStall();
    if (m_state != State::Open) {
        // Connecting and handshaking share one limit counted from start; only a handshake in
        // progress is told with an Error frame.
        if (m_sinceStart.elapsed() > m_timings.handshakeTimeoutMs)
            end(m_state == State::Connecting
                    ? u"no connection within %1 s"_s.arg(m_timings.handshakeTimeoutMs / 1000)
                    : u"the handshake timed out"_s,
                EndCause::Timeout, ErrorCode::Timeout, m_state != State::Connecting);
        return;
    }
    if (m_input.silentForMs() > m_timings.silenceLimitMs) {
        end(u"the reader fell silent"_s, EndCause::Timeout, ErrorCode::Timeout, false);
        return;
    }
    if (m_sinceSent.elapsed() >= m_timings.heartbeatIntervalMs)
        send(Type::Heartbeat, {});
}

void ReaderLink::end(const QString& reason, EndCause cause, ErrorCode code, bool tellPeer)
{
    if (m_state == State::Ended)
        return;
    // Read before the state changes: it picks lost or failed, and whether the key counts as
    // refused.
    const bool wasOpen = m_state == State::Open;
    if (m_end)
        m_end->end();
    if (tellPeer && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->write(encodeError(code));
    m_state = State::Ended;
    m_endReason = reason;
    m_endCause = cause;
    // Only a link that never opened counts: the reader refused the key, or the station's proof
    // went out and no link followed.
    m_keyRefused = !wasOpen && (cause == EndCause::WrongKey || m_confirmationSent);
    m_tick.stop();
    m_socket->disconnect(this);
    m_socket->disconnectFromHost();
    if (wasOpen)
        emit lost(reason);
    else
        emit failed(reason);
}

} // namespace corvane
