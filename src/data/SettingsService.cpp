#include "data/SettingsService.h"

#include "data/DBConnection.h"
#include "data/OperatorPin.h"
#include "data/StationClock.h"
#include "journal/Journal.h"
#include "values/ValueRules.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvane::SettingsService {
namespace {
void journalWrite(bool written, const QString& what, const QString& error)
{
    if (written)
        qCInfo(journal::settings, "%s", qUtf8Printable(what));
    else
        qCWarning(journal::settings, "School.db could not be written (%s): %s", qUtf8Printable(what),
                  qUtf8Printable(error));
}

QString serverChange(const ServerSettings& settings)
{
    return u"server settings changed: server %1, database %2"_s.arg(settings.servername,
                                                                    settings.serverdatabase);
}

struct PinLock
{
    int wrongInARow = 0;
    QDateTime lockedSince; // invalid while not locked
};

PinLock& pinLock()
{
    static PinLock lock;
    return lock;
}

// The whole seconds the lock still runs (rounded up), 0 when there is none.
qint64 lockSecondsLeft()
{
    PinLock& lock = pinLock();
    if (!lock.lockedSince.isValid())
        return 0;
    const QDateTime now = StationClock::now();
    // A clock set back starts the minute again, instead of keeping the lock for as long as it moved.
    if (now < lock.lockedSince)
        lock.lockedSince = now;
    const qint64 leftMs = kPinLockSeconds * 1000 - lock.lockedSince.msecsTo(now);
    if (leftMs <= 0) {
        lock.lockedSince = QDateTime();
        return 0;
    }
    return (leftMs + 999) / 1000;
}

QString lockedText(qint64 seconds)
{
    return u"The settings commands are locked after three wrong PINs. Try again in %1."_s.arg(
        seconds == 1 ? u"1 second"_s : u"%1 seconds"_s.arg(seconds));
}

QString unreadablePin(const QString& why)
{
    qCWarning(journal::settings,
              "the stored operator PIN cannot be read (%s): the settings commands stay shut",
              qUtf8Printable(why));
    return u"The operator PIN stored in School.db cannot be read, so the settings stay shut. Reset or "
           u"clear it with corvane-settings set-pin."_s;
}

const QString kNotAHash = u"it is not a PIN hash this station can check"_s;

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

GateReaderUpdate writeGateReaderRow(Gate gate, const GateReaderSettings& settings, const QString& change,
                                    QString* error)
{
    if (const QString problem = gateReaderProblem(settings); !problem.isEmpty()) {
        if (error)
            *error = problem;
        return GateReaderUpdate::Unusable;
    }
    QString why;
    const bool written = SettingsStore::writeGateReader(DBConnection::cnSettings(), gate, settings, &why);
    journalWrite(written, change, why);
    if (error)
        *error = why;
    return written ? GateReaderUpdate::Saved : GateReaderUpdate::WriteFailed;
}

// The gate's stored row, for a change that keeps the rest of it.
std::optional<GateReaderSettings> storedGateReader(Gate gate, QString* error)
{
    const auto read = SettingsStore::readGateReader(DBConnection::cnSettings(), gate);
    if (read.failed()) {
        if (error)
            *error = read.error;
        return std::nullopt;
    }
    return read.values;
}

std::function<void()>& beforeCentralOpen()
{
    static std::function<void()> hook;
    return hook;
}
} // namespace

bool isBlank(const QString& value)
{
    return value.trimmed().isEmpty();
}

bool anyBlank(const QStringList& values)
{
    return std::any_of(values.cbegin(), values.cend(), isBlank);
}

QStringList fields(const ReaderSettings& settings)
{
    return {settings.IPaddressentrance, settings.commkeyentrance, settings.IPaddressexit,
            settings.commkeyexit};
}

QStringList fields(const ServerSettings& settings)
{
    return {settings.servername, settings.serverdatabase, settings.serveruid, settings.serverpwd};
}

SettingsRead<ReaderSettings> loadReaders()
{
    return SettingsStore::readReaders(DBConnection::cnSettings());
}

