/*
 * Runs the corvane-settings command line. run parses the global --folder and --help options,
 * chooses the station folder, and, when running as root, takes on the identity of the folder's
 * owner. It then finds the command in the verb table, parses that command's arguments and options
 * into a VerbCall, and calls the command's handler. The same verb table drives both the dispatch
 * and the usage text, which helpEntry lays out in two wrapped columns. A usage mistake returns
 * usageError's code and is caught before any handler runs.
 */
#include "SettingsTool.h"

#include "Verbs.h"
#include "data/DBConnection.h"
#include "data/ServerCertificate.h"
#include "data/SettingsService.h"
#include "eventloop/AsyncWait.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QHash>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvane::SettingsTool {
namespace {

// One row of the command table, with its name, its help, its handler, the number of positional
// arguments it needs and the options it accepts.
struct Verb
{
    QString name;
    // Only shown in the usage text; argumentCount is what readVerbArguments enforces.
    QString arguments = {}; // as the usage shows them
    QString help;
    // Called once the arguments have been checked; its return value becomes the process's exit
    // code.
    int (*handler)(Context& c, const VerbCall& call);
    // The exact number of positional arguments, after options and their values have been taken
    // out.
    int argumentCount = 0;
    // What a wrong count of arguments is told; by default the count.
    QString wrongCount = {};
    QList<QCommandLineOption> options = {};
    // Why an option it does not take is refused; by default that the option is unknown.
    QString (*refuses)(const QStringList& arguments, const QString& option) = nullptr;
};

const QString kProgram = u"corvane-settings"_s;
// The only option checked here rather than by a handler: it is validated and parsed into
// call.trustFingerprint.
const QString kTrustFingerprint = u"trust-fingerprint"_s;

// The option takes a value, shown in the help as SHA256:....
QCommandLineOption trustFingerprintOption()
{
    return {kTrustFingerprint,
            u"pin the certificate without asking when it has this fingerprint (for scripts)"_s,
            u"SHA256:..."_s};
}

// Built once, on first use. Its order is the order of the commands in the usage text, and run
// matches command names against it exactly.
const QList<Verb>& verbs()
{
    static const QList<Verb> table = {
        {.name = u"init"_s,
         .help = u"create an empty School.db (refuses to overwrite one)"_s,
         .handler = cmdInit},
        {.name = u"show"_s,
         .help =
             u"print the settings (the password and keys are masked; of the PIN only whether one is set)"_s,
         .handler = cmdShow},
        {.name = u"set-server"_s,
         .arguments = u"SERVER DATABASE LOGIN"_s,
         .help = u"store the central server (keeps the stored password) and offer to pin the certificate it "
                 u"presents"_s,
         .handler = cmdSetServer,
         .argumentCount = 3,
         .options = {trustFingerprintOption()}},
        {.name = u"set-password"_s,
         .help = u"read the password as one line from standard input"_s,
         .handler = cmdSetPassword,
         .wrongCount =
             u"set-password takes no arguments: it reads the password from standard input, so that it "
             u"never shows in the process list or the shell's history."_s},
        {.name = u"set-readers"_s,
         .arguments = u"IP1 IP2"_s,
         .help = u"store the entrance (1) and exit (2) network readers; their keys are read from standard "
                 u"input, one line each"_s,
         .handler = cmdSetReaders,
         .argumentCount = 2,
         .wrongCount =
             u"set-readers takes the two addresses only (entrance, exit): it reads the two "
             u"communication keys from standard input, one line each, so that they never show in the "
             u"process list or the shell's history."_s},
        {.name = u"set-encryption"_s,
         .arguments = u"required|off"_s,
         .help = u"whether the login to the server must be encrypted (required unless switched off here)"_s,
         .handler = cmdSetEncryption,
         .argumentCount = 1},
        {.name = u"trust-server"_s,
         .help = u"show the certificate the server presents and, once confirmed, log in only to a server "
                 u"presenting it"_s,
         .handler = cmdTrustServer,
         .options = {trustFingerprintOption()}},
        {.name = u"set-certificate"_s,
         .arguments = u"CAFILE|none"_s,
         .help = u"check the server's certificate against (a copy of) CAFILE instead, or (none) not at all"_s,
         .handler = cmdSetCertificate,
         .argumentCount = 1},
        {.name = u"set-pin"_s,
         .help = u"read the operator PIN (6 to 12 digits) as one line from standard input; an empty line "
                 u"clears it"_s,
         .handler = cmdSetPin,
         .wrongCount = u"set-pin takes no arguments: it reads the PIN from standard input, so that it never "
                       u"shows in the process list or the shell's history."_s},
        {.name = u"set-reader"_s,
         .arguments = u"GATE network|osdp|serial"_s,
         .help = u"GATE (entrance or exit) has a network reader (the default), an OSDP reader on a tty, or a "
                 u"serial card reader that sends each card's number as a line on a tty"_s,
         .handler = cmdSetReader,
         .argumentCount = 2,
         .wrongCount = u"set-reader takes the gate and the kind, then the kind's options."_s,
         .options = {{u"device"_s, u"the reader's tty (osdp and serial; required there)"_s, u"PATH"_s},
                     {u"speed"_s,
                      u"9600 (unless given), 19200, 38400, 57600 or 115200 bit/s (osdp and serial)"_s,
                      u"N"_s},
                     {u"address"_s, u"the bus address, 0 (unless given) to 126 (osdp)"_s, u"N"_s},
                     {u"card-rule"_s,
                      u"wiegand26-card (unless given), wiegand26-facility-card or raw-bits (osdp)"_s,
                      u"NAME"_s}},
         .refuses = setReaderRefuses},
        {.name = u"set-reader-key"_s,
         .arguments = u"GATE"_s,
         .help =
             u"read the OSDP reader's Secure Channel key (32 hex digits) as one line from standard input"_s,
         .handler = cmdSetReaderKey,
         .argumentCount = 1,
         .wrongCount =
             u"set-reader-key takes the gate only: it reads the key from standard input, so that it "
             u"never shows in the process list or the shell's history."_s},
        {.name = u"set-secure-channel"_s,
         .arguments = u"GATE on|off"_s,
         .help = u"whether the OSDP reader's traffic is protected (on unless switched off here)"_s,
         .handler = cmdSetSecureChannel,
         .argumentCount = 2},
        {.name = u"set-reader-address"_s,
         .arguments = u"GATE"_s,
         .help =
             u"move a new OSDP reader from its maker's bus address and speed to those stored for GATE; stop "
             u"the station first"_s,
         .handler = cmdSetReaderAddress,
         .argumentCount = 1,
         .options = {{u"from-address"_s,
                      u"where the reader answers now: 0 to 126, or any (unless given: the one reader on the "
                      u"cable)"_s,
                      u"N|any"_s},
                     {u"from-speed"_s, u"the speed it answers at now (9600 unless given)"_s, u"N"_s}},
         .refuses = setReaderAddressRefuses},
        {.name = u"pair-reader"_s,
         .arguments = u"GATE"_s,
         .help = u"give the OSDP reader (in install mode, or holding the stored key) a fresh Secure Channel "
                 u"key, store it and record its identity; only that reader on the cable; stop the station "
                 u"first"_s,
         .handler = cmdPairReader,
         .argumentCount = 1},
        {.name = u"test-server"_s,
         .help = u"probe the server, check its certificate and log in as the station does"_s,
         .handler = cmdTestServer,
         .options = {trustFingerprintOption()}},
        {.name = u"test-readers"_s,
         .help =
             u"check both readers by their kind: a network reader's probe and link; an OSDP reader's tty, "
             u"bus address, ID, capabilities and Secure Channel (stop the station first); a serial "
             u"reader's tty"_s,
         .handler = cmdTestReaders},
    };
    return table;
}

// A single static object, shared by run's parser and by usage().
const QCommandLineOption& folderOption()
{
    static const QCommandLineOption option(u"folder"_s, u"the station's folder"_s, u"DIR"_s);
    return option;
}

const QCommandLineOption& helpOption()
{
    static const QCommandLineOption option({u"h"_s, u"help"_s}, u"print this help"_s);
    return option;
}

// An option's name as it is typed.
QString typed(const QString& name)
{
    // For example, "h" becomes "-h" and "folder" becomes "--folder".
    return (name.size() == 1 ? u"-"_s : u"--"_s) + name;
}

// An option the parser did not know, as it was typed among `given` (with one dash or two).
QString typedAmong(const QString& name, const QStringList& given)
{
    // Both the plain form and the "=value" form are searched for, trying two dashes first. For
    // example, given "--bogus=1", the name "bogus" is reported as "--bogus". If neither form is
    // found, the default spelling is returned.
    for (const QString& dashes : {u"--"_s, u"-"_s}) {
        const QString option = dashes + name;
        for (const QString& argument : given)
            if (argument == option || argument.startsWith(option + u'='))
                return option;
    }
    return typed(name);
}

// For example, the folder option becomes "--folder DIR" and the help option becomes "-h, --help".
QString optionLabel(const QCommandLineOption& option)
{
    QStringList names;
    for (const QString& name : option.names())
        names << typed(name);
    const QString label = names.join(u", "_s);
    return option.valueName().isEmpty() ? label : label + u' ' + option.valueName();
}

// The column where help text begins, after the indented label.
constexpr qsizetype kHelpColumn = 40;
// The width past which a word moves to a new line.
constexpr qsizetype kHelpWidth = 104;

// One entry of the help's two columns; a label too wide for its column has a line of its own.
QString helpEntry(const QString& label, const QString& text, qsizetype indent)
{
    QString entry = QString(indent, u' ') + label;
    if (entry.size() + 2 > kHelpColumn)
        entry += u'\n' + QString(kHelpColumn, u' ');
    else
        entry = entry.leftJustified(kHelpColumn);
    qsizetype lineLength = kHelpColumn;
    bool lineStarted = false;
    for (const QString& word : text.split(u' ')) {
        // A word that would pass the width starts a new line indented to the column. The first
        // word of a line is never moved, so a single word longer than the width still gets a line
        // of its own.
        if (lineStarted && lineLength + 1 + word.size() > kHelpWidth) {
            entry += u'\n' + QString(kHelpColumn, u' ');
            lineLength = kHelpColumn;
            lineStarted = false;
        }
        if (lineStarted) {
            entry += u' ';
            ++lineLength;
        }
        entry += word;
        lineLength += word.size();
        lineStarted = true;
    }
    return entry + u'\n';
}

// Root working in a folder that belongs to someone else (the station's user) does it all as that
// owner: whoever owns the folder can put links in it at any moment, and a process with the owner's
// rights only gains nothing by following them. Files made this way are the owner's from the start.
// The owner's own groups come along (dialout, which opens the readers' USB serial adapters), so
// that pair-reader and test-readers reach the tty the station itself reaches.
bool actAsFolderOwner(Context& c)
{
    // Without root rights the tool simply runs as the user who started it.
    if (::geteuid() != 0)
        return true;
    struct stat folder
    {
    };
    // A folder owned by root leaves the process running as root. A failed stat also leaves it
    // unchanged, and the error is not reported.
    if (::stat(QFile::encodeName(c.folder.path()).constData(), &folder) != 0 || folder.st_uid == 0)
        return true;
    const passwd* owner = ::getpwuid(folder.st_uid);
    // A uid with no passwd entry gets no supplementary groups at all. Otherwise initgroups gives
    // the owner's groups plus the folder's group.
    const int groups = owner ? ::initgroups(owner->pw_name, folder.st_gid) : ::setgroups(0, nullptr);
    // The groups and the gid are changed before the uid, because once the uid is no longer root
    // the process can no longer change them. Setting the real, effective and saved ids together
    // leaves no way back to root.
    if (groups != 0 || ::setresgid(folder.st_gid, folder.st_gid, folder.st_gid) != 0 ||
        ::setresuid(folder.st_uid, folder.st_uid, folder.st_uid) != 0) {
        c.err
            << u"corvane-settings: could not take on the identity of the owner of %1 (user %2): %3; nothing "
               u"was done."_s.arg(c.folder.path())
                   .arg(folder.st_uid)
                   .arg(QString::fromLocal8Bit(std::strerror(errno)))
            << Qt::endl;
        // run returns kFailure at once, before it looks up the command or touches any file.
        return false;
    }
    return true;
}

// The verb's arguments and options into `call`, or the exit code after saying what is wrong.
std::optional<int> readVerbArguments(Context& c, const Verb& verb, const QStringList& given, VerbCall& call)
{
    const bool takesFingerprint =
        std::any_of(verb.options.cbegin(), verb.options.cend(),
                    [](const auto& option) { return option.names().contains(kTrustFingerprint); });
    // This only catches the option when it is written as its own word. The "=value" form reaches
    // the parser, or becomes an argument for a command without options.
    if (!takesFingerprint && given.contains(typed(kTrustFingerprint)))
        return usageError(c, u"--trust-fingerprint goes with set-server, test-server and trust-server."_s);
    // A command without options takes whatever it is given as its arguments.
    if (verb.options.isEmpty()) {
        call.arguments = given;
    } else {
        QCommandLineParser parser;
        parser.addOptions(verb.options);
        // The command's name is put in front because QCommandLineParser takes the first element as
        // the program name.
        const bool parsed = parser.parse(QStringList{verb.name} + given);
        // Every option takes a value: without unknown ones, only the last can lack its value.
        if (!parsed && parser.unknownOptionNames().isEmpty()) {
            // For example, "set-reader exit osdp --device" prints "--device needs a value."
            return usageError(c, given.last() == typed(kTrustFingerprint)
                                     ? u"--trust-fingerprint needs the fingerprint (SHA256:...)."_s
                                     : u"%1 needs a value."_s.arg(given.last()));
        }
        call.arguments = parser.positionalArguments();
        // An unknown option's value counts as an argument: only too few arguments say more.
        if (call.arguments.size() >= verb.argumentCount && !parser.unknownOptionNames().isEmpty()) {
            const QString option = typedAmong(parser.unknownOptionNames().constFirst(), given);
            return usageError(c, verb.refuses ? verb.refuses(call.arguments, option)
                                              : u"Unknown option %1."_s.arg(option));
        }
        // optionNames lists one entry per occurrence, and values(name) lists that option's values
        // in the order given. The counter pairs the n-th occurrence with the n-th value, so
        // "--speed 9600 --speed 19200" keeps both for the handler to judge.
        QHash<QString, qsizetype> taken;
        for (const QString& name : parser.optionNames())
            call.options.append({typed(name), parser.values(name).at(taken[name]++)});
    }
    // A command's own wrongCount replaces the generic count message, for example to explain that a
    // secret is read from standard input.
    if (call.arguments.size() != verb.argumentCount)
        return usageError(c, !verb.wrongCount.isEmpty()
                                 ? verb.wrongCount
                                 : u"%1 takes %2 argument(s), %3 given."_s.arg(verb.name)
                                       .arg(verb.argumentCount)
                                       .arg(call.arguments.size()));
    for (const auto& [option, value] : std::as_const(call.options)) {
        if (option != typed(kTrustFingerprint))
            continue;
        if (call.trustFingerprint)
            return usageError(c, u"%1 is given twice."_s.arg(option));
        // normalised gives no value for anything that is not a SHA-256 fingerprint, which the
        // check below turns into a usage error.
        call.trustFingerprint = CertificateFingerprint::normalised(value);
        if (!call.trustFingerprint)
            return usageError(
                c, u"--trust-fingerprint takes a SHA-256 fingerprint: 64 hex digits, colons and the "
                   u"SHA256: prefix optional."_s);
    }
    return std::nullopt;
}

} // namespace

