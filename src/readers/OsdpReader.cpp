#include "readers/OsdpReader.h"

#include "eventloop/AsyncWait.h"
#include "journal/Journal.h"
#include "readers/OsdpBus.h"
#include "stages/BenchStages.h"
#include "values/ValueRules.h"

#include <QFileInfo>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace corvane {

namespace {

constexpr int kFeedbackMs = 1500;
constexpr int kFeedbackTextSeconds = 2;

osdp::ControlPanelSettings panelSettings(const GateReaderSettings& settings)
{
    osdp::ControlPanelSettings panel;
    panel.address = quint8(settings.busAddress);
    panel.secureChannel = settings.secureChannel;
    panel.key = settings.secureKey;
    panel.pendingKey = settings.pendingSecureKey;
    panel.expectedClientUid = settings.readerUid;
    panel.expectedSerialNumber = settings.readerSerial;
    return panel;
}

QString uidText(const QByteArray& uid)
{
    return uid.isEmpty() ? u"not recorded"_s : ValueRules::readerUidHex(uid);
}

QString serialText(std::optional<quint32> serial)
{
    return serial ? QString::number(*serial) : u"not recorded"_s;
}

QByteArray freshKey()
{
    QByteArray key;
    do
        key = osdp::randomBytes(osdp::kKeySize);
    while (ValueRules::isOneRepeatedByte(key) || ValueRules::isInstallKey(key));
    return key;
}

} // namespace

OsdpReader::OsdpReader(WaitsInProgress& waits, const GateReaderSettings& settings, Gate gate,
                       std::shared_ptr<OsdpBuses> lines, const reader::LinkTimings& timings, QObject* parent)
    : GateReader(parent), m_waits(waits), m_settings(settings), m_gate(gate),
      m_lines(lines ? std::move(lines) : std::make_shared<OsdpBuses>()), m_timings(timings)
{
}

OsdpReader::~OsdpReader()
{
    close();
}

QString OsdpReader::location() const
{
    return u"%1 address %2"_s.arg(m_settings.device).arg(m_settings.busAddress);
}

QString OsdpReader::gateName() const
{
    return ValueRules::gateName(m_gate);
}

QString OsdpReader::name() const
{
    return u"OSDP reader at %1 (%2)"_s.arg(m_gate == Gate::Entrance ? u"the entrance"_s : u"the exit"_s,
                                           location());
}

QCoro::Task<bool> OsdpReader::answers()
{
    if (QFileInfo::exists(m_settings.device))
        co_return true;
    if (!m_everLinked)
        journalNotLinked(u"%1 does not exist"_s.arg(m_settings.device));
    co_return false;
}

void OsdpReader::journalNotLinked(const QString& cause)
{
    if (cause == m_lastRefusal)
        return;
    m_lastRefusal = cause;
    if (m_everLinked)
        qCWarning(journal::readers, "%s: not linked: %s", qUtf8Printable(name()), qUtf8Printable(cause));
    else
        qCWarning(journal::readers, "%s: not linked: %s; tried %s at %d bit/s, bus address %d",
                  qUtf8Printable(name()), qUtf8Printable(cause), qUtf8Printable(m_settings.device),
                  m_settings.speed, m_settings.busAddress);
}

QCoro::Task<bool> OsdpReader::open()
{
    if (m_bus)
        co_return m_linked;
    if (m_settings.secureChannel && m_settings.secureKey.size() != GateReaderSettings::kSecureKeySize &&
        m_settings.pendingSecureKey.size() != GateReaderSettings::kSecureKeySize) {
        journalNotLinked(
            u"not paired (put the reader in install mode and run corvane-settings pair-reader %1)"_s.arg(
                gateName()));
        co_return false;
    }
    m_bus = m_lines->forPath(m_settings.device, m_settings.speed, m_timings);
    if (!m_bus->attach(panelSettings(m_settings),
                       [this](const osdp::ControlPanelResult& result) { onResult(result); })) {
        qCWarning(journal::readers, "%s: another reader on this bus already has address %d",
                  qUtf8Printable(name()), m_settings.busAddress);
        m_bus.reset();
        co_return false;
    }
    if (!m_everLinked && !m_bus->portProblem().isEmpty())
        journalNotLinked(u"the tty does not open: %1"_s.arg(m_bus->portProblem()));
    // close() ends the wait, and the destructor closes: a reader deleted meanwhile is not touched
    // after it.
    const QPointer<OsdpReader> self(this);
    AsyncWait wait(m_waits, kOpenWaitMs);
    m_openWait = &wait;
    co_await wait;
    if (!self)
        co_return false;
    // A close() and another open() during the wait leave that open's wait in place.
    if (m_openWait == &wait)
        m_openWait = nullptr;
    co_return m_linked;
}

