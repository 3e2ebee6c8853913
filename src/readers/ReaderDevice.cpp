/*
 * Keeps one reader's link up or down as asked, owning at most one ReaderLink at a time and
 * creating a new one when it drops. OpenLink checks the target and key, records them and awaits
 * openNow. EnableEvents and setPostConnectSetting remember their values so that restoreSettings
 * resends them each time a link opens. onLinkEnded turns a link's end into a doubling reconnect
 * delay, and a refused key adds a back-off that stops the same target and key being dialled until
 * its deadline passes.
 */
#include "readers/ReaderDevice.h"

#include "eventloop/AsyncWait.h"
#include "journal/Journal.h"
#include "readers/ReaderLink.h"
#include "readers/ReaderProtocol.h"
#include "values/ValueRules.h"

using namespace Qt::StringLiterals;

namespace corvane {

ReaderDevice::ReaderDevice(WaitsInProgress& waits, const reader::LinkTimings& timings, QObject* parent)
    : QObject(parent), m_waits(waits), m_timings(timings), m_retryMs(timings.firstRetryMs)
{
    // scheduleReconnect starts it again for each attempt, with the delay it computes.
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] {
        // Checked again when it fires: CloseLink may have cleared m_wanted, or EnableEvents may
        // already have started a link.
        if (m_wanted && !m_link)
            startLink();
    });
}

ReaderDevice::~ReaderDevice()
{
    m_wanted = false;
    // Unlike releaseLink, this drops the link without journalling.
    dropLink();
}

std::optional<QHostAddress> ReaderDevice::parseAddress(const QString& text)
{
    const std::optional<quint32> value = ValueRules::deviceAddressValue(text);
    if (!value)
        return std::nullopt;
    return QHostAddress(*value);
}

bool ReaderDevice::keyZeroAllowed()
{
    // An unset or non-numeric variable reads as 0, so key 0 stays refused.
    return qEnvironmentVariableIntValue(kAllowKeyZeroVariable) == 1;
}

bool ReaderDevice::isLinked() const
{
    // m_link is a QPointer, so it also reads null once the link object is destroyed.
    return m_link && m_link->isOpen();
}

bool ReaderDevice::isReconnecting() const
{
    // True both while the reconnect timer runs and while a restarted link is still handshaking.
    return m_wanted && !isLinked();
}

void ReaderDevice::CloseLink()
{
    // The target stays known: a later EnableEvents may bring the link back.
    releaseLink();
}

void ReaderDevice::releaseLink()
{
    // Bumping the counter makes any openNow still waiting return Superseded, so its caller leaves
    // the device alone.
    ++m_linkRequests;
    m_wanted = false;
    m_eventsEnabled = false;
    m_postConnectWritten = false;
    m_reconnectTimer.stop();
    // The reconnect delay starts over; the refused-key back-off is kept.
    m_retryMs = m_timings.firstRetryMs;
    if (isLinked())
        journalLink(LinkState::ClosedByStation);
    dropLink();
}

void ReaderDevice::SetCommKey(qint32 key)
{
    // Used only at the next OpenLink, which compares it with m_key and then copies it there.
    m_pendingKey = key;
}

