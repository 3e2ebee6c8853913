#include "SettingsTool.h"

#include "data/CentralQueries.h"
#include "data/DBConnection.h"
#include "data/OperatorPin.h"
#include "data/ProgramFolder.h"
#include "data/SettingsService.h"
#include "data/SettingsStore.h"
#include "eventloop/ShortWait.h"
#include "journal/Journal.h"
#include "net/modPing.h"
#include "readers/ReaderDevice.h"
#include "readers/ReaderLink.h"
#include "readers/ReaderProtocol.h"
#include "values/ValueRules.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <grp.h>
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
bool actAsFolderOwner(Context& c)
{
    if (::geteuid() != 0)
        return true;
    struct stat folder
    {
    };
    if (::stat(QFile::encodeName(ProgramFolder::path()).constData(), &folder) != 0 || folder.st_uid == 0)
        return true;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(folder.st_gid, folder.st_gid, folder.st_gid) != 0 ||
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
    c.out << u"cafile: "_s
          << (security.values.cafile.isEmpty() ? u"(none: the certificate is not checked)"_s
                                               : security.values.cafile)
          << u'\n';
    c.out << u"[readers]\n"_s;
    if (readers.hasRow()) {
        c.out << u"IPaddressentrance: "_s << shown(readers.values.IPaddressentrance) << u'\n';
        c.out << u"commkeyentrance: "_s << masked(readers.values.commkeyentrance) << u'\n';
        c.out << u"IPaddressexit: "_s << shown(readers.values.IPaddressexit) << u'\n';
        c.out << u"commkeyexit: "_s << masked(readers.values.commkeyexit) << u'\n';
    } else {
        c.out << u"(no row)\n"_s;
    }
    QString pinError;
    switch (SettingsService::operatorPinState(&pinError)) {
    case SettingsService::PinState::NotSet:
        c.out << u"operator PIN: not set\n"_s;
        break;
    case SettingsService::PinState::Set:
        c.out << u"operator PIN: set\n"_s;
        break;
    case SettingsService::PinState::Unreadable:
        c.out << u"operator PIN: unreadable (%1); the station keeps its settings commands shut until "
                 u"set-pin resets or clears it\n"_s.arg(pinError);
        break;
    }
    c.out << Qt::flush;
    return kSuccess;
}

int cmdSetServer(Context& c, const QString& server, const QString& database, const QString& login)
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
        c.out << u"The operator PIN was saved: the station asks for it before its settings dialogs open.\n"_s;
        break;
    case SettingsService::PinUpdate::Cleared:
        c.out << u"The operator PIN was cleared: the station's settings dialogs open without one.\n"_s;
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
    CentralSecurity wanted;
    if (caFile != u"none"_s) {
        const QFileInfo info(caFile);
        if (!info.isFile() || !info.isReadable())
            return failWith(c, u"The CA file %1 is not a readable file; nothing was written."_s.arg(caFile));
        wanted.cafile = info.absoluteFilePath();
        if (!ValueRules::centralValueProblemText(ValueRules::CentralField::Database, wanted.cafile).isEmpty())
            return failWith(c,
                            u"The CA file's path may not hold ';', '{', '}' or control characters; nothing "
                            u"was written."_s);
    }
    if (!openSettings(c))
        return kFailure;
    auto security = SettingsStore::readCentralSecurity(DBConnection::cnSettings());
    if (security.failed())
        return failWith(c, u"The settings could not be read; nothing was written: "_s + security.error);
    security.values.cafile = wanted.cafile;
    QString error;
    if (!SettingsStore::writeCentralSecurity(DBConnection::cnSettings(), security.values, &error))
        return failWith(c, u"The certificate setting could not be written: "_s + error);
    if (wanted.cafile.isEmpty())
        c.out << u"The server's certificate is no longer checked (the connection stays encrypted).\n"_s;
    else
        c.out << u"The server's certificate must be signed by %1 and name the server's address.\n"_s.arg(
            wanted.cafile);
    c.out << Qt::flush;
    return kSuccess;
}

