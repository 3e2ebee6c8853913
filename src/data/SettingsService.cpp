#include "data/SettingsService.h"

#include "data/DBConnection.h"
#include "data/OperatorPin.h"
#include "data/StationClock.h"
#include "data/TdsEndpoint.h"
#include "journal/Journal.h"
#include "values/ValueRules.h"

#include <QFileInfo>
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

// A lock held by this process alone, for when the settings file would not take the count: the
// wrong PIN must not go uncounted just because it could not be written.
struct FailSafeLock
{
    qint64 untilMs = 0;
    qint64 lengthMs = 0;
};

FailSafeLock& failSafeLock()
{
    static FailSafeLock lock;
    return lock;
}

// A stored lock cut short after the clock was set back, while School.db would not take the shorter
// one: it must still end.
struct CutLock
{
    qint64 storedUntilMs = 0;
    qint64 untilMs = 0;
};

CutLock& cutLock()
{
    static CutLock lock;
    return lock;
}

qint64 nowMs()
{
    return StationClock::now().toMSecsSinceEpoch();
}

QString durationText(qint64 seconds)
{
    if (seconds <= 60)
        return seconds == 1 ? u"1 second"_s : u"%1 seconds"_s.arg(seconds);
    const qint64 minutes = (seconds + 59) / 60;
    return u"%1 minutes"_s.arg(minutes);
}

QString lockLengthText(qint64 ms)
{
    const qint64 minutes = ms / 60'000;
    return minutes == 1 ? u"1 minute"_s : u"%1 minutes"_s.arg(minutes);
}

QString lockedText(qint64 ms)
{
    return u"The settings and Exit commands are locked after three wrong PINs. Try again in %1."_s.arg(
        durationText((ms + 999) / 1000));
}

void journalLock(qint64 lengthMs)
{
    qCWarning(journal::settings,
              "the settings and Exit commands are locked for %s after three wrong PINs in a row",
              qUtf8Printable(lockLengthText(lengthMs)));
}

// The milliseconds the lock still runs, 0 when there is none. A lock that would end further from
// now than its own length (the clock was set back) is cut to that length from now, and stored so,
// instead of lasting for as long as the clock moved.
qint64 lockMsLeft(SettingsStore::PinLockRow& row)
{
    const qint64 now = nowMs();
    qint64 left = 0;
    if (row.lockedUntilMs != 0 && row.lockedUntilMs == cutLock().storedUntilMs)
        row.lockedUntilMs = cutLock().untilMs;
    if (row.lockedUntilMs > now) {
        const qint64 length = pinLockSeconds(std::max(row.lockStep, 1)) * 1000;
        if (row.lockedUntilMs - now > length) {
            const qint64 storedUntil = row.lockedUntilMs;
            row.lockedUntilMs = now + length;
            QString why;
            if (!SettingsStore::writePinLock(DBConnection::cnSettings(), row, &why)) {
                cutLock() = {storedUntil, row.lockedUntilMs};
                qCWarning(journal::settings, "School.db could not be written (the operator PIN lock): %s",
                          qUtf8Printable(why));
            }
        }
        left = row.lockedUntilMs - now;
    }
    FailSafeLock& failSafe = failSafeLock();
    if (failSafe.untilMs > now) {
        failSafe.untilMs = std::min(failSafe.untilMs, now + failSafe.lengthMs);
        left = std::max(left, failSafe.untilMs - now);
    }
    return left;
}

QString unreadablePin(const QString& why)
{
    qCWarning(journal::settings,
              "the stored operator PIN cannot be read (%s): the settings and Exit commands stay shut",
              qUtf8Printable(why));
    return u"The operator PIN stored in School.db cannot be read, so the settings and Exit stay shut. "
           u"Reset or clear it with corvane-settings set-pin."_s;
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

QCoro::Task<CertificateCheck> checkServerCertificate(QString server, bool replacingOtherChecks)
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
        co_return check;
    }
    const auto answer = co_await TdsEndpoint::fetchCertificate(
        server.trimmed(), TdsEndpoint::kPort, CentralConnection::loginTimeoutSeconds() * 1000);
    check.reachedServer = answer.connected;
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
// certificate the administrator has just confirmed. Refused when nothing may be sent to the server.
struct LoginSecurity
{
    bool refused = false;
    DBConnection::CentralFailure failure; // why it was refused
    std::optional<CentralSecurity> security;
    std::optional<ServerCertificate> confirmed;
};

LoginSecurity refusedLogin(const DBConnection::CentralFailure& failure)
{
    LoginSecurity login;
    login.refused = true;
    login.failure = failure;
    return login;
}