// Built from the same verb table and options that run uses, so a new row in verbs() shows up in
// the help without further changes.
QString usage()
{
    QString text =
        u"Usage: corvane-settings [--folder DIR] COMMAND [ARGUMENTS]\n"
        u"\n"
        u"Sets up the station's settings file School.db in the station's folder: DIR, else the folder\n"
        u"in CORVANE_FOLDER, else the folder that holds this tool.\n"
        u"\n"
        u"Options:\n"_s;
    // Global options and commands are indented 2; each command's own options follow it at indent
    // 6.
    for (const QCommandLineOption& option : {folderOption(), helpOption()})
        text += helpEntry(optionLabel(option), option.description(), 2);
    text += u"\nCommands:\n"_s;
    for (const Verb& verb : verbs()) {
        QString synopsis = verb.name;
        if (!verb.arguments.isEmpty())
            synopsis += u' ' + verb.arguments;
        for (const QCommandLineOption& option : verb.options)
            synopsis += u" ["_s + optionLabel(option) + u']';
        text += helpEntry(synopsis, verb.help, 2);
        for (const QCommandLineOption& option : verb.options)
            text += helpEntry(optionLabel(option), option.description(), 6);
    }
    return text + u"\nExit status: 0 success, 1 failure, 2 usage error.\n"_s;
}

