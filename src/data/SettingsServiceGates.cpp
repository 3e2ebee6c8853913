/*
 * Changes one gate's reader row in School.db. Each method but updateGateReader reads the stored
 * row first, changes only its own fields and hands the whole row to writeGateReaderRow. That
 * helper checks the row against gateReaderProblem, writes it and journals the change, so a change
 * of key, identity, pending key or Secure Channel keeps the rest of the row. A row that cannot be
 * read gives Unreadable with nothing written, except in updateGateReaderPlace, which writes the
 * new place with defaults. sharedTtyProblem keeps the two gates' readers from clashing on one tty.
 */
#include "data/DBConnection.h"
#include "data/SettingsJournal.h"
#include "data/SettingsService.h"
#include "journal/Journal.h"
#include "values/ValueRules.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace corvane {
using GateReaderUpdate = SettingsService::GateReaderUpdate;

namespace {

// The journal text for a reader's place: device, speed, bus address and card rule, never a key. A
// kind outside the switch gives an empty text.
QString readerPlaceText(Gate gate, const GateReaderSettings& settings)
{
    const QString gateName = ValueRules::gateName(gate);
    switch (settings.kind) {
    case GateReaderSettings::Kind::Network:
        return u"the %1 reader is a network reader"_s.arg(gateName);
    case GateReaderSettings::Kind::Osdp:
        return u"the %1 reader is an OSDP reader on %2 at %3 bit/s, bus address %4, card rule %5"_s.arg(
            gateName, settings.device, QString::number(settings.speed), QString::number(settings.busAddress),
            ValueRules::cardRuleName(settings.cardRule));
    case GateReaderSettings::Kind::SerialLine:
        return u"the %1 reader is a serial card reader on %2 at %3 bit/s"_s.arg(
            gateName, settings.device, QString::number(settings.speed));
    }
    return {};
}

GateReaderUpdate writeGateReaderRow(SettingsConnection& store, Gate gate, const GateReaderSettings& settings,
                                    const QString& change, QString* error)
{
    // The rules are checked before the store is touched, so a row that breaks one is neither
    // written nor journaled.
    if (const QString problem = SettingsService::gateReaderProblem(settings); !problem.isEmpty()) {
        if (error)
            *error = problem;
        return GateReaderUpdate::Unusable;
    }
    QString why;
    const bool written = SettingsStore::writeGateReader(store, gate, settings, &why);
    journalSettingsWrite(written, change, why);
    // `error` receives the store's reason on success too, where it may be empty.
    if (error)
        *error = why;
    return written ? GateReaderUpdate::Saved : GateReaderUpdate::WriteFailed;
}

// The gate's stored row, for a change that keeps the rest of it.
std::optional<GateReaderSettings> storedGateReader(SettingsConnection& store, Gate gate, QString* error)
{
    const auto read = SettingsStore::readGateReader(store, gate);
    // Only a failed read gives nullopt, with its reason in `error`.
    if (read.failed()) {
        if (error)
            *error = read.error;
        return std::nullopt;
    }
    return read.values;
}

QString sharedTtyProblem(SettingsConnection& store, Gate gate, const GateReaderSettings& place)
{
    using Kind = GateReaderSettings::Kind;
    const Gate otherGate = gate == Gate::Entrance ? Gate::Exit : Gate::Entrance;
    const auto read = SettingsStore::readGateReader(store, otherGate);
    // An unreadable or missing row for the other gate is no known clash.
    if (!read.hasRow() || place.kind == Kind::Network || read.values.kind == Kind::Network)
        return {};
    const GateReaderSettings& other = read.values;
    // canonicalFilePath resolves links, so a link and the tty it points to compare equal. It is
    // empty for a path that does not exist, and the path is then compared as typed.
    const auto ttyOf = [](const QString& path) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return canonical.isEmpty() ? path : canonical;
    };
    if (ttyOf(place.device) != ttyOf(other.device))
        return {};
    const QString name = ValueRules::gateName(gate);
    const QString otherName = ValueRules::gateName(otherGate);
    // A serial card reader shares its tty with nothing; only two OSDP readers may share one.
    if (place.kind != Kind::Osdp || other.kind != Kind::Osdp)
        return u"The %1 reader is already on %2: a tty carries one serial card reader, or OSDP readers "
               u"only, so the %3 reader cannot be put there too."_s.arg(otherName, other.device, name);
    // Two OSDP readers on one tty must also run at the same speed.
    if (place.speed != other.speed)
        return u"The %1 reader is already on %2 at %3 bit/s: readers on one tty share its speed, so the %4 "
               u"reader cannot be at %5 bit/s there."_s.arg(
                   otherName, other.device, QString::number(other.speed), name, QString::number(place.speed));
    // For example, both at bus address 1 is refused, while bus addresses 1 and 2 at one speed
    // pass.
    if (place.busAddress == other.busAddress)
        return u"The %1 reader is already at bus address %2 on %3: readers on one tty need different bus "
               u"addresses, so the %4 reader cannot have %2 too."_s.arg(
                   otherName, QString::number(other.busAddress), other.device, name);
    return {};
}

} // namespace