QCoro::Task<bool> ReaderDevice::OpenLink(QString address, qint32 port)
{
    const std::optional<QHostAddress> host = parseAddress(address);
    const bool portOk = port > 0 && port <= 65535;
    // A SetCommKey with a new key alone makes sameTarget false, so the working link is replaced.
    const bool sameTarget =
        host && portOk && *host == m_address && quint16(port) == m_port && m_pendingKey == m_key;
    if (isLinked() && sameTarget)
        co_return true; // already linked to this reader with this key: keep the working link
    if (!sameTarget) {
        // Another address, port or key ends the back-off at once.
        endRefusedKeyBackOff();
    } else if (waitingAfterRefusedKey()) {
        // Not dialled before the wait is over; a re-opening already scheduled stays as it is.
        m_lastFailure = u"the reader refused the key; it is not offered again for %1 s"_s.arg(
            (m_refusedUntil.remainingTime() + 999) / 1000);
        // The seconds above round up: 1 ms left gives (1 + 999) / 1000 = 1 s.
        m_lastFailureCause = reader::EndCause::WrongKey;
        co_return false;
    }
    // The old link and target go before the new ones are checked, so a failed OpenLink leaves the
    // device unlinked and with no target.
    releaseLink();
    m_haveTarget = false;
    if (!host) {
        m_lastFailure = u"not a dotted IPv4 address: %1"_s.arg(address);
        co_return false;
    }
    if (!portOk) {
        m_lastFailure = u"not a port number: %1"_s.arg(port);
        co_return false;
    }
    if (m_pendingKey == 0 && !keyZeroAllowed()) {
        // Key 0 is what a reader has before anyone set one: a link with it proves nothing.
        m_lastFailure = u"communication key 0 is refused: give the reader a key of its own "
                        u"(or set %1=1 to allow key 0)"_s.arg(QLatin1StringView(kAllowKeyZeroVariable));
        qCWarning(journal::readers).noquote() << "reader" << host->toString() << m_lastFailure;
        co_return false;
    }
    // The target changes only once every check has passed; m_haveTarget waits for the link to
    // open.
    m_address = *host;
    m_port = quint16(port);
    m_key = m_pendingKey;
    m_lastFailure.clear();
    m_lastFailureCause = reader::EndCause::None;
    const OpenOutcome outcome = co_await openNow(kOpenTimeoutMs);
    // A CloseLink or OpenLink during the wait, or the device's deletion, decides the link; nothing
    // here is touched.
    if (outcome == OpenOutcome::Superseded)
        co_return false;
    if (outcome == OpenOutcome::NotOpened) {
        // A link that failed has already set the text through onLinkEnded; only a silent timeout
        // gets this one.
        if (m_lastFailure.isEmpty()) {
            m_lastFailure = u"the link did not open within %1 ms"_s.arg(kOpenTimeoutMs);
            m_lastFailureCause = reader::EndCause::Timeout;
        }
        journalLink(LinkState::Down, m_lastFailure);
        // A peer that holds a handshake open past the wait has still had the station's proof.
        if (m_link && m_link->confirmationSent())
            noteRefusedKey();
        // m_wanted is still false, so a first open that fails is not retried in the background.
        dropLink();
        co_return false;
    }
    // From here on a dropped link leads to scheduleReconnect.
    m_haveTarget = true;
    m_wanted = true;
    co_return true;
}

QCoro::Task<bool> ReaderDevice::EnableEvents(qint32 first, qint32 second)
{
    m_enableFirst = first;
    m_enableSecond = second;
    // Remembered before anything is sent, so restoreSettings repeats it on each later open.
    m_eventsEnabled = true;
    if (isLinked()) {
        m_link->send(reader::Type::Enable, reader::encodeInts(std::array{first, second}.data(), 2));
        co_return true;
    }
    // Without a target from a successful OpenLink there is nothing to dial.
    if (!m_haveTarget)
        co_return false;
    // The link dropped or was closed: bring it back now; opening it sends the enabling.
    m_wanted = true;
    // Under the back-off nothing is dialled; a reconnect is only made due, and scheduleReconnect
    // stretches it to the end of the wait.
    if (waitingAfterRefusedKey()) {
        if (!m_link)
            scheduleReconnect();
        co_return false;
    }
    m_reconnectTimer.stop();
    // A link that does not open in time stays as m_link; with m_wanted set, its later end leads to
    // scheduleReconnect.
    co_return co_await openNow(kOpenTimeoutMs) == OpenOutcome::Opened;
}

void ReaderDevice::setPostConnectSetting(qint32 value)
{
    m_postConnectSetting = value;
    // Marked even while unlinked, so the value goes out when the next link opens.
    m_postConnectWritten = true;
    if (isLinked())
        m_link->send(reader::Type::Setting, reader::encodeInts(&value, 1));
}

