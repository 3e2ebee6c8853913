#include "SettingsTool.h"

#include "data/CentralQueries.h"
#include "data/DBConnection.h"
#include "data/OperatorPin.h"
#include "data/ProgramFolder.h"
#include "data/ServerCertificate.h"
#include "data/SettingsService.h"
#include "data/SettingsStore.h"
#include "eventloop/ShortWait.h"
#include "journal/Journal.h"
#include "net/modPing.h"
#include "readers/OsdpReader.h"
#include "readers/ReaderDevice.h"
#include "readers/ReaderLink.h"
#include "readers/ReaderProtocol.h"
#include "readers/TtyPort.h"
#include "values/ValueRules.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvane::SettingsTool {
namespace {

const QString kMask = u"******"_s;

struct Context
{
    QTextStream& out;
    QTextStream& err;
};

int failWith(Context& c, const QString& message)
{
    c.err << u"corvane-settings: "_s << message << Qt::endl;
    return kFailure;
}

int usageError(Context& c, const QString& message)
{
    c.err << u"corvane-settings: "_s << message << u"\n\n"_s << usage() << Qt::flush;
    return kUsage;
}

bool openSettings(Context& c)
{
    QString error;
    if (DBConnection::cnSettings().open(ProgramFolder::settingsFile(), &error))
        return true;
    c.err << u"corvane-settings: "_s << error << Qt::endl;
    if (!QFileInfo::exists(ProgramFolder::settingsFile()))
        c.err << u"Create it first with: corvane-settings --folder "_s << ProgramFolder::path() << u" init"_s
              << Qt::endl;
    return false;
}

QString shown(const QString& value)
{
    return value.isEmpty() ? u"(empty)"_s : value;
}

QString masked(const QString& secret)
{
    return secret.isEmpty() ? u"(empty)"_s : kMask;
}

// Root working in a folder that belongs to someone else (the station's user) does it all as that
// owner: whoever owns the folder can put links in it at any moment, and a process with the owner's
// rights only gains nothing by following them. Files made this way are the owner's from the start.
// The owner's own groups come along (dialout, which opens the readers' USB serial adapters), so
// that pair-reader and test-readers reach the tty the station itself reaches.
bool actAsFolderOwner(Context& c)
{
    if (::geteuid() != 0)
        return true;
    struct stat folder
    {
    };
    if (::stat(QFile::encodeName(ProgramFolder::path()).constData(), &folder) != 0 || folder.st_uid == 0)
        return true;
    const passwd* owner = ::getpwuid(folder.st_uid);
    const int groups = owner ? ::initgroups(owner->pw_name, folder.st_gid) : ::setgroups(0, nullptr);
    if (groups != 0 || ::setresgid(folder.st_gid, folder.st_gid, folder.st_gid) != 0 ||
        ::setresuid(folder.st_uid, folder.st_uid, folder.st_uid) != 0) {
        c.err
            << u"corvane-settings: could not take on the identity of the owner of %1 (user %2): %3; nothing "
               u"was done."_s.arg(ProgramFolder::path())
                   .arg(folder.st_uid)
                   .arg(QString::fromLocal8Bit(std::strerror(errno)))
            << Qt::endl;
        return false;
    }
    return true;
}

int cmdInit(Context& c)
{
    const QString folder = ProgramFolder::path();
    const QFileInfo folderInfo(folder);
    if (!folderInfo.isDir())
        return failWith(c, u"The folder %1 does not exist."_s.arg(folder));
    const QString file = ProgramFolder::settingsFile();
    const QFileInfo info(file);
    if (info.isSymLink())
        return failWith(c, u"The settings file %1 is a symbolic link (to %2): refused, nothing was written "
                           u"through it and it was left as it is."_s.arg(file, info.symLinkTarget()));
    if (info.exists())
        return failWith(c, u"The settings file %1 already exists; it was left as it is. Use show and the "
                           u"set commands to change it, or move it away first to start afresh."_s.arg(file));
    QString error;
    if (!SettingsStore::createSettingsFile(file, ServerSettings{}, ReaderSettings{}, &error)) {
        // Only a file of this command's own making goes again; a link put in its place stays.
        const QFileInfo after(file);
        if (after.isSymLink())
            return failWith(
                c, u"The settings file %1 was replaced by a symbolic link (to %2) while it was being "
                   u"made: refused, nothing more was written through it and it was left as it "
                   u"is."_s.arg(file, after.symLinkTarget()));
        if (after.isFile())
            QFile::remove(file);
        return failWith(c, u"The settings file %1 could not be created: %2"_s.arg(file, error));
    }
    c.out << u"Created %1 (readable by its owner only).\n"_s.arg(file);
    c.out << u"Next: set-server, set-password, set-readers, then test-server and test-readers.\n"_s
          << Qt::flush;
    return kSuccess;
}

void showGateReader(Context& c, Gate gate)
{
    using Kind = GateReaderSettings::Kind;
    const QString name = ValueRules::gateName(gate);
    const auto read = SettingsService::loadGateReader(gate);
    if (read.failed()) {
        c.out << name << u" kind: unreadable ("_s << read.error
              << u"); the station shows this reader red until set-reader stores it again\n"_s;
        return;
    }
    const GateReaderSettings& s = read.values;
    c.out << name << u" kind: "_s << ValueRules::readerKindName(s.kind)
          << (read.hasRow() ? u""_s : u" (default)"_s) << u'\n';
    if (s.kind == Kind::Network) {
        c.out << name << u" address and key: under [readers]\n"_s;
        return;
    }
    c.out << name << u" device: "_s << s.device << u'\n';
    c.out << name << u" speed: "_s << s.speed << u'\n';
    if (s.kind != Kind::Osdp)
        return;
    c.out << name << u" bus address: "_s << s.busAddress << u'\n';
    c.out << name << u" card rule: "_s << ValueRules::cardRuleName(s.cardRule) << u'\n';
    c.out << name << u" Secure Channel: "_s
          << (s.secureChannel ? u"on"_s : u"OFF (the reader's traffic is unprotected)"_s) << u'\n';
    c.out << name << u" Secure Channel key: "_s << (s.secureKey.isEmpty() ? u"not set"_s : u"set"_s) << u'\n';
    if (!s.pendingSecureKey.isEmpty())
        c.out << name
              << u" pending Secure Channel key: set (its acknowledgement was lost at pairing; tried at the "
                 u"reader's next link)\n"_s;
    c.out << name << u" reader identity: "_s;
    if (s.readerUid.isEmpty())
        c.out << u"not recorded (recorded at its next secure link)\n"_s;
    else
        c.out << u"client UID "_s << ValueRules::readerUidHex(s.readerUid) << u", serial number "_s
              << (s.readerSerial ? QString::number(*s.readerSerial) : u"not recorded"_s) << u'\n';
}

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
    return {};
}

