/*
 * Emulates a reader device on a TCP port, driven by text commands and reporting what happens as
 * lines on stdout through say(). ReaderSimulator turns away every connection while refusing, and
 * any connection whose peer address still has a failure wait; each other connection gets a
 * DeviceLink. Each link passes incoming frames through LinkInput to a DeviceEnd, acts on the
 * Outcome it returns, and runs a periodic tick for the handshake time-out, silence and heartbeats.
 * All links share one FailureDelay, so a failed handshake on one connection delays that address on
 * later ones.
 */
#include "ReaderSimulator.h"

#include "readers/FrameStream.h"

#include <QDateTime>
#include <QPointer>
#include <QTcpSocket>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace corvane::sim {

using namespace reader;

void say(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

qint64 FailureDelay::remainingMs(quint32 peer) const
{
    const auto found = m_entries.constFind(peer);
    // An unknown peer waits 0; for a known one remainingTime() gives 0 once the deadline has
    // passed, so an entry that was never removed also means no wait.
    return found == m_entries.cend() ? 0 : found->until.remainingTime();
}

int FailureDelay::failed(quint32 peer)
{
    // Peers that have been quiet for a while start afresh; that also bounds the table.
    m_entries.removeIf([](const auto& entry) { return entry.value().since.hasExpired(kForgetMs); });
    // operator[] creates a zeroed entry for a new or forgotten peer, so its first failure takes
    // the m_firstMs branch below.
    Entry& entry = m_entries[peer];
    // With m_firstMs 1000 the waits run 1000, 2000, 4000 … 32000, then 60000 because 64000 is over
    // the cap; the cap rises to m_firstMs when that is larger. With m_firstMs 0 the delay stays 0
    // and no wait ever starts.
    entry.delayMs =
        entry.delayMs == 0 ? m_firstMs : std::min(entry.delayMs * 2, std::max(kLongestMs, m_firstMs));
    entry.until = QDeadlineTimer(entry.delayMs);
    // since restarts on each failure, so the kForgetMs window counts from the latest failure, not
    // the first.
    entry.since.start();
    return entry.delayMs;
}

bool FailureDelay::succeeded(quint32 peer)
{
    return m_entries.remove(peer);
}

namespace {

QString seconds(qint64 ms)
{
    // Rounds up to whole seconds: a wait of 1 to 1000 ms shows as 1 and never as 0, and 1001 ms
    // shows as 2.
    return QString::number((ms + 999) / 1000);
}

} // namespace

DeviceLink::DeviceLink(QTcpSocket* socket, qint32 key, FailureDelay* delays, QObject* parent)
    : QObject(parent), m_socket(socket), m_delays(delays), m_peer(socket->peerAddress().toIPv4Address())
{
    const DeviceAddress own{socket->localAddress().toIPv4Address(), socket->localPort()};
    m_end.emplace(key, own);
    m_socket->setParent(this);
    LinkInput::limitReadBuffer(*m_socket);
    connect(m_socket, &QTcpSocket::readyRead, this, &DeviceLink::onReadyRead);
    // A disconnect or socket error ends the link with tellPeer false, so no error frame is
    // attempted.
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { end(ErrorCode::Unexpected, false); });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] { end(ErrorCode::Unexpected, false); });
    connect(&m_tick, &QTimer::timeout, this, &DeviceLink::onTick);
    m_tick.start(m_timings.checkIntervalMs());
    m_sinceStart.start();
    // Bytes that arrived before readyRead was connected raise no signal of their own; the queued
    // call reads them after the constructor returns, once the owner has connected to ended().
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &DeviceLink::onReadyRead, Qt::QueuedConnection);
}

void DeviceLink::sendEvent(const EventValues& values)
{
    if (!eventsEnabled())
        return;
    // Any sent frame counts as traffic, so onTick sends a heartbeat only when nothing went out for
    // a full interval.
    m_sinceSent.start();
    m_socket->write(m_end->seal(Type::Event, encodeInts(values.data(), kEventValues)));
    // The sequence numbers are spent: that frame was a CLOSE.
    if (m_end->state() == State::Ended)
        end(ErrorCode::Unexpected, false);
}

