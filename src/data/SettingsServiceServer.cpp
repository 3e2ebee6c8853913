/*
 * Tests and saves the central server's connection settings. testServer first checks the values. It
 * then lets securityForLogin ask checkServerCertificate what the server presents, and decide
 * whether a login may be tried and with which security. A new or changed certificate must first be
 * confirmed through the caller's `confirm` callback. updateServer runs that test: on failure it
 * saves only if `saveAnyway` agrees; on success it opens a candidate connection, and cnCentral
 * adopts it only after the server row and any confirmed pin are written.
 */
#include "data/DBConnection.h"
#include "data/SettingsJournal.h"
#include "data/SettingsService.h"
#include "data/TdsEndpoint.h"
#include "values/ValueRules.h"

using namespace Qt::StringLiterals;

namespace corvane {
using ServerValueProblem = SettingsService::ServerValueProblem;
using CertificateCheck = SettingsService::CertificateCheck;
using ConfirmCertificate = SettingsService::ConfirmCertificate;
using ServerTest = SettingsService::ServerTest;
using ServerTestOutcome = SettingsService::ServerTestOutcome;
using ServerUpdate = SettingsService::ServerUpdate;
using ServerUpdateOutcome = SettingsService::ServerUpdateOutcome;

namespace {

// Journal text for a saved change; the login and password are left out.
QString serverChange(const ServerSettings& settings)
{
    return u"server settings changed: server %1, database %2"_s.arg(settings.servername,
                                                                    settings.serverdatabase);
}

} // namespace

// Checks the values in the order fields() returns them, matched by index to `kinds` and `names`.
// The first problem found is returned together with its index. The server address must also pass
// the device address rule.
std::optional<ServerValueProblem> SettingsService::serverValueProblem(const ServerSettings& settings)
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

// Decides how the certificate the server presents stands against the pinned one. Nothing is
// fetched when encryption is off, or when a CA file or an accepted unchecked certificate already
// decides trust and the caller does not mean to replace it. The order of the tests matters: a
// certificate matching the pin is Trusted before the fallback test, the fallback certificate is
// flagged even when nothing is pinned, and only after both does an empty pin give NotPinnedYet
// rather than Changed.
QCoro::Task<CertificateCheck> SettingsService::checkServerCertificate(QString server,
                                                                      bool replacingOtherChecks)
{
    using Cause = DBConnection::CentralFailure::Cause;
    using State = CertificateCheck::State;
    CertificateCheck check;
    const CentralSecurity security = SettingsStore::readCentralSecurity(m_databases.cnSettings()).values;
    check.pinnedFingerprint = security.pinnedFingerprint();
    // An accepted unchecked server counts as another check only while no certificate is pinned;
    // once one is pinned, the pin is what gets checked.
    const bool otherCheck =
        !security.cafile.isEmpty() || (security.uncheckedAccepted && !security.pinsCertificate());
    if (security.encryption == CentralSecurity::Encryption::Off || (otherCheck && !replacingOtherChecks)) {
        check.state = State::NotChecked;
        co_return check;
    }
    // Waits no longer than the login timeout, converted to milliseconds.
    const auto answer = co_await TdsEndpoint::fetchCertificate(
        m_databases.threads().waits(), server.trimmed(), TdsEndpoint::kPort,
        m_databases.threads().loginTimeoutSeconds() * 1000);
    check.reachedServer = answer.connected;
    // No certificate came back. The answer's state is turned into the cause a login failure would
    // report, and reachedServer tells whether the connection was taken at all.
    if (!answer.certificate) {
        using Answer = TdsEndpoint::CertificateAnswer::State;
        const Cause cause = answer.state == Answer::NothingListening ? Cause::NothingListening
                            : answer.state == Answer::NoAnswer       ? Cause::NoAnswer
                            : answer.state == Answer::CannotEncrypt  ? Cause::NoEncryption
                                                                     : Cause::Other;
        check.failure = {cause, answer.problemText(server.trimmed()), security};
        co_return check;
    }
    check.presented = answer.certificate;
    if (answer.certificate->fingerprint() == check.pinnedFingerprint) {
        check.state = State::Trusted;
        co_return check;
    }
    if (answer.certificate->isSqlServerFallback()) {
        check.state = State::Fallback;
        check.failure = {Cause::FallbackCertificate, DBConnection::fallbackCertificateText(server.trimmed()),
                         security};
        co_return check;
    }
    if (check.pinnedFingerprint.isEmpty()) {
        check.state = State::NotPinnedYet;
        co_return check;
    }
    check.state = State::Changed;
    check.failure = {
        Cause::CertificateChanged,
        DBConnection::certificateChangedText(server.trimmed(), *answer.certificate, check.pinnedFingerprint),
        security};
    co_return check;
}

// Reads the stored security choice, pins the certificate's PEM into it, writes it back and
// journals the fingerprint and subject. The fallback certificate is refused before anything is
// read.
bool SettingsService::pinServerCertificate(const ServerCertificate& certificate, QString* error)
{
    if (certificate.isSqlServerFallback()) {
        if (error)
            *error = u"SQL Server's fallback certificate is made anew at every start of its service and is "
                     u"never pinned."_s;
        return false;
    }
    auto security = SettingsStore::readCentralSecurity(m_databases.cnSettings());
    if (security.failed()) {
        if (error)
            *error = security.error;
        return false;
    }
    security.values.pin(certificate.pem());
    QString why;
    const bool written = SettingsStore::writeCentralSecurity(m_databases.cnSettings(), security.values, &why);
    journalSettingsWrite(written,
                         u"pinned the central server's certificate %1 (%2)"_s.arg(certificate.fingerprint(),
                                                                                  certificate.subject()),
                         why);
    if (!written && error)
        *error = why;
    return written;
}

namespace {

// The stored choice with `certificate` trusted instead of whatever checked the server before.
CentralSecurity storedSecurityPinnedTo(SettingsConnection& store, const ServerCertificate& certificate)
{
    // A read failure is not reported here. readCentralSecurity then hands back the default choice,
    // and that is what gets pinned.
    CentralSecurity security = SettingsStore::readCentralSecurity(store).values;
    security.pin(certificate.pem());
    return security;
}

// The security a test or an update logs in with: the stored choice, or the stored choice with a
// certificate the administrator has just confirmed. Refused when nothing may be sent to the server.
struct LoginSecurity
{
    bool refused = false;
    DBConnection::CentralFailure failure; // why it was refused
    // Empty means the login uses the stored choice.
    std::optional<CentralSecurity> security;
    // The certificate the administrator accepted; updateServer pins it when it saves.
    std::optional<ServerCertificate> confirmed;
};

LoginSecurity refusedLogin(const DBConnection::CentralFailure& failure)
{
    LoginSecurity login;
    login.refused = true;
    login.failure = failure;
    return login;
}

// `service` outlives the login it asks for.
QCoro::Task<LoginSecurity> securityForLogin(SettingsService* service, ServerSettings settings,
                                            ConfirmCertificate confirm)
{
    using State = CertificateCheck::State;
    // With no callback, or when the callback declines, the login is refused. A changed certificate
    // is refused with the mismatch reason; a first, unpinned one gets a message naming the
    // presented fingerprint.
    const CertificateCheck check = co_await service->checkServerCertificate(settings.servername);
    switch (check.state) {
    case State::NoCertificate:
        // A server that let its login time pass without even taking the connection would only do
        // so again.
        if (check.failure.cause == DBConnection::CentralFailure::Cause::NoAnswer && !check.reachedServer)
            co_return refusedLogin(check.failure);
        // Otherwise the login is tried as the station would, so the driver's own failure says what
        // stands in the way; a pinned certificate still lets it reach no other server.
        co_return LoginSecurity{};
    case State::NotChecked:
    case State::Trusted:
        co_return LoginSecurity{};
    case State::Fallback:
        co_return refusedLogin(check.failure);
    case State::NotPinnedYet:
    case State::Changed:
        break;
    }
    if (!confirm || !confirm(check)) {
        co_return refusedLogin(check.state == State::Changed
                                   ? check.failure
                                   : DBConnection::CentralFailure{
                                         DBConnection::CentralFailure::Cause::CertificateUntrusted,
                                         u"The server's certificate %1 was not confirmed; nothing "
                                         u"was sent to the server."_s.arg(check.presented->fingerprint()),
                                         {}});
    }
    // The login then uses the stored choice pinned to the confirmed certificate, so the test
    // reaches only the server that presented it. Nothing is written here.
    LoginSecurity login;
    login.confirmed = check.presented;
    login.security = storedSecurityPinnedTo(service->databases().cnSettings(), *check.presented);
    co_return login;
}

} // namespace

// Blank is checked before the value rules, so missing fields are told apart from wrong ones. After
// a login attempt, `failure` is whatever lastCentralFailureCause holds.
QCoro::Task<ServerTestOutcome> SettingsService::testServer(ServerSettings settings,
                                                           ConfirmCertificate confirm)
{
    ServerTestOutcome outcome;
    if (anyBlank(fields(settings))) {
        outcome.result = ServerTest::Blank;
        co_return outcome;
    }
    if (const auto problem = serverValueProblem(settings)) {
        outcome.result = ServerTest::Unusable;
        outcome.failure = {DBConnection::CentralFailure::Cause::UnusableValue, problem->text, {}};
        co_return outcome;
    }
    const LoginSecurity login = co_await securityForLogin(this, settings, confirm);
    outcome.confirmed = login.confirmed;
    if (login.refused) {
        outcome.result = ServerTest::Failed;
        outcome.failure = login.failure;
        co_return outcome;
    }
    // Logs in with the security from securityForLogin; an empty value means the stored choice.
    const bool connected = co_await m_databases.TestCentralConnection(settings, login.security);
    outcome.failure = m_databases.lastCentralFailureCause();
    outcome.result = connected ? ServerTest::Succeeded : ServerTest::Failed;
    co_return outcome;
}

// Repeats the blank and value checks before testServer, so no certificate question or network test
// runs for values that would be refused anyway.
QCoro::Task<ServerUpdateOutcome> SettingsService::updateServer(ServerSettings settings,
                                                               std::function<bool()> saveAnyway,
                                                               ConfirmCertificate confirm,
                                                               std::function<void()> beforeCentralOpen)
{
    if (anyBlank(fields(settings)))
        co_return ServerUpdateOutcome{ServerUpdate::Blank, {}};
    if (const auto problem = serverValueProblem(settings))
        co_return ServerUpdateOutcome{ServerUpdate::Unusable, problem->text};
    const ServerTestOutcome tested = co_await testServer(settings, confirm);
    // Kept so that writeRow can pin it right after the server row.
    const std::optional<ServerCertificate> confirmed = tested.confirmed;
    // The row and a confirmed certificate go together: a pin without its server's row (or the other
    // way round) would take the gate down at its next login.
    auto writeRow = [&](QString* why) {
        if (!SettingsStore::writeServer(m_databases.cnSettings(), settings, why))
            return false;
        // A failed row write skips the pin.
        return !confirmed || pinServerCertificate(*confirmed, why);
    };
    switch (tested.result) {
    case ServerTest::Blank:
        co_return ServerUpdateOutcome{ServerUpdate::Blank, {}};
    case ServerTest::Unusable:
        co_return ServerUpdateOutcome{ServerUpdate::Unusable, tested.failure.text};
    // A failed test saves only when saveAnyway exists and agrees. The live connection is left as
    // it is either way.
    case ServerTest::Failed:
        if (!saveAnyway || !saveAnyway())
            co_return ServerUpdateOutcome{ServerUpdate::NotSaved, {}};
        {
            QString why;
            const bool written = writeRow(&why);
            journalSettingsWrite(written, serverChange(settings), why);
            co_return ServerUpdateOutcome{
                written ? ServerUpdate::SavedAnyway : ServerUpdate::WriteFailedAfterAsk, why};
        }
    case ServerTest::Succeeded:
        break;
    }

    // The new connection opens on a handle of its own and takes cnCentral's place only once it is
    // open and the row is written, so a failure at either step leaves the station as it was.
    if (beforeCentralOpen)
        beforeCentralOpen();
    CentralConnection candidate(m_databases.threads(), u"cnCentral"_s);
    std::optional<CentralSecurity> security;
    // The candidate logs in pinned to the confirmed certificate, the same pin that writeRow
    // stores.
    if (confirmed)
        security = storedSecurityPinnedTo(m_databases.cnSettings(), *confirmed);
    const DBConnection::CentralFailure opened =
        co_await m_databases.openCentral(candidate, settings, false, security);
    if (opened.failed())
        co_return ServerUpdateOutcome{ServerUpdate::ConnectionFailed, opened.text};
    QString why;
    const bool written = writeRow(&why);
    journalSettingsWrite(written, serverChange(settings), why);
    if (!written)
        co_return ServerUpdateOutcome{ServerUpdate::WriteFailed, why};
    // Reached only after both the open and the write succeeded.
    m_databases.cnCentral().adoptFrom(candidate);
    co_return ServerUpdateOutcome{ServerUpdate::Saved, why};
}

} // namespace corvane
