#include "data/DBConnection.h"
#include "data/SettingsJournal.h"
#include "data/SettingsService.h"
#include "data/TdsEndpoint.h"
#include "values/ValueRules.h"

using namespace Qt::StringLiterals;

namespace corvane::SettingsService {
namespace {

QString serverChange(const ServerSettings& settings)
{
    return u"server settings changed: server %1, database %2"_s.arg(settings.servername,
                                                                    settings.serverdatabase);
}

std::function<void()>& beforeCentralOpen()
{
    static std::function<void()> hook;
    return hook;
}

} // namespace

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

CertificateCheck checkServerCertificate(const QString& server, bool replacingOtherChecks)
{
    using Cause = DBConnection::CentralFailure::Cause;
    using State = CertificateCheck::State;
    CertificateCheck check;
    const CentralSecurity security = SettingsStore::readCentralSecurity(DBConnection::cnSettings()).values;
    check.pinnedFingerprint = security.pinnedFingerprint();
    const bool otherCheck =
        !security.cafile.isEmpty() || (security.uncheckedAccepted && !security.pinsCertificate());
    if (security.encryption == CentralSecurity::Encryption::Off || (otherCheck && !replacingOtherChecks)) {
        check.state = State::NotChecked;
        return check;
    }
    const auto answer = TdsEndpoint::fetchCertificate(server.trimmed(), TdsEndpoint::kPort,
                                                      CentralConnection::loginTimeoutSeconds() * 1000);
    check.reachedServer = answer.connected;
    if (!answer.certificate) {
        using Answer = TdsEndpoint::CertificateAnswer::State;
        const Cause cause = answer.state == Answer::NothingListening ? Cause::NothingListening
                            : answer.state == Answer::NoAnswer       ? Cause::NoAnswer
                            : answer.state == Answer::CannotEncrypt  ? Cause::NoEncryption
                                                                     : Cause::Other;
        check.failure = {cause, answer.problemText(server.trimmed()), security};
        return check;
    }
    check.presented = answer.certificate;
    if (answer.certificate->fingerprint() == check.pinnedFingerprint) {
        check.state = State::Trusted;
        return check;
    }
    if (answer.certificate->isSqlServerFallback()) {
        check.state = State::Fallback;
        check.failure = {Cause::FallbackCertificate, DBConnection::fallbackCertificateText(server.trimmed()),
                         security};
        return check;
    }
    if (check.pinnedFingerprint.isEmpty()) {
        check.state = State::NotPinnedYet;
        return check;
    }
    check.state = State::Changed;
    check.failure = {
        Cause::CertificateChanged,
        DBConnection::certificateChangedText(server.trimmed(), *answer.certificate, check.pinnedFingerprint),
        security};
    return check;
}

bool pinServerCertificate(const ServerCertificate& certificate, QString* error)
{
    if (certificate.isSqlServerFallback()) {
        if (error)
            *error = u"SQL Server's fallback certificate is made anew at every start of its service and is "
                     u"never pinned."_s;
        return false;
    }
    auto security = SettingsStore::readCentralSecurity(DBConnection::cnSettings());
    if (security.failed()) {
        if (error)
            *error = security.error;
        return false;
    }
    security.values.pin(certificate.pem());
    QString why;
    const bool written =
        SettingsStore::writeCentralSecurity(DBConnection::cnSettings(), security.values, &why);
    journalWrite(written,
                 u"pinned the central server's certificate %1 (%2)"_s.arg(certificate.fingerprint(),
                                                                          certificate.subject()),
                 why);
    if (!written && error)
        *error = why;
    return written;
}

namespace {

// The stored choice with `certificate` trusted instead of whatever checked the server before.
CentralSecurity storedSecurityPinnedTo(const ServerCertificate& certificate)
{
    CentralSecurity security = SettingsStore::readCentralSecurity(DBConnection::cnSettings()).values;
    security.pin(certificate.pem());
    return security;
}

// The security a test or an update logs in with: the stored choice, or the stored choice with a
// certificate the administrator has just confirmed. nullopt when nothing may be sent to the server.
std::optional<std::optional<CentralSecurity>> securityForLogin(const ServerSettings& settings,
                                                               DBConnection::CentralFailure* failure,
                                                               const ConfirmCertificate& confirm,
                                                               std::optional<ServerCertificate>* confirmed)
{
    using State = CertificateCheck::State;
    const CertificateCheck check = checkServerCertificate(settings.servername);
    switch (check.state) {
    case State::NoCertificate:
        // A server that let its login time pass without even taking the connection would only do
        // so again.
        if (check.failure.cause == DBConnection::CentralFailure::Cause::NoAnswer && !check.reachedServer) {
            *failure = check.failure;
            return std::nullopt;
        }
        // Otherwise the login is tried as the station would, so the driver's own failure says what
        // stands in the way; a pinned certificate still lets it reach no other server.
        return std::optional<CentralSecurity>();
    case State::NotChecked:
    case State::Trusted:
        return std::optional<CentralSecurity>();
    case State::Fallback:
        *failure = check.failure;
        return std::nullopt;
    case State::NotPinnedYet:
    case State::Changed:
        break;
    }
    if (!confirm || !confirm(check)) {
        *failure = check.state == State::Changed
                       ? check.failure
                       : DBConnection::CentralFailure{
                             DBConnection::CentralFailure::Cause::CertificateUntrusted,
                             u"The server's certificate %1 was not confirmed; nothing "
                             u"was sent to the server."_s.arg(check.presented->fingerprint()),
                             {}};
        return std::nullopt;
    }
    if (confirmed)
        *confirmed = check.presented;
    return std::optional<CentralSecurity>(storedSecurityPinnedTo(*check.presented));
}

} // namespace

ServerTest testServer(const ServerSettings& settings, DBConnection::CentralFailure* failure,
                      const ConfirmCertificate& confirm, std::optional<ServerCertificate>* confirmed)
{
    if (confirmed)
        confirmed->reset();
    if (anyBlank(fields(settings)))
        return ServerTest::Blank;
    if (const auto problem = serverValueProblem(settings)) {
        if (failure)
            *failure = {DBConnection::CentralFailure::Cause::UnusableValue, problem->text, {}};
        return ServerTest::Unusable;
    }
    DBConnection::CentralFailure refused;
    const auto security = securityForLogin(settings, &refused, confirm, confirmed);
    if (!security) {
        if (failure)
            *failure = refused;
        return ServerTest::Failed;
    }
    const bool connected = DBConnection::TestCentralConnection(settings, *security);
    if (failure)
        *failure = DBConnection::lastCentralFailureCause();
    return connected ? ServerTest::Succeeded : ServerTest::Failed;
}

ServerUpdate updateServer(const ServerSettings& settings, const std::function<bool()>& saveAnyway,
                          QString* error, const ConfirmCertificate& confirm)
{
    if (anyBlank(fields(settings)))
        return ServerUpdate::Blank;
    if (const auto problem = serverValueProblem(settings)) {
        if (error)
            *error = problem->text;
        return ServerUpdate::Unusable;
    }
    DBConnection::CentralFailure tested;
    std::optional<ServerCertificate> confirmed;
    // The row and a confirmed certificate go together: a pin without its server's row (or the other
    // way round) would take the gate down at its next login.
    auto writeRow = [&](QString* why) {
        if (!SettingsStore::writeServer(DBConnection::cnSettings(), settings, why))
            return false;
        return !confirmed || pinServerCertificate(*confirmed, why);
    };
    switch (testServer(settings, &tested, confirm, &confirmed)) {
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
            const bool written = writeRow(&why);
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
    std::optional<CentralSecurity> security;
    if (confirmed)
        security = storedSecurityPinnedTo(*confirmed);
    const DBConnection::CentralFailure opened =
        DBConnection::openCentral(candidate, settings, false, security);
    if (opened.failed()) {
        if (error)
            *error = opened.text;
        return ServerUpdate::ConnectionFailed;
    }
    QString why;
    const bool written = writeRow(&why);
    journalWrite(written, serverChange(settings), why);
    if (error)
        *error = why;
    if (!written)
        return ServerUpdate::WriteFailed;
    DBConnection::cnCentral().adoptFrom(candidate);
    return ServerUpdate::Saved;
}

void setBeforeCentralOpenForTesting(std::function<void()> hook)
{
    beforeCentralOpen() = std::move(hook);
}

} // namespace corvane::SettingsService
