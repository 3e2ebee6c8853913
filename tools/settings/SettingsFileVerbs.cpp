/*
 * Implements three commands of the settings tool: init makes a new settings file, show prints
 * every stored section, and set-pin stores or clears the operator PIN. Each command gets a Context
 * carrying the output stream, the station folder, the databases and the settings service, and
 * returns an exit code. show and set-pin first call openSettings and return kFailure if it fails,
 * while init works on the file path directly. showGateReader is show's helper for one gate's
 * reader. Secrets never reach the output: show masks the password and keys or says only whether
 * they are set.
 */
#include "Verbs.h"
#include "data/DBConnection.h"
#include "data/OperatorPin.h"
#include "data/SettingsService.h"
#include "data/SettingsStore.h"
#include "values/ValueRules.h"

#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace corvane::SettingsTool {
namespace {

// Prints one gate's reader settings, and prints more the more its kind carries. A network reader
// gets only its kind line, a serial reader adds its device and speed, and an OSDP reader adds the
// bus address, card rule, Secure Channel, keys and identity. If the load fails, only the error is
// printed.
void showGateReader(Context& c, Gate gate)
{
    using Kind = GateReaderSettings::Kind;
    const QString name = ValueRules::gateName(gate);
    const auto read = c.settings.loadGateReader(gate);
    if (read.failed()) {
        c.out << name << u" kind: unreadable ("_s << read.error
              << u"); the station shows this reader red until set-reader stores it again\n"_s;
        return;
    }
    const GateReaderSettings& s = read.values;
    c.out << name << u" kind: "_s << ValueRules::readerKindName(s.kind)
          << (read.hasRow() ? u""_s : u" (default)"_s) << u'\n';
    // A network reader's address and key live in the [readers] section, which cmdShow prints
    // itself, so nothing more is printed here.
    if (s.kind == Kind::Network) {
        c.out << name << u" address and key: under [readers]\n"_s;
        return;
    }
    c.out << name << u" device: "_s << s.device << u'\n';
    c.out << name << u" speed: "_s << s.speed << u'\n';
    // Only OSDP readers carry the remaining fields, so any other kind stops after its device and
    // speed.
    if (s.kind != Kind::Osdp)
        return;
    c.out << name << u" bus address: "_s << s.busAddress << u'\n';
    c.out << name << u" card rule: "_s << ValueRules::cardRuleName(s.cardRule) << u'\n';
    c.out << name << u" Secure Channel: "_s
          << (s.secureChannel ? u"on"_s : u"OFF (the reader's traffic is unprotected)"_s) << u'\n';
    // Only whether a key exists is printed, never the key itself.
    c.out << name << u" Secure Channel key: "_s << (s.secureKey.isEmpty() ? u"not set"_s : u"set"_s) << u'\n';
    if (!s.pendingSecureKey.isEmpty())
        c.out << name
              << u" pending Secure Channel key: set (its acknowledgement was lost at pairing; tried at the "
                 u"reader's next link)\n"_s;
    c.out << name << u" reader identity: "_s;
    // An empty UID means no identity was recorded. The serial number is optional on its own, so
    // even with a UID it can still read "not recorded".
    if (s.readerUid.isEmpty())
        c.out << u"not recorded (recorded at its next secure link)\n"_s;
    else
        c.out << u"client UID "_s << ValueRules::readerUidHex(s.readerUid) << u", serial number "_s
              << (s.readerSerial ? QString::number(*s.readerSerial) : u"not recorded"_s) << u'\n';
}

} // namespace

// Refuses, without writing anything, when the folder is missing, when the settings file is a
// symbolic link, or when it already exists. Otherwise it writes a new file holding default server
// and reader settings. The command takes no arguments.
int cmdInit(Context& c, const VerbCall&)
{
    const QString folder = c.folder.path();
    const QFileInfo folderInfo(folder);
    if (!folderInfo.isDir())
        return failWith(c, u"The folder %1 does not exist."_s.arg(folder));
    const QString file = c.folder.settingsFile();
    const QFileInfo info(file);
    // The link test comes before exists() because QFileInfo::exists follows links and reports a
    // dangling link as missing, which would let creation go through the link.
    if (info.isSymLink())
        return failWith(c, u"The settings file %1 is a symbolic link (to %2): refused, nothing was written "
                           u"through it and it was left as it is."_s.arg(file, info.symLinkTarget()));
    if (info.exists())
        return failWith(c, u"The settings file %1 already exists; it was left as it is. Use show and the "
                           u"set commands to change it, or move it away first to start afresh."_s.arg(file));
    QString error;
    // If creation fails, a partly written file may be left behind, so the steps below decide what
    // to remove.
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
        // The store's own error text is appended to the message.
        return failWith(c, u"The settings file %1 could not be created: %2"_s.arg(file, error));
    }
    c.out << u"Created %1 (readable by its owner only).\n"_s.arg(file);
    c.out << u"Next: set-server, set-password, set-readers, then test-server and test-readers.\n"_s
          << Qt::flush;
    return kSuccess;
}