SettingsRead<ServerSettings> loadServer()
{
    return SettingsStore::readServer(DBConnection::cnSettings());
}

std::optional<ReaderValueProblem> readerValueProblem(const ReaderSettings& settings,
                                                     std::optional<Gate> onlyGate)
{
    const QString readers[2] = {u"entrance"_s, u"exit"_s};
    const QStringList values = fields(settings);
    for (int field = 0; field < values.size(); ++field) {
        if (onlyGate && (field / 2 == 0) != (*onlyGate == Gate::Entrance))
            continue;
        const QString& reader = readers[field / 2];
        if (field % 2 == 0) {
            const QString why = ValueRules::deviceAddressProblemText(values[field]);
            if (!why.isEmpty())
                return ReaderValueProblem{field,
                                          u"The %1 reader's IP address is not usable: %2"_s.arg(reader, why)};
        } else if (!ValueRules::commKeyValue(values[field])) {
            return ReaderValueProblem{field, u"The %1 reader's communication key is not %2."_s.arg(
                                                 reader, ValueRules::commKeyRuleText())};
        }
    }
    return std::nullopt;
}

ReaderUpdate updateReaders(const ReaderSettings& settings, QString* error, int* unusableField,
                           std::optional<Gate> onlyGate)
{
    QStringList checked = fields(settings);
    if (onlyGate)
        checked = *onlyGate == Gate::Entrance ? checked.mid(0, 2) : checked.mid(2);
    if (anyBlank(checked))
        return ReaderUpdate::Blank;
    if (const auto problem = readerValueProblem(settings, onlyGate)) {
        if (error)
            *error = problem->text;
        if (unusableField)
            *unusableField = problem->field;
        return ReaderUpdate::Unusable;
    }
    QString why;
    bool written = false;
    if (onlyGate == Gate::Entrance) {
        written = SettingsStore::writeReader(DBConnection::cnSettings(), Gate::Entrance,
                                             settings.IPaddressentrance, settings.commkeyentrance, &why);
        journalWrite(written, u"reader settings changed: entrance %1"_s.arg(settings.IPaddressentrance), why);
    } else if (onlyGate == Gate::Exit) {
        written = SettingsStore::writeReader(DBConnection::cnSettings(), Gate::Exit, settings.IPaddressexit,
                                             settings.commkeyexit, &why);
        journalWrite(written, u"reader settings changed: exit %1"_s.arg(settings.IPaddressexit), why);
    } else {
        written = SettingsStore::writeReaders(DBConnection::cnSettings(), settings, &why);
        journalWrite(written,
                     u"reader settings changed: entrance %1, exit %2"_s.arg(settings.IPaddressentrance,
                                                                            settings.IPaddressexit),
                     why);
    }
    if (error)
        *error = why;
    return written ? ReaderUpdate::Saved : ReaderUpdate::WriteFailed;
}

std::optional<ServerValueProblem> serverValueProblem(const ServerSettings& settings)
{
    using ValueRules::CentralField;
    const CentralField kinds[] = {CentralField::Server, CentralField::Database, CentralField::Login,
                                  CentralField::Password};
    const QString names[] = {u"server address"_s, u"database name"_s, u"login"_s, u"password"_s};
    const QStringList values = fields(settings);
    for (int field = 0; field < values.size(); ++field) {
        QString why = ValueRules::centralValueProblemText(kinds[field], values[field]);
        if (why.isEmpty() && field == 0)
            why = ValueRules::deviceAddressProblemText(values[field]);
        if (!why.isEmpty())
            return ServerValueProblem{field, u"The %1 is not usable: %2"_s.arg(names[field], why)};
    }
    return std::nullopt;
}

ServerTest testServer(const ServerSettings& settings, DBConnection::CentralFailure* failure)
{
    if (anyBlank(fields(settings)))
        return ServerTest::Blank;
    if (const auto problem = serverValueProblem(settings)) {
        if (failure)
            *failure = {DBConnection::CentralFailure::Cause::UnusableValue, problem->text, {}};
        return ServerTest::Unusable;
    }
    const bool connected = DBConnection::TestCentralConnection(settings.servername, settings.serverdatabase,
                                                               settings.serveruid, settings.serverpwd);
    if (failure)
        *failure = DBConnection::lastCentralFailureCause();
    return connected ? ServerTest::Succeeded : ServerTest::Failed;
}

