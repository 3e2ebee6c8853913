#include "readers/ReaderLink.h"

#include "net/BenchStages.h"
#include "readers/FrameStream.h"

#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QPointer>
#include <QPromise>
#include <QTcpSocket>
#include <QThreadPool>

using namespace Qt::StringLiterals;

namespace corvane {

using namespace reader;

namespace {
Q_LOGGING_CATEGORY(lcLink, "corvane.readers.link")
}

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
        m_socket->write(m_end->seal(Type::Close, {}));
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
        m_socket->write(m_end->seal(type, payload));
    }
}

void ReaderLink::onConnected()
{
    if (m_state != State::Connecting)
        return;
    m_end.emplace(m_key, DeviceAddress{m_address.toIPv4Address(), m_port}, makeNonce());
    m_state = State::Handshake;
    m_socket->write(m_end->hello());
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
    if (!m_end) {
        end(u"unexpected frame"_s, ErrorCode::Unexpected, true);
        return;
    }
    act(m_end->receive(frame));
}

void ReaderLink::act(const Outcome& outcome)
{
    if (!outcome.send.isEmpty() && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->write(outcome.send);
    if (outcome.ended) {
        m_end->end();
        end(outcome.reason, ErrorCode::Unexpected, false);
        return;
    }
    if (outcome.needLinkKey) {
        if (const auto known = cachedLinkKey(m_key, m_end->salt()))
            act(m_end->provideLinkKey(*known));
        else
            deriveLinkKey();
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

void ReaderLink::deriveLinkKey()
{
    // The first link to a device pays for the memory-hard derivation; it runs off this thread so
    // the window keeps painting, and its result is kept for every later link to that device.
    qCInfo(lcLink) << "deriving the link key for" << m_address.toString();
    auto* watcher = new QFutureWatcher<QByteArray>(this);
    connect(watcher, &QFutureWatcher<QByteArray>::finished, this, [this, watcher] {
        const QByteArray derived = watcher->result();
        watcher->deleteLater();
        if (m_state == State::Handshake && m_end)
            act(m_end->provideLinkKey(derived));
    });
    auto promise = std::make_shared<QPromise<QByteArray>>();
    watcher->setFuture(promise->future());
    QThreadPool::globalInstance()->start([promise, key = m_key, salt = m_end->salt()] {
        promise->start();
        promise->addResult(linkKey(key, salt));
        promise->finish();
    });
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
        m_socket->write(m_end->seal(Type::Heartbeat, {}));
    }
}

void ReaderLink::end(const QString& reason, ErrorCode code, bool tellPeer)
{
    if (m_state == State::Ended)
        return;
    const bool wasOpen = m_state == State::Open;
    if (m_end)
        m_end->end();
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
