/*
 * Runs the settings tool's reader commands: set-reader, set-reader-key, pair-reader,
 * set-reader-address, set-secure-channel and set-readers. Each command checks its typed arguments
 * first, rejecting their shape through usageError and bad values through failWith. It then calls
 * openSettings, writes through SettingsService or SettingsStore, and reports the outcome on c.out.
 * setReaderOptions is the one table of options per reader kind: cmdSetReader checks against it,
 * and setReaderRefuses quotes it, so the refusal text always matches what is accepted. The
 * commands that change one stored value (the key, the Secure Channel switch) turn the store's
 * result into a message through gateReaderUpdateFailed, so they fail alike.
 */
#include "Verbs.h"
#include "data/DBConnection.h"
#include "data/SettingsService.h"
#include "data/SettingsStore.h"
#include "readers/OsdpReader.h"
#include "values/ValueRules.h"

#include <QMap>

using namespace Qt::StringLiterals;

namespace corvane::SettingsTool {
namespace {

// Shared by setReaderRefuses and cmdSetReader, so a wrong gate or kind reads the same whichever of
// them reports it.
const QString kSetReaderGateFirst = u"set-reader takes the gate first: entrance or exit."_s;
const QString kSetReaderKindSecond = u"set-reader takes the reader's kind second: network, osdp or serial."_s;

// As typed on the command line.
QStringList setReaderOptions(GateReaderSettings::Kind kind)
{
    // A network reader takes no options, a serial line takes --device and --speed, and an OSDP
    // reader takes all four; for example Kind::SerialLine gives {--device, --speed}.
    QStringList allowed;
    // Every kind but Network sits on a local serial device, so only those have a device and a
    // speed.
    if (kind != GateReaderSettings::Kind::Network)
        allowed << u"--device"_s << u"--speed"_s;
    // The bus address and card rule only mean something on an OSDP bus.
    if (kind == GateReaderSettings::Kind::Osdp)
        allowed << u"--address"_s << u"--card-rule"_s;
    return allowed;
}

// The phrase that follows "The X reader is now" in cmdSetReader; only the fields that belong to
// the kind are shown, and the rest of the settings are ignored.
QString readerPlaceText(const GateReaderSettings& s)
{
    switch (s.kind) {
    case GateReaderSettings::Kind::Network:
        return u"a network reader (its address and key are those of set-readers)"_s;
    case GateReaderSettings::Kind::Osdp:
        return u"an OSDP reader on %1 (%2 bit/s, bus address %3, card rule %4)"_s.arg(
            s.device, QString::number(s.speed), QString::number(s.busAddress),
            ValueRules::cardRuleName(s.cardRule));
    case GateReaderSettings::Kind::SerialLine:
        return u"a serial card reader on %1 (%2 bit/s)"_s.arg(s.device, QString::number(s.speed));
    }
    // Reached only when kind holds a value outside the enum; the sentence then ends with an empty
    // phrase.
    return {};
}

// How a change to one value of a gate's stored reader failed, said alike by every command that makes
// one; nothing when it was saved.
std::optional<int> gateReaderUpdateFailed(Context& c, SettingsService::GateReaderUpdate update,
                                          const QString& error, const QString& what)
{
    // Both saved results count as success here; unlike cmdSetReader, a dropped key is not
    // reported.
    switch (update) {
    case SettingsService::GateReaderUpdate::Saved:
    case SettingsService::GateReaderUpdate::SavedKeyDropped:
        return std::nullopt;
    // The store's error text already says what is wrong; only the closing advice differs. An
    // unreadable row cannot be changed field by field, hence the hint to store the whole reader
    // again.
    case SettingsService::GateReaderUpdate::Unusable:
        return failWith(c, error + u" Nothing was written."_s);
    case SettingsService::GateReaderUpdate::Unreadable:
        return failWith(c, error + u" Nothing was written; store the reader again with set-reader first."_s);
    // Falls through to the generic message, which names the value with `what`, e.g. "The key could
    // not be written: <error>".
    case SettingsService::GateReaderUpdate::WriteFailed:
        break;
    }
    return failWith(c, what + u" could not be written: "_s + error);
}

} // namespace

// Needs args to hold at least the gate and the kind. Those two are checked again, so a wrong
// positional argument is reported before the option. Example: {entrance, serial} with --address
// gives "set-reader ... serial takes --device, --speed, not --address."
QString setReaderRefuses(const QStringList& args, const QString& option)
{
    if (!ValueRules::gateValue(args[0]))
        return kSetReaderGateFirst;
    const std::optional<GateReaderSettings::Kind> kind = ValueRules::readerKindValue(args[1]);
    if (!kind)
        return kSetReaderKindSecond;
    const QStringList allowed = setReaderOptions(*kind);
    // An empty list can only come from Kind::Network.
    return allowed.isEmpty()
               ? u"set-reader %1 network takes no options."_s.arg(args[0])
               : u"set-reader ... %1 takes %2, not %3."_s.arg(args[1], allowed.join(u", "_s), option);
}

// Builds the whole GateReaderSettings place from the command line before opening the store, so any
// refused option or bad value leaves the stored reader untouched. Fields not given keep
// GateReaderSettings' defaults.
int cmdSetReader(Context& c, const VerbCall& call)
{
    using Kind = GateReaderSettings::Kind;
    const QStringList& args = call.arguments;
    const std::optional<Gate> gate = ValueRules::gateValue(args[0]);
    if (!gate)
        return usageError(c, kSetReaderGateFirst);
    const std::optional<Kind> kind = ValueRules::readerKindValue(args[1]);
    if (!kind)
        return usageError(c, kSetReaderKindSecond);
    const QStringList allowed = setReaderOptions(*kind);
    // call.options can repeat an option, so the accepted ones are collected in a map and a second
    // occurrence is refused rather than silently winning.
    QMap<QString, QString> options;
    for (const auto& [option, value] : call.options) {
        // The options are checked against the kind's list first, so the --address and --card-rule
        // branches below are only ever taken for an OSDP reader.
        if (!allowed.contains(option))
            return usageError(c, setReaderRefuses(args, option));
        if (options.contains(option))
            return usageError(c, u"%1 is given twice."_s.arg(option));
        options.insert(option, value);
    }
    GateReaderSettings place;
    place.kind = *kind;
    // --device is required for every serial kind, and --speed is optional. A network reader stores
    // no device at all.
    if (*kind != Kind::Network) {
        if (!options.contains(u"--device"_s))
            return usageError(c, u"set-reader ... %1 needs --device PATH (for example /dev/ttyUSB0 or a "
                                 u"/dev/serial/by-id/ name)."_s.arg(args[1]));
        place.device = options.value(u"--device"_s);
        if (options.contains(u"--speed"_s)) {
            // When the speed fails to parse, failWith is used rather than usageError: the option
            // was allowed, but its value is not.
            const auto speed = ValueRules::serialSpeedValue(options.value(u"--speed"_s));
            if (!speed)
                return failWith(
                    c, u"The speed is not %1. Nothing was written."_s.arg(ValueRules::serialSpeedRuleText()));
            place.speed = *speed;
        }
    }
    if (options.contains(u"--address"_s)) {
        const auto address = ValueRules::busAddressValue(options.value(u"--address"_s));
        if (!address)
            return failWith(c, u"The bus address is not %1. Nothing was written."_s.arg(
                                   ValueRules::busAddressRuleText()));
        place.busAddress = *address;
    }
    if (options.contains(u"--card-rule"_s)) {
        const auto rule = ValueRules::cardRuleValue(options.value(u"--card-rule"_s));
        if (!rule)
            return failWith(
                c, u"The card rule is not %1. Nothing was written."_s.arg(ValueRules::cardRuleNamesText()));
        place.cardRule = *rule;
    }
    // Opened only once every value has parsed.
    if (!openSettings(c))
        return kFailure;
    const QString name = ValueRules::gateName(*gate);
    QString error;
    // On SavedKeyDropped the command still succeeds: the row was replaced and saved, so only a
    // warning goes to c.err.
    switch (c.settings.updateGateReaderPlace(*gate, place, &error)) {
    case SettingsService::GateReaderUpdate::Saved:
        break;
    case SettingsService::GateReaderUpdate::SavedKeyDropped:
        c.err << u"corvane-settings: the %1 reader's stored row could not be read (%2); it was replaced, and "
                 u"its Secure Channel key, if it had one, is gone.\n"_s.arg(name, error)
              << Qt::flush;
        break;
    case SettingsService::GateReaderUpdate::Unusable:
    case SettingsService::GateReaderUpdate::Unreadable:
        return failWith(c, error + u" Nothing was written."_s);
    case SettingsService::GateReaderUpdate::WriteFailed:
        // Unlike gateReaderUpdateFailed, the message here names the gate rather than a value.
        return failWith(c, u"The %1 reader could not be written: %2"_s.arg(name, error));
    }
    c.out << u"The %1 reader is now %2.\n"_s.arg(name, readerPlaceText(place));
    // Printed after the saved message because the reader is stored anyway; the warning only
    // advises.
    if (*kind == Kind::SerialLine)
        c.out << u"Warning: a serial card reader is not authenticated: any device that can write to its "
                 u"line can present any number, and the station shows that person as read. Where anyone "
                 u"could reach the line, use an OSDP reader with the Secure Channel instead (set-reader %1 "
                 u"osdp, then pair-reader %1).\n"_s.arg(name);
    // The stored row is read back, because place carries neither the Secure Channel switch nor a
    // key. The pairing hint is given only when the switch is on and no key is stored.
    if (*kind == Kind::Osdp) {
        const auto stored = c.settings.loadGateReader(*gate);
        if (stored.values.secureChannel && stored.values.secureKey.isEmpty())
            c.out << u"It has no Secure Channel key yet: put the reader in install mode and pair it with "
                     u"corvane-settings pair-reader %1 (or, for a key set out of band, store it with "
                     u"corvane-settings set-reader-key %1).\n"_s.arg(name);
    }
    c.out << Qt::flush;
    return kSuccess;
}

int cmdSetReaderKey(Context& c, const VerbCall& call)
{
    // The gate is echoed as typed in the prompt and in messages; cmdSetReader uses
    // ValueRules::gateName instead.
    const QString& gateName = call.arguments[0];
    const std::optional<Gate> gate = ValueRules::gateValue(gateName);
    if (!gate)
        return usageError(c, u"set-reader-key takes the gate: entrance or exit."_s);
    // The store is opened before the key is read, so a store that cannot be opened fails before
    // the secret is asked for.
    if (!openSettings(c))
        return kFailure;
    const std::optional<QString> line =
        c.readSecret(u"Secure Channel key of the %1 reader, 32 hex digits (not shown): "_s.arg(gateName));
    if (!line)
        return failWith(c, u"No key was given on standard input; nothing was written."_s);
    QString error;
    // Only surrounding whitespace is removed; whether the text is a usable key is left to
    // updateGateReaderKey, which reports Unusable with a reason.
    const auto update = c.settings.updateGateReaderKey(*gate, line->trimmed(), &error);
    if (const std::optional<int> failed = gateReaderUpdateFailed(c, update, error, u"The key"_s))
        return *failed;
    c.out << u"The %1 reader's Secure Channel key was saved.\n"_s.arg(gateName) << Qt::flush;
    return kSuccess;
}

// Pairs the gate's OSDP reader, which must be in install mode or hold the stored (or pending) key: a
// fresh key goes to the reader inside a Secure Channel under that key, then a session under the new
// key proves it took, and the reader's identity is recorded. The station must not poll the same bus
// meanwhile.
int cmdPairReader(Context& c, const VerbCall& call)
{
    const QString& gateName = call.arguments[0];
    const std::optional<Gate> gate = ValueRules::gateValue(gateName);
    if (!gate)
        return usageError(c, u"pair-reader takes the gate: entrance or exit."_s);
    if (!openSettings(c))
        return kFailure;
    const SettingsRead<GateReaderSettings> stored = c.settings.loadGateReader(*gate);
    // An unreadable row and a missing row are told apart: the first asks for set-reader again, and
    // the second is handled with the non-OSDP case.
    if (stored.failed())
        return failWith(c, stored.error +
                               u" Nothing was changed; store the reader again with set-reader first."_s);
    if (!stored.hasRow() || stored.values.kind != GateReaderSettings::Kind::Osdp)
        return failWith(
            c, u"The %1 gate has no OSDP reader: store it first with set-reader %1 osdp --device PATH."_s.arg(
                   gateName));
    // Pairing delivers a Secure Channel key, so it is refused while the channel is switched off
    // for this reader.
    if (!stored.values.secureChannel)
        return failWith(c, u"The Secure Channel of the %1 reader is switched off; switch it on with "
                           u"set-secure-channel %1 on before pairing."_s.arg(gateName));
    c.out << u"Pairing the %1 reader on %2, bus address %3 (it must be in install mode)...\n"_s.arg(gateName)
                 .arg(stored.values.device)
                 .arg(stored.values.busAddress)
          << Qt::flush;
    // QCoro::waitFor blocks the tool until the pairing exchange ends. The OsdpPairing it returns
    // holds the keys, the pending state, the identity and an error text, and several of these can
    // be set together.
    const OsdpPairing paired = QCoro::waitFor(pairOsdpReader(c.waits, stored.values));
    // The result is stored before the error is looked at, so a key the reader may hold is never
    // lost because a later step failed.
    if (!paired.key.isEmpty() || !paired.pendingKey.isEmpty() || paired.pendingSettled) {
        // The reader holds the new key from its acknowledgement on, even when the proof failed; with the
        // acknowledgement lost it may hold it, and the station tries it first at the next link.
        GateReaderSettings withKey = stored.values;
        // Without a confirmed key the stored key is kept as it was.
        if (!paired.key.isEmpty())
            withKey.secureKey = paired.key;
        // A settled exchange with an empty pendingKey clears the stored pending key. For example,
        // pendingSettled true with pendingKey "" leaves pendingSecureKey empty.
        if (!paired.pendingKey.isEmpty() || paired.pendingSettled)
            withKey.pendingSecureKey = paired.pendingKey;
        // The identity is overwritten only when the reader reported a UID; otherwise the recorded
        // UID and serial stay.
        if (!paired.clientUid.isEmpty()) {
            withKey.readerUid = paired.clientUid;
            withKey.readerSerial = paired.serialNumber;
        }
        QString error;
        const SettingsService::GateReaderUpdate update = c.settings.updateGateReader(*gate, withKey, &error);
        // SavedKeyDropped counts as a failure here too, since the row that was written may not be
        // the one this exchange produced.
        if (update != SettingsService::GateReaderUpdate::Saved)
            return failWith(c, u"The reader took a new key, but it could not be stored: %1 Put the reader in "
                               u"install mode again and pair it once more."_s.arg(error));
    }
    // The outcome text is picked in order: a pending key first, then no key at all, then a stored
    // key. Example: error "no answer" with a key set gives "Pairing the entrance reader failed: no
    // answer. The reader took the new key and it was stored."
    if (!paired.error.isEmpty()) {
        const QString outcome =
            !paired.pendingKey.isEmpty()
                ? u"The reader may hold the new key: it was stored as pending, and the station tries it at "
                  u"the reader's next link."_s
            : paired.key.isEmpty() ? u"Nothing was changed."_s
                                   : u"The reader took the new key and it was stored."_s;
        // The session's reasons are phrases, made to follow a colon in the journal.
        const QString reason = paired.error.endsWith(u'.') ? paired.error : paired.error + u'.';
        return failWith(c, u"Pairing the %1 reader failed: %2 %3"_s.arg(gateName, reason, outcome));
    }
    // Reached only with an empty error. The serial number is optional in OsdpPairing, so "unknown"
    // is shown when the reader gave none.
    c.out << u"The %1 reader is paired: a new Secure Channel key was stored, and a session under it works. "
             u"Its identity was recorded: client UID %2, serial number %3.\n"_s.arg(
                 gateName, ValueRules::readerUidHex(paired.clientUid),
                 paired.serialNumber ? QString::number(*paired.serialNumber) : u"unknown"_s)
          << Qt::flush;
    return kSuccess;
}

// Used for any option given twice; the arguments are not looked at.
QString setReaderAddressRefuses(const QStringList&, const QString& option)
{
    return u"set-reader-address takes --from-address N|any and --from-speed N, each once, not %1."_s.arg(
        option);
}

// A new reader comes at its maker's address and speed; osdp_COMSET moves it to those stored for the
// gate, and it is asked there.
int cmdSetReaderAddress(Context& c, const VerbCall& call)
{
    const std::optional<Gate> gate = ValueRules::gateValue(call.arguments[0]);
    if (!gate)
        return usageError(c, u"set-reader-address takes the gate first: entrance or exit."_s);
    // With no --from-address, the command goes to the broadcast address, so only one reader may be
    // on the cable. It starts at 9600 bit/s unless --from-speed says otherwise.
    int fromAddress = osdp::kBroadcastAddress;
    int fromSpeed = 9600;
    QStringList seen;
    // seen only guards against repeats; each option may appear once.
    for (const auto& [option, value] : call.options) {
        if (seen.contains(option))
            return usageError(c, setReaderAddressRefuses(call.arguments, option));
        seen << option;
        if (option == u"--from-speed"_s) {
            const auto speed = ValueRules::serialSpeedValue(value);
            if (!speed)
                return failWith(
                    c, u"The speed is not %1. Nothing was sent."_s.arg(ValueRules::serialSpeedRuleText()));
            fromSpeed = *speed;
        } else if (value != u"any"_s) {
            const auto address = ValueRules::busAddressValue(value);
            if (!address)
                return failWith(c, u"The bus address is not %1 (or any). Nothing was sent."_s.arg(
                                       ValueRules::busAddressRuleText()));
            fromAddress = *address;
        }
    }
    if (!openSettings(c))
        return kFailure;
    const QString gateName = ValueRules::gateName(*gate);
    const SettingsRead<GateReaderSettings> stored = c.settings.loadGateReader(*gate);
    if (stored.failed())
        return failWith(c,
                        stored.error + u" Nothing was sent; store the reader again with set-reader first."_s);
    // The target address, speed and device all come from the stored row, so the reader must be
    // stored with set-reader first.
    if (!stored.hasRow() || stored.values.kind != GateReaderSettings::Kind::Osdp)
        return failWith(
            c, u"The %1 gate has no OSDP reader: store it first with set-reader %1 osdp --device PATH "
               u"--address N --speed N."_s.arg(gateName));
    const GateReaderSettings& to = stored.values;
    c.out << u"Moving the reader at bus address %1, %2 bit/s on %3 to bus address %4, %5 bit/s...\n"_s
                 .arg(fromAddress == osdp::kBroadcastAddress ? u"any (only that reader on the cable)"_s
                                                             : QString::number(fromAddress))
                 .arg(fromSpeed)
                 .arg(to.device)
                 .arg(to.busAddress)
                 .arg(to.speed)
          << Qt::flush;
    // moveOsdpReader returns an empty text on success and the reason otherwise.
    const QString error = QCoro::waitFor(moveOsdpReader(c.waits, to, fromAddress, fromSpeed));
    if (!error.isEmpty()) {
        // The reasons are phrases, as in pair-reader, so a full stop is added only when one is
        // missing.
        const QString reason = error.endsWith(u'.') ? error : error + u'.';
        return failWith(c, u"Moving the %1 reader failed: %2"_s.arg(gateName, reason));
    }
    c.out << u"The %1 reader now answers at bus address %2, %3 bit/s.\n"_s.arg(gateName)
                 .arg(to.busAddress)
                 .arg(to.speed)
          << Qt::flush;
    return kSuccess;
}

int cmdSetSecureChannel(Context& c, const VerbCall& call)
{
    const QString& gateName = call.arguments[0];
    const QString& choice = call.arguments[1];
    const std::optional<Gate> gate = ValueRules::gateValue(gateName);
    if (!gate)
        return usageError(c, u"set-secure-channel takes the gate first: entrance or exit."_s);
    // The match is exact and case-sensitive: "On" is refused, while set-encryption lowercases its
    // choice.
    if (choice != u"on"_s && choice != u"off"_s)
        return usageError(c, u"set-secure-channel takes \"on\" or \"off\" after the gate."_s);
    if (!openSettings(c))
        return kFailure;
    const bool on = choice == u"on"_s;
    QString error;
    // The result goes through the same failure wording as set-reader-key, with the value named
    // "The Secure Channel setting".
    const auto update = c.settings.updateSecureChannel(*gate, on, &error);
    if (const std::optional<int> failed =
            gateReaderUpdateFailed(c, update, error, u"The Secure Channel setting"_s))
        return *failed;
    if (on)
        c.out << u"Secure Channel switched on for the %1 reader.\n"_s.arg(gateName);
    else
        c.out << u"WARNING: Secure Channel switched OFF for the %1 reader: card numbers and the station's "
                 u"commands travel on the bus unprotected, and anyone at its cable can read or fake them. "
                 u"The station says so in the journal at every link.\n"_s.arg(gateName);
    c.out << Qt::flush;
    return kSuccess;
}

int cmdSetReaders(Context& c, const VerbCall& call)
{
    // The arguments hold the entrance address then the exit address, in the order of names. Both
    // addresses are checked before any key is asked for, so a typo needs no secret typed.
    const QStringList& addresses = call.arguments;
    const QString names[2] = {u"entrance"_s, u"exit"_s};
    for (int i = 0; i < 2; ++i) {
        const QString why = ValueRules::deviceAddressProblemText(addresses[i]);
        if (!why.isEmpty())
            return failWith(
                c, u"The %1 reader's address is not usable: %2 Nothing was written."_s.arg(names[i], why));
    }
    // The keys come from standard input, one line each, so that they never show in the process list.
    QStringList keys;
    // The entrance key is read first, then the exit key. A missing or unusable line stops the
    // command before anything is written.
    for (int i = 0; i < 2; ++i) {
        const std::optional<QString> line =
            c.readSecret(u"Communication key of the %1 reader (not shown): "_s.arg(names[i]));
        if (!line)
            return failWith(
                c, u"No communication key for the %1 reader was given on standard input (one "
                   u"line each: the entrance key, then the exit key). Nothing was written."_s.arg(names[i]));
        const auto value = ValueRules::commKeyValue(*line);
        if (!value)
            return failWith(c, u"The %1 reader's communication key is not %2. Nothing was written."_s.arg(
                                   names[i], ValueRules::commKeyRuleText()));
        // Stored as the decimal form of the parsed value rather than as typed.
        keys << QString::number(*value);
    }
    if (!openSettings(c))
        return kFailure;
    QString error;
    // Both readers are written in one call, in the order entrance address, entrance key, exit
    // address, exit key.
    if (!SettingsStore::writeReaders(c.databases.cnSettings(), {addresses[0], keys[0], addresses[1], keys[1]},
                                     &error))
        return failWith(c, u"The reader settings could not be written: "_s + error);
    c.out << u"Reader settings saved.\n"_s << Qt::flush;
    return kSuccess;
}

} // namespace corvane::SettingsTool