int cmdTestServer(Context& c)
{
    if (!openSettings(c))
        return kFailure;
    const auto stored = SettingsStore::readServer(DBConnection::cnSettings());
    if (stored.failed())
        return failWith(c, u"The server settings could not be read: "_s + stored.error);
    if (!stored.hasRow() || stored.values.servername.trimmed().isEmpty())
        return failWith(c, u"No central server is configured. Use set-server and set-password first."_s);
    const ServerSettings& s = stored.values;

    const QString why = ValueRules::deviceAddressProblemText(s.servername);
    if (!why.isEmpty())
        return failWith(c,
                        u"Probe failed: the stored server \"%1\" cannot be probed. %2 The station checks the "
                        u"server with an ICMP echo before every connection and so will never connect. "
                        u"Store the server's IPv4 address with set-server."_s.arg(s.servername, why));
    c.out << u"Probing %1 (ICMP echo, 500 ms)... "_s.arg(s.servername) << Qt::flush;
    if (!modPing::PingHost(s.servername)) {
        c.out << u"no answer.\n"_s << Qt::flush;
        return failWith(
            c, u"Probe silent: the server %1 did not answer the ICMP echo within 500 ms. Check that "
               u"it is switched on and reachable, and that its firewall lets ICMP echo through."_s.arg(
                   s.servername));
    }
    c.out << u"answered.\n"_s;
    c.out << u"Logging in to the database %1 as %2 (time-out %3 s)... "_s.arg(
                 shown(s.serverdatabase), shown(s.serveruid),
                 QString::number(CentralConnection::loginTimeoutSeconds()))
          << Qt::flush;
    if (!DBConnection::ReconnectCentral()) {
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
    const auto marquee = CentralQueries::readMarquee(DBConnection::cnCentral());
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

int cmdTestReaders(Context& c)
{
    if (!openSettings(c))
        return kFailure;
    const auto stored = SettingsStore::readReaders(DBConnection::cnSettings());
    if (stored.failed())
        return failWith(c, u"The reader settings could not be read: "_s + stored.error);
    if (!stored.hasRow())
        return failWith(c, u"No readers are configured. Use set-readers first."_s);

    struct Reader
    {
        QString label;
        QString address;
        QString key;
    };
    const Reader readers[2] = {
        {u"Reader 1 (entrance)"_s, stored.values.IPaddressentrance, stored.values.commkeyentrance},
        {u"Reader 2 (exit)"_s, stored.values.IPaddressexit, stored.values.commkeyexit}};
    bool allGood = true;
    for (const Reader& r : readers) {
        auto fail = [&](const QString& message) {
            c.out << r.label << u": FAILED\n"_s << Qt::flush;
            c.err << u"corvane-settings: "_s << r.label << u": "_s << message << Qt::endl;
            allGood = false;
        };
        const QString why = ValueRules::deviceAddressProblemText(r.address);
        if (!why.isEmpty()) {
            fail(u"its stored address cannot be used. "_s + why + u" Use set-readers."_s);
            continue;
        }
        const auto key = ValueRules::commKeyValue(r.key);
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
        if (!modPing::PingHost(r.address)) {
            fail(u"probe silent: %1 did not answer the ICMP echo within 500 ms. Check its power, cable and "
                 u"address."_s.arg(r.address));
            continue;
        }
        // The link itself tells every cause apart; a bare connection first would only cost the
        // reader a half-open handshake.
        ReaderDevice device;
        device.SetCommKey(*key);
        const bool linked = device.OpenLink(r.address, reader::kDefaultPort);
        device.CloseLink();
        if (!linked) {
            fail(linkProblem(r.address, device));
            continue;
        }
        c.out << r.label << u": connected to "_s << r.address << u':' << reader::kDefaultPort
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
           u"  set-server SERVER DATABASE LOGIN      store the central server; keeps the stored password\n"
           u"  set-password                          read the password as one line from standard input\n"
           u"  set-readers IP1 IP2                   store the entrance (1) and exit (2) readers; their\n"
           u"                                        keys are read from standard input, one line each\n"
           u"  set-encryption required|off           whether the login to the server must be encrypted\n"
           u"                                        (required unless switched off here)\n"
           u"  set-certificate CAFILE|none           check the server's certificate against CAFILE\n"
           u"  set-pin                               read the operator PIN (4 to 12 digits) as one line\n"
           u"                                        from standard input; an empty line clears it\n"
           u"  test-server                           probe the server and log in as the station does\n"
           u"  test-readers                          probe both readers and open their links\n"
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
    struct Verb
    {
        QString name;
        int arguments;
    };
    static const Verb verbs[] = {{u"init"_s, 0},         {u"show"_s, 0},           {u"set-server"_s, 3},
                                 {u"set-password"_s, 0}, {u"set-readers"_s, 2},    {u"test-server"_s, 0},
                                 {u"test-readers"_s, 0}, {u"set-encryption"_s, 1}, {u"set-certificate"_s, 1},
                                 {u"set-pin"_s, 0}};
    const Verb* found = nullptr;
    for (const Verb& v : verbs) {
        if (v.name == verb)
            found = &v;
    }
    if (!found)
        return usageError(c, u"Unknown command %1."_s.arg(verb));
    if (args.size() != found->arguments) {
        if (verb == u"set-password"_s)
            return usageError(c,
                              u"set-password takes no arguments: it reads the password from standard "
                              u"input, so that it never shows in the process list or the shell's history."_s);
        if (verb == u"set-pin"_s)
            return usageError(c,
                              u"set-pin takes no arguments: it reads the PIN from standard input, so that it "
                              u"never shows in the process list or the shell's history."_s);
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
        code = cmdSetServer(c, args[0], args[1], args[2]);
    else if (verb == u"set-password"_s)
        code = cmdSetPassword(c, streams.readSecret);
    else if (verb == u"set-readers"_s)
        code = cmdSetReaders(c, args, streams.readSecret);
    else if (verb == u"test-server"_s)
        code = cmdTestServer(c);
    else if (verb == u"test-readers"_s)
        code = cmdTestReaders(c);
    else if (verb == u"set-encryption"_s)
        code = cmdSetEncryption(c, args[0]);
    else if (verb == u"set-certificate"_s)
        code = cmdSetCertificate(c, args[0]);
    else if (verb == u"set-pin"_s)
        code = cmdSetPin(c, streams.readSecret);
    DBConnection::shutdown();
    return code;
}

} // namespace corvane::SettingsTool