ServerUpdate updateServer(const ServerSettings& settings, const std::function<bool()>& saveAnyway,
                          QString* error)
{
    if (anyBlank(fields(settings)))
        return ServerUpdate::Blank;
    if (const auto problem = serverValueProblem(settings)) {
        if (error)
            *error = problem->text;
        return ServerUpdate::Unusable;
    }
    DBConnection::CentralFailure tested;
    switch (testServer(settings, &tested)) {
    case ServerTest::Blank:
        return ServerUpdate::Blank;
    case ServerTest::Unusable:
        if (error)
            *error = tested.text;
        return ServerUpdate::Unusable;
    case ServerTest::Failed:
        if (!saveAnyway || !saveAnyway())
            return ServerUpdate::NotSaved;
        {
            QString why;
            const bool written = SettingsStore::writeServer(DBConnection::cnSettings(), settings, &why);
            journalWrite(written, serverChange(settings), why);
            if (error)
                *error = why;
            return written ? ServerUpdate::SavedAnyway : ServerUpdate::WriteFailedAfterAsk;
        }
    case ServerTest::Succeeded:
        break;
    }

    // The new connection opens on a handle of its own and takes cnCentral's place only once it is
    // open and the row is written, so a failure at either step leaves the station as it was.
    if (beforeCentralOpen())
        beforeCentralOpen()();
    CentralConnection candidate(u"cnCentral"_s);
    const DBConnection::CentralFailure opened = DBConnection::openCentral(candidate, settings, false);
    if (opened.failed()) {
        if (error)
            *error = opened.text;
        return ServerUpdate::ConnectionFailed;
    }
    QString why;
    const bool written = SettingsStore::writeServer(DBConnection::cnSettings(), settings, &why);
    journalWrite(written, serverChange(settings), why);
    if (error)
        *error = why;
    if (!written)
        return ServerUpdate::WriteFailed;
    DBConnection::cnCentral().adoptFrom(candidate);
    return ServerUpdate::Saved;
}

PinState operatorPinState(QString* error)
{
    const auto stored = SettingsStore::readOperatorPin(DBConnection::cnSettings());
    QString why;
    if (stored.failed())
        why = stored.error;
    else if (!stored.hasRow())
        return PinState::NotSet;
    else if (!OperatorPin::parse(stored.values))
        why = kNotAHash;
    else
        return PinState::Set;
    if (error)
        *error = why;
    return PinState::Unreadable;
}

SettingsAccess settingsAccess()
{
    QString why;
    switch (operatorPinState(&why)) {
    case PinState::NotSet:
        return {SettingsAccess::State::Open, {}};
    case PinState::Unreadable:
        return {SettingsAccess::State::Unreadable, unreadablePin(why)};
    case PinState::Set:
        break;
    }
    if (const qint64 left = lockSecondsLeft())
        return {SettingsAccess::State::Locked, lockedText(left)};
    return {SettingsAccess::State::PinNeeded, {}};
}