ReaderLink* ReaderDevice::startLink()
{
    auto* link = new ReaderLink(m_address, m_port, m_key, m_timings, this);
    m_link = link;
    connect(link, &ReaderLink::opened, this, &ReaderDevice::onLinkOpened);
    // A failed handshake and a lost open link share one handler.
    connect(link, &ReaderLink::failed, this, &ReaderDevice::onLinkEnded);
    connect(link, &ReaderLink::lost, this, &ReaderDevice::onLinkEnded);
    // Delivered from the event loop, in order, never from inside the link's own socket handling: the
    // handler it starts may close this very link.
    connect(link, &ReaderLink::attendance, this, [this](const reader::EventValues& v) {
        QMetaObject::invokeMethod(
            this,
            [this, v] {
                // v is captured by value, so the queued call keeps the values after the link is
                // gone.
                emit AttendanceTransaction(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
            },
            Qt::QueuedConnection);
    });
    // Only the TCP connect starts here; opened or failed arrive later from the event loop.
    link->start();
    return link;
}

void ReaderDevice::dropLink()
{
    if (!m_link)
        return;
    ReaderLink* link = m_link;
    // Cleared, and the link's signals cut, before close, so nothing from its closing reaches
    // onLinkEnded.
    m_link = nullptr;
    link->disconnect(this);
    link->close();
    link->deleteLater();
}

QCoro::Task<ReaderDevice::OpenOutcome> ReaderDevice::openNow(int timeoutMs)
{
    // A link still connecting or handshaking is reused rather than a second one started.
    const QPointer<ReaderLink> link = m_link ? m_link.data() : startLink();
    if (link->isOpen())
        co_return OpenOutcome::Opened;
    // The frame outlives a device deleted during the wait: nothing of it is touched after the wait
    // unless `self` is still there.
    const QPointer<ReaderDevice> self(this);
    // Any OpenLink or CloseLink during the wait changes this count.
    const quint64 requests = m_linkRequests;
    AsyncWait wait(m_waits, timeoutMs);
    const auto finish = [&wait] { wait.finish(); };
    // Opening, failing, or the destruction of either object ends the wait before its timeout.
    connect(link, &ReaderLink::opened, wait.context(), finish);
    connect(link, &ReaderLink::failed, wait.context(), finish);
    connect(link, &QObject::destroyed, wait.context(), finish);
    connect(this, &QObject::destroyed, wait.context(), finish);
    co_await wait;
    // The || reads m_linkRequests only once self shows the device is still alive.
    if (!self || m_linkRequests != requests)
        co_return OpenOutcome::Superseded;
    // A link deleted meanwhile reads null; m_link == link rejects a link that was replaced or
    // dropped during the wait.
    co_return link&& m_link == link && link->isOpen() ? OpenOutcome::Opened : OpenOutcome::NotOpened;
}

void ReaderDevice::onLinkOpened()
{
    // A link that opens resets both the reconnect delay and the refused-key wait.
    m_retryMs = m_timings.firstRetryMs;
    endRefusedKeyBackOff();
    m_lastFailure.clear();
    m_lastFailureCause = reader::EndCause::None;
    journalLink(LinkState::Open);
    restoreSettings();
}

void ReaderDevice::restoreSettings()
{
    if (!isLinked())
        return;
    // The setting goes before the enabling, in the same order on every open.
    if (m_postConnectWritten)
        m_link->send(reader::Type::Setting, reader::encodeInts(&m_postConnectSetting, 1));
    if (m_eventsEnabled)
        m_link->send(reader::Type::Enable,
                     reader::encodeInts(std::array{m_enableFirst, m_enableSecond}.data(), 2));
}

void ReaderDevice::onLinkEnded(const QString& reason)
{
    auto* link = qobject_cast<ReaderLink*>(sender());
    m_lastFailure = reason;
    // sender() is null when this is not reached through a signal; the cause then falls back to
    // ProtocolError.
    m_lastFailureCause = link ? link->endCause() : reader::EndCause::ProtocolError;
    // A link that is no longer current still sets the failure text, but not m_link or the journal.
    if (link && link == m_link) {
        journalLink(LinkState::Down, reason);
        m_link = nullptr;
        link->disconnect(this);
        // deleteLater, since this runs inside the link's own signal.
        link->deleteLater();
    }
    if (link && link->keyRefused())
        noteRefusedKey();
    // Without m_wanted, as during a first OpenLink or after CloseLink, the drop is final.
    if (m_wanted)
        scheduleReconnect();
}

void ReaderDevice::scheduleReconnect()
{
    // A reconnect already due is kept, so repeated drops neither delay it nor double the delay
    // twice.
    if (m_reconnectTimer.isActive())
        return;
    int delayMs = m_retryMs;
    // The delay doubles per attempt up to longestRetryMs, e.g. a first delay of 500 ms gives 500,
    // 1000, 2000 ms and so on until the cap.
    m_retryMs = std::min(m_retryMs * 2, m_timings.longestRetryMs);
    if (waitingAfterRefusedKey())
        delayMs = int(std::max<qint64>(delayMs, m_refusedUntil.remainingTime()));
    m_reconnectTimer.start(delayMs);
    emit reconnectScheduled(delayMs);
}

// Each attempt under a refused key is a guess for whoever answers at the reader's address: the
// attempts slow down until a link opens or the operator gives the reader other settings.
void ReaderDevice::noteRefusedKey()
{
    const reader::LinkTimings& timings = m_timings;
    const int before = m_refusedStepMs;
    // The first refusal waits longestRetryMs; each later one doubles up to longestBackOffMs, and a
    // wait already above that cap stays as it is. With 30000 and 120000 ms: 30000, 60000, 120000,
    // 120000.
    m_refusedStepMs = before == 0 ? timings.longestRetryMs
                                  : std::min(before * 2, std::max(timings.longestBackOffMs, before));
    m_refusedUntil.setRemainingTime(m_refusedStepMs);
    const auto seconds = [](int ms) { return QString::number(ms / 1000.0); };
    // The first refusal logs the whole rule; later ones log only when the wait grows, so a capped
    // back-off stays quiet.
    if (before == 0)
        qCWarning(journal::readers,
                  "reader %s: %s; the key is not offered again for %s s, the wait doubling "
                  "after each refusal up to %s s",
                  qUtf8Printable(readerName()), qUtf8Printable(m_lastFailure),
                  qUtf8Printable(seconds(m_refusedStepMs)),
                  qUtf8Printable(seconds(timings.longestBackOffMs)));
    else if (m_refusedStepMs != before)
        qCWarning(journal::readers, "reader %s: the key was refused again; it is not offered again for %s s",
                  qUtf8Printable(readerName()), qUtf8Printable(seconds(m_refusedStepMs)));
}

void ReaderDevice::endRefusedKeyBackOff()
{
    // A step of 0 is what waitingAfterRefusedKey and keyRefusedBackOffMs read as no back-off.
    m_refusedStepMs = 0;
    m_refusedUntil = QDeadlineTimer();
}

bool ReaderDevice::waitingAfterRefusedKey() const
{
    // Once the deadline passes the key may be offered again, but the step is kept, so the next
    // refusal waits twice as long.
    return m_refusedStepMs > 0 && !m_refusedUntil.hasExpired();
}

QString ReaderDevice::readerName() const
{
    return m_address.toString() + u':' + QString::number(m_port);
}

void ReaderDevice::journalLink(LinkState state, const QString& reason)
{
    // The same state with the same reason is not logged again, so a reconnect loop that keeps
    // failing the same way logs once.
    if (state == m_journalState && reason == m_journalReason)
        return;
    const LinkState before = m_journalState;
    m_journalState = state;
    m_journalReason = reason;
    const QString reader = readerName();
    switch (state) {
    case LinkState::Open:
        qCInfo(journal::readers, "reader %s: link opened", qUtf8Printable(reader));
        break;
    case LinkState::ClosedByStation:
        qCInfo(journal::readers, "reader %s: link closed by the station", qUtf8Printable(reader));
        break;
    case LinkState::Down:
        // Tells a link that was open and dropped from one that never opened.
        if (before == LinkState::Open)
            qCWarning(journal::readers, "reader %s: link closed: %s", qUtf8Printable(reader),
                      qUtf8Printable(reason));
        else
            qCWarning(journal::readers, "reader %s: link not opened: %s", qUtf8Printable(reader),
                      qUtf8Printable(reason));
        break;
    case LinkState::Unknown:
        break;
    }
}

} // namespace corvane