void DeviceLink::drop()
{
    if (m_state == State::Ended)
        return;
    const bool wasOpen = m_state == State::Open;
    m_state = State::Ended;
    m_tick.stop();
    // Unlike end(), no error frame and no linger: disconnecting first keeps the socket's signals
    // from reaching end(), and abort() discards unsent bytes. The socket stays a child of this
    // link and is deleted with it.
    m_socket->disconnect(this);
    m_socket->abort();
    say(wasOpen ? u"link closed"_s : u"link refused"_s);
    emit ended();
}

void DeviceLink::shutDown()
{
    if (m_state == State::Ended)
        return;
    // Only an open link has a CLOSE to send; one still in its handshake is just ended.
    if (m_state == State::Open)
        m_socket->write(m_end->seal(Type::Close, {}));
    // The process exits right after: the frame must be on its way first.
    m_socket->waitForBytesWritten(500);
    // tellPeer is false because the CLOSE, if any, is already queued; end() then keeps the socket
    // alive until it disconnects.
    end(ErrorCode::Unexpected, false);
}

void DeviceLink::onReadyRead()
{
    if (m_state == State::Ended)
        return;
    // handle() can end the link, and ended() makes the simulator schedule its deletion. The guard
    // lets the callback stop reading once this object is gone or ended, so no later frame from the
    // same buffer is handled.
    QPointer<DeviceLink> alive(this);
    const LinkInput::Result read = m_input.read(*m_socket, [&](const Frame& frame) {
        handle(frame);
        return alive && m_state != State::Ended;
    });
    if (read == LinkInput::Result::Read)
        return;
    if (read == LinkInput::Result::OtherVersion)
        say(u"version %1 refused from %2"_s.arg(m_input.otherVersion()).arg(QHostAddress(m_peer).toString()));
    // Every result other than Read, a different version included, ends the link with a Malformed
    // error to the peer.
    end(ErrorCode::Malformed, true);
}

void DeviceLink::handle(const Frame& frame)
{
    if (m_state == State::Ended)
        return;
    const QString peer = QHostAddress(m_peer).toString();
    // Connections that overlap a failure's wait may not use it for another guess.
    if (frame.type == Type::Auth && m_state == State::AwaitAuth) {
        // The wait is checked before the DeviceEnd sees the frame, so a delayed peer's key is
        // never tried and its failure count does not grow.
        if (const qint64 wait = m_delays->remainingMs(m_peer); wait > 0) {
            say(u"delayed %1 for %2 s more"_s.arg(peer, seconds(wait)));
            end(ErrorCode::Delayed, true);
            return;
        }
    }
    const Outcome outcome = m_end->receive(frame);
    if (outcome.cause == EndCause::ClosedByStation)
        say(u"close received"_s);
    if (outcome.authFailed)
        say(u"handshake failed from %1, next in %2 s"_s.arg(peer, seconds(m_delays->failed(m_peer))));
    if (outcome.ended) {
        // The end has already put its error, if any, in `send`.
        if (!outcome.send.isEmpty() && m_socket->state() == QAbstractSocket::ConnectedState)
            m_socket->write(outcome.send);
        end(ErrorCode::Unexpected, false);
        return;
    }
    if (!outcome.send.isEmpty())
        m_socket->write(outcome.send);
    // The state is copied only after a frame that did not end the link; end() compares this copy
    // with Open to choose its log line.
    m_state = m_end->state();
    if (outcome.opened) {
        m_sinceSent.start();
        // A successful handshake clears this address's failures, so its next failure starts again
        // from the first delay.
        if (m_delays->succeeded(m_peer))
            say(u"delay for %1 reset"_s.arg(peer));
        say(u"link opened"_s);
    }
    if (outcome.setting)
        m_postConnectSetting = *outcome.setting;
    if (outcome.enable) {
        // Only the first value is read: nonzero switches events on, and zero switches them off
        // again without a log line.
        m_eventsEnabled = (*outcome.enable)[0] != 0;
        if (m_eventsEnabled)
            say(u"events enabled"_s);
    }
}