// set-reader GATE KIND [--device PATH] [--speed N] [--address N] [--card-rule NAME]
int cmdSetReader(Context& c, const QStringList& args)
{
    using Kind = GateReaderSettings::Kind;
    const std::optional<Gate> gate = ValueRules::gateValue(args[0]);
    if (!gate)
        return usageError(c, u"set-reader takes the gate first: entrance or exit."_s);
    const std::optional<Kind> kind = ValueRules::readerKindValue(args[1]);
    if (!kind)
        return usageError(c, u"set-reader takes the reader's kind second: network, osdp or serial."_s);
    QStringList allowed;
    if (*kind != Kind::Network)
        allowed << u"--device"_s << u"--speed"_s;
    if (*kind == Kind::Osdp)
        allowed << u"--address"_s << u"--card-rule"_s;
    QMap<QString, QString> options;
    for (qsizetype i = 2; i < args.size(); ++i) {
        QString option = args[i];
        QString value;
        const qsizetype equals = option.indexOf(u'=');
        if (equals > 0) {
            value = option.mid(equals + 1);
            option.truncate(equals);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return usageError(c, u"%1 needs a value."_s.arg(option));
        }
        if (!allowed.contains(option))
            return usageError(c, allowed.isEmpty() ? u"set-reader %1 network takes no options."_s.arg(args[0])
                                                   : u"set-reader ... %1 takes %2, not %3."_s.arg(
                                                         args[1], allowed.join(u", "_s), option));
        if (options.contains(option))
            return usageError(c, u"%1 is given twice."_s.arg(option));
        options.insert(option, value);
    }
    GateReaderSettings place;
    place.kind = *kind;
    if (*kind != Kind::Network) {
        if (!options.contains(u"--device"_s))
            return usageError(c, u"set-reader ... %1 needs --device PATH (for example /dev/ttyUSB0 or a "
                                 u"/dev/serial/by-id/ name)."_s.arg(args[1]));
        place.device = options.value(u"--device"_s);
        if (options.contains(u"--speed"_s)) {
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
    if (!openSettings(c))
        return kFailure;
    const QString name = ValueRules::gateName(*gate);
    QString error;
    switch (SettingsService::updateGateReaderPlace(*gate, place, &error)) {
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
        return failWith(c, u"The %1 reader could not be written: %2"_s.arg(name, error));
    }
    c.out << u"The %1 reader is now %2.\n"_s.arg(name, readerPlaceText(place));
    if (*kind == Kind::SerialLine)
        c.out << u"Warning: a serial card reader is not authenticated: any device that can write to its "
                 u"line can present any number, and the station shows that person as read. Where anyone "
                 u"could reach the line, use an OSDP reader with the Secure Channel instead (set-reader %1 "
                 u"osdp, then pair-reader %1).\n"_s.arg(name);
    if (*kind == Kind::Osdp) {
        const auto stored = SettingsService::loadGateReader(*gate);
        if (stored.values.secureChannel && stored.values.secureKey.isEmpty())
            c.out << u"It has no Secure Channel key yet: put the reader in install mode and pair it with "
                     u"corvane-settings pair-reader %1 (or, for a key set out of band, store it with "
                     u"corvane-settings set-reader-key %1).\n"_s.arg(name);
    }
    c.out << Qt::flush;
    return kSuccess;
}

// How a change to one value of a gate's stored reader failed, said alike by every command that makes
// one; nothing when it was saved.
std::optional<int> gateReaderUpdateFailed(Context& c, SettingsService::GateReaderUpdate update,
                                          const QString& error, const QString& what)
{
    switch (update) {
    case SettingsService::GateReaderUpdate::Saved:
    case SettingsService::GateReaderUpdate::SavedKeyDropped:
        return std::nullopt;
    case SettingsService::GateReaderUpdate::Unusable:
        return failWith(c, error + u" Nothing was written."_s);
    case SettingsService::GateReaderUpdate::Unreadable:
        return failWith(c, error + u" Nothing was written; store the reader again with set-reader first."_s);
    case SettingsService::GateReaderUpdate::WriteFailed:
        break;
    }
    return failWith(c, what + u" could not be written: "_s + error);
}

int cmdSetReaderKey(Context& c, const QString& gateName, const LineReader& readSecret)
{
    const std::optional<Gate> gate = ValueRules::gateValue(gateName);
    if (!gate)
        return usageError(c, u"set-reader-key takes the gate: entrance or exit."_s);
    if (!openSettings(c))
        return kFailure;
    const std::optional<QString> line =
        readSecret(u"Secure Channel key of the %1 reader, 32 hex digits (not shown): "_s.arg(gateName));
    if (!line)
        return failWith(c, u"No key was given on standard input; nothing was written."_s);
    QString error;
    const auto update = SettingsService::updateGateReaderKey(*gate, line->trimmed(), &error);
    if (const std::optional<int> failed = gateReaderUpdateFailed(c, update, error, u"The key"_s))
        return *failed;
    c.out << u"The %1 reader's Secure Channel key was saved.\n"_s.arg(gateName) << Qt::flush;
    return kSuccess;
}

// Pairs the gate's OSDP reader, which must be in install mode or hold the stored (or pending) key: a
// fresh key goes to the reader inside a Secure Channel under that key, then a session under the new
// key proves it took, and the reader's identity is recorded. The station must not poll the same bus
// meanwhile.
int cmdPairReader(Context& c, const QString& gateName)
{
    const std::optional<Gate> gate = ValueRules::gateValue(gateName);
    if (!gate)
        return usageError(c, u"pair-reader takes the gate: entrance or exit."_s);
    if (!openSettings(c))
        return kFailure;
    const SettingsRead<GateReaderSettings> stored = SettingsService::loadGateReader(*gate);
    if (stored.failed())
        return failWith(c, stored.error +
                               u" Nothing was changed; store the reader again with set-reader first."_s);
    if (!stored.hasRow() || stored.values.kind != GateReaderSettings::Kind::Osdp)
        return failWith(
            c, u"The %1 gate has no OSDP reader: store it first with set-reader %1 osdp --device PATH."_s.arg(
                   gateName));
    if (!stored.values.secureChannel)
        return failWith(c, u"The Secure Channel of the %1 reader is switched off; switch it on with "
                           u"set-secure-channel %1 on before pairing."_s.arg(gateName));
    c.out << u"Pairing the %1 reader on %2, bus address %3 (it must be in install mode)...\n"_s.arg(gateName)
                 .arg(stored.values.device)
                 .arg(stored.values.busAddress)
          << Qt::flush;
    const OsdpPairing paired = pairOsdpReader(stored.values);
    if (!paired.key.isEmpty() || !paired.pendingKey.isEmpty() || paired.pendingSettled) {
        // The reader holds the new key from its acknowledgement on, even when the proof failed; with the
        // acknowledgement lost it may hold it, and the station tries it first at the next link.
        GateReaderSettings withKey = stored.values;
        if (!paired.key.isEmpty())
            withKey.secureKey = paired.key;
        if (!paired.pendingKey.isEmpty() || paired.pendingSettled)
            withKey.pendingSecureKey = paired.pendingKey;
        if (!paired.clientUid.isEmpty()) {
            withKey.readerUid = paired.clientUid;
            withKey.readerSerial = paired.serialNumber;
        }
        QString error;
        const SettingsService::GateReaderUpdate update =
            SettingsService::updateGateReader(*gate, withKey, &error);
        if (update != SettingsService::GateReaderUpdate::Saved)
            return failWith(c, u"The reader took a new key, but it could not be stored: %1 Put the reader in "
                               u"install mode again and pair it once more."_s.arg(error));
    }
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
    c.out << u"The %1 reader is paired: a new Secure Channel key was stored, and a session under it works. "
             u"Its identity was recorded: client UID %2, serial number %3.\n"_s.arg(
                 gateName, ValueRules::readerUidHex(paired.clientUid),
                 paired.serialNumber ? QString::number(*paired.serialNumber) : u"unknown"_s)
          << Qt::flush;
    return kSuccess;
}

// set-reader-address GATE [--from-address N|any] [--from-speed N]: a new reader comes at its maker's
// address and speed; osdp_COMSET moves it to those stored for the gate, and it is asked there.
int cmdSetReaderAddress(Context& c, const QStringList& args)
{
    const std::optional<Gate> gate = ValueRules::gateValue(args[0]);
    if (!gate)
        return usageError(c, u"set-reader-address takes the gate first: entrance or exit."_s);
    int fromAddress = osdp::kBroadcastAddress;
    int fromSpeed = 9600;
    QStringList seen;
    for (qsizetype i = 1; i < args.size(); i += 2) {
        const QString& option = args[i];
        if ((option != u"--from-address"_s && option != u"--from-speed"_s) || seen.contains(option))
            return usageError(c, u"set-reader-address takes --from-address N|any and --from-speed N, each "
                                 u"once, not %1."_s.arg(option));
        if (i + 1 >= args.size())
            return usageError(c, u"%1 needs a value."_s.arg(option));
        seen << option;
        const QString& value = args[i + 1];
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
    const SettingsRead<GateReaderSettings> stored = SettingsService::loadGateReader(*gate);
    if (stored.failed())
        return failWith(c,
                        stored.error + u" Nothing was sent; store the reader again with set-reader first."_s);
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
    const QString error = moveOsdpReader(to, fromAddress, fromSpeed);
    if (!error.isEmpty()) {
        const QString reason = error.endsWith(u'.') ? error : error + u'.';
        return failWith(c, u"Moving the %1 reader failed: %2"_s.arg(gateName, reason));
    }
    c.out << u"The %1 reader now answers at bus address %2, %3 bit/s.\n"_s.arg(gateName)
                 .arg(to.busAddress)
                 .arg(to.speed)
          << Qt::flush;
    return kSuccess;
}

int cmdSetSecureChannel(Context& c, const QString& gateName, const QString& choice)
{
    const std::optional<Gate> gate = ValueRules::gateValue(gateName);
    if (!gate)
        return usageError(c, u"set-secure-channel takes the gate first: entrance or exit."_s);
    if (choice != u"on"_s && choice != u"off"_s)
        return usageError(c, u"set-secure-channel takes \"on\" or \"off\" after the gate."_s);
    if (!openSettings(c))
        return kFailure;
    const bool on = choice == u"on"_s;
    QString error;
    const auto update = SettingsService::updateSecureChannel(*gate, on, &error);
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

int cmdShow(Context& c)
{
    if (!openSettings(c))
        return kFailure;
    const auto server = SettingsStore::readServer(DBConnection::cnSettings());
    const auto readers = SettingsStore::readReaders(DBConnection::cnSettings());
    if (server.failed())
        return failWith(c, u"The server settings could not be read: "_s + server.error);
    if (readers.failed())
        return failWith(c, u"The reader settings could not be read: "_s + readers.error);

    c.out << u"settings file: "_s << ProgramFolder::settingsFile() << u'\n';
    c.out << u"[MSServer]\n"_s;
    if (server.hasRow()) {
        c.out << u"servername: "_s << shown(server.values.servername) << u'\n';
        c.out << u"serverdatabase: "_s << shown(server.values.serverdatabase) << u'\n';
        c.out << u"serveruid: "_s << shown(server.values.serveruid) << u'\n';
        c.out << u"serverpwd: "_s << masked(server.values.serverpwd) << u'\n';
    } else {
        c.out << u"(no row)\n"_s;
    }
    const auto security = SettingsStore::readCentralSecurity(DBConnection::cnSettings());
    c.out << u"[centralsecurity]\n"_s;
    c.out << u"encryption: "_s
          << (security.values.encryption == CentralSecurity::Encryption::Off ? u"off"_s : u"required"_s)
          << (security.hasRow() ? u""_s : u" (default)"_s) << u'\n';
    // A pin or a CA file keeps the login encrypted whatever the encryption setting says.
    c.out << u"certificate: "_s;
    if (security.values.pinsCertificate())
        c.out << u"pinned "_s
              << (security.values.pinnedFingerprint().isEmpty() ? u"(unreadable: trust the server again)"_s
                                                                : security.values.pinnedFingerprint())
              << u'\n';
    else if (!security.values.cafile.isEmpty())
        c.out << u"checked against the CA file "_s << security.values.cafile << u'\n';
    else if (security.values.encryption == CentralSecurity::Encryption::Off)
        c.out << u"NOT checked (encryption is off)\n"_s;
    else if (security.values.uncheckedAccepted)
        c.out << u"NOT checked (accepted with set-certificate none)\n"_s;
    else
        c.out << u"NOT checked: no certificate is pinned yet; pin it with trust-server\n"_s;
    c.out << u"[readers]\n"_s;
    if (readers.hasRow()) {
        c.out << u"IPaddressentrance: "_s << shown(readers.values.IPaddressentrance) << u'\n';
        c.out << u"commkeyentrance: "_s << masked(readers.values.commkeyentrance) << u'\n';
        c.out << u"IPaddressexit: "_s << shown(readers.values.IPaddressexit) << u'\n';
        c.out << u"commkeyexit: "_s << masked(readers.values.commkeyexit) << u'\n';
    } else {
        c.out << u"(no row)\n"_s;
    }
    c.out << u"[readerkinds]\n"_s;
    for (const Gate gate : {Gate::Entrance, Gate::Exit})
        showGateReader(c, gate);
    QString pinError;
    switch (SettingsService::operatorPinState(&pinError)) {
    case SettingsService::PinState::NotSet:
        c.out << u"operator PIN: not set\n"_s;
        break;
    case SettingsService::PinState::Set: {
        c.out << u"operator PIN: set\n"_s;
        const std::optional<bool> shortPin = SettingsService::storedPinIsShort();
        if (!shortPin || *shortPin)
            c.out << u"WARNING: the operator PIN %1 fewer than %2 digits, short enough for a patient "
                     u"guesser at the keyboard; set a longer one with corvane-settings set-pin\n"_s.arg(
                         shortPin ? u"has"_s : u"was set when 4 were enough and may have"_s,
                         QString::number(OperatorPin::kMinimumDigits));
        break;
    }
    case SettingsService::PinState::Unreadable:
        c.out
            << u"operator PIN: unreadable (%1); the station keeps its settings and Exit commands shut until "
               u"set-pin resets or clears it\n"_s.arg(pinError);
        break;
    }
    c.out << Qt::flush;
    return kSuccess;
}

QString indented(const QString& text)
{
    return u"  "_s + QString(text).replace(u"\n"_s, u"\n  "_s);
}

enum class Trust
{
    Pinned,
    AlreadyTrusted,
    NotChecked, // the stored choice checks no pin (encryption off, a CA file, unchecked accepted)
    Declined,
    Fallback,
    Unreachable,
    Mismatch, // the fingerprint given for a script is not what the server presents
    WriteFailed,
};

// As before every connection, the server is probed before its certificate is fetched.
bool answersProbe(Context& c, const QString& server)
{
    if (QCoro::waitFor(modPing::PingHost(server)))
        return true;
    c.out << u"The server %1 does not answer the probe: its certificate could not be fetched.\n"_s.arg(
        server);
    return false;
}

// Fetches what the server presents (nothing of the login is sent), shows it and pins it once the
// administrator confirms it, or once it matches the fingerprint given on the command line.
Trust offerTrust(Context& c, const QString& server, const std::optional<QString>& fingerprint,
                 const LineReader& readAnswer, bool replacingOtherChecks = false)
{
    using State = SettingsService::CertificateCheck::State;
    const auto check = QCoro::waitFor(SettingsService::checkServerCertificate(server, replacingOtherChecks));
    switch (check.state) {
    case State::NotChecked:
        return Trust::NotChecked;
    case State::NoCertificate:
        c.out << u"The server's certificate could not be fetched: "_s << check.failure.text << u'\n';
        return Trust::Unreachable;
    case State::Trusted:
        c.out << u"The server %1 presents the trusted certificate %2.\n"_s.arg(server,
                                                                               check.pinnedFingerprint);
        return Trust::AlreadyTrusted;
    case State::Fallback:
        c.out << u"The server %1 presents this certificate:\n"_s.arg(server)
              << indented(check.presented->description()) << u"\n"_s << check.failure.text << u'\n';
        return Trust::Fallback;
    case State::NotPinnedYet:
    case State::Changed:
        break;
    }
    c.out << u"The server %1 presents this certificate:\n"_s.arg(server)
          << indented(check.presented->description()) << u'\n';
    if (check.state == State::Changed)
        c.out << u"It is NOT the certificate the station trusts (%1).\n"_s.arg(check.pinnedFingerprint);
    const QString presented = check.presented->fingerprint();
    if (fingerprint) {
        if (*fingerprint != presented) {
            c.out << u"It is not the certificate given with --trust-fingerprint (%1): nothing was pinned.\n"_s
                         .arg(*fingerprint);
            return Trust::Mismatch;
        }
    } else {
        c.out << Qt::flush;
        const auto answer =
            readAnswer(u"Check the fingerprint with the server's administrator. Trust this certificate? "
                       u"Type yes to trust it: "_s);
        if (!answer || answer->trimmed().compare(u"yes"_s, Qt::CaseInsensitive) != 0) {
            c.out << u"Not trusted: nothing was pinned.\n"_s;
            return Trust::Declined;
        }
    }
    QString error;
    if (!SettingsService::pinServerCertificate(*check.presented, &error)) {
        c.err << u"corvane-settings: the certificate could not be pinned: "_s << error << Qt::endl;
        return Trust::WriteFailed;
    }
    c.out << u"Pinned: the station logs in only to a server presenting %1.\n"_s.arg(presented) << Qt::flush;
    return Trust::Pinned;
}

// The stored server, or nullopt after saying why there is none; `firstSteps` names the commands that
// configure one.
std::optional<ServerSettings> configuredServer(Context& c, const QString& firstSteps)
{
    if (!openSettings(c))
        return std::nullopt;
    const auto stored = SettingsStore::readServer(DBConnection::cnSettings());
    if (stored.failed()) {
        failWith(c, u"The server settings could not be read: "_s + stored.error);
        return std::nullopt;
    }
    if (!stored.hasRow() || stored.values.servername.trimmed().isEmpty()) {
        failWith(c, u"No central server is configured. Use %1 first."_s.arg(firstSteps));
        return std::nullopt;
    }
    return stored.values;
}

int cmdTrustServer(Context& c, const std::optional<QString>& fingerprint, const LineReader& readAnswer)
{
    const auto stored = configuredServer(c, u"set-server"_s);
    if (!stored)
        return kFailure;
    const auto security = SettingsStore::readCentralSecurity(DBConnection::cnSettings());
    if (security.failed())
        return failWith(c, u"The settings could not be read: "_s + security.error);
    if (security.values.encryption == CentralSecurity::Encryption::Off)
        return failWith(c, u"Encryption is switched off (set-encryption), so no certificate can be checked. "
                           u"Switch it on with: corvane-settings set-encryption required"_s);
    const QString server = stored->servername.trimmed();
    // Trusting the server's own certificate replaces a CA file or an accepted unchecked server.
    switch (answersProbe(c, server) ? offerTrust(c, server, fingerprint, readAnswer, true)
                                    : Trust::Unreachable) {
    case Trust::Pinned:
    case Trust::AlreadyTrusted:
        return kSuccess;
    case Trust::Fallback:
    case Trust::Declined:
    case Trust::Mismatch:
    case Trust::Unreachable:
    case Trust::NotChecked:
    case Trust::WriteFailed:
        break;
    }
    return failWith(
        c, u"The server's certificate was not pinned; the station's certificate setting is as it was."_s);
}

int cmdSetServer(Context& c, const QString& server, const QString& database, const QString& login,
                 const std::optional<QString>& fingerprint, const LineReader& readAnswer)
{
    if (server.trimmed().isEmpty())
        return failWith(c, u"The server address is empty; nothing was written."_s);
    ServerSettings typed{server, database, login, QString()};
    if (const auto problem = SettingsService::serverValueProblem(typed))
        return failWith(c, problem->text + u" Nothing was written."_s);
    if (!openSettings(c))
        return kFailure;
    const auto stored = SettingsStore::readServer(DBConnection::cnSettings());
    if (stored.failed())
        return failWith(c, u"The server settings could not be read; nothing was written: "_s + stored.error);
    typed.serverpwd = stored.hasRow() ? stored.values.serverpwd : QString();
    QString error;
    if (!SettingsStore::writeServer(DBConnection::cnSettings(), typed, &error))
        return failWith(c, u"The server settings could not be written: "_s + error);
    c.out << u"Server settings saved (the stored password was kept).\n"_s << Qt::flush;
    switch (answersProbe(c, server.trimmed()) ? offerTrust(c, server.trimmed(), fingerprint, readAnswer)
                                              : Trust::Unreachable) {
    case Trust::Pinned:
    case Trust::AlreadyTrusted:
    case Trust::NotChecked:
        break;
    case Trust::Mismatch:
    case Trust::WriteFailed:
        return kFailure;
    case Trust::Declined:
    case Trust::Unreachable:
    case Trust::Fallback:
        c.out << u"The server's certificate is not pinned: the station logs in without checking it and says "
                 u"so in the journal. Pin it with: corvane-settings trust-server\n"_s
              << Qt::flush;
        break;
    }
    return kSuccess;
}

int cmdSetPassword(Context& c, const LineReader& readSecret)
{
    if (!openSettings(c))
        return kFailure;
    const auto stored = SettingsStore::readServer(DBConnection::cnSettings());
    if (stored.failed())
        return failWith(c, u"The server settings could not be read; nothing was written: "_s + stored.error);
    const std::optional<QString> password = readSecret(u"Password (not shown): "_s);
    if (!password)
        return failWith(c, u"No password was given on standard input (an empty line stores an empty "
                           u"password); nothing was written."_s);
    ServerSettings settings = stored.hasRow() ? stored.values : ServerSettings{};
    settings.serverpwd = *password;
    const QString why = ValueRules::centralValueProblemText(ValueRules::CentralField::Password, *password);
    if (!why.isEmpty())
        return failWith(c, u"The password is not usable: "_s + why + u" Nothing was written."_s);
    QString error;
    if (!SettingsStore::writeServer(DBConnection::cnSettings(), settings, &error))
        return failWith(c, u"The password could not be written: "_s + DBConnection::withoutSecrets(error));
    c.out << (password->isEmpty() ? u"An empty password was saved.\n"_s : u"The password was saved.\n"_s)
          << Qt::flush;
    return kSuccess;
}

int cmdSetReaders(Context& c, const QStringList& addresses, const LineReader& readSecret)
{
    const QString names[2] = {u"entrance"_s, u"exit"_s};
    for (int i = 0; i < 2; ++i) {
        const QString why = ValueRules::deviceAddressProblemText(addresses[i]);
        if (!why.isEmpty())
            return failWith(
                c, u"The %1 reader's address is not usable: %2 Nothing was written."_s.arg(names[i], why));
    }
    // The keys come from standard input, one line each, so that they never show in the process list.
    QStringList keys;
    for (int i = 0; i < 2; ++i) {
        const std::optional<QString> line =
            readSecret(u"Communication key of the %1 reader (not shown): "_s.arg(names[i]));
        if (!line)
            return failWith(
                c, u"No communication key for the %1 reader was given on standard input (one "
                   u"line each: the entrance key, then the exit key). Nothing was written."_s.arg(names[i]));
        const auto value = ValueRules::commKeyValue(*line);
        if (!value)
            return failWith(c, u"The %1 reader's communication key is not %2. Nothing was written."_s.arg(
                                   names[i], ValueRules::commKeyRuleText()));
        keys << QString::number(*value);
    }
    if (!openSettings(c))
        return kFailure;
    QString error;
    if (!SettingsStore::writeReaders(DBConnection::cnSettings(),
                                     {addresses[0], keys[0], addresses[1], keys[1]}, &error))
        return failWith(c, u"The reader settings could not be written: "_s + error);
    c.out << u"Reader settings saved.\n"_s << Qt::flush;
    return kSuccess;
}

int cmdSetPin(Context& c, const LineReader& readSecret)
{
    if (!openSettings(c))
        return kFailure;
    const std::optional<QString> pin =
        readSecret(u"Operator PIN, %1 to %2 digits (not shown; an empty line clears it): "_s
                       .arg(OperatorPin::kMinimumDigits)
                       .arg(OperatorPin::kMaximumDigits));
    if (!pin)
        return failWith(c, u"No PIN was given on standard input (an empty line clears the PIN); nothing was "
                           u"written."_s);
    QString error;
    switch (SettingsService::updateOperatorPin(*pin, &error)) {
    case SettingsService::PinUpdate::Saved:
        c.out << u"The operator PIN was saved: the station asks for it before its settings dialogs open and "
                 u"before Exit.\n"_s;
        break;
    case SettingsService::PinUpdate::Cleared:
        c.out
            << u"The operator PIN was cleared: the station's settings dialogs and Exit go ahead without one.\n"_s;
        break;
    case SettingsService::PinUpdate::Unusable:
        return failWith(c, error + u" Nothing was written."_s);
    case SettingsService::PinUpdate::WriteFailed:
        return failWith(c, u"The operator PIN could not be written: "_s + error);
    }
    c.out << Qt::flush;
    return kSuccess;
}

int cmdSetEncryption(Context& c, const QString& choice)
{
    const QString wanted = choice.trimmed().toLower();
    if (wanted != u"required"_s && wanted != u"off"_s)
        return failWith(c, u"set-encryption takes \"required\" or \"off\"; nothing was written."_s);
    if (!openSettings(c))
        return kFailure;
    auto security = SettingsStore::readCentralSecurity(DBConnection::cnSettings());
    if (security.failed())
        return failWith(c, u"The settings could not be read; nothing was written: "_s + security.error);
    security.values.encryption =
        wanted == u"off"_s ? CentralSecurity::Encryption::Off : CentralSecurity::Encryption::Required;
    QString error;
    if (!SettingsStore::writeCentralSecurity(DBConnection::cnSettings(), security.values, &error))
        return failWith(c, u"The encryption setting could not be written: "_s + error);
    if (wanted == u"off"_s) {
        qCWarning(journal::settings, "encryption of the central login switched off");
        c.out << u"Encryption switched OFF: the login, the password and every answer travel in clear. "
                 u"The station says so in the journal at every connection.\n"_s;
    } else {
        qCInfo(journal::settings, "encryption of the central login required");
        c.out << u"Encryption required: a server that cannot encrypt is refused.\n"_s;
    }
    c.out << Qt::flush;
    return kSuccess;
}

int cmdSetCertificate(Context& c, const QString& caFile)
{
    QByteArray caText;
    if (caFile != u"none"_s) {
        QFile file(caFile);
        if (!QFileInfo(caFile).isFile() || !file.open(QIODevice::ReadOnly))
            return failWith(c, u"The CA file %1 is not a readable file; nothing was written."_s.arg(caFile));
        // Read once and copied: a file left where someone else can write could be swapped later.
        caText = file.read(1 << 20);
        if (!ServerCertificate::fromPem(caText))
            return failWith(c,
                            u"The CA file %1 holds no PEM certificate; nothing was written."_s.arg(caFile));
    }
    if (!openSettings(c))
        return kFailure;
    auto security = SettingsStore::readCentralSecurity(DBConnection::cnSettings());
    if (security.failed())
        return failWith(c, u"The settings could not be read; nothing was written: "_s + security.error);
    const QString copy = QDir(ProgramFolder::path()).filePath(u"central-ca.pem"_s);
    if (!caText.isEmpty()) {
        QSaveFile file(copy);
        if (!file.open(QIODevice::WriteOnly) || file.write(caText) != caText.size() || !file.commit())
            return failWith(c, u"The CA file could not be copied to %1: %2; nothing was written."_s.arg(
                                   copy, file.errorString()));
        QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    security.values.cafile = caText.isEmpty() ? QString() : copy;
    security.values.pinnedCertificate.clear();
    security.values.uncheckedAccepted = caText.isEmpty();
    QString error;
    if (!SettingsStore::writeCentralSecurity(DBConnection::cnSettings(), security.values, &error))
        return failWith(c, u"The certificate setting could not be written: "_s + error);
    if (caText.isEmpty()) {
        qCWarning(journal::settings, "the central server's certificate is no longer checked");
        c.out << u"The server's certificate is NOT checked from now on: the connection stays encrypted, but "
                 u"whoever takes the server's address receives the login. The station says so in the "
                 u"journal. Pin the server's certificate instead with: corvane-settings trust-server\n"_s;
    } else {
        qCInfo(journal::settings, "the central server's certificate is checked against a CA file");
        c.out << u"The CA file was copied to %1. The server's certificate must be signed by it and name the "
                 u"server's address.\n"_s.arg(copy);
    }
    c.out << Qt::flush;
    return kSuccess;
}

int cmdTestServer(Context& c, const std::optional<QString>& fingerprint, const LineReader& readAnswer)
{
    const auto stored = configuredServer(c, u"set-server and set-password"_s);
    if (!stored)
        return kFailure;
    const ServerSettings& s = *stored;

    const QString why = ValueRules::deviceAddressProblemText(s.servername);
    if (!why.isEmpty())
        return failWith(c,
                        u"Probe failed: the stored server \"%1\" cannot be probed. %2 The station checks the "
                        u"server with an ICMP echo before every connection and so will never connect. "
                        u"Store the server's IPv4 address with set-server."_s.arg(s.servername, why));
    c.out << u"Probing %1 (ICMP echo, 500 ms)... "_s.arg(s.servername) << Qt::flush;
    if (!QCoro::waitFor(modPing::PingHost(s.servername))) {
        c.out << u"no answer.\n"_s << Qt::flush;
        return failWith(
            c, u"Probe silent: the server %1 did not answer the ICMP echo within 500 ms. Check that "
               u"it is switched on and reachable, and that its firewall lets ICMP echo through."_s.arg(
                   s.servername));
    }
    c.out << u"answered.\n"_s;
    switch (offerTrust(c, s.servername.trimmed(), fingerprint, readAnswer)) {
    case Trust::Pinned:
    case Trust::AlreadyTrusted:
    case Trust::NotChecked:
        break;
    case Trust::Mismatch:
    case Trust::WriteFailed:
        return kFailure;
    case Trust::Unreachable:
        break; // the login below says why in the station's own words
    case Trust::Declined:
    case Trust::Fallback:
        if (SettingsStore::readCentralSecurity(DBConnection::cnSettings()).values.pinsCertificate())
            return failWith(c,
                            u"Certificate changed: the server does not present the trusted certificate, so "
                            u"the login was not tried. If the server's certificate was renewed, trust the "
                            u"new one with: "_s +
                                QString::fromUtf16(DBConnection::kTrustServerCommand));
        c.out << u"WARNING: the server's certificate is NOT checked: the station logs in to whoever "
                 u"answers at this address. Pin it with: corvane-settings trust-server\n"_s;
        break;
    }
    c.out << u"Logging in to the database %1 as %2 (time-out %3 s)... "_s.arg(
                 shown(s.serverdatabase), shown(s.serveruid),
                 QString::number(CentralConnection::loginTimeoutSeconds()))
          << Qt::flush;
    if (!QCoro::waitFor(DBConnection::ReconnectCentral())) {
        c.out << u"failed.\n"_s << Qt::flush;
        using Cause = DBConnection::CentralFailure::Cause;
        const DBConnection::CentralFailure failure = DBConnection::lastCentralFailureCause();
        const QString text = DBConnection::withoutSecrets(failure.text);
        switch (failure.cause) {
        case Cause::DriverMissing:
            return failWith(
                c, u"ODBC driver missing: "_s + text +
                       u"\nRegister the driver \"SQL Server\" (the package does this on installation; "
                       u"see odbcinst -q -d)."_s);
        case Cause::LoginRefused:
            return failWith(
                c, u"Login refused: "_s + text +
                       u"\nCheck the login and the password (set-server, set-password), and that the "
                       u"server allows SQL Server logins."_s);
        case Cause::NoSuchDatabase:
            return failWith(c, u"Wrong database: "_s + text +
                                   u"\nCheck the database name (set-server) and the login's access to it."_s);
        case Cause::NothingListening:
            return failWith(
                c, u"Nothing listening on port 1433: "_s + text +
                       u"\nEnable TCP/IP on port 1433 for SQL Server and let the firewall through."_s);
        case Cause::NoEncryption:
            return failWith(c, u"No encryption: "_s + text);
        case Cause::CertificateChanged:
            return failWith(c, u"Certificate changed: "_s + text);
        case Cause::CertificateRefused:
            return failWith(c,
                            u"Certificate refused: "_s + text +
                                u"\nCheck the CA file (set-certificate) and that the certificate names the "
                                u"server's address."_s);
        case Cause::NoAnswer:
            return failWith(c, u"No answer: "_s + text);
        case Cause::UnusableValue:
            return failWith(c, u"Unusable settings: "_s + text +
                                   u"\nStore them again with set-server or set-password."_s);
        default:
            return failWith(c, u"Login failed: "_s + text);
        }
    }
    c.out << u"connected.\n"_s << Qt::flush;
    const auto marquee = QCoro::waitFor(CentralQueries::readMarquee(DBConnection::cnCentral()));
    DBConnection::cnCentral().release();
    if (!marquee.ok)
        return failWith(c, u"Connected, but the table bottomscroll could not be read: "_s +
                               DBConnection::withoutSecrets(marquee.error));
    c.out << u"The central database answers: OK.\n"_s << Qt::flush;
    return kSuccess;
}

// What the operator reads when a reader's link did not open: the cause first, then what to check.
QString linkProblem(const QString& address, const ReaderDevice& device)
{
    const int port = reader::kDefaultPort;
    switch (device.lastFailureCause()) {
    case reader::EndCause::WrongKey:
        return u"key refused: %1 answered on port %2 but the communication key stored here does not match "
               u"the "
               u"one set on the reader."_s.arg(address)
                   .arg(port);
    case reader::EndCause::Busy:
        return u"busy: %1 refused the link (it takes no more links now; another station or tool may hold "
               u"its link). Try again when that link is closed."_s.arg(address);
    case reader::EndCause::Delayed:
        return u"delayed: %1 makes this address wait after a failed handshake (a wrong key was tried from "
               u"here). Check the key, then try again in a minute."_s.arg(address);
    case reader::EndCause::Timeout:
        return u"time-out: %1 did not complete the link within %2 s (%3)."_s.arg(address)
            .arg(ReaderDevice::kOpenTimeoutMs / 1000)
            .arg(device.lastFailure());
    case reader::EndCause::ClosedByReader:
        return u"closed by the reader: %1 accepted the connection on port %2 and closed it before the link "
               u"opened (%3)."_s.arg(address)
                   .arg(port)
                   .arg(device.lastFailure());
    case reader::EndCause::NothingListening:
        return u"nothing listening: on %1, port %2 is closed (connection refused); the device is up but no "
               u"reader service listens there."_s.arg(address)
                   .arg(port);
    case reader::EndCause::OtherVersion:
        return address + u": "_s + device.lastFailure() + u'.';
    case reader::EndCause::Unreachable:
    case reader::EndCause::ProtocolError:
    case reader::EndCause::ClosedByStation:
    case reader::EndCause::None:
        break;
    }
    return u"the link to %1:%2 did not open: %3."_s.arg(address).arg(port).arg(device.lastFailure());
}

// A reader asked at a speed other than the stored one is given this long to answer.
constexpr int kOtherSpeedSilenceMs = 1500;

// The gate's OSDP reader, as the station would link it: the cause first when it does not link, then
// what to do, then who answered.
std::optional<QString> testOsdpReader(Context& c, const QString& label, const QString& gate,
                                      const GateReaderSettings& s)
{
    using Outcome = OsdpProbe::Outcome;
    const OsdpProbe probe = probeOsdpReader(s);
    const QString place = u"on %1 at %2 bit/s, bus address %3"_s.arg(s.device).arg(s.speed).arg(s.busAddress);
    const QString who = probe.identity ? osdp::identityText(*probe.identity) : QString();
    QString problem;
    switch (probe.outcome) {
    case Outcome::Linked:
        c.out << label
              << (probe.secure
                      ? u": OSDP reader linked inside the Secure Channel with its key %1; %2.\n"_s
                      : u": OSDP reader linked %1, UNPROTECTED (its Secure Channel is switched off); "
                        u"%2.\n"_s)
                     .arg(place, who)
              << Qt::flush;
        return std::nullopt;
    case Outcome::NoTty:
        problem = u"no tty: %1. Check that the adapter is plugged in and that set-reader was given its "
                  u"name."_s.arg(probe.detail);
        break;
    case Outcome::TtyDoesNotOpen:
        problem = u"the tty does not open: %1."_s.arg(probe.detail);
        break;
    case Outcome::NothingAnswers: {
        problem = u"nothing answers %1 (%2)"_s.arg(place, probe.detail);
        // A reader at another speed hears only noise: asked at each of the others, it says so.
        for (int speed : {9600, 19200, 38400, 57600, 115200}) {
            if (speed == s.speed)
                continue;
            GateReaderSettings atSpeed = s;
            atSpeed.speed = speed;
            const OsdpProbe other = probeOsdpReader(atSpeed, kOtherSpeedSilenceMs);
            if (other.outcome == Outcome::NothingAnswers || other.outcome == Outcome::NoTty ||
                other.outcome == Outcome::TtyDoesNotOpen)
                continue;
            problem += u": a reader answers at bus address %1 at %2 bit/s%3. Set the gate to that speed "
                       u"(set-reader %4 osdp ... --speed %2) or the reader to %5 bit/s."_s.arg(s.busAddress)
                           .arg(speed)
                           .arg(other.identity ? u" as "_s + osdp::identityText(*other.identity) : QString())
                           .arg(gate)
                           .arg(s.speed);
            return problem;
        }
        problem += u": check the reader's bus address, its speed (none of 9600 to 115200 bit/s answers "
                   u"there) and the wiring."_s;
        break;
    }
    case Outcome::AnotherKey:
        problem = u"another key: %1. Pair it again with corvane-settings pair-reader %2, or store the key "
                  u"it has with set-reader-key %2."_s.arg(probe.detail, gate);
        break;
    case Outcome::NoSecureChannel:
        problem = u"no Secure Channel: %1. Replace the reader, or switch the protection off knowingly with "
                  u"set-secure-channel %2 off."_s.arg(probe.detail, gate);
        break;
    case Outcome::NotPaired:
        problem = u"not paired: the gate has no Secure Channel key yet. Put the reader in install mode and "
                  u"run corvane-settings pair-reader %1."_s.arg(gate);
        break;
    case Outcome::NotThePairedReader:
        problem = u"not the reader paired here: it has the key, but its identity (client UID %1) is not "
                  u"the one recorded at pairing (client UID %2, serial number %3). If it is meant to be "
                  u"here, pair it with corvane-settings pair-reader %4."_s.arg(
                      probe.clientUid.isEmpty() ? u"unknown"_s : ValueRules::readerUidHex(probe.clientUid),
                      s.readerUid.isEmpty() ? u"not recorded"_s : ValueRules::readerUidHex(s.readerUid),
                      s.readerSerial ? QString::number(*s.readerSerial) : u"not recorded"_s, gate);
        break;
    case Outcome::NotLinked:
        problem = u"not linked %1: %2."_s.arg(place, probe.detail);
        break;
    }
    if (probe.identity)
        problem += u" The reader answers as %1."_s.arg(who);
    return problem;
}

int cmdTestReaders(Context& c)
{
    using Kind = GateReaderSettings::Kind;
    if (!openSettings(c))
        return kFailure;
    struct GateRow
    {
        Gate gate;
        QString label;
    };
    const GateRow gates[2] = {{Gate::Entrance, u"Reader 1 (entrance)"_s}, {Gate::Exit, u"Reader 2 (exit)"_s}};
    SettingsRead<GateReaderSettings> kinds[2] = {SettingsService::loadGateReader(gates[0].gate),
                                                 SettingsService::loadGateReader(gates[1].gate)};
    // The network readers' addresses and keys, read only when a gate has one.
    std::optional<SettingsRead<ReaderSettings>> stored;
    for (const auto& kind : kinds)
        if (!kind.failed() && kind.values.kind == Kind::Network && !stored)
            stored = SettingsStore::readReaders(DBConnection::cnSettings());
    if (stored && stored->failed())
        return failWith(c, u"The reader settings could not be read: "_s + stored->error);
    if (stored && !stored->hasRow())
        return failWith(c, u"No readers are configured. Use set-readers first."_s);

    bool allGood = true;
    for (int i = 0; i < 2; ++i) {
        const QString& label = gates[i].label;
        const QString gate = ValueRules::gateName(gates[i].gate);
        auto fail = [&](const QString& message) {
            c.out << label << u": FAILED\n"_s << Qt::flush;
            c.err << u"corvane-settings: "_s << label << u": "_s << message << Qt::endl;
            allGood = false;
        };
        if (kinds[i].failed()) {
            fail(u"its stored reader cannot be read (%1); store it again with set-reader %2."_s.arg(
                kinds[i].error, gate));
            continue;
        }
        const GateReaderSettings& place = kinds[i].values;
        if (place.kind == Kind::Osdp) {
            if (const std::optional<QString> problem = testOsdpReader(c, label, gate, place))
                fail(*problem);
            continue;
        }
        if (place.kind == Kind::SerialLine) {
            // Such a reader answers nothing: opening its tty is all there is to check.
            TtyPort port;
            QString error;
            if (!port.open(place.device, place.speed, &error)) {
                fail(u"serial card reader: cannot open %1: %2."_s.arg(place.device, error));
                continue;
            }
            c.out << label
                  << u": serial card reader: %1 opened at %2 bit/s (it sends card numbers only: "
                     u"present a card to see it read).\n"_s.arg(place.device)
                         .arg(place.speed)
                  << Qt::flush;
            continue;
        }
        const QString address = i == 0 ? stored->values.IPaddressentrance : stored->values.IPaddressexit;
        const QString storedKey = i == 0 ? stored->values.commkeyentrance : stored->values.commkeyexit;
        const QString why = ValueRules::deviceAddressProblemText(address);
        if (!why.isEmpty()) {
            fail(u"its stored address cannot be used. "_s + why + u" Use set-readers."_s);
            continue;
        }
        const auto key = ValueRules::commKeyValue(storedKey);
        if (!key) {
            fail(u"its stored communication key is not a whole 32-bit number. Use set-readers."_s);
            continue;
        }
        if (*key == 0 && !ReaderDevice::keyZeroAllowed()) {
            fail(u"communication key 0 is refused: give the reader a key of its own and store it with "
                 u"set-readers (or set %1=1 to allow key 0)."_s.arg(
                     QLatin1StringView(ReaderDevice::kAllowKeyZeroVariable)));
            continue;
        }
        if (!QCoro::waitFor(modPing::PingHost(address))) {
            fail(u"probe silent: %1 did not answer the ICMP echo within 500 ms. Check its power, cable and "
                 u"address."_s.arg(address));
            continue;
        }
        // The link itself tells every cause apart; a bare connection first would only cost the
        // reader a half-open handshake.
        ReaderDevice device;
        device.SetCommKey(*key);
        const bool linked = device.OpenLink(address, reader::kDefaultPort);
        device.CloseLink();
        if (!linked) {
            fail(linkProblem(address, device));
            continue;
        }
        c.out << label << u": connected to "_s << address << u':' << reader::kDefaultPort
              << u" with its key.\n"_s << Qt::flush;
    }
    // The readers get their CLOSE before the tool exits.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ShortWait wait(1000);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, wait.loop(), [&wait] {
        if (ReaderLink::lingering() == 0)
            wait.finish();
    });
    poll.start(10);
    wait.exec();
    return allGood ? kSuccess : kFailure;
}

} // namespace

QString usage()
{
    return u"Usage: corvane-settings [--folder DIR] COMMAND\n"
           u"\n"
           u"Sets up the station's settings file School.db in the station's folder: DIR, else the folder\n"
           u"in CORVANE_FOLDER, else the folder that holds this tool.\n"
           u"\n"
           u"Commands:\n"
           u"  init                                  create an empty School.db (refuses to overwrite one)\n"
           u"  show                                  print the settings (the password and keys are masked;\n"
           u"                                        of the PIN only whether one is set)\n"
           u"  set-server SERVER DATABASE LOGIN [--trust-fingerprint SHA256:...]\n"
           u"                                        store the central server (keeps the stored password)\n"
           u"                                        and offer to pin the certificate it presents\n"
           u"  set-password                          read the password as one line from standard input\n"
           u"  set-readers IP1 IP2                   store the entrance (1) and exit (2) readers; their\n"
           u"                                        keys are read from standard input, one line each\n"
           u"  set-encryption required|off           whether the login to the server must be encrypted\n"
           u"                                        (required unless switched off here)\n"
           u"  trust-server [--trust-fingerprint SHA256:...]\n"
           u"                                        show the certificate the server presents and, once\n"
           u"                                        confirmed, log in only to a server presenting it\n"
           u"  set-certificate CAFILE|none           check the server's certificate against (a copy of)\n"
           u"                                        CAFILE instead, or (none) not at all\n"
           u"  set-pin                               read the operator PIN (6 to 12 digits) as one line\n"
           u"                                        from standard input; an empty line clears it\n"
           u"  set-reader GATE network               GATE (entrance or exit) has a network reader (the "
           u"default)\n"
           u"  set-reader GATE osdp --device PATH [--speed N] [--address N] [--card-rule NAME]\n"
           u"                                        GATE has an OSDP reader on the tty PATH: speed 9600\n"
           u"                                        (or 19200, 38400, 57600, 115200), bus address 0 (to\n"
           u"                                        126), card rule wiegand26-card (or\n"
           u"                                        wiegand26-facility-card, raw-bits)\n"
           u"  set-reader GATE serial --device PATH [--speed N]\n"
           u"                                        GATE has a card reader that sends each card's number\n"
           u"                                        as a line on the tty PATH (speed 9600 unless given)\n"
           u"  set-reader-key GATE                   read the OSDP reader's Secure Channel key (32 hex\n"
           u"                                        digits) as one line from standard input\n"
           u"  set-secure-channel GATE on|off        whether the OSDP reader's traffic is protected (on\n"
           u"                                        unless switched off here)\n"
           u"  set-reader-address GATE [--from-address N|any] [--from-speed N]\n"
           u"                                        move a new OSDP reader from its maker's bus address\n"
           u"                                        (any: the one reader on the cable) and speed (9600)\n"
           u"                                        to those stored for GATE; stop the station first\n"
           u"  pair-reader GATE                      give the OSDP reader (in install mode, or holding the\n"
           u"                                        stored key) a fresh Secure Channel key, store it and\n"
           u"                                        record its identity; only that reader on the cable;\n"
           u"                                        stop the station first\n"
           u"  test-server [--trust-fingerprint SHA256:...]\n"
           u"                                        probe the server, check its certificate and log in\n"
           u"                                        as the station does\n"
           u"  test-readers                          check both readers by their kind: a network reader's\n"
           u"                                        probe and link; an OSDP reader's tty, bus address,\n"
           u"                                        ID, capabilities and Secure Channel (stop the station\n"
           u"                                        first); a serial reader's tty\n"
           u"\n"
           u"Exit status: 0 success, 1 failure, 2 usage error.\n"_s;
}

int run(const QStringList& arguments, Streams streams)
{
    Context c{streams.out, streams.err};
    QStringList args = arguments;
    QString folder;
    while (!args.isEmpty() && args.front().startsWith(u"-"_s)) {
        const QString option = args.takeFirst();
        if (option == u"--help"_s || option == u"-h"_s) {
            c.out << usage() << Qt::flush;
            return kSuccess;
        }
        if (option == u"--folder"_s) {
            if (args.isEmpty() || args.front().isEmpty())
                return usageError(c, u"--folder needs a folder."_s);
            folder = args.takeFirst();
        } else if (option.startsWith(u"--folder="_s)) {
            folder = option.mid(9);
            if (folder.isEmpty())
                return usageError(c, u"--folder needs a folder."_s);
        } else {
            return usageError(c, u"Unknown option %1."_s.arg(option));
        }
    }
    if (args.isEmpty())
        return usageError(c, u"No command given."_s);
    // The same folder as the station: --folder, else CORVANE_FOLDER, else the tool's own folder.
    if (folder.isEmpty())
        folder = qEnvironmentVariable("CORVANE_FOLDER");
    if (!folder.isEmpty())
        ProgramFolder::setPath(QDir(folder).absolutePath());

    if (!actAsFolderOwner(c))
        return kFailure;

    const QString verb = args.takeFirst();
    std::optional<QString> fingerprint;
    if (const qsizetype at = args.indexOf(u"--trust-fingerprint"_s); at >= 0) {
        if (verb != u"set-server"_s && verb != u"test-server"_s && verb != u"trust-server"_s)
            return usageError(c,
                              u"--trust-fingerprint goes with set-server, test-server and trust-server."_s);
        if (at + 1 >= args.size())
            return usageError(c, u"--trust-fingerprint needs the fingerprint (SHA256:...)."_s);
        fingerprint = CertificateFingerprint::normalised(args[at + 1]);
        if (!fingerprint)
            return usageError(c,
                              u"--trust-fingerprint takes a SHA-256 fingerprint: 64 hex digits, colons and "
                              u"the SHA256: prefix optional."_s);
        args.remove(at, 2);
    }
    const LineReader readAnswer = streams.readAnswer ? streams.readAnswer : streams.readSecret;
    struct Verb
    {
        QString name;
        int arguments;
        int moreArguments = 0; // options that may follow
    };
    static const Verb verbs[] = {{u"init"_s, 0},           {u"show"_s, 0},
                                 {u"set-server"_s, 3},     {u"set-password"_s, 0},
                                 {u"set-readers"_s, 2},    {u"test-server"_s, 0},
                                 {u"trust-server"_s, 0},   {u"test-readers"_s, 0},
                                 {u"set-encryption"_s, 1}, {u"set-certificate"_s, 1},
                                 {u"set-pin"_s, 0},        {u"set-reader"_s, 2, 8},
                                 {u"set-reader-key"_s, 1}, {u"set-secure-channel"_s, 2},
                                 {u"pair-reader"_s, 1},    {u"set-reader-address"_s, 1, 4}};
    const Verb* found = nullptr;
    for (const Verb& v : verbs) {
        if (v.name == verb)
            found = &v;
    }
    if (!found)
        return usageError(c, u"Unknown command %1."_s.arg(verb));
    if (args.size() < found->arguments || args.size() > found->arguments + found->moreArguments) {
        if (verb == u"set-password"_s)
            return usageError(c,
                              u"set-password takes no arguments: it reads the password from standard "
                              u"input, so that it never shows in the process list or the shell's history."_s);
        if (verb == u"set-pin"_s)
            return usageError(c,
                              u"set-pin takes no arguments: it reads the PIN from standard input, so that it "
                              u"never shows in the process list or the shell's history."_s);
        if (verb == u"set-reader-key"_s)
            return usageError(c,
                              u"set-reader-key takes the gate only: it reads the key from standard input, so "
                              u"that it never shows in the process list or the shell's history."_s);
        if (verb == u"set-reader"_s)
            return usageError(c, u"set-reader takes the gate and the kind, then the kind's options."_s);
        if (verb == u"set-readers"_s)
            return usageError(c,
                              u"set-readers takes the two addresses only (entrance, exit): it reads the two "
                              u"communication keys from standard input, one line each, so that they never "
                              u"show in the process list or the shell's history."_s);
        return usageError(
            c, u"%1 takes %2 argument(s), %3 given."_s.arg(verb).arg(found->arguments).arg(args.size()));
    }

    int code = kFailure;
    if (verb == u"init"_s)
        code = cmdInit(c);
    else if (verb == u"show"_s)
        code = cmdShow(c);
    else if (verb == u"set-server"_s)
        code = cmdSetServer(c, args[0], args[1], args[2], fingerprint, readAnswer);
    else if (verb == u"set-password"_s)
        code = cmdSetPassword(c, streams.readSecret);
    else if (verb == u"set-readers"_s)
        code = cmdSetReaders(c, args, streams.readSecret);
    else if (verb == u"test-server"_s)
        code = cmdTestServer(c, fingerprint, readAnswer);
    else if (verb == u"trust-server"_s)
        code = cmdTrustServer(c, fingerprint, readAnswer);
    else if (verb == u"test-readers"_s)
        code = cmdTestReaders(c);
    else if (verb == u"set-encryption"_s)
        code = cmdSetEncryption(c, args[0]);
    else if (verb == u"set-certificate"_s)
        code = cmdSetCertificate(c, args[0]);
    else if (verb == u"set-pin"_s)
        code = cmdSetPin(c, streams.readSecret);
    else if (verb == u"set-reader"_s)
        code = cmdSetReader(c, args);
    else if (verb == u"set-reader-key"_s)
        code = cmdSetReaderKey(c, args[0], streams.readSecret);
    else if (verb == u"set-secure-channel"_s)
        code = cmdSetSecureChannel(c, args[0], args[1]);
    else if (verb == u"pair-reader"_s)
        code = cmdPairReader(c, args[0]);
    else if (verb == u"set-reader-address"_s)
        code = cmdSetReaderAddress(c, args);
    DBConnection::shutdown();
    return code;
}

} // namespace corvane::SettingsTool
