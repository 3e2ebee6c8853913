#include "data/SettingsService.h"

#include "data/DBConnection.h"
#include "data/ValueRules.h"
#include "net/Journal.h"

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

std::optional<ReaderValueProblem> readerValueProblem(const ReaderSettings& settings)
{
    const QString readers[2] = {u"entrance"_s, u"exit"_s};
    const QStringList values = fields(settings);
    for (int field = 0; field < values.size(); ++field) {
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

ReaderUpdate updateReaders(const ReaderSettings& settings, QString* error, int* unusableField)
{
    if (anyBlank(fields(settings)))
        return ReaderUpdate::Blank;
    if (const auto problem = readerValueProblem(settings)) {
        if (error)
            *error = problem->text;
        if (unusableField)
            *unusableField = problem->field;
        return ReaderUpdate::Unusable;
    }
    QString why;
    const bool written = SettingsStore::writeReaders(DBConnection::cnSettings(), settings, &why);
    journalWrite(written,
                 u"reader settings changed: entrance %1, exit %2"_s.arg(settings.IPaddressentrance,
                                                                        settings.IPaddressexit),
                 why);
    if (error)
        *error = why;
    return written ? ReaderUpdate::Saved : ReaderUpdate::WriteFailed;
}

std::optional<ServerValueProblem> serverValueProblem(const ServerSettings& settings, ServerValuesFor use)
{
    using ValueRules::CentralField;
    const CentralField kinds[] = {CentralField::Server, CentralField::Database, CentralField::Login,
                                  CentralField::Password};
    const QString names[] = {u"server address"_s, u"database name"_s, u"login"_s, u"password"_s};
    const QStringList values = fields(settings);
    for (int field = 0; field < values.size(); ++field) {
        QString why = ValueRules::centralValueProblemText(kinds[field], values[field]);
        if (why.isEmpty() && field == 0 && use == ServerValuesFor::Storing)
            why = ValueRules::deviceAddressProblemText(values[field]);
        if (!why.isEmpty())
            return ServerValueProblem{field, u"The %1 is not usable: %2"_s.arg(names[field], why)};
    }
    return std::nullopt;
}

ServerTest testServer(const ServerSettings& settings, DBConnection::CentralFailure* failure)
{
    if (anyBlank(fields(settings)))
        return ServerTest::Blank;
    if (const auto problem = serverValueProblem(settings, ServerValuesFor::Testing)) {
        if (failure)
            *failure = {DBConnection::CentralFailure::Cause::UnusableValue, problem->text, {}};
        return ServerTest::Unusable;
    }
    const bool connected = DBConnection::TestCentralConnection(settings.servername, settings.serverdatabase,
                                                               settings.serveruid, settings.serverpwd);
    if (failure)
        *failure = DBConnection::lastCentralFailureCause();
    return connected ? ServerTest::Succeeded : ServerTest::Failed;
}

ServerUpdate updateServer(const ServerSettings& settings, const std::function<bool()>& saveAnyway,
                          QString* error)
{
    if (anyBlank(fields(settings)))
        return ServerUpdate::Blank;
    if (const auto problem = serverValueProblem(settings, ServerValuesFor::Storing)) {
        if (error)
            *error = problem->text;
        return ServerUpdate::Unusable;
    }
    DBConnection::CentralFailure tested;
    switch (testServer(settings, &tested)) {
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
            const bool written = SettingsStore::writeServer(DBConnection::cnSettings(), settings, &why);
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
    const DBConnection::CentralFailure opened = DBConnection::openCentral(candidate, settings, false);
    if (opened.failed()) {
        if (error)
            *error = opened.text;
        return ServerUpdate::ConnectionFailed;
    }
    QString why;
    const bool written = SettingsStore::writeServer(DBConnection::cnSettings(), settings, &why);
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