void DeviceLink::onTick()
{
    if (m_state == State::Ended)
        return;
    if (m_state != State::Open) {
        // Before opening, only the handshake deadline counted from construction applies, and it
        // tells the peer Timeout.
        if (m_sinceStart.elapsed() > m_timings.handshakeTimeoutMs)
            end(ErrorCode::Timeout, true);
        return;
    }
    // An open link whose input has been silent beyond silenceLimitMs ends without an error frame.
    if (m_input.silentForMs() > m_timings.silenceLimitMs) {
        end(ErrorCode::Timeout, false);
        return;
    }
    if (m_sinceSent.elapsed() >= m_timings.heartbeatIntervalMs) {
        m_sinceSent.start();
        m_socket->write(m_end->seal(Type::Heartbeat, {}));
        // As in sendEvent, sealing can leave the DeviceEnd ended, and the link then ends with it.
        if (m_end->state() == State::Ended)
            end(ErrorCode::Unexpected, false);
    }
}

void DeviceLink::end(ErrorCode code, bool tellPeer)
{
    if (m_state == State::Ended)
        return;
    // Read before the state changes, so the log tells a closed link from a refused one.
    const bool wasOpen = m_state == State::Open;
    m_end->end();
    if (tellPeer && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->write(encodeError(code));
    m_state = State::Ended;
    m_tick.stop();
    m_socket->disconnect(this);
    // The socket outlives this link until its last frame (an error or a close) has gone out.
    QTcpSocket* socket = m_socket;
    socket->setParent(nullptr);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The socket is deleted by whichever comes first: its disconnection after pending bytes are
    // written, or kCloseLingerMs.
    QTimer::singleShot(kCloseLingerMs, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    say(wasOpen ? u"link closed"_s : u"link refused"_s);
    emit ended();
}

ReaderSimulator::ReaderSimulator(qint32 key, int failureDelayMs, QObject* parent)
    : QObject(parent), m_key(key), m_delays(failureDelayMs)
{
    m_server.setMaxPendingConnections(16);
    connect(&m_server, &QTcpServer::newConnection, this, &ReaderSimulator::onNewConnection);
}

bool ReaderSimulator::listen(const QHostAddress& address, quint16 port)
{
    return m_server.listen(address, port);
}

void ReaderSimulator::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        const quint32 peer = socket->peerAddress().toIPv4Address();
        const qint64 wait = m_delays.remainingMs(peer);
        // While refusing, every connection gets Refused regardless of its wait; otherwise only a
        // peer with a remaining wait is turned away, with Delayed. Neither gets a DeviceLink.
        if (m_refusing || wait > 0) {
            if (!m_refusing)
                say(u"delayed %1 for %2 s more"_s.arg(socket->peerAddress().toString(), seconds(wait)));
            socket->write(encodeError(m_refusing ? ErrorCode::Refused : ErrorCode::Delayed));
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
            say(u"link refused"_s);
            continue;
        }
        auto* link = new DeviceLink(socket, m_key, &m_delays, this);
        m_links.append(link);
        // The link leaves the list at once but is deleted later, because ended() is emitted from
        // inside the link's own methods.
        connect(link, &DeviceLink::ended, this, [this, link] {
            m_links.removeOne(link);
            link->deleteLater();
        });
    }
}

void ReaderSimulator::shutDown()
{
    m_server.close();
    // Copied because each shutDown() emits ended(), whose handler removes that link from m_links
    // during the loop.
    const QList<DeviceLink*> links = m_links;
    for (DeviceLink* link : links)
        link->shutDown();
}

void ReaderSimulator::verify(qint32 enroll, const QDateTime& deviceTime)
{
    const QDate date = deviceTime.date();
    const QTime time = deviceTime.time();
    const EventValues values{enroll,       kResultValid, kStateCheckIn, kMethodFingerprint, date.year(),
                             date.month(), date.day(),   time.hour(),   time.minute(),      time.second()};
    // Counts links, not events; 0 turns the report into a drop.
    int delivered = 0;
    for (DeviceLink* link : std::as_const(m_links)) {
        if (link->eventsEnabled()) {
            link->sendEvent(values);
            ++delivered;
        }
    }
    say(delivered > 0 ? u"event %1"_s.arg(enroll) : u"event %1 dropped"_s.arg(enroll));
}