void OsdpReader::close()
{
    if (m_openWait)
        m_openWait->finish();
    if (!m_bus)
        return;
    m_bus->detach(quint8(m_settings.busAddress));
    m_bus.reset();
    m_linked = false;
}

void OsdpReader::feedback(ReaderFeedback outcome)
{
    if (!m_bus || !m_linked)
        return;
    const quint8 address = quint8(m_settings.busAddress);
    // A display (where the reader has one) says only what the LED says: no name or number for
    // whoever stands behind the person.
    if (outcome == ReaderFeedback::PersonFound) {
        m_bus->queueLed(address, osdp::LedColour::Green, kFeedbackMs);
        m_bus->queueBuzzer(address, 1);
        m_bus->queueText(address, QByteArrayLiteral("Found"), kFeedbackTextSeconds);
    } else {
        m_bus->queueLed(address, osdp::LedColour::Red, kFeedbackMs);
        m_bus->queueBuzzer(address, 2);
        m_bus->queueText(address, QByteArrayLiteral("Not found"), kFeedbackTextSeconds);
    }
}

void OsdpReader::setLinked(bool linked)
{
    if (m_linked == linked)
        return;
    m_linked = linked;
    if (m_openWait && linked)
        m_openWait->finish();
    emit linkChanged(linked);
}

void OsdpReader::deliver(const EnrollNumberFromReader& number, const char* what)
{
    if (!number.ok()) {
        qCWarning(journal::readers, "%s: %s gave no number: %s", qUtf8Printable(name()), what,
                  qUtf8Printable(number.refusal));
        // The person at the gate waits for an answer all the same: the one for a number not found.
        feedback(ReaderFeedback::Refused);
        return;
    }
    ReaderEvent event;
    event.enrollNumber = number.number;
    emit this->event(event);
}

void OsdpReader::recordIdentity(const osdp::ControlPanelResult& result)
{
    // A reader paired before identities were recorded, or keyed out of band: the first reader to prove
    // the key is taken as the one paired.
    if (!m_settings.secureChannel || !m_settings.readerUid.isEmpty() || result.clientUid.isEmpty())
        return;
    m_settings.readerUid = result.clientUid;
    m_settings.readerSerial = result.identity.serialNumber;
    m_bus->setExpectedIdentity(quint8(m_settings.busAddress), m_settings.readerUid, m_settings.readerSerial);
    QString error;
    if (m_records && !m_records->recordIdentity(m_settings.readerUid, result.identity.serialNumber, &error)) {
        qCWarning(journal::readers,
                  "%s: its identity (client UID %s, serial number %u) could not be stored: %s",
                  qUtf8Printable(name()), qUtf8Printable(uidText(m_settings.readerUid)),
                  result.identity.serialNumber, qUtf8Printable(error));
        return;
    }
    qCInfo(journal::readers,
           "%s: its identity was not recorded at pairing: recorded now, at its first secure link: client "
           "UID %s, serial number %u",
           qUtf8Printable(name()), qUtf8Printable(uidText(m_settings.readerUid)),
           result.identity.serialNumber);
}

