/*
 * Runs the settings tool's commands for the central server: the server, database and login, the
 * password, the encryption choice, a CA file, pinning the server's certificate, and a full
 * connection test. Certificate trust follows one path, answersProbe then offerTrust, and
 * offerTrust returns a Trust value that each command maps to success, failure or a warning.
 * configuredServer gives the commands that need a stored server either that server or a reason.
 * Every write first reads the stored row, so the values a command does not change (the password,
 * the other CentralSecurity fields) are kept.
 */
#include "Verbs.h"
#include "data/CentralQueries.h"
#include "data/DBConnection.h"
#include "data/ServerCertificate.h"
#include "data/SettingsService.h"
#include "data/SettingsStore.h"
#include "journal/Journal.h"
#include "net/modPing.h"
#include "values/ValueRules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

using namespace Qt::StringLiterals;

namespace corvane::SettingsTool {
namespace {

// Indents every line of a multi-line text by two spaces. "a\nb" becomes "  a\n  b". QString(text)
// copies first because replace changes its string in place.
QString indented(const QString& text)
{
    return u"  "_s + QString(text).replace(u"\n"_s, u"\n  "_s);
}

// The outcomes of offerTrust; each caller decides which of them fail. trust-server succeeds only
// on Pinned and AlreadyTrusted, and set-server and test-server fail only on Mismatch and
// WriteFailed.
enum class Trust
{
    Pinned,
    AlreadyTrusted,
    NotChecked, // the stored choice checks no pin (encryption off, a CA file, unchecked accepted)
    Declined,
    // The certificate was fetched and shown with the reason, but it is not offered for pinning.
    Fallback,
    Unreachable,
    Mismatch, // the fingerprint given for a script is not what the server presents
    WriteFailed,
};

// As before every connection, the server is probed before its certificate is fetched.
bool answersProbe(Context& c, const QString& server)
{
    // The probe is awaited synchronously. A silent server means no certificate fetch is tried at
    // all.
    if (QCoro::waitFor(modPing::PingHost(c.waits, server)))
        return true;
    c.out << u"The server %1 does not answer the probe: its certificate could not be fetched.\n"_s.arg(
        server);
    return false;
}

// Fetches what the server presents (nothing of the login is sent), shows it and pins it once the
// administrator confirms it, or once it matches the fingerprint given on the command line.
Trust offerTrust(Context& c, const QString& server, const std::optional<QString>& fingerprint,
                 bool replacingOtherChecks = false)
{
    using State = SettingsService::CertificateCheck::State;
    // replacingOtherChecks is passed straight to checkServerCertificate; only trust-server sets
    // it.
    const auto check = QCoro::waitFor(c.settings.checkServerCertificate(server, replacingOtherChecks));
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
    // Shown with the check's failure text, and no question is asked.
    case State::Fallback:
        c.out << u"The server %1 presents this certificate:\n"_s.arg(server)
              << indented(check.presented->description()) << u"\n"_s << check.failure.text << u'\n';
        return Trust::Fallback;
    // Only these two states go on to show the certificate and offer to pin it.
    case State::NotPinnedYet:
    case State::Changed:
        break;
    }
    c.out << u"The server %1 presents this certificate:\n"_s.arg(server)
          << indented(check.presented->description()) << u'\n';
    if (check.state == State::Changed)
        c.out << u"It is NOT the certificate the station trusts (%1).\n"_s.arg(check.pinnedFingerprint);
    const QString presented = check.presented->fingerprint();
    // With --trust-fingerprint no question is asked. The given text must equal fingerprint()
    // exactly, since this is a plain string comparison.
    if (fingerprint) {
        if (*fingerprint != presented) {
            c.out << u"It is not the certificate given with --trust-fingerprint (%1): nothing was pinned.\n"_s
                         .arg(*fingerprint);
            return Trust::Mismatch;
        }
    } else {
        // Flushed so that the certificate is on screen before the prompt waits for input.
        c.out << Qt::flush;
        const auto answer =
            c.readAnswer(u"Check the fingerprint with the server's administrator. Trust this certificate? "
                         u"Type yes to trust it: "_s);
        // Only "yes" is taken, in any case and with surrounding whitespace ignored. End of input
        // or any other answer declines.
        if (!answer || answer->trimmed().compare(u"yes"_s, Qt::CaseInsensitive) != 0) {
            c.out << u"Not trusted: nothing was pinned.\n"_s;
            return Trust::Declined;
        }
    }
    QString error;
    // Pinning happens only after a confirmed answer or a matching fingerprint.
    if (!c.settings.pinServerCertificate(*check.presented, &error)) {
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
    // Each failure is reported before nullopt is returned, so callers only return kFailure.
    if (!openSettings(c))
        return std::nullopt;
    const auto stored = SettingsStore::readServer(c.databases.cnSettings());
    if (stored.failed()) {
        failWith(c, u"The server settings could not be read: "_s + stored.error);
        return std::nullopt;
    }
    // A server name of only whitespace counts as no server.
    if (!stored.hasRow() || stored.values.servername.trimmed().isEmpty()) {
        failWith(c, u"No central server is configured. Use %1 first."_s.arg(firstSteps));
        return std::nullopt;
    }
    return stored.values;
}

} // namespace

int cmdTrustServer(Context& c, const VerbCall& call)
{
    const auto stored = configuredServer(c, u"set-server"_s);
    if (!stored)
        return kFailure;
    const auto security = SettingsStore::readCentralSecurity(c.databases.cnSettings());
    if (security.failed())
        return failWith(c, u"The settings could not be read: "_s + security.error);
    // With encryption off there is no certificate to check, so trust-server refuses before
    // probing.
    if (security.values.encryption == CentralSecurity::Encryption::Off)
        return failWith(c, u"Encryption is switched off (set-encryption), so no certificate can be checked. "
                           u"Switch it on with: corvane-settings set-encryption required"_s);
    const QString server = stored->servername.trimmed();
    // Trusting the server's own certificate replaces a CA file or an accepted unchecked server.
    switch (answersProbe(c, server) ? offerTrust(c, server, call.trustFingerprint, true)
                                    : Trust::Unreachable) {
    // Only a pinned or already trusted certificate counts; every other outcome is a failure here.
    case Trust::Pinned:
    case Trust::AlreadyTrusted:
        return kSuccess;
    // Fallback fails here, though set-server accepts it with a warning.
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

int cmdSetServer(Context& c, const VerbCall& call)
{
    const QString& server = call.arguments[0];
    const QString& database = call.arguments[1];
    const QString& login = call.arguments[2];
    // A blank address is refused before serverValueProblem checks the other fields.
    if (server.trimmed().isEmpty())
        return failWith(c, u"The server address is empty; nothing was written."_s);
    // The password is left empty for now; the stored one is put back below, so set-server never
    // changes it.
    ServerSettings typed{server, database, login, QString()};
    if (const auto problem = SettingsService::serverValueProblem(typed))
        return failWith(c, problem->text + u" Nothing was written."_s);
    if (!openSettings(c))
        return kFailure;
    const auto stored = SettingsStore::readServer(c.databases.cnSettings());
    if (stored.failed())
        return failWith(c, u"The server settings could not be read; nothing was written: "_s + stored.error);
    // With no stored row there is no password to keep, and an empty one is written.
    typed.serverpwd = stored.hasRow() ? stored.values.serverpwd : QString();
    QString error;
    if (!SettingsStore::writeServer(c.databases.cnSettings(), typed, &error))
        return failWith(c, u"The server settings could not be written: "_s + error);
    c.out << u"Server settings saved (the stored password was kept).\n"_s << Qt::flush;
    // The settings are already saved, so the command returns kFailure on Mismatch or WriteFailed
    // while the new server stays stored.
    switch (answersProbe(c, server.trimmed()) ? offerTrust(c, server.trimmed(), call.trustFingerprint)
                                              : Trust::Unreachable) {
    case Trust::Pinned:
    case Trust::AlreadyTrusted:
    case Trust::NotChecked:
        break;
    // offerTrust has already printed why, so kFailure is returned without a further message.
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

int cmdSetPassword(Context& c, const VerbCall&)
{
    if (!openSettings(c))
        return kFailure;
    // Read first so that writing the password keeps the stored server, database and login.
    const auto stored = SettingsStore::readServer(c.databases.cnSettings());
    if (stored.failed())
        return failWith(c, u"The server settings could not be read; nothing was written: "_s + stored.error);
    const std::optional<QString> password = c.readSecret(u"Password (not shown): "_s);
    // nullopt means there was no line at all; an empty line is a valid, empty password.
    if (!password)
        return failWith(c, u"No password was given on standard input (an empty line stores an empty "
                           u"password); nothing was written."_s);
    ServerSettings settings = stored.hasRow() ? stored.values : ServerSettings{};
    settings.serverpwd = *password;
    // Checked after the settings are built but before any write, so an unusable password changes
    // nothing.
    const QString why = ValueRules::centralValueProblemText(ValueRules::CentralField::Password, *password);
    if (!why.isEmpty())
        return failWith(c, u"The password is not usable: "_s + why + u" Nothing was written."_s);
    QString error;
    if (!SettingsStore::writeServer(c.databases.cnSettings(), settings, &error))
        return failWith(c, u"The password could not be written: "_s + DBConnection::withoutSecrets(error));
    c.out << (password->isEmpty() ? u"An empty password was saved.\n"_s : u"The password was saved.\n"_s)
          << Qt::flush;
    return kSuccess;
}

int cmdSetEncryption(Context& c, const VerbCall& call)
{
    // Trimmed and lowercased, so " Required " is accepted; set-secure-channel compares exactly.
    const QString wanted = call.arguments[0].trimmed().toLower();
    if (wanted != u"required"_s && wanted != u"off"_s)
        return failWith(c, u"set-encryption takes \"required\" or \"off\"; nothing was written."_s);
    if (!openSettings(c))
        return kFailure;
    auto security = SettingsStore::readCentralSecurity(c.databases.cnSettings());
    if (security.failed())
        return failWith(c, u"The settings could not be read; nothing was written: "_s + security.error);
    // Only the encryption field changes; the CA file, the pin and the unchecked choice are written
    // back as read.
    security.values.encryption =
        wanted == u"off"_s ? CentralSecurity::Encryption::Off : CentralSecurity::Encryption::Required;
    QString error;
    if (!SettingsStore::writeCentralSecurity(c.databases.cnSettings(), security.values, &error))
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

int cmdSetCertificate(Context& c, const VerbCall& call)
{
    const QString& caFile = call.arguments[0];
    QByteArray caText;
    // "none" means no CA file: the server's certificate is then no longer checked.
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
    auto security = SettingsStore::readCentralSecurity(c.databases.cnSettings());
    if (security.failed())
        return failWith(c, u"The settings could not be read; nothing was written: "_s + security.error);
    // The name is fixed, so a new CA file replaces the previous copy in the tool's folder.
    const QString copy = QDir(c.folder.path()).filePath(u"central-ca.pem"_s);
    if (!caText.isEmpty()) {
        // QSaveFile writes to a temporary file and replaces the copy only on commit, so a failed
        // write leaves the earlier copy whole.
        QSaveFile file(copy);
        if (!file.open(QIODevice::WriteOnly) || file.write(caText) != caText.size() || !file.commit())
            return failWith(c, u"The CA file could not be copied to %1: %2; nothing was written."_s.arg(
                                   copy, file.errorString()));
        // Owner read and write only.
        QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    // The three fields are set together. A CA file clears the pin and unchecked acceptance. "none"
    // clears the CA file and the pin and sets uncheckedAccepted. Either way a pinned certificate
    // is dropped.
    security.values.cafile = caText.isEmpty() ? QString() : copy;
    security.values.pinnedCertificate.clear();
    security.values.uncheckedAccepted = caText.isEmpty();
    QString error;
    if (!SettingsStore::writeCentralSecurity(c.databases.cnSettings(), security.values, &error))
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

int cmdTestServer(Context& c, const VerbCall& call)
{
    const auto stored = configuredServer(c, u"set-server and set-password"_s);
    if (!stored)
        return kFailure;
    const ServerSettings& s = *stored;

    // The stored server is checked as a device address, since it must be probed before every
    // connection.
    const QString why = ValueRules::deviceAddressProblemText(s.servername);
    if (!why.isEmpty())
        return failWith(c,
                        u"Probe failed: the stored server \"%1\" cannot be probed. %2 The station checks the "
                        u"server with an ICMP echo before every connection and so will never connect. "
                        u"Store the server's IPv4 address with set-server."_s.arg(s.servername, why));
    c.out << u"Probing %1 (ICMP echo, 500 ms)... "_s.arg(s.servername) << Qt::flush;
    if (!QCoro::waitFor(modPing::PingHost(c.waits, s.servername))) {
        c.out << u"no answer.\n"_s << Qt::flush;
        return failWith(
            c, u"Probe silent: the server %1 did not answer the ICMP echo within 500 ms. Check that "
               u"it is switched on and reachable, and that its firewall lets ICMP echo through."_s.arg(
                   s.servername));
    }
    c.out << u"answered.\n"_s;
    // offerTrust is called directly because the probe just answered.
    switch (offerTrust(c, s.servername.trimmed(), call.trustFingerprint)) {
    case Trust::Pinned:
    case Trust::AlreadyTrusted:
    case Trust::NotChecked:
        break;
    case Trust::Mismatch:
    case Trust::WriteFailed:
        return kFailure;
    case Trust::Unreachable:
        // The trust outcome is passed over here, and the login below reports the failure in the
        // station's own terms.
        break; // the login below says why in the station's own words
    case Trust::Declined:
    case Trust::Fallback:
        // If the stored settings pin a certificate, the login would be refused, so it is not
        // tried. Otherwise the station logs in unchecked, and this only warns.
        if (SettingsStore::readCentralSecurity(c.databases.cnSettings()).values.pinsCertificate())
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
                 QString::number(c.databases.threads().loginTimeoutSeconds()))
          << Qt::flush;
    // The real login is awaited here; on failure, lastCentralFailureCause classifies why.
    if (!QCoro::waitFor(c.databases.ReconnectCentral())) {
        c.out << u"failed.\n"_s << Qt::flush;
        using Cause = DBConnection::CentralFailure::Cause;
        const DBConnection::CentralFailure failure = c.databases.lastCentralFailureCause();
        // The failure text is stripped of secrets before any branch shows it.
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
        // Causes not listed above all share the generic wording.
        default:
            return failWith(c, u"Login failed: "_s + text);
        }
    }
    c.out << u"connected.\n"_s << Qt::flush;
    // A real query proves the login has access, and not only that a connection opened.
    const auto marquee = QCoro::waitFor(CentralQueries::readMarquee(c.databases.cnCentral()));
    // The central connection is released before the result is looked at, so both paths leave it
    // released.
    c.databases.cnCentral().release();
    if (!marquee.ok)
        return failWith(c, u"Connected, but the table bottomscroll could not be read: "_s +
                               DBConnection::withoutSecrets(marquee.error));
    // Reached only after the probe, the trust step, the login and the query have all passed.
    c.out << u"The central database answers: OK.\n"_s << Qt::flush;
    return kSuccess;
}

} // namespace corvane::SettingsTool