SettingsRead<GateReaderSettings> SettingsService::loadGateReader(Gate gate)
{
    return SettingsStore::readGateReader(m_databases.cnSettings(), gate);
}

SettingsRead<GateReaderKinds> SettingsService::loadReaderKinds()
{
    return SettingsStore::readReaderKinds(m_databases.cnSettings());
}

QString SettingsService::gateReaderProblem(const GateReaderSettings& settings)
{
    using Kind = GateReaderSettings::Kind;
    // A network reader needs no device, speed or bus address here.
    if (settings.kind != Kind::Network) {
        if (const QString why = ValueRules::ttyPathProblemText(settings.device); !why.isEmpty())
            return why;
        if (!ValueRules::isSerialSpeed(settings.speed))
            return u"The speed %1 is not %2."_s.arg(QString::number(settings.speed),
                                                    ValueRules::serialSpeedRuleText());
        if (settings.kind == Kind::Osdp && !ValueRules::isBusAddress(settings.busAddress))
            return u"The bus address %1 is not %2."_s.arg(QString::number(settings.busAddress),
                                                          ValueRules::busAddressRuleText());
    }
    // The stored key and the pending key must each turn into hex that secureKeyValue accepts back,
    // which is the same test a typed key must pass.
    for (const QByteArray& key : {settings.secureKey, settings.pendingSecureKey}) {
        if (!key.isEmpty() && !ValueRules::secureKeyValue(ValueRules::secureKeyHex(key)))
            return u"The Secure Channel key is not %1."_s.arg(ValueRules::secureKeyRuleText());
    }
    // An empty UID is allowed: it means no identity is recorded yet.
    if (!settings.readerUid.isEmpty() && settings.readerUid.size() != GateReaderSettings::kReaderUidSize)
        return u"The reader's client UID is not %1."_s.arg(ValueRules::readerUidRuleText());
    return {};
}

GateReaderUpdate SettingsService::updateGateReader(Gate gate, const GateReaderSettings& settings,
                                                   QString* error)
{
    return writeGateReaderRow(m_databases.cnSettings(), gate, settings,
                              u"reader kind changed: "_s + readerPlaceText(gate, settings), error);
}

GateReaderUpdate SettingsService::updateGateReaderPlace(Gate gate, const GateReaderSettings& place,
                                                        QString* error)
{
    // The tty clash is checked before the gate's own row is read, so a clash refuses the change
    // even when that row is unreadable.
    if (const QString problem = sharedTtyProblem(m_databases.cnSettings(), gate, place); !problem.isEmpty()) {
        if (error)
            *error = problem;
        return GateReaderUpdate::Unusable;
    }
    GateReaderSettings settings = place;
    QString why;
    // `why` holds the read failure apart from `error`, which updateGateReader fills with the
    // write's outcome.
    const std::optional<GateReaderSettings> stored = storedGateReader(m_databases.cnSettings(), gate, &why);
    // Without a readable row there is no key, pending key, UID or serial to keep, and Secure
    // Channel starts on.
    settings.secureKey = stored ? stored->secureKey : QByteArray();
    settings.pendingSecureKey = stored ? stored->pendingSecureKey : QByteArray();
    settings.readerUid = stored ? stored->readerUid : QByteArray();
    settings.readerSerial = stored ? stored->readerSerial : std::nullopt;
    settings.secureChannel = stored ? stored->secureChannel : true;
    const GateReaderUpdate update = updateGateReader(gate, settings, error);
    // This path is reached only after a failed read has been followed by a successful write.
    // `error` then carries why the row was unreadable, in place of the write's reason.
    if (update == GateReaderUpdate::Saved && !stored) {
        qCWarning(journal::settings, "the %s reader's unreadable row was replaced; its key was dropped",
                  qUtf8Printable(ValueRules::gateName(gate)));
        if (error)
            *error = why;
        return GateReaderUpdate::SavedKeyDropped;
    }
    return update;
}