PinVerdict checkOperatorPin(const QString& pin)
{
    const auto stored = SettingsStore::readOperatorPin(DBConnection::cnSettings());
    if (stored.failed())
        return {PinAnswer::Unreadable, unreadablePin(stored.error)};
    // Cleared while the PIN box was open: no PIN, as before there was one.
    if (!stored.hasRow())
        return {PinAnswer::Right, {}};
    if (const qint64 left = lockSecondsLeft())
        return {PinAnswer::Locked, lockedText(left)};
    PinLock& lock = pinLock();
    switch (OperatorPin::check(pin, stored.values)) {
    case OperatorPin::Check::Unreadable:
        return {PinAnswer::Unreadable, unreadablePin(kNotAHash)};
    case OperatorPin::Check::Right:
        lock.wrongInARow = 0;
        qCInfo(journal::settings, "the operator PIN was given for a settings command");
        return {PinAnswer::Right, {}};
    case OperatorPin::Check::Wrong:
        break;
    }
    if (++lock.wrongInARow >= kWrongPinsBeforeLock) {
        lock.wrongInARow = 0;
        lock.lockedSince = StationClock::now();
        qCWarning(journal::settings, "the settings commands are locked for a minute after three wrong PINs");
        return {PinAnswer::LockedNow, u"Wrong PIN. After three wrong PINs in a row the settings commands are "
                                      u"locked for one minute."_s};
    }
    qCInfo(journal::settings, "a wrong operator PIN was given (%d in a row)", lock.wrongInARow);
    const int more = kWrongPinsBeforeLock - lock.wrongInARow;
    return {PinAnswer::Wrong,
            more == 1
                ? u"Wrong PIN. One more wrong PIN locks the settings commands for one minute."_s
                : u"Wrong PIN. %1 more wrong PINs lock the settings commands for one minute."_s.arg(more)};
}

PinUpdate updateOperatorPin(const QString& pin, QString* error)
{
    QString why;
    if (pin.isEmpty()) {
        const bool cleared = SettingsStore::clearOperatorPin(DBConnection::cnSettings(), &why);
        journalWrite(cleared, u"operator PIN cleared"_s, why);
        if (error)
            *error = why;
        return cleared ? PinUpdate::Cleared : PinUpdate::WriteFailed;
    }
    why = OperatorPin::pinProblemText(pin);
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return PinUpdate::Unusable;
    }
    const std::optional<QString> hash = OperatorPin::hashPin(pin);
    bool written = false;
    if (hash)
        written = SettingsStore::writeOperatorPin(DBConnection::cnSettings(), *hash, &why);
    else
        why = u"the PIN could not be hashed (no random bytes, or too little memory)"_s;
    journalWrite(written, u"operator PIN set"_s, why);
    if (error)
        *error = why;
    return written ? PinUpdate::Saved : PinUpdate::WriteFailed;
}

SettingsRead<GateReaderSettings> loadGateReader(Gate gate)
{
    return SettingsStore::readGateReader(DBConnection::cnSettings(), gate);
}

SettingsRead<GateReaderKinds> loadReaderKinds()
{
    return SettingsStore::readReaderKinds(DBConnection::cnSettings());
}

QString gateReaderProblem(const GateReaderSettings& settings)
{
    using Kind = GateReaderSettings::Kind;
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
    for (const QByteArray& key : {settings.secureKey, settings.pendingSecureKey}) {
        if (!key.isEmpty() && !ValueRules::secureKeyValue(ValueRules::secureKeyHex(key)))
            return u"The Secure Channel key is not %1."_s.arg(ValueRules::secureKeyRuleText());
    }
    if (!settings.readerUid.isEmpty() && settings.readerUid.size() != GateReaderSettings::kReaderUidSize)
        return u"The reader's client UID is not %1."_s.arg(ValueRules::readerUidRuleText());
    return {};
}

GateReaderUpdate updateGateReader(Gate gate, const GateReaderSettings& settings, QString* error)
{
    return writeGateReaderRow(gate, settings, u"reader kind changed: "_s + readerPlaceText(gate, settings),
                              error);
}

GateReaderUpdate updateGateReaderPlace(Gate gate, const GateReaderSettings& place, QString* error)
{
    GateReaderSettings settings = place;
    QString why;
    const std::optional<GateReaderSettings> stored = storedGateReader(gate, &why);
    settings.secureKey = stored ? stored->secureKey : QByteArray();
    settings.pendingSecureKey = stored ? stored->pendingSecureKey : QByteArray();
    settings.readerUid = stored ? stored->readerUid : QByteArray();
    settings.readerSerial = stored ? stored->readerSerial : std::nullopt;
    settings.secureChannel = stored ? stored->secureChannel : true;
    const GateReaderUpdate update = updateGateReader(gate, settings, error);
    if (update == GateReaderUpdate::Saved && !stored) {
        qCWarning(journal::settings, "the %s reader's unreadable row was replaced; its key was dropped",
                  qUtf8Printable(ValueRules::gateName(gate)));
        if (error)
            *error = why;
        return GateReaderUpdate::SavedKeyDropped;
    }
    return update;
}

