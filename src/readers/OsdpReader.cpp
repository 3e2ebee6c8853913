#include "readers/OsdpReader.h"

#include "eventloop/ShortWait.h"
#include "journal/Journal.h"
#include "readers/OsdpBus.h"
#include "stages/BenchStages.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace corvane {

namespace {

constexpr int kFeedbackMs = 1500;

osdp::ControlPanelSettings panelSettings(const GateReaderSettings& settings)
{
    osdp::ControlPanelSettings panel;
    panel.address = quint8(settings.busAddress);
    panel.secureChannel = settings.secureChannel;
    panel.key = settings.secureKey;
    return panel;
}

} // namespace

OsdpReader::OsdpReader(const GateReaderSettings& settings, int gate, QObject* parent)
    : GateReader(parent), m_settings(settings), m_gate(gate)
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

QString OsdpReader::name() const
{
    return u"OSDP reader at %1 (%2)"_s.arg(m_gate == 1 ? u"the entrance"_s : u"the exit"_s, location());
}

bool OsdpReader::answers()
{
    return QFileInfo::exists(m_settings.device);
}

bool OsdpReader::open()
{
    if (m_bus)
        return m_linked;
    if (m_settings.secureChannel && m_settings.secureKey.size() != GateReaderSettings::kSecureKeySize) {
        const QString refusal = u"not paired"_s;
        if (m_lastRefusal != refusal)
            qCWarning(journal::readers,
                      "%s: not linked: not paired (put the reader in install mode and run "
                      "corvane-settings pair-reader)",
                      qUtf8Printable(name()));
        m_lastRefusal = refusal;
        return false;
    }
    m_bus = OsdpBus::forPath(m_settings.device, m_settings.speed);
    if (!m_bus->attach(panelSettings(m_settings),
                       [this](const osdp::ControlPanelResult& result) { onResult(result); })) {
        qCWarning(journal::readers, "%s: another reader on this bus already has address %d",
                  qUtf8Printable(name()), m_settings.busAddress);
        m_bus.reset();
        return false;
    }
    ShortWait wait(kOpenWaitMs);
    m_openWait = &wait;
    wait.exec();
    m_openWait = nullptr;
    return m_linked;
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
    if (outcome == ReaderFeedback::PersonFound) {
        m_bus->queueLed(address, osdp::LedColour::Green, kFeedbackMs);
        m_bus->queueBuzzer(address, 1);
    } else {
        m_bus->queueLed(address, osdp::LedColour::Red, kFeedbackMs);
        m_bus->queueBuzzer(address, 2);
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
        return;
    }
    ReaderEvent event;
    event.enrollNumber = number.number;
    emit this->event(event);
}

void OsdpReader::onResult(const osdp::ControlPanelResult& result)
{
    using Kind = osdp::ControlPanelResult::Kind;
    switch (result.kind) {
    case Kind::Identified:
        m_identity = result.identity;
        return;
    case Kind::Online:
        if (m_linked)
            return;
        m_lastRefusal.clear();
        m_lastDrop.clear();
        qCInfo(journal::readers, "%s: linked%s; maker %06X, model %u, version %u, serial number %u",
               qUtf8Printable(name()), result.secure ? " inside the Secure Channel" : "",
               m_identity.vendorCode, m_identity.model, m_identity.version, m_identity.serialNumber);
        if (!result.secure)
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
        setLinked(false);
        return;
    case Kind::Refused:
        if (result.reason != m_lastRefusal)
            qCWarning(journal::readers, "%s: not linked: %s", qUtf8Printable(name()),
                      qUtf8Printable(result.reason));
        m_lastRefusal = result.reason;
        setLinked(false);
        if (m_openWait)
            m_openWait->finish();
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
    case Kind::KeysetDone:
    case Kind::KeysetFailed:
        return;
    }
}

OsdpPairing pairOsdpReader(const GateReaderSettings& settings, int timeoutMs)
{
    return pairOsdpReader(settings.device, settings.speed, settings.busAddress, timeoutMs);
}

OsdpPairing pairOsdpReader(const QString& device, int speed, int busAddress, int timeoutMs)
{
    using Kind = osdp::ControlPanelResult::Kind;
    OsdpPairing pairing;
    if (!QFileInfo::exists(device)) {
        pairing.error = u"%1 does not exist"_s.arg(device);
        return pairing;
    }
    osdp::ControlPanelSettings settings;
    settings.address = quint8(busAddress);
    settings.installMode = true;
    const QByteArray newKey = osdp::randomBytes(osdp::kKeySize);
    std::shared_ptr<OsdpBus> bus = OsdpBus::forPath(device, speed);
    enum class Step
    {
        LinkWithInstallKey,
        KeySent,
        LinkWithNewKey,
        Done,
    } step = Step::LinkWithInstallKey;
    ShortWait wait(timeoutMs);
    const bool attached = bus->attach(settings, [&](const osdp::ControlPanelResult& result) {
        if (step == Step::Done)
            return;
        if (result.kind == Kind::Refused || result.kind == Kind::KeysetFailed) {
            pairing.error = result.reason;
            step = Step::Done;
            wait.finish();
        } else if (result.kind == Kind::Online && step == Step::LinkWithInstallKey && result.secure) {
            step = Step::KeySent;
            bus->requestKeyset(quint8(busAddress), newKey);
        } else if (result.kind == Kind::KeysetDone) {
            pairing.key = newKey;
            step = Step::LinkWithNewKey;
        } else if (result.kind == Kind::Online && step == Step::LinkWithNewKey && result.secure) {
            step = Step::Done;
            wait.finish();
        }
    });
    if (!attached) {
        pairing.error = u"the bus address %1 is in use here"_s.arg(busAddress);
        return pairing;
    }
    if (!wait.exec() && pairing.error.isEmpty())
        pairing.error = step == Step::LinkWithInstallKey ? u"the reader did not link in install mode"_s
                        : step == Step::KeySent          ? u"the reader did not take the new key"_s
                                                : u"the reader took the new key but did not link with it"_s;
    bus->detach(quint8(busAddress));
    return pairing;
}

} // namespace corvane