GateReaderUpdate SettingsService::updateGateReaderKey(Gate gate, const QString& hexKey, QString* error)
{
    // The key is checked before the row is read, so a malformed key costs no read and returns its
    // rule text.
    const std::optional<QByteArray> key = ValueRules::secureKeyValue(hexKey);
    if (!key) {
        if (error)
            *error = u"The Secure Channel key is not %1."_s.arg(ValueRules::secureKeyRuleText());
        return GateReaderUpdate::Unusable;
    }
    std::optional<GateReaderSettings> settings = storedGateReader(m_databases.cnSettings(), gate, error);
    if (!settings)
        return GateReaderUpdate::Unreadable;
    settings->secureKey = *key;
    // A key set by hand may be for another reader: its identity is recorded at its first secure link.
    settings->pendingSecureKey.clear();
    settings->readerUid.clear();
    settings->readerSerial.reset();
    return writeGateReaderRow(m_databases.cnSettings(), gate, *settings,
                              u"the %1 reader's Secure Channel key was set"_s.arg(ValueRules::gateName(gate)),
                              error);
}

GateReaderUpdate SettingsService::recordReaderIdentity(Gate gate, const QByteArray& clientUid,
                                                       quint32 serialNumber, QString* error)
{
    std::optional<GateReaderSettings> settings = storedGateReader(m_databases.cnSettings(), gate, error);
    if (!settings)
        return GateReaderUpdate::Unreadable;
    // The same UID again passes, so recording twice is harmless; the serial number is then
    // overwritten with the new one.
    if (!settings->readerUid.isEmpty() && settings->readerUid != clientUid) {
        if (error)
            *error = u"another identity was recorded meanwhile"_s;
        return GateReaderUpdate::Unusable;
    }
    settings->readerUid = clientUid;
    settings->readerSerial = serialNumber;
    return writeGateReaderRow(
        m_databases.cnSettings(), gate, *settings,
        u"the %1 reader's identity was recorded: client UID %2, serial number %3"_s.arg(
            ValueRules::gateName(gate), ValueRules::readerUidHex(clientUid), QString::number(serialNumber)),
        error);
}

GateReaderUpdate SettingsService::settlePendingKey(Gate gate, const QByteArray& pendingKey, bool taken,
                                                   QString* error)
{
    std::optional<GateReaderSettings> settings = storedGateReader(m_databases.cnSettings(), gate, error);
    if (!settings)
        return GateReaderUpdate::Unreadable;
    // Paired again or keyed by hand meanwhile: what is stored now is newer.
    if (settings->pendingSecureKey != pendingKey) {
        if (error)
            *error = u"the stored pending key changed meanwhile"_s;
        return GateReaderUpdate::Unusable;
    }
    // When the key is not taken, the stored key stays; the pending key is cleared either way.
    if (taken)
        settings->secureKey = pendingKey;
    settings->pendingSecureKey.clear();
    const QString gateName = ValueRules::gateName(gate);
    return writeGateReaderRow(
        m_databases.cnSettings(), gate, *settings,
        taken ? u"the %1 reader's pending Secure Channel key became its key"_s.arg(gateName)
              : u"the %1 reader's pending Secure Channel key was dropped"_s.arg(gateName),
        error);
}

GateReaderUpdate SettingsService::updateSecureChannel(Gate gate, bool on, QString* error)
{
    std::optional<GateReaderSettings> settings = storedGateReader(m_databases.cnSettings(), gate, error);
    if (!settings)
        return GateReaderUpdate::Unreadable;
    // Only the flag changes; the key and identity in the row stay as they were.
    settings->secureChannel = on;
    const QString gateName = ValueRules::gateName(gate);
    const GateReaderUpdate update = writeGateReaderRow(
        m_databases.cnSettings(), gate, *settings,
        u"Secure Channel for the %1 reader switched %2"_s.arg(gateName, on ? u"on"_s : u"off"_s), error);
    // The extra warning follows only a successful switch off. Switching on is journaled only as
    // the info-level change.
    if (update == GateReaderUpdate::Saved && !on)
        qCWarning(journal::settings, "Secure Channel is off for the %s reader: its traffic is unprotected",
                  qUtf8Printable(gateName));
    return update;
}

} // namespace corvane
