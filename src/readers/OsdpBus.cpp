#include "readers/OsdpBus.h"

#include "journal/Journal.h"
#include "readers/TtyPort.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvane {

namespace {

// Room in the reply time-out for a reply's own bytes on the line.
constexpr int kReplyAllowanceBytes = 64;

QString busKey(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

} // namespace

std::shared_ptr<OsdpBus> OsdpBuses::forPath(const QString& path, int speed,
                                            const reader::LinkTimings& timings)
{
    m_buses.removeIf([](const auto& entry) { return entry.value().expired(); });
    const QString key = busKey(path);
    if (std::shared_ptr<OsdpBus> existing = m_buses.value(key).lock())
        return existing;
    auto bus = std::make_shared<OsdpBus>(path, speed, timings);
    m_buses.insert(key, bus);
    return bus;
}

OsdpBus::OsdpBus(const QString& path, int speed, const reader::LinkTimings& timings)
    : m_path(path), m_speed(speed), m_timings(timings), m_port(new TtyPort(this))
{
    m_clock.start();
    m_reopen.setSingleShot(true);
    m_turnTimer.setSingleShot(true);
    m_replyTimer.setSingleShot(true);
    connect(&m_reopen, &QTimer::timeout, this, &OsdpBus::openPort);
    connect(&m_pathWatch, &QFileSystemWatcher::directoryChanged, this, &OsdpBus::onPathChanged);
    connect(&m_pathWatch, &QFileSystemWatcher::fileChanged, this, &OsdpBus::onPathChanged);
    connect(&m_turnTimer, &QTimer::timeout, this, &OsdpBus::turn);
    connect(&m_replyTimer, &QTimer::timeout, this, &OsdpBus::onReplyTimeout);
    connect(m_port, &TtyPort::received, this, &OsdpBus::onReceived);
    connect(m_port, &TtyPort::ended, this, [this](const QString& reason) {
        qCWarning(journal::readers, "OSDP bus %s: the tty went away: %s", qUtf8Printable(m_path),
                  qUtf8Printable(reason));
        m_portProblem = reason;
        awaitPort();
        lineLost(u"the tty went away: %1"_s.arg(reason));
    });
    openPort();
}

OsdpBus::~OsdpBus() = default;

void OsdpBus::lineLost(const QString& reason)
{
    const std::shared_ptr<OsdpBus> keepAlive = shared_from_this();
    m_replyTimer.stop();
    m_awaiting.reset();
    QList<quint8> addresses;
    for (auto& [address, member] : m_members) {
        member.session->lineLost(reason, now());
        addresses.append(address);
    }
    for (quint8 address : std::as_const(addresses))
        deliver(address);
    scheduleTurn();
}

void OsdpBus::openPort()
{
    if (m_port->isOpen())
        return;
    QString error;
    if (m_port->open(m_path, m_speed, &error)) {
        if (!m_portProblem.isEmpty())
            qCInfo(journal::readers, "OSDP bus %s: the tty is open again", qUtf8Printable(m_path));
        m_portProblem.clear();
        m_parser.reset();
        m_reopen.stop();
        if (const QStringList watched = m_pathWatch.files() + m_pathWatch.directories(); !watched.isEmpty())
            m_pathWatch.removePaths(watched);
        // A command sent while the tty was gone reached no one, and the readers were polled as
        // offline meanwhile: all of them are asked at once.
        if (m_awaiting) {
            const quint8 address = *std::exchange(m_awaiting, std::nullopt);
            m_replyTimer.stop();
            const auto found = m_members.find(address);
            if (found != m_members.end())
                found->second.session->replyMissing(now());
        }
        for (auto& entry : m_members)
            entry.second.nextDue = now();
        scheduleTurn();
        return;
    }
    if (error != m_portProblem)
        qCWarning(journal::readers, "OSDP bus %s: the tty does not open: %s", qUtf8Printable(m_path),
                  qUtf8Printable(error));
    m_portProblem = error;
    awaitPort();
}

void OsdpBus::awaitPort()
{
    if (!m_reopen.isActive())
        m_reopen.start(m_timings.ttyRetryMs);
    // The path itself (a permission put right) and the nearest folder on the way to it that exists:
    // an adapter plugged back in makes its node or its /dev/serial/by-id/ link there.
    QStringList wanted;
    const QFileInfo path(m_path);
    if (path.exists())
        wanted << path.absoluteFilePath();
    QDir folder = path.absoluteDir();
    while (!folder.exists() && !folder.isRoot())
        folder.setPath(QFileInfo(folder.absolutePath()).absolutePath());
    wanted << folder.absolutePath();
    const QStringList watched = m_pathWatch.files() + m_pathWatch.directories();
    for (const QString& old : watched)
        if (!wanted.contains(old))
            m_pathWatch.removePath(old);
    for (const QString& want : std::as_const(wanted))
        if (!watched.contains(want))
            m_pathWatch.addPath(want);
}

void OsdpBus::onPathChanged()
{
    if (m_port->isOpen())
        return;
    // The watches first: a path made meanwhile (in a folder made anew) is seen below.
    awaitPort();
    if (QFileInfo::exists(m_path))
        openPort();
}

bool OsdpBus::attach(const osdp::ControlPanelSettings& settings, ResultSink sink)
{
    if (m_members.count(settings.address) != 0)
        return false;
    Member member;
    member.session = std::make_unique<osdp::ControlPanelSession>(settings, now());
    member.sink = std::move(sink);
    member.nextDue = now();
    m_members.emplace(settings.address, std::move(member));
    scheduleTurn();
    return true;
}

void OsdpBus::detach(quint8 address)
{
    m_members.erase(address);
    if (m_awaiting == address) {
        m_replyTimer.stop();
        m_awaiting.reset();
    }
    scheduleTurn();
}

bool OsdpBus::isOnline(quint8 address) const
{
    const auto found = m_members.find(address);
    return found != m_members.end() && found->second.session->isOnline();
}

void OsdpBus::queueLed(quint8 address, osdp::LedColour colour, int durationMs)
{
    const auto found = m_members.find(address);
    if (found != m_members.end())
        found->second.session->queueLed(colour, durationMs);
}

void OsdpBus::queueBuzzer(quint8 address, int beeps)
{
    const auto found = m_members.find(address);
    if (found != m_members.end())
        found->second.session->queueBuzzer(beeps);
}

void OsdpBus::queueText(quint8 address, const QByteArray& ascii, int seconds)
{
    const auto found = m_members.find(address);
    if (found != m_members.end())
        found->second.session->queueText(ascii, seconds);
}

void OsdpBus::requestComSet(quint8 address, quint8 newAddress, quint32 newSpeed)
{
    const auto found = m_members.find(address);
    if (found != m_members.end())
        found->second.session->requestComSet(newAddress, newSpeed);
}

void OsdpBus::requestKeyset(quint8 address, const QByteArray& newKey)
{
    const auto found = m_members.find(address);
    if (found != m_members.end())
        found->second.session->requestKeyset(newKey);
}

void OsdpBus::setExpectedIdentity(quint8 address, const QByteArray& clientUid,
                                  std::optional<quint32> serialNumber)
{
    const auto found = m_members.find(address);
    if (found != m_members.end())
        found->second.session->setExpectedIdentity(clientUid, serialNumber);
}

void OsdpBus::scheduleTurn()
{
    if (m_awaiting || m_members.empty())
        return;
    qint64 earliest = std::numeric_limits<qint64>::max();
    for (const auto& [address, member] : m_members)
        earliest = std::min(earliest, member.nextDue);
    m_turnTimer.start(int(std::clamp<qint64>(earliest - now(), 0, kOfflinePollPeriodMs)));
}

void OsdpBus::turn()
{
    const std::shared_ptr<OsdpBus> keepAlive = shared_from_this();
    if (m_awaiting || m_members.empty())
        return;
    const qint64 at = now();
    // Round robin: the first reader due after the one served last.
    auto chosen = m_members.end();
    for (auto it = m_members.upper_bound(quint8(m_lastServed));
         it != m_members.end() && chosen == m_members.end(); ++it)
        if (it->second.nextDue <= at)
            chosen = it;
    for (auto it = m_members.begin(); it != m_members.end() && chosen == m_members.end(); ++it)
        if (it->second.nextDue <= at)
            chosen = it;
    if (chosen == m_members.end()) {
        scheduleTurn();
        return;
    }
    const quint8 address = chosen->first;
    Member& member = chosen->second;
    m_lastServed = address;
    const QByteArray command = member.session->nextCommand(at);
    if (command.isEmpty()) {
        member.nextDue = std::max(at + kOfflinePollPeriodMs, member.session->retryAt());
        deliver(address);
        scheduleTurn();
        return;
    }
    m_turnStartedAt = at;
    if (m_port->isOpen())
        m_port->write(command);
    m_awaiting = address;
    m_replyTimer.start(kReplyTimeoutMs + m_port->transmitMs(int(command.size()) + kReplyAllowanceBytes));
}

void OsdpBus::onReceived(const QByteArray& bytes)
{
    const std::shared_ptr<OsdpBus> keepAlive = shared_from_this();
    const qint64 at = now();
    if (at - m_lastByteAt > kInterCharacterTimeoutMs)
        m_parser.reset();
    m_lastByteAt = at;
    for (const osdp::ParsedFrame& parsed : m_parser.feed(bytes)) {
        if (parsed.error != osdp::FrameError::None || !parsed.frame.isReply || !m_awaiting ||
            (parsed.frame.address != *m_awaiting && *m_awaiting != osdp::kBroadcastAddress))
            continue;
        const quint8 address = *m_awaiting;
        const auto found = m_members.find(address);
        if (found != m_members.end())
            found->second.session->replyReceived(parsed, at);
        finishTurn(address, true);
    }
}

void OsdpBus::onReplyTimeout()
{
    const std::shared_ptr<OsdpBus> keepAlive = shared_from_this();
    if (!m_awaiting)
        return;
    const quint8 address = *m_awaiting;
    const auto found = m_members.find(address);
    if (found != m_members.end())
        found->second.session->replyMissing(now());
    finishTurn(address, false);
}

void OsdpBus::finishTurn(quint8 address, bool answered)
{
    m_replyTimer.stop();
    m_awaiting.reset();
    const auto found = m_members.find(address);
    const qint64 at = now();
    if (found != m_members.end()) {
        Member& member = found->second;
        const osdp::ControlPanelSession& session = *member.session;
        // A reader that answers, or was online until now, is polled at the full rate.
        const bool full = answered || session.isOnline();
        if (session.lastCommandCode() == osdp::cmd::kPoll)
            member.lastPollAt = m_turnStartedAt;
        if (!answered || session.lastCommandCode() == osdp::cmd::kPoll)
            member.nextDue = m_turnStartedAt + (full ? kPollPeriodMs : kOfflinePollPeriodMs);
        else
            // Feedback and start-up steps take turns of their own, between the other readers' turns, and
            // do not push the next poll back: the period counts from the last poll.
            member.nextDue = session.hasCommandBesidesPoll() ? at : member.lastPollAt + kPollPeriodMs;
    }
    for (auto& entry : m_members)
        if (entry.second.nextDue <= at + kPollAheadMs)
            entry.second.nextDue = std::min(entry.second.nextDue, at);
    deliver(address);
    scheduleTurn();
}

void OsdpBus::deliver(quint8 address)
{
    // A sink may detach its reader or let go of the bus.
    const std::shared_ptr<OsdpBus> keepAlive = shared_from_this();
    const auto found = m_members.find(address);
    if (found == m_members.end())
        return;
    const QList<osdp::ControlPanelResult> results = found->second.session->takeResults();
    for (const osdp::ControlPanelResult& result : results) {
        const auto member = m_members.find(address);
        if (member == m_members.end())
            return;
        const ResultSink sink = member->second.sink;
        sink(result);
    }
}

} // namespace corvane