GateReaderUpdate updateGateReaderKey(Gate gate, const QString& hexKey, QString* error)
{
    const std::optional<QByteArray> key = ValueRules::secureKeyValue(hexKey);
    if (!key) {
        if (error)
            *error = u"The Secure Channel key is not %1."_s.arg(ValueRules::secureKeyRuleText());
        return GateReaderUpdate::Unusable;
    }
    std::optional<GateReaderSettings> settings = storedGateReader(gate, error);
    if (!settings)
        return GateReaderUpdate::Unreadable;
    settings->secureKey = *key;
    // A key set by hand may be for another reader: its identity is recorded at its first secure link.
    settings->pendingSecureKey.clear();
    settings->readerUid.clear();
    settings->readerSerial.reset();
    return writeGateReaderRow(gate, *settings,
                              u"the %1 reader's Secure Channel key was set"_s.arg(ValueRules::gateName(gate)),
                              error);
}

GateReaderUpdate recordReaderIdentity(Gate gate, const QByteArray& clientUid, quint32 serialNumber,
                                      QString* error)
{
    std::optional<GateReaderSettings> settings = storedGateReader(gate, error);
    if (!settings)
        return GateReaderUpdate::Unreadable;
    if (!settings->readerUid.isEmpty() && settings->readerUid != clientUid) {
        if (error)
            *error = u"another identity was recorded meanwhile"_s;
        return GateReaderUpdate::Unusable;
    }
    settings->readerUid = clientUid;
    settings->readerSerial = serialNumber;
    return writeGateReaderRow(
        gate, *settings,
        u"the %1 reader's identity was recorded: client UID %2, serial number %3"_s.arg(
            ValueRules::gateName(gate), ValueRules::readerUidHex(clientUid), QString::number(serialNumber)),
        error);
}

GateReaderUpdate settlePendingKey(Gate gate, const QByteArray& pendingKey, bool taken, QString* error)
{
    std::optional<GateReaderSettings> settings = storedGateReader(gate, error);
    if (!settings)
        return GateReaderUpdate::Unreadable;
    // Paired again or keyed by hand meanwhile: what is stored now is newer.
    if (settings->pendingSecureKey != pendingKey) {
        if (error)
            *error = u"the stored pending key changed meanwhile"_s;
        return GateReaderUpdate::Unusable;
    }
    if (taken)
        settings->secureKey = pendingKey;
    settings->pendingSecureKey.clear();
    const QString gateName = ValueRules::gateName(gate);
    return writeGateReaderRow(
        gate, *settings,
        taken ? u"the %1 reader's pending Secure Channel key became its key"_s.arg(gateName)
              : u"the %1 reader's pending Secure Channel key was dropped"_s.arg(gateName),
        error);
}

GateReaderUpdate updateSecureChannel(Gate gate, bool on, QString* error)
{
    std::optional<GateReaderSettings> settings = storedGateReader(gate, error);
    if (!settings)
        return GateReaderUpdate::Unreadable;
    settings->secureChannel = on;
    const QString gateName = ValueRules::gateName(gate);
    const GateReaderUpdate update = writeGateReaderRow(
        gate, *settings,
        u"Secure Channel for the %1 reader switched %2"_s.arg(gateName, on ? u"on"_s : u"off"_s), error);
    if (update == GateReaderUpdate::Saved && !on)
        qCWarning(journal::settings, "Secure Channel is off for the %s reader: its traffic is unprotected",
                  qUtf8Printable(gateName));
    return update;
}

void resetPinLockForTesting()
{
    pinLock() = PinLock{};
}

void setBeforeCentralOpenForTesting(std::function<void()> hook)
{
    beforeCentralOpen() = std::move(hook);
}

} // namespace corvane::SettingsService