// Prints each section of the settings file in turn: the server, central security, the network
// readers, each gate's reader kind, and the operator PIN state. It reads nothing from the command
// line.
int cmdShow(Context& c, const VerbCall&)
{
    if (!openSettings(c))
        return kFailure;
    // Both rows are read before anything is printed, so a failed read ends the command before any
    // output appears.
    const auto server = SettingsStore::readServer(c.databases.cnSettings());
    const auto readers = SettingsStore::readReaders(c.databases.cnSettings());
    if (server.failed())
        return failWith(c, u"The server settings could not be read: "_s + server.error);
    if (readers.failed())
        return failWith(c, u"The reader settings could not be read: "_s + readers.error);

    c.out << u"settings file: "_s << c.folder.settingsFile() << u'\n';
    c.out << u"[MSServer]\n"_s;
    if (server.hasRow()) {
        c.out << u"servername: "_s << shown(server.values.servername) << u'\n';
        c.out << u"serverdatabase: "_s << shown(server.values.serverdatabase) << u'\n';
        c.out << u"serveruid: "_s << shown(server.values.serveruid) << u'\n';
        // The password goes through masked, unlike the other server fields, which go through
        // shown.
        c.out << u"serverpwd: "_s << masked(server.values.serverpwd) << u'\n';
    } else {
        c.out << u"(no row)\n"_s;
    }
    const auto security = SettingsStore::readCentralSecurity(c.databases.cnSettings());
    c.out << u"[centralsecurity]\n"_s;
    c.out << u"encryption: "_s
          << (security.values.encryption == CentralSecurity::Encryption::Off ? u"off"_s : u"required"_s)
          << (security.hasRow() ? u""_s : u" (default)"_s) << u'\n';
    // A pin or a CA file keeps the login encrypted whatever the encryption setting says.
    c.out << u"certificate: "_s;
    // The first match wins. A pinned certificate is reported before a CA file, then encryption
    // being off, then an accepted unchecked certificate. A pin whose fingerprint cannot be read is
    // reported as unreadable rather than as missing.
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
    // The entrance gate is always listed before the exit gate.
    for (const Gate gate : {Gate::Entrance, Gate::Exit})
        showGateReader(c, gate);
    QString pinError;
    switch (c.settings.operatorPinState(&pinError)) {
    case SettingsService::PinState::NotSet:
        c.out << u"operator PIN: not set\n"_s;
        break;
    case SettingsService::PinState::Set: {
        c.out << u"operator PIN: set\n"_s;
        // No value means the stored PIN's length is unknown, because it was set when four digits
        // were enough. The warning is printed in that case too, worded "was set when 4 were enough
        // and may have", while a known short PIN gets "has".
        const std::optional<bool> shortPin = c.settings.storedPinIsShort();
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

// Reads the PIN through c.readSecret, so it never appears as an argument. No input at all fails
// without writing, an empty line clears the PIN, and the settings service checks and stores any
// other value. Each of the service's four outcomes maps to a message or a failure.
int cmdSetPin(Context& c, const VerbCall&)
{
    if (!openSettings(c))
        return kFailure;
    const std::optional<QString> pin =
        c.readSecret(u"Operator PIN, %1 to %2 digits (not shown; an empty line clears it): "_s
                         .arg(OperatorPin::kMinimumDigits)
                         .arg(OperatorPin::kMaximumDigits));
    // No value means standard input gave no line at all. This differs from an empty line, which
    // reaches updateOperatorPin and clears the PIN.
    if (!pin)
        return failWith(c, u"No PIN was given on standard input (an empty line clears the PIN); nothing was "
                           u"written."_s);
    QString error;
    switch (c.settings.updateOperatorPin(*pin, &error)) {
    case SettingsService::PinUpdate::Saved:
        c.out << u"The operator PIN was saved: the station asks for it before its settings dialogs open and "
                 u"before Exit.\n"_s;
        break;
    case SettingsService::PinUpdate::Cleared:
        c.out
            << u"The operator PIN was cleared: the station's settings dialogs and Exit go ahead without one.\n"_s;
        break;
    case SettingsService::PinUpdate::Unusable:
        // The service's error says why the PIN was refused, for example too few digits.
        return failWith(c, error + u" Nothing was written."_s);
    case SettingsService::PinUpdate::WriteFailed:
        return failWith(c, u"The operator PIN could not be written: "_s + error);
    }
    c.out << Qt::flush;
    return kSuccess;
}

} // namespace corvane::SettingsTool