void OsdpReader::settlePendingKey(bool taken)
{
    const QByteArray pending = std::exchange(m_settings.pendingSecureKey, {});
    if (taken)
        m_settings.secureKey = pending;
    QString error;
    const bool stored = !m_records || m_records->settlePendingKey(pending, taken, &error);
    if (taken)
        qCInfo(journal::readers,
               "%s: it holds the key sent at its pairing, whose acknowledgement was lost: that key is now "
               "its stored key%s%s",
               qUtf8Printable(name()), stored ? "" : "; storing it failed: ", qUtf8Printable(error));
    else
        qCInfo(journal::readers,
               "%s: it links with its stored key: the key sent at its pairing, whose acknowledgement was "
               "lost, was never taken and is dropped%s%s",
               qUtf8Printable(name()), stored ? "" : "; storing that failed: ", qUtf8Printable(error));
}

void OsdpReader::identified(const osdp::DeviceIdentity& identity)
{
    const QString restart = std::exchange(m_restartReason, {});
    const bool known = std::exchange(m_identityKnown, true);
    const osdp::DeviceIdentity before = std::exchange(m_identity, identity);
    if (!known || (restart.isEmpty() && identity == before))
        return;
    if (identity == before) {
        qCInfo(journal::readers, "%s: the reader started over (%s); it is the same reader: %s",
               qUtf8Printable(name()), qUtf8Printable(restart), qUtf8Printable(osdp::identityText(identity)));
        return;
    }
    // A reader swapped for another, within the 8 s that would have shown it offline or after.
    QString refusal;
    if (m_settings.secureChannel && m_settings.readerSerial &&
        *m_settings.readerSerial != identity.serialNumber)
        refusal =
            u"; it is not the reader paired here (serial number %1) and is refused: if it is meant to be "
            u"here, pair it with corvane-settings pair-reader %2"_s.arg(*m_settings.readerSerial)
                .arg(gateName());
    qCWarning(journal::readers, "%s: another reader answers here now: %s (before: %s)%s",
              qUtf8Printable(name()), qUtf8Printable(osdp::identityText(identity)),
              qUtf8Printable(osdp::identityText(before)), qUtf8Printable(refusal));
}

void OsdpReader::journalLocalStatus(bool tamper, bool powerFailure)
{
    // A reader that reports nothing wrong at its first link is not worth a line; any change is.
    if (tamper != m_tamper.value_or(false))
        qCWarning(journal::readers, "%s: %s", qUtf8Printable(name()),
                  tamper ? "the reader reports tampering (its case open, or taken off its mounting)"
                         : "the reader no longer reports tampering");
    if (powerFailure != m_powerFailure.value_or(false))
        qCWarning(journal::readers, "%s: %s", qUtf8Printable(name()),
                  powerFailure ? "the reader reports a power failure" : "the reader's power is back");
    m_tamper = tamper;
    m_powerFailure = powerFailure;
}