// "burst COUNT [FIRST]": COUNT events at once, enroll numbers FIRST (1 unless given) upwards, as a
// reader replaying its stored records would send them. One line reports the burst.
void ReaderSimulator::burst(const QStringList& words)
{
    bool countOk = false;
    bool firstOk = true;
    const int count = words[1].toInt(&countOk);
    // words has 2 or 3 entries, as command() checks. Without a third word FIRST is 1 and firstOk
    // stays true; "burst 3 10" sends enroll 10, 11 and 12.
    const qint32 first = words.size() == 3 ? words[2].toInt(&firstOk) : 1;
    if (!countOk || !firstOk || count < 1 || count > 1000000) {
        say(u"error not a burst: %1"_s.arg(words.mid(1).join(u' ')));
        return;
    }
    // All events of a burst share this one timestamp.
    const QDateTime now = QDateTime::currentDateTime();
    const QDate date = now.date();
    const QTime time = now.time();
    int delivered = 0;
    for (int i = 0; i < count; ++i) {
        const EventValues values{first + i,     kResultValid, kStateCheckIn, kMethodFingerprint,
                                 date.year(),   date.month(), date.day(),    time.hour(),
                                 time.minute(), time.second()};
        for (DeviceLink* link : std::as_const(m_links)) {
            if (link->eventsEnabled()) {
                link->sendEvent(values);
                ++delivered;
            }
        }
    }
    // The second number counts sends, events times enabled links: burst 3 with two enabled links
    // reports 6.
    say(u"burst %1 sent %2"_s.arg(count).arg(delivered));
}

void ReaderSimulator::command(const QString& line)
{
    const QStringList words = line.simplified().split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return;
    const QString& verb = words.front();
    // Each verb is matched together with its word count; a known verb with the wrong count falls
    // through to the unknown-command error.
    if (verb == u"verify" && (words.size() == 2 || words.size() == 4)) {
        bool ok = false;
        const qint32 enroll = words[1].toInt(&ok);
        if (!ok) {
            say(u"error not an enroll number: %1"_s.arg(words[1]));
            return;
        }
        QDateTime when = QDateTime::currentDateTime();
        if (words.size() == 4) {
            when = QDateTime::fromString(words[2] + u' ' + words[3], u"yyyy-MM-dd HH:mm:ss"_s);
            if (!when.isValid()) {
                // A date that does not exist in local time (a daylight-saving gap) is still a device time.
                const QDate date = QDate::fromString(words[2], u"yyyy-MM-dd"_s);
                const QTime time = QTime::fromString(words[3], u"HH:mm:ss"_s);
                if (!date.isValid() || !time.isValid()) {
                    say(u"error not a device time: %1 %2"_s.arg(words[2], words[3]));
                    return;
                }
                // UTC only keeps the given date and time fields, which verify() reads back
                // unchanged.
                when = QDateTime(date, time, Qt::UTC);
            }
        }
        verify(enroll, when);
    } else if (verb == u"burst" && (words.size() == 2 || words.size() == 3)) {
        burst(words);
    } else if (verb == u"drop" && words.size() == 1) {
        const QList<DeviceLink*> links = m_links;
        for (DeviceLink* link : links)
            link->drop();
    } else if (verb == u"refuse" && words.size() == 2 && (words[1] == u"on" || words[1] == u"off")) {
        // Affects only connections accepted from now on; links already open stay.
        m_refusing = words[1] == u"on";
    } else if (verb == u"status" && words.size() == 1) {
        int open = 0;
        int enabled = 0;
        for (DeviceLink* link : std::as_const(m_links)) {
            open += link->isOpen() ? 1 : 0;
            enabled += link->eventsEnabled() ? 1 : 0;
        }
        say(u"links %1 enabled %2"_s.arg(open).arg(enabled));
    } else if (verb == u"quit" && words.size() == 1) {
        // Only emits; closing the links is left to whatever receives quitRequested.
        emit quitRequested();
    } else {
        say(u"error unknown command: %1"_s.arg(line.simplified()));
    }
}

} // namespace corvane::sim
