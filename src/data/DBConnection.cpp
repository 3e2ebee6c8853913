/*
 * Builds what the FreeTDS ODBC driver needs to reach the central server and runs StationDatabases'
 * logins, explanations and journal lines on top of it. ReconnectCentral reads the stored server
 * row, openCentral checks the four values, optionally pings, reads the security choice, writes the
 * driver's certificate section when a certificate is checked, and calls replaceAndOpen. A success
 * stamps the handle with a settings digest, which keptCentral later compares to decide whether the
 * open connection can be kept. A failure goes through explainLoginFailure, which matches the
 * driver's words and otherwise asks the server itself, caching the answer. journalCentral writes
 * one line per change of state, using m_journalled and m_uncheckedSaid across calls.
 */
#include "data/DBConnection.h"

#include "data/TdsEndpoint.h"
#include "journal/Journal.h"
#include "net/modPing.h"
#include "stages/BenchStages.h"
#include "values/Clock.h"
#include "values/ValueRules.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

namespace corvane::DBConnection {
namespace {

// After this many seconds journalCentral repeats the unchecked-certificate warning even though the
// state text has not changed.
constexpr qint64 kUncheckedReminderSeconds = 3600;

// Wraps a value in braces when it holds ';', '{' or '}' or starts or ends with a space; inside,
// each '}' is doubled. Example: "a;b}" becomes "{a;b}}}". An empty value is returned as is.
QString odbcValue(const QString& value)
{
    // The isEmpty test guards front() and back(), which need at least one character.
    const bool needsBraces = value.contains(u';') || value.contains(u'{') || value.contains(u'}') ||
                             (!value.isEmpty() && (value.front().isSpace() || value.back().isSpace()));
    if (!needsBraces)
        return value;
    QString braced = value;
    braced.replace(u"}"_s, u"}}"_s);
    return u'{' + braced + u'}';
}

// The same name heads the freetds.conf section and is given as Servername in the connection
// string, so the two must match for the driver to find its settings.
const QString kCertificateSection = u"corvane-central"_s;

// The driver's configuration for a checked certificate: a freetds.conf of the station's own, which
// FreeTDS reads for the section the connection string names, and beside it the pinned certificate
// as the driver's only trust anchor. Neither holds a secret; the folder is the station's alone.
QString writeCertificateSection(const ServerSettings& row, const CentralSecurity& security)
{
    // Made once per process; QTemporaryDir removes the folder when this static object is
    // destroyed.
    static QTemporaryDir folder(QDir::tempPath() + u"/corvane-freetds-XXXXXX"_s);
    // A login comes after every failure: the files are written, and the environment the driver reads
    // on the database thread is set, only when they change.
    static QString written;
    // The pinned certificate bytes last written, so an unchanged pin is not rewritten on each
    // login.
    static QByteArray pinWritten;
    // The returned text becomes the reason of a CertificateRefused failure in openCentral.
    if (!folder.isValid())
        return u"no folder for the driver's configuration"_s;
    // QSaveFile replaces the file only on commit, so the driver never reads a half-written file;
    // the lambda returns empty text on success and the error text otherwise.
    auto save = [](const QString& path, const QByteArray& bytes) -> QString {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return file.errorString();
        file.write(bytes);
        return file.commit() ? QString() : file.errorString();
    };
    const QString pinPath = folder.filePath(u"pinned-server.pem"_s);
    // Rewritten when the pin differs from the last one written or the file has gone from the
    // folder.
    if (security.pinsCertificate() && (security.pinnedCertificate != pinWritten || !QFile::exists(pinPath))) {
        if (const QString why = save(pinPath, security.pinnedCertificate); !why.isEmpty())
            return why;
        pinWritten = security.pinnedCertificate;
    }
    // pinPath never changes within the folder, so the section text changes only when the row or
    // the security choice does.
    const QString text = certificateSectionText(row, security, pinPath);
    const QString path = folder.filePath(u"freetds.conf"_s);
    // An identical section that is still on disk needs no write and no change to the environment.
    if (text == written && QFile::exists(path))
        return {};
    if (const QString why = save(path, text.toUtf8()); !why.isEmpty())
        return why;
    // written is a null QString only before the first successful write; the path is fixed, so
    // FREETDSCONF is set just once.
    if (written.isNull())
        qputenv("FREETDSCONF", QFile::encodeName(path));
    written = text;
    return {};
}

// The cause and text are set; the remaining member is value-initialised, and openCentral fills in
// the security used afterwards.
CentralFailure failure(CentralFailure::Cause cause, const QString& text)
{
    return {cause, text, {}};
}

// Shared by openCentral and probeKeptCentral so a silent server reads the same in both.
CentralFailure probeSilent(const QString& server)
{
    return failure(CentralFailure::Cause::ProbeSilent,
                   u"The central server %1 does not answer the probe."_s.arg(server));
}

// Tells whether an open connection still fits the settings without holding them in the clear.
QByteArray settingsDigest(const ServerSettings& row, const CentralSecurity& security)
{
    // Each part is preceded by its length, so boundaries cannot shift: "ab"+"c" hashes "2ab1c" and
    // "a"+"bc" hashes "1a2bc". The connection string carries the password, so a new password
    // changes the digest while only the hash is kept.
    QCryptographicHash digest(QCryptographicHash::Sha256);
    for (const QByteArray& part :
         {centralConnectionString(row, security).toUtf8(), security.cafile.toUtf8(),
          security.pinnedCertificate, QByteArray(security.uncheckedAccepted ? "unchecked" : "")}) {
        digest.addData(QByteArray::number(part.size()));
        digest.addData(part);
    }
    return digest.result();
}

// Case-insensitive substring test; true at the first needle found.
bool mentionsAny(const QString& text, std::initializer_list<const char16_t*> needles)
{
    for (const char16_t* needle : needles) {
        if (text.contains(QStringView(needle), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// One word per cause, for `journalctl CORVANE_REASON=...`.
QString reasonWord(CentralFailure::Cause cause)
{
    using Cause = CentralFailure::Cause;
    // Other, and any value not listed, falls through to "other" below the switch.
    switch (cause) {
    case Cause::None:
        return u"connected"_s;
    case Cause::SettingsUnreadable:
        return u"settings-unreadable"_s;
    case Cause::NotConfigured:
        return u"not-configured"_s;
    case Cause::UnusableValue:
        return u"unusable-value"_s;
    case Cause::ProbeSilent:
        return u"probe-silent"_s;
    case Cause::NothingListening:
        return u"nothing-listening"_s;
    case Cause::NoAnswer:
        return u"no-answer"_s;
    case Cause::NoEncryption:
        return u"no-encryption"_s;
    case Cause::CertificateRefused:
        return u"certificate-refused"_s;
    case Cause::CertificateChanged:
        return u"certificate-changed"_s;
    case Cause::CertificateUntrusted:
        return u"certificate-untrusted"_s;
    case Cause::FallbackCertificate:
        return u"fallback-certificate"_s;
    case Cause::LoginRefused:
        return u"login-refused"_s;
    case Cause::NoSuchDatabase:
        return u"no-such-database"_s;
    case Cause::DriverMissing:
        return u"driver-missing"_s;
    case Cause::Other:
        break;
    }
    return u"other"_s;
}

} // namespace

// Two forms: with a checked certificate the string only names the freetds.conf section plus
// database and credentials; otherwise it names server, port, TDS version and encryption itself.
QString centralConnectionString(const ServerSettings& row, const CentralSecurity& security)
{
    if (security.checksCertificate()) {
        // FreeTDS takes a CA file only from a freetds.conf section, never from the connection
        // string: the section (see writeCertificateSection) names the server, port, version and
        // encryption instead of the string.
        return u"Driver={SQL Server};"_s + u"Servername="_s + kCertificateSection + u";"_s + u"Database="_s +
               odbcValue(row.serverdatabase) + u";"_s + u"Uid="_s + odbcValue(row.serveruid) + u";"_s +
               u"Pwd="_s + odbcValue(row.serverpwd) + u";"_s;
    }
    // Every value goes through odbcValue, so a ';' in a password cannot end the field early.
    QString text = u"Driver={SQL Server};"_s + u"Server="_s + odbcValue(row.servername) + u";"_s +
                   u"Database="_s + odbcValue(row.serverdatabase) + u";"_s + u"Uid="_s +
                   odbcValue(row.serveruid) + u";"_s + u"Pwd="_s + odbcValue(row.serverpwd) + u";"_s;
    // Named in the string because FreeTDS reads neither odbcinst.ini nor freetds.conf for a
    // connection that names its server directly.
    text += u"Port=%1;TDS_Version=7.4;"_s.arg(TdsEndpoint::kPort);
    // Any encryption setting other than Off is sent as require.
    text += security.encryption == CentralSecurity::Encryption::Off ? u"Encryption=off;"_s
                                                                    : u"Encryption=require;"_s;
    return text;
}

// With a pin, the section's ca file is the pinned certificate and the host-name check is off; with
// a CA file, that file is the anchor and the host name must match. The server address is trimmed
// here as in the probes.
QString certificateSectionText(const ServerSettings& row, const CentralSecurity& security,
                               const QString& pinnedCertificateFile)
{
    // A pinned certificate is its own trust anchor: the driver accepts exactly that certificate, so
    // the name it carries does not matter (a server's own certificate rarely names its address).
    const bool pinned = security.pinsCertificate();
    return u"# Written by the Corvane station for its connection to the central server.\n"
           u"[%1]\n\thost = %2\n\tport = %3\n\ttds version = 7.4\n\tencryption = require\n"
           u"\tca file = %4\n\tcheck certificate hostname = %5\n"_s.arg(
               kCertificateSection, row.servername.trimmed(), QString::number(TdsEndpoint::kPort),
               pinned ? pinnedCertificateFile : security.cafile, pinned ? u"no"_s : u"yes"_s);
}

// Used when the certificate fetched during a failed login differs from the pinned fingerprint; the
// text ends with the command that trusts the new one.
QString certificateChangedText(const QString& server, const ServerCertificate& presented,
                               const QString& pinnedFingerprint)
{
    QString text = u"The server %1 presented a certificate other than the trusted one: it presents %2 (%3), "
                   u"the station trusts %4. Nothing was sent to it. If the server's certificate was "
                   u"renewed, trust the new one with: %5"_s.arg(server, presented.fingerprint(),
                                                                presented.subject(), pinnedFingerprint,
                                                                QString::fromUtf16(kTrustServerCommand));
    // When the presented certificate is SQL Server's fallback one, the warning about pinning it is
    // appended.
    if (presented.isSqlServerFallback())
        text += u" (but see first: "_s + fallbackCertificateText(server) + u")"_s;
    return text;
}

QString fallbackCertificateText(const QString& server)
{
    return u"The server %1 presents SQL Server's own fallback certificate (CN=SSL_Self_Signed_Fallback), "
           u"which SQL Server makes anew each time its service starts: pinned, it would take the gate "
           u"down at the server's next restart, so it is not pinned. Either give SQL Server a "
           u"certificate of its own (see the install guide) and trust that one, or accept an unchecked "
           u"server explicitly with: corvane-settings set-certificate none"_s.arg(server);
}

// Structural, never by the password's letters: a short password replaced wherever its letters
// stand would mangle the driver's words and so spell itself out.
QString withoutSecrets(QString text)
{
    // Matches "Pwd", optional spaces, "=", then either a braced value (where "}}" stands for one
    // brace) or everything up to the next ';'. Example: "Pwd={a;b}}c};Uid=x" becomes
    // "Pwd=******;Uid=x", the kept group 1 holding "Pwd=".
    static const QRegularExpression pwdField(u"(Pwd\\s*=\\s*)(\\{(?:[^}]|\\}\\})*\\}|[^;]*)"_s,
                                             QRegularExpression::CaseInsensitiveOption);
    text.replace(pwdField, u"\\1******"_s);
    return text;
}

} // namespace corvane::DBConnection

namespace corvane {

using namespace DBConnection;

// Both handles run on the same DatabaseThreads, whose waits come from the caller.
StationDatabases::StationDatabases(WaitsInProgress& waits)
    : m_threads(waits), m_central(m_threads, u"cnCentral"_s), m_test(m_threads, u"cnTest"_s)
{
}

// The threads end with m_threads, after the connections are released.
StationDatabases::~StationDatabases() = default;

// The driver's own words first; where they only say that no connection was made, the server is
// asked directly what stands in the way.
QCoro::Task<CentralFailure> StationDatabases::explainLoginFailure(QString driverText, ServerSettings row,
                                                                  CentralSecurity security)
{
    using Cause = CentralFailure::Cause;
    // The driver's text with the password masked and runs of whitespace collapsed, appended to
    // most explanations.
    const QString detail = u" (the driver said: %1)"_s.arg(withoutSecrets(driverText).simplified());
    // SQL Server refuses a login to a database it cannot open with both messages; the database is
    // the cause.
    static const QRegularExpression noDatabase(u"Cannot open database|database \"[^\"]*\" does not exist"_s,
                                               QRegularExpression::CaseInsensitiveOption);
    // The word checks run in order and the first that matches decides; the database check comes
    // before the login check because SQL Server sends both messages for an unopenable database.
    if (noDatabase.match(driverText).hasMatch())
        co_return failure(Cause::NoSuchDatabase,
                          u"The server %1 accepted the login but cannot open the database \"%2\" for it: the "
                          u"database does not exist or the login has no access to it."_s.arg(
                              row.servername, row.serverdatabase) +
                              detail);
    if (mentionsAny(driverText,
                    {u"Login failed for user", u"password authentication failed", u"authentication failed"}))
        co_return failure(
            Cause::LoginRefused,
            u"The server %1 refused the login \"%2\": the login name or the password is wrong, "
            u"or the server does not allow SQL Server logins."_s.arg(row.servername, row.serveruid) +
                detail);
    if (mentionsAny(driverText,
                    {u"Can't open lib", u"Data source name not found", u"Driver's SQLAllocHandle"}))
        co_return failure(
            Cause::DriverMissing,
            u"The ODBC driver \"SQL Server\" is not installed or not registered (see odbcinst -q -d)."_s +
                detail);
    // These words go straight to NoAnswer without asking the server, and without the detail
    // suffix.
    if (mentionsAny(driverText, {u"still waiting", u"stuck"}))
        co_return failure(Cause::NoAnswer, u"The server %1 does not answer: "_s.arg(row.servername) +
                                               withoutSecrets(driverText));

    // Same driver text, server, pin and CA file give the same explanation, so a repeated failure
    // does not probe the server again.
    const QString diagnosisKey = driverText + row.servername + security.pinnedFingerprint() + security.cafile;
    // A changed certificate is looked at again each time: what the server presents may change
    // while the driver's words stay the same.
    // Returned as copies: QCoro 0.8 moves out of any lvalue handed to co_return, which would leave
    // the remembered explanation empty for the next failure.
    if (m_diagnosedMessage == diagnosisKey && m_diagnosis.cause != Cause::CertificateChanged)
        co_return CentralFailure(m_diagnosis);
    // Only a pinned certificate is fetched; a failed fetch or a matching fingerprint falls through
    // to the general probe below.
    if (security.pinsCertificate()) {
        // The driver only says that the handshake failed; what the server presents says whether
        // it is another server, or the same one with a new certificate.
        const auto fetched = co_await TdsEndpoint::fetchCertificate(
            m_threads.waits(), row.servername.trimmed(), TdsEndpoint::kPort,
            m_threads.loginTimeoutSeconds() * 1000);
        // A differing fingerprint is cached but, by the check above, never reused from the cache.
        if (fetched.certificate && fetched.certificate->fingerprint() != security.pinnedFingerprint()) {
            m_diagnosedMessage = diagnosisKey;
            m_diagnosis = failure(
                Cause::CertificateChanged,
                certificateChangedText(row.servername, *fetched.certificate, security.pinnedFingerprint()));
            co_return CentralFailure(m_diagnosis);
        }
    }
    // Asks the server's TDS port what it is; the four states map to the four causes below.
    const TdsEndpoint::Answer answer = co_await TdsEndpoint::ask(m_threads.waits(), row.servername.trimmed());
    CentralFailure explained;
    switch (answer.state) {
    case TdsEndpoint::Answer::State::NothingListening:
        explained =
            failure(Cause::NothingListening,
                    u"Nothing accepts connections on %1 port %2: SQL Server is not running there, does "
                    u"not listen on TCP port %2, or a firewall refuses the connection."_s.arg(
                        row.servername, QString::number(TdsEndpoint::kPort)) +
                        detail);
        break;
    case TdsEndpoint::Answer::State::NoAnswer:
        explained = failure(Cause::NoAnswer,
                            u"The server %1 took no connection or gave no answer on port %2 in time."_s.arg(
                                row.servername, QString::number(TdsEndpoint::kPort)) +
                                detail);
        break;
    case TdsEndpoint::Answer::State::NotSqlServer:
        explained = failure(Cause::Other, u"Something answers on %1 port %2, but it is not SQL Server."_s.arg(
                                              row.servername, QString::number(TdsEndpoint::kPort)) +
                                              detail);
        break;
    case TdsEndpoint::Answer::State::Answered:
        // cannotEncrypt matters only when encryption is required; with encryption off the login
        // failure falls to the later branches.
        if (answer.cannotEncrypt && security.encryption == CentralSecurity::Encryption::Required)
            explained = failure(
                Cause::NoEncryption,
                u"The server %1 cannot encrypt the connection, and the station only logs in encrypted. Give "
                u"SQL Server a certificate, or (not recommended) switch encryption off with "
                u"\"corvane-settings set-encryption off\"."_s.arg(row.servername) +
                    detail);
        else if (security.pinsCertificate())
            explained =
                failure(Cause::CertificateRefused,
                        u"The server %1 answers, but the encrypted connection with its pinned "
                        u"certificate %2 failed."_s.arg(row.servername, security.pinnedFingerprint()) +
                            detail);
        else if (security.checksCertificate())
            explained =
                failure(Cause::CertificateRefused,
                        u"The server %1 answers, but its certificate was refused: it is not signed by "
                        u"the stored CA file %2, or it does not name the address %1."_s.arg(row.servername,
                                                                                            security.cafile) +
                            detail);
        else
            explained =
                failure(Cause::Other, u"The server %1 answers on port %2, but the login failed."_s.arg(
                                          row.servername, QString::number(TdsEndpoint::kPort)) +
                                          detail);
        break;
    }
    // Every explanation reached through the probe is remembered under its key, replacing the
    // previous one.
    m_diagnosedMessage = diagnosisKey;
    m_diagnosis = explained;
    co_return explained;
}

QCoro::Task<CentralFailure> StationDatabases::openCentral(CentralConnection& handle, ServerSettings row,
                                                          bool probe, std::optional<CentralSecurity> chosen)
{
    using Cause = CentralFailure::Cause;
    // The four stored values are checked in this order and the first problem ends the open before
    // any network traffic.
    const std::pair<ValueRules::CentralField, QString> fields[] = {
        {ValueRules::CentralField::Server, row.servername},
        {ValueRules::CentralField::Database, row.serverdatabase},
        {ValueRules::CentralField::Login, row.serveruid},
        {ValueRules::CentralField::Password, row.serverpwd},
    };
    const QString names[] = {u"server address"_s, u"database name"_s, u"login"_s, u"password"_s};
    // names[i] is the wording for fields[i], so the two arrays must keep the same order.
    for (int i = 0; i < 4; ++i) {
        const QString why = ValueRules::centralValueProblemText(fields[i].first, fields[i].second);
        if (!why.isEmpty())
            co_return failure(Cause::UnusableValue, u"The stored %1 cannot be used: %2"_s.arg(names[i], why));
    }
    // Only ReconnectCentral asks for the probe; TestCentralConnection goes straight to the login.
    if (probe && !co_await modPing::PingHost(m_threads.waits(), row.servername))
        co_return probeSilent(row.servername);
    CORVANE_STAGE(ProbeDone);
    // Unreadable, the choice falls back to its safe default: encrypted.
    SettingsRead<CentralSecurity> security;
    // A choice handed in (from the test) is used as is, without reading the store.
    if (chosen)
        security.values = *chosen;
    else
        security = SettingsStore::readCentralSecurity(m_settings);
    // A pin whose fingerprint cannot be derived fails here, before the section or the login.
    if (security.values.pinsCertificate() && security.values.pinnedFingerprint().isEmpty())
        co_return failure(Cause::CertificateRefused,
                          u"The stored pinned certificate cannot be read; trust the server's certificate "
                          u"again with: "_s +
                              QString::fromUtf16(kTrustServerCommand));
    if (security.values.checksCertificate()) {
        // Written before replaceAndOpen, because the driver reads the section through FREETDSCONF
        // when it logs in.
        const QString why = writeCertificateSection(row, security.values);
        if (!why.isEmpty())
            co_return failure(Cause::CertificateRefused,
                              u"The certificate check could not be set up for the driver: "_s + why);
    }
    const CentralOpenResult opened =
        co_await handle.replaceAndOpen(centralConnectionString(row, security.values));
    CORVANE_STAGE(LoginDone);
    CentralFailure outcome;
    // The digest is stamped only on success, so openedFrom() stays empty after a failed login and
    // keptCentral will not keep that handle.
    if (opened.ok)
        handle.setOpenedFrom(settingsDigest(row, security.values));
    else
        outcome = co_await explainLoginFailure(opened.error, row, security.values);
    // Set on success and failure alike so journalCentral can name the encryption and trust used.
    outcome.used = security.values;
    co_return outcome;
}

// Always replaces m_lastFailure and journals it; true only when the central login succeeded.
QCoro::Task<bool> StationDatabases::ReconnectCentral()
{
    using Cause = CentralFailure::Cause;
    const auto stored = SettingsStore::readServer(m_settings);
    CORVANE_STAGE(SettingsRead);
    if (stored.failed()) {
        m_lastFailure =
            failure(Cause::SettingsUnreadable, u"The settings database could not be read: "_s + stored.error);
        journalCentral(m_lastFailure, nullptr);
        co_return false;
    }
    if (!stored.hasRow()) {
        m_lastFailure = failure(Cause::NotConfigured, u"No central server is configured."_s);
        journalCentral(m_lastFailure, nullptr);
        co_return false;
    }
    m_lastFailure = co_await openCentral(m_central, stored.values, true);
    journalCentral(m_lastFailure, &stored.values);
    co_return !m_lastFailure.failed();
}

// Returns the stored settings only when the central handle is open and the digest of the settings
// as they stand equals the one stamped at login; any change, the password included, yields nullopt
// and so a fresh login.
std::optional<StationDatabases::KeptCentral> StationDatabases::keptCentral()
{
    const QByteArray openedFrom = m_central.openedFrom();
    if (openedFrom.isEmpty())
        return std::nullopt;
    // Whatever cannot be read here is read and reported again by the fresh login that follows.
    const auto stored = SettingsStore::readServer(m_settings);
    CORVANE_STAGE(SettingsRead);
    if (!stored.hasRow())
        return std::nullopt;
    const auto security = SettingsStore::readCentralSecurity(m_settings);
    // Unlike openCentral, an unreadable security choice here does not fall back to the default:
    // the kept connection is simply not kept.
    if (security.failed() || settingsDigest(stored.values, security.values) != openedFrom)
        return std::nullopt;
    return KeptCentral{stored.values, security.values};
}

// Pings only, no login. On an answer the failure is cleared and the kept security recorded, so the
// journal line reads as connected.
QCoro::Task<bool> StationDatabases::probeKeptCentral(KeptCentral kept)
{
    const QString server = kept.row.servername;
    const bool answered = co_await modPing::PingHost(m_threads.waits(), server);
    if (answered) {
        m_lastFailure = CentralFailure{};
        m_lastFailure.used = kept.security;
    } else {
        m_lastFailure = probeSilent(server);
    }
    journalCentral(m_lastFailure, &kept.row);
    co_return answered;
}

// Records a kept connection whose statement ran out of time, with the password masked from the
// error.
void StationDatabases::keptCentralHung(const KeptCentral& kept, const QString& error)
{
    m_lastFailure =
        failure(CentralFailure::Cause::NoAnswer,
                u"The server %1 does not answer: "_s.arg(kept.row.servername) + withoutSecrets(error));
    journalCentral(m_lastFailure, &kept.row);
}

QCoro::Task<bool> StationDatabases::TestCentralConnection(QString server, QString database, QString login,
                                                          QString password)
{
    // With no security given, openCentral reads the stored choice.
    return TestCentralConnection(ServerSettings{server, database, login, password}, std::nullopt);
}

QCoro::Task<bool> StationDatabases::TestCentralConnection(ServerSettings row,
                                                          std::optional<CentralSecurity> security)
{
    // Uses m_test without the ping probe, so the central connection is never touched by a test.
    m_lastFailure = co_await openCentral(m_test, row, false, security);
    if (m_lastFailure.failed()) {
        // A failed test only releases the handle; a successful one closes its connection so it
        // does not stay open.
        m_test.release();
        co_return false;
    }
    co_await m_test.close();
    co_return true;
}

// Writes a line only when the state text changes, or when an unchecked connection is due for its
// reminder.
void StationDatabases::journalCentral(const CentralFailure& failure, const ServerSettings* row)
{
    QString state = failure.text;
    const CentralSecurity& security = failure.used;
    const bool unchecked =
        security.encryption == CentralSecurity::Encryption::Required && !security.checksCertificate();
    // The success state includes the fingerprint and CA file, so a change of trust anchor is
    // journalled anew.
    if (!failure.failed()) {
        state = security.encryption == CentralSecurity::Encryption::Off ? u"connected, unencrypted"_s
                : unchecked                                             ? u"connected, unchecked"_s
                            : u"connected "_s + security.pinnedFingerprint() + security.cafile;
    }
    // An unchecked server is named again now and then, so the line never scrolls out of sight
    // while a gate runs that way.
    const QDateTime now = SystemClock().now();
    // A reminder is due on the first unchecked connection, an hour after the last one, or when the
    // clock has gone back before it.
    const bool remind = !failure.failed() && unchecked &&
                        (!m_uncheckedSaid.isValid() ||
                         m_uncheckedSaid.secsTo(now) >= kUncheckedReminderSeconds || now < m_uncheckedSaid);
    if (m_journalled && *m_journalled == state && !remind)
        return;
    m_journalled = state;
    // Unencrypted and unchecked successes get their own reason words; everything else takes the
    // cause's word.
    const QString reason = !failure.failed() && security.encryption == CentralSecurity::Encryption::Off
                               ? u"connected-unencrypted"_s
                           : !failure.failed() && unchecked ? u"connected-unchecked"_s
                                                            : reasonWord(failure.cause);
    const journal::FieldsScope fields(
        {failure.failed() ? journal::MessageId::kCentralNotConnected : journal::MessageId::kCentralConnected,
         nullptr, reason});
    // row is dereferenced only in the success branches; the callers that pass nullptr do so only
    // for failures.
    if (failure.failed()) {
        qCWarning(journal::central, "no database connection: %s",
                  qUtf8Printable(withoutSecrets(failure.text)));
    } else if (security.encryption == CentralSecurity::Encryption::Off) {
        qCWarning(journal::central,
                  "connected to the database %s on %s WITHOUT encryption: switched off by the administrator "
                  "(corvane-settings set-encryption)",
                  qUtf8Printable(row->serverdatabase), qUtf8Printable(row->servername));
    } else if (unchecked) {
        // Updated only when the unchecked line is actually written, so the hour counts from the
        // last warning shown.
        m_uncheckedSaid = now;
        qCWarning(journal::central,
                  "connected to the database %s on %s, encrypted but certificate NOT checked: whoever takes "
                  "the server's address receives the login. %s",
                  qUtf8Printable(row->serverdatabase), qUtf8Printable(row->servername),
                  security.uncheckedAccepted
                      ? "The administrator chose this (corvane-settings set-certificate none)."
                      : "Pin the server's certificate with: corvane-settings trust-server");
    } else if (security.pinsCertificate()) {
        qCInfo(journal::central, "connected to the database %s on %s (encrypted, pinned certificate %s)",
               qUtf8Printable(row->serverdatabase), qUtf8Printable(row->servername),
               qUtf8Printable(security.pinnedFingerprint()));
    } else {
        qCInfo(journal::central,
               "connected to the database %s on %s (encrypted, certificate checked against %s)",
               qUtf8Printable(row->serverdatabase), qUtf8Printable(row->servername),
               qUtf8Printable(security.cafile));
    }
}

// Releases the handles before ending the threads; resetting the journal state and cached diagnosis
// makes the next state and explanation be written and worked out again. False means a database
// thread is still stuck in a driver call.
bool StationDatabases::shutdown()
{
    m_test.release();
    m_central.release();
    m_settings.release();
    const bool ended = m_threads.shutdown();
    m_journalled.reset();
    m_diagnosedMessage.clear();
    return ended;
}

} // namespace corvane