void OsdpReader::onResult(const osdp::ControlPanelResult& result)
{
    using Kind = osdp::ControlPanelResult::Kind;
    switch (result.kind) {
    case Kind::Identified:
        identified(result.identity);
        return;
    case Kind::DeviceRestarted:
        m_restartReason = result.reason;
        return;
    case Kind::Online:
        if (m_linked)
            return;
        m_lastRefusal.clear();
        m_lastDrop.clear();
        m_everLinked = true;
        qCInfo(journal::readers, "%s: linked%s; %s", qUtf8Printable(name()),
               result.secure ? " inside the Secure Channel" : "",
               qUtf8Printable(osdp::identityText(m_identity)));
        if (result.secure)
            recordIdentity(result);
        else
            qCWarning(
                journal::readers,
                "%s: the link is unprotected (the Secure Channel is switched off): card numbers cross the "
                "line in the clear",
                qUtf8Printable(name()));
        setLinked(true);
        return;
    case Kind::Offline:
        if (m_linked)
            qCWarning(journal::readers, "%s: link lost: %s", qUtf8Printable(name()),
                      qUtf8Printable(result.reason));
        else if (!m_everLinked && m_bus && !m_bus->portProblem().isEmpty())
            journalNotLinked(u"the tty does not open: %1"_s.arg(m_bus->portProblem()));
        else if (!m_everLinked)
            journalNotLinked(u"nothing answers (%1): check the reader's bus address, its speed and the "
                             u"wiring"_s.arg(result.reason));
        setLinked(false);
        return;
    case Kind::Refused:
        journalNotLinked(result.reason);
        setLinked(false);
        if (m_openWait)
            m_openWait->finish();
        return;
    case Kind::IdentityChanged: {
        const QString refusal =
            u"refused: this is not the reader paired here (paired: client UID %1, serial number %2; this "
            u"one: client UID %3, serial number %4), although it has the key; its card reads are not taken. "
            u"If it is meant to be here, accept it by pairing it: corvane-settings pair-reader %5"_s.arg(
                uidText(m_settings.readerUid), serialText(m_settings.readerSerial), uidText(result.clientUid),
                QString::number(result.identity.serialNumber), gateName());
        if (refusal != m_lastRefusal)
            qCWarning(journal::readers, "%s: %s", qUtf8Printable(name()), qUtf8Printable(refusal));
        m_lastRefusal = refusal;
        setLinked(false);
        if (m_openWait)
            m_openWait->finish();
        return;
    }
    case Kind::PendingKeyTaken:
        settlePendingKey(true);
        return;
    case Kind::PendingKeyDropped:
        settlePendingKey(false);
        return;
    case Kind::Card:
        CORVANE_STAGE(FrameReceived);
        deliver(enrollNumberFromCard(result.card, m_settings.cardRule), "a card read");
        return;
    case Kind::Keypad:
        CORVANE_STAGE(FrameReceived);
        for (const QByteArray& entry : m_keypad.add(result.keys))
            deliver(enrollNumberFromKeys(entry), "a keypad entry");
        return;
    case Kind::DroppedUnprotected:
    case Kind::Discarded:
        // A hostile or broken line could repeat this at every poll: once per kind of fault per link.
        if (result.reason != m_lastDrop)
            qCWarning(journal::readers, "%s: dropped %s", qUtf8Printable(name()),
                      qUtf8Printable(result.reason));
        m_lastDrop = result.reason;
        return;
    case Kind::LocalStatus:
        journalLocalStatus(result.tamper, result.powerFailure);
        return;
    case Kind::ComSetDone:
    case Kind::ComSetFailed:
    case Kind::KeysetDone:
    case Kind::KeysetFailed:
    case Kind::KeysetUnconfirmed:
        return;
    }
}

QCoro::Task<OsdpPairing> pairOsdpReader(WaitsInProgress& waits, QString device, int speed, int busAddress,
                                        int timeoutMs)
{
    GateReaderSettings settings;
    settings.kind = GateReaderSettings::Kind::Osdp;
    settings.device = device;
    settings.speed = speed;
    settings.busAddress = busAddress;
    co_return co_await pairOsdpReader(waits, settings, timeoutMs);
}

QCoro::Task<OsdpPairing> pairOsdpReader(WaitsInProgress& waits, GateReaderSettings stored, int timeoutMs)
{
    using Kind = osdp::ControlPanelResult::Kind;
    OsdpPairing pairing;
    const int busAddress = stored.busAddress;
    if (!QFileInfo::exists(stored.device)) {
        pairing.error = u"%1 does not exist"_s.arg(stored.device);
        co_return pairing;
    }
    osdp::ControlPanelSettings settings;
    settings.address = quint8(busAddress);
    settings.installMode = true;
    settings.key = stored.secureKey;
    settings.pendingKey = stored.pendingSecureKey;
    const QByteArray newKey = freshKey();
    // The key the session tries as pending: the stored one, then the new key once its answer was lost.
    QByteArray pendingKey = stored.pendingSecureKey;
    auto bus = std::make_shared<OsdpBus>(stored.device, stored.speed);
    enum class Step
    {
        Link,
        KeySent,
        LinkWithNewKey,
        Done,
    } step = Step::Link;
    AsyncWait wait(waits, timeoutMs);
    const bool attached = bus->attach(settings, [&](const osdp::ControlPanelResult& result) {
        if (step == Step::Done)
            return;
        switch (result.kind) {
        case Kind::Refused:
        case Kind::KeysetFailed:
            pairing.error = result.reason;
            step = Step::Done;
            wait.finish();
            return;
        case Kind::KeysetUnconfirmed:
            // The reader may hold the new key: the session tries it first at the next link.
            pairing.pendingKey = newKey;
            pendingKey = newKey;
            return;
        case Kind::PendingKeyTaken:
            pairing.key = pendingKey;
            pairing.pendingKey.clear();
            pairing.pendingSettled = true;
            if (pendingKey == newKey)
                step = Step::LinkWithNewKey;
            return;
        case Kind::PendingKeyDropped:
            pairing.pendingKey.clear();
            pairing.pendingSettled = true;
            return;
        case Kind::KeysetDone:
            pairing.key = newKey;
            pairing.pendingKey.clear();
            step = Step::LinkWithNewKey;
            return;
        case Kind::Online:
            if (!result.secure)
                return;
            pairing.clientUid = result.clientUid;
            pairing.serialNumber = result.identity.serialNumber;
            if (step == Step::LinkWithNewKey) {
                step = Step::Done;
                wait.finish();
            } else {
                step = Step::KeySent;
                bus->requestKeyset(quint8(busAddress), newKey);
            }
            return;
        default:
            return;
        }
    });
    if (!attached) {
        pairing.error = u"the bus address %1 is in use here"_s.arg(busAddress);
        co_return pairing;
    }
    const bool finished = co_await wait;
    if (!finished && pairing.error.isEmpty())
        pairing.error = step == Step::Link ? u"the reader did not link in install mode"_s
                        : !pairing.pendingKey.isEmpty()
                            ? u"the reader's answer to the new key was lost, and it did not link again"_s
                        : step == Step::KeySent ? u"the reader did not take the new key"_s
                                                : u"the reader took the new key but did not link with it"_s;
    bus->detach(quint8(busAddress));
    co_return pairing;
}