QCoro::Task<LoginSecurity> securityForLogin(ServerSettings settings, ConfirmCertificate confirm)
{
    using State = CertificateCheck::State;
    const CertificateCheck check = co_await checkServerCertificate(settings.servername);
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
    LoginSecurity login;
    login.confirmed = check.presented;
    login.security = storedSecurityPinnedTo(*check.presented);
    co_return login;
}

} // namespace

QCoro::Task<ServerTestOutcome> testServer(ServerSettings settings, ConfirmCertificate confirm)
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
    const LoginSecurity login = co_await securityForLogin(settings, confirm);
    outcome.confirmed = login.confirmed;
    if (login.refused) {
        outcome.result = ServerTest::Failed;
        outcome.failure = login.failure;
        co_return outcome;
    }
    const bool connected = co_await DBConnection::TestCentralConnection(settings, login.security);
    outcome.failure = DBConnection::lastCentralFailureCause();
    outcome.result = connected ? ServerTest::Succeeded : ServerTest::Failed;
    co_return outcome;
}

QCoro::Task<ServerUpdateOutcome> updateServer(ServerSettings settings, std::function<bool()> saveAnyway,
                                              ConfirmCertificate confirm)
{
    if (anyBlank(fields(settings)))
        co_return ServerUpdateOutcome{ServerUpdate::Blank, {}};
    if (const auto problem = serverValueProblem(settings))
        co_return ServerUpdateOutcome{ServerUpdate::Unusable, problem->text};
    const ServerTestOutcome tested = co_await testServer(settings, confirm);
    const std::optional<ServerCertificate> confirmed = tested.confirmed;
    // The row and a confirmed certificate go together: a pin without its server's row (or the other
    // way round) would take the gate down at its next login.
    auto writeRow = [&](QString* why) {
        if (!SettingsStore::writeServer(DBConnection::cnSettings(), settings, why))
            return false;
        return !confirmed || pinServerCertificate(*confirmed, why);
    };
    switch (tested.result) {
    case ServerTest::Blank:
        co_return ServerUpdateOutcome{ServerUpdate::Blank, {}};
    case ServerTest::Unusable:
        co_return ServerUpdateOutcome{ServerUpdate::Unusable, tested.failure.text};
    case ServerTest::Failed:
        if (!saveAnyway || !saveAnyway())
            co_return ServerUpdateOutcome{ServerUpdate::NotSaved, {}};
        {
            QString why;
            const bool written = writeRow(&why);
            journalWrite(written, serverChange(settings), why);
            co_return ServerUpdateOutcome{
                written ? ServerUpdate::SavedAnyway : ServerUpdate::WriteFailedAfterAsk, why};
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
        co_await DBConnection::openCentral(candidate, settings, false, security);
    if (opened.failed())
        co_return ServerUpdateOutcome{ServerUpdate::ConnectionFailed, opened.text};
    QString why;
    const bool written = writeRow(&why);
    journalWrite(written, serverChange(settings), why);
    if (!written)
        co_return ServerUpdateOutcome{ServerUpdate::WriteFailed, why};
    DBConnection::cnCentral().adoptFrom(candidate);
    co_return ServerUpdateOutcome{ServerUpdate::Saved, why};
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
    auto lock = SettingsStore::readPinLock(DBConnection::cnSettings());
    if (lock.failed())
        return {SettingsAccess::State::Unreadable, unreadablePin(lock.error)};
    if (const qint64 left = lockMsLeft(lock.values))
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
    auto lockRead = SettingsStore::readPinLock(DBConnection::cnSettings());
    if (lockRead.failed())
        return {PinAnswer::Unreadable, unreadablePin(lockRead.error)};
    SettingsStore::PinLockRow& row = lockRead.values;
    if (const qint64 left = lockMsLeft(row))
        return {PinAnswer::Locked, lockedText(left)};
    QString why;
    switch (OperatorPin::check(pin, stored.values)) {
    case OperatorPin::Check::Unreadable:
        return {PinAnswer::Unreadable, unreadablePin(kNotAHash)};
    case OperatorPin::Check::Right: {
        failSafeLock() = {};
        const SettingsStore::PinLockRow fresh{0, 0, 0, pin.size() < OperatorPin::kMinimumDigits};
        // A reset that cannot be written leaves the old count and step: stricter, never looser.
        if (row != fresh && !SettingsStore::writePinLock(DBConnection::cnSettings(), fresh, &why))
            qCWarning(journal::settings, "School.db could not be written (the operator PIN lock): %s",
                      qUtf8Printable(why));
        qCInfo(journal::settings, "the operator PIN was given");
        return {PinAnswer::Right, {}};
    }
    case OperatorPin::Check::Wrong:
        break;
    }
    const qint64 nextLockMs = pinLockSeconds(row.lockStep + 1) * 1000;
    const bool locks = ++row.wrongInARow >= kWrongPinsBeforeLock;
    if (locks) {
        row.wrongInARow = 0;
        row.lockStep = std::min(row.lockStep + 1, kLongestPinLockStep);
        row.lockedUntilMs = nowMs() + nextLockMs;
    }
    if (!SettingsStore::writePinLock(DBConnection::cnSettings(), row, &why)) {
        failSafeLock() = {nowMs() + nextLockMs, nextLockMs};
        qCWarning(journal::settings,
                  "School.db could not be written (the count of wrong operator PINs): %s; the settings and "
                  "Exit commands are locked for %s instead",
                  qUtf8Printable(why), qUtf8Printable(lockLengthText(nextLockMs)));
        return {PinAnswer::LockedNow,
                u"Wrong PIN. The station could not keep count of wrong PINs, so the "
                u"settings and Exit commands are locked for %1."_s.arg(lockLengthText(nextLockMs))};
    }
    if (locks) {
        journalLock(nextLockMs);
        return {PinAnswer::LockedNow, u"Wrong PIN. After three wrong PINs in a row the settings and Exit "
                                      u"commands are locked for %1."_s.arg(lockLengthText(nextLockMs))};
    }
    qCInfo(journal::settings, "a wrong operator PIN was given (%d in a row)", row.wrongInARow);
    const int more = kWrongPinsBeforeLock - row.wrongInARow;
    return {PinAnswer::Wrong,
            more == 1 ? u"Wrong PIN. One more wrong PIN locks the settings and Exit commands for %1."_s.arg(
                            lockLengthText(nextLockMs))
                      : u"Wrong PIN. %1 more wrong PINs lock the settings and Exit commands for %2."_s.arg(
                            QString::number(more), lockLengthText(nextLockMs))};
}

qint64 pinLockSeconds(int step)
{
    qint64 seconds = kFirstPinLockSeconds;
    for (int i = 1; i < step && seconds < kLongestPinLockSeconds; ++i)
        seconds *= 2;
    return std::min(seconds, kLongestPinLockSeconds);
}

std::optional<bool> storedPinIsShort()
{
    const auto lock = SettingsStore::readPinLock(DBConnection::cnSettings());
    return lock.hasRow() ? lock.values.shortPin : std::nullopt;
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
    if (written)
        failSafeLock() = {};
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

QString sharedTtyProblem(Gate gate, const GateReaderSettings& place)
{
    using Kind = GateReaderSettings::Kind;
    const Gate otherGate = gate == Gate::Entrance ? Gate::Exit : Gate::Entrance;
    const auto read = SettingsStore::readGateReader(DBConnection::cnSettings(), otherGate);
    // An unreadable or missing row for the other gate is no known clash.
    if (!read.hasRow() || place.kind == Kind::Network || read.values.kind == Kind::Network)
        return {};
    const GateReaderSettings& other = read.values;
    const auto ttyOf = [](const QString& path) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return canonical.isEmpty() ? path : canonical;
    };
    if (ttyOf(place.device) != ttyOf(other.device))
        return {};
    const QString name = ValueRules::gateName(gate);
    const QString otherName = ValueRules::gateName(otherGate);
    if (place.kind != Kind::Osdp || other.kind != Kind::Osdp)
        return u"The %1 reader is already on %2: a tty carries one serial card reader, or OSDP readers "
               u"only, so the %3 reader cannot be put there too."_s.arg(otherName, other.device, name);
    if (place.speed != other.speed)
        return u"The %1 reader is already on %2 at %3 bit/s: readers on one tty share its speed, so the %4 "
               u"reader cannot be at %5 bit/s there."_s.arg(
                   otherName, other.device, QString::number(other.speed), name, QString::number(place.speed));
    if (place.busAddress == other.busAddress)
        return u"The %1 reader is already at bus address %2 on %3: readers on one tty need different bus "
               u"addresses, so the %4 reader cannot have %2 too."_s.arg(
                   otherName, QString::number(other.busAddress), other.device, name);
    return {};
}

GateReaderUpdate updateGateReaderPlace(Gate gate, const GateReaderSettings& place, QString* error)
{
    if (const QString problem = sharedTtyProblem(gate, place); !problem.isEmpty()) {
        if (error)
            *error = problem;
        return GateReaderUpdate::Unusable;
    }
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
    failSafeLock() = {};
    cutLock() = {};
}

void setBeforeCentralOpenForTesting(std::function<void()> hook)
{
    beforeCentralOpen() = std::move(hook);
}

} // namespace corvane::SettingsService