// Sets up the wait tracker, the databases and the settings service for the whole run. The steps
// then run in order: parse the global options, choose the folder, drop root rights, find the
// command, check its arguments, call its handler and shut the databases down.
int run(const QStringList& arguments, Streams streams)
{
    WaitsInProgress waits;
    StationDatabases databases(waits);
    SettingsService settings(databases);
    Context c{waits,
              databases,
              settings,
              streams.out,
              streams.err,
              streams.readSecret,
              streams.readAnswer ? streams.readAnswer : streams.readSecret};
    QCommandLineParser parser;
    parser.addOptions({folderOption(), helpOption()});
    // Everything after the command is the command's own.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    if (!parser.parse(QStringList{kProgram} + arguments)) {
        if (!parser.unknownOptionNames().isEmpty())
            return usageError(c, u"Unknown option %1."_s.arg(
                                     typedAmong(parser.unknownOptionNames().constFirst(), arguments)));
        // A parse failure with no unknown option usually means a --folder given last with no
        // value, so that case gets its own message, and anything else gets the parser's text.
        if (arguments.constLast() == typed(folderOption().names().constFirst()))
            return usageError(c, u"--folder needs a folder."_s);
        return usageError(c, parser.errorText());
    }
    // --help prints the usage and succeeds whatever else was given, including an unknown command.
    if (parser.isSet(helpOption())) {
        c.out << usage() << Qt::flush;
        return kSuccess;
    }
    QString folder = parser.value(folderOption());
    // This catches "--folder=" and "--folder ''", which are set but empty.
    if (parser.isSet(folderOption()) && folder.isEmpty())
        return usageError(c, u"--folder needs a folder."_s);
    QStringList given = parser.positionalArguments();
    if (given.isEmpty())
        return usageError(c, u"No command given."_s);
    // The same folder as the station: --folder, else CORVANE_FOLDER, else the tool's own folder.
    if (folder.isEmpty())
        folder = qEnvironmentVariable("CORVANE_FOLDER");
    if (!folder.isEmpty())
        c.folder = ProgramFolder(QDir(folder).absolutePath());

    // This runs before the command is looked up, so every command, init included, creates and
    // opens its files as the folder's owner.
    if (!actAsFolderOwner(c))
        return kFailure;

    const QString name = given.takeFirst();
    const auto verb =
        std::find_if(verbs().cbegin(), verbs().cend(), [&](const Verb& v) { return v.name == name; });
    if (verb == verbs().cend())
        return usageError(c, u"Unknown command %1."_s.arg(name));
    VerbCall call;
    if (const std::optional<int> refused = readVerbArguments(c, *verb, given, call))
        return *refused;
    const int code = verb->handler(c, call);
    // Runs only after a handler has returned, so the early returns above skip it.
    databases.shutdown();
    return code;
}

} // namespace corvane::SettingsTool