QCoro::Task<OsdpProbe> probeOsdpReader(WaitsInProgress& waits, GateReaderSettings settings, int silenceMs,
                                       int timeoutMs)
{
    using Kind = osdp::ControlPanelResult::Kind;
    using Outcome = OsdpProbe::Outcome;
    OsdpProbe probe;
    if (!QFileInfo::exists(settings.device)) {
        probe.outcome = Outcome::NoTty;
        probe.detail = u"%1 does not exist"_s.arg(settings.device);
        co_return probe;
    }
    auto bus = std::make_shared<OsdpBus>(settings.device, settings.speed);
    if (!bus->portProblem().isEmpty()) {
        probe.outcome = Outcome::TtyDoesNotOpen;
        probe.detail = bus->portProblem();
        co_return probe;
    }
    osdp::ControlPanelSettings panel = panelSettings(settings);
    panel.offlineAfterMs = silenceMs;
    panel.retryRefusedAfterMs = timeoutMs;
    AsyncWait wait(waits, timeoutMs);
    bool done = false;
    const auto finish = [&](Outcome outcome, const QString& detail = {}) {
        if (done)
            return;
        done = true;
        probe.outcome = outcome;
        probe.detail = detail;
        wait.finish();
    };
    const bool attached = bus->attach(panel, [&](const osdp::ControlPanelResult& result) {
        switch (result.kind) {
        case Kind::Identified:
            probe.identity = result.identity;
            return;
        case Kind::Online:
            probe.secure = result.secure;
            probe.clientUid = result.clientUid;
            finish(Outcome::Linked);
            return;
        case Kind::Offline:
            if (!bus->portProblem().isEmpty())
                finish(Outcome::TtyDoesNotOpen, bus->portProblem());
            else
                finish(probe.identity ? Outcome::NotLinked : Outcome::NothingAnswers, result.reason);
            return;
        case Kind::IdentityChanged:
            probe.clientUid = result.clientUid;
            finish(Outcome::NotThePairedReader, result.reason);
            return;
        case Kind::Refused: {
            // The session's reasons, sorted into what an installer does about each.
            const QString& reason = result.reason;
            if (reason.contains(u"not paired"_s) && !reason.contains(u"NAK"_s))
                finish(Outcome::NotPaired, reason);
            else if (reason.contains(u"wrong key"_s))
                finish(Outcome::AnotherKey, reason);
            else if (reason.contains(u"not support the Secure Channel"_s) || reason.contains(u"CRC"_s) ||
                     reason.contains(u"does not say what it supports"_s))
                finish(Outcome::NoSecureChannel, reason);
            else
                finish(Outcome::NotLinked, reason);
            return;
        }
        default:
            return;
        }
    });
    if (!attached) {
        probe.detail = u"the bus address %1 is in use here"_s.arg(settings.busAddress);
        co_return probe;
    }
    const bool finished = co_await wait;
    if (!finished && !done) {
        probe.outcome = probe.identity ? Outcome::NotLinked : Outcome::NothingAnswers;
        probe.detail = probe.identity ? u"it answered but did not link within %1 s"_s.arg(timeoutMs / 1000)
                                      : u"no valid reply within %1 s"_s.arg(timeoutMs / 1000);
    }
    bus->detach(quint8(settings.busAddress));
    co_return probe;
}

namespace {

// One leg of a move: links the reader at `address` and `speed` (and, with `moveIt`, sends it to the
// gate's stored address and speed), until it links or gives a reason. Empty when done.
QCoro::Task<QString> linkForMove(WaitsInProgress& waits, GateReaderSettings stored,
                                 osdp::ControlPanelSettings settings, quint8 address, int speed, bool moveIt,
                                 int timeoutMs)
{
    using Kind = osdp::ControlPanelResult::Kind;
    settings.address = address;
    auto bus = std::make_shared<OsdpBus>(stored.device, speed);
    QString error;
    bool done = false;
    AsyncWait wait(waits, timeoutMs);
    const bool attached = bus->attach(settings, [&](const osdp::ControlPanelResult& result) {
        if (done)
            return;
        switch (result.kind) {
        case Kind::Refused:
        case Kind::IdentityChanged:
        case Kind::ComSetFailed:
            error = result.reason;
            break;
        case Kind::Offline:
            error = moveIt
                        ? u"nothing answered at bus address %1, %2 bit/s (%3)"_s
                              .arg(address == osdp::kBroadcastAddress ? u"any"_s : QString::number(address))
                              .arg(speed)
                              .arg(result.reason)
                        : u"the reader took the new address and speed but does not answer there (%1)"_s.arg(
                              result.reason);
            break;
        case Kind::Online:
            if (moveIt) {
                bus->requestComSet(address, quint8(stored.busAddress), quint32(stored.speed));
                return;
            }
            break;
        case Kind::ComSetDone:
            if (result.comAddress != stored.busAddress || result.comSpeed != quint32(stored.speed))
                error = u"the reader confirmed another address and speed (bus address %1, %2 bit/s)"_s
                            .arg(result.comAddress)
                            .arg(result.comSpeed);
            break;
        default:
            return;
        }
        done = true;
        wait.finish();
    });
    if (!attached)
        co_return u"the bus address %1 is in use here"_s.arg(address);
    const bool finished = co_await wait;
    if (!finished && error.isEmpty())
        error = moveIt ? u"nothing answered at bus address %1, %2 bit/s"_s
                             .arg(address == osdp::kBroadcastAddress ? u"any"_s : QString::number(address))
                             .arg(speed)
                       : u"the reader took the new address and speed but does not answer there"_s;
    bus->detach(address);
    co_return error;
}

} // namespace

QCoro::Task<QString> moveOsdpReader(WaitsInProgress& waits, GateReaderSettings stored, int fromAddress,
                                    int fromSpeed, int timeoutMs)
{
    if (!QFileInfo::exists(stored.device))
        co_return u"%1 does not exist"_s.arg(stored.device);
    osdp::ControlPanelSettings settings = panelSettings(stored);
    // A reader not yet paired is moved in the clear, as it takes its first commands.
    settings.secureChannel = stored.secureChannel && !stored.secureKey.isEmpty();

    // First where the reader is now, then where it was sent.
    const QString moved =
        co_await linkForMove(waits, stored, settings, quint8(fromAddress), fromSpeed, true, timeoutMs);
    if (!moved.isEmpty())
        co_return moved;
    co_return co_await linkForMove(waits, stored, settings, quint8(stored.busAddress), stored.speed, false,
                                   timeoutMs);
}

QCoro::Task<bool> OsdpReader::renew()
{
    co_return isLinked();
}

} // namespace corvane
