/*
 * Checks and commits the reader and server settings kept in School.db, and journals the outcome of
 * every write. fields() lays the four reader values out as entrance address, entrance key, exit
 * address, exit key, and readerValueProblem and updateReaders both index that list: an even index
 * is an address, an odd one a key, and index / 2 picks the gate. updateReaders runs the blank
 * check, then the value check, then the store write, so nothing reaches School.db unless both
 * checks pass. Loads go straight to SettingsStore over the station's settings connection.
 */
#include "data/SettingsService.h"

#include "data/DBConnection.h"
#include "data/SettingsJournal.h"
#include "journal/Journal.h"
#include "values/ValueRules.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvane {
using ReaderUpdate = SettingsService::ReaderUpdate;
using ReaderValueProblem = SettingsService::ReaderValueProblem;

void journalSettingsWrite(bool written, const QString& what, const QString& error)
{
    // A success is logged at info level with `what` alone; a failure is logged as a warning that
    // also carries the store's reason.
    if (written)
        qCInfo(journal::settings, "%s", qUtf8Printable(what));
    else
        qCWarning(journal::settings, "School.db could not be written (%s): %s", qUtf8Printable(what),
                  qUtf8Printable(error));
}

bool SettingsService::isBlank(const QString& value)
{
    // Trimming first makes a value of only spaces count as blank, as well as an empty one.
    return value.trimmed().isEmpty();
}

bool SettingsService::anyBlank(const QStringList& values)
{
    return std::any_of(values.cbegin(), values.cend(), isBlank);
}

QStringList SettingsService::fields(const ReaderSettings& settings)
{
    return {settings.IPaddressentrance, settings.commkeyentrance, settings.IPaddressexit,
            settings.commkeyexit};
}

QStringList SettingsService::fields(const ServerSettings& settings)
{
    return {settings.servername, settings.serverdatabase, settings.serveruid, settings.serverpwd};
}

SettingsRead<ReaderSettings> SettingsService::loadReaders()
{
    return SettingsStore::readReaders(m_databases.cnSettings());
}

SettingsRead<ServerSettings> SettingsService::loadServer()
{
    return SettingsStore::readServer(m_databases.cnSettings());
}

std::optional<ReaderValueProblem> SettingsService::readerValueProblem(const ReaderSettings& settings,
                                                                      std::optional<Gate> onlyGate)
{
    const QString readers[2] = {u"entrance"_s, u"exit"_s};
    const QStringList values = fields(settings);
    for (int field = 0; field < values.size(); ++field) {
        // With `onlyGate`, the other gate's pair is skipped: field / 2 == 0 marks the entrance
        // pair. For example, with Exit chosen, field 1 gives true against false and is skipped,
        // while field 2 gives false against false and is checked.
        if (onlyGate && (field / 2 == 0) != (*onlyGate == Gate::Entrance))
            continue;
        const QString& reader = readers[field / 2];
        if (field % 2 == 0) {
            // An empty text means the address is usable.
            const QString why = ValueRules::deviceAddressProblemText(values[field]);
            if (!why.isEmpty())
                return ReaderValueProblem{field,
                                          u"The %1 reader's IP address is not usable: %2"_s.arg(reader, why)};
        } else if (!ValueRules::commKeyValue(values[field])) {
            // The message names the rule, never the typed key.
            return ReaderValueProblem{field, u"The %1 reader's communication key is not %2."_s.arg(
                                                 reader, ValueRules::commKeyRuleText())};
        }
    }
    return std::nullopt;
}

SettingsService::ReaderUpdate SettingsService::updateReaders(const ReaderSettings& settings, QString* error,
                                                             int* unusableField, std::optional<Gate> onlyGate)
{
    QStringList checked = fields(settings);
    if (onlyGate)
        checked = *onlyGate == Gate::Entrance ? checked.mid(0, 2) : checked.mid(2);
    // Blanks are checked before the values, so a blank field is reported as Blank and never as
    // Unusable.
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
    // Comparing the optional with a gate is false when it is nullopt, so no gate falls through to
    // the last branch, which writes both.
    if (onlyGate == Gate::Entrance) {
        written = SettingsStore::writeReader(m_databases.cnSettings(), Gate::Entrance,
                                             settings.IPaddressentrance, settings.commkeyentrance, &why);
        // The journal text names addresses only and never a key.
        journalSettingsWrite(written,
                             u"reader settings changed: entrance %1"_s.arg(settings.IPaddressentrance), why);
    } else if (onlyGate == Gate::Exit) {
        written = SettingsStore::writeReader(m_databases.cnSettings(), Gate::Exit, settings.IPaddressexit,
                                             settings.commkeyexit, &why);
        journalSettingsWrite(written, u"reader settings changed: exit %1"_s.arg(settings.IPaddressexit), why);
    } else {
        written = SettingsStore::writeReaders(m_databases.cnSettings(), settings, &why);
        journalSettingsWrite(written,
                             u"reader settings changed: entrance %1, exit %2"_s.arg(
                                 settings.IPaddressentrance, settings.IPaddressexit),
                             why);
    }
    // `error` receives whatever the store left in `why`, on success as well as on failure.
    if (error)
        *error = why;
    return written ? ReaderUpdate::Saved : ReaderUpdate::WriteFailed;
}

} // namespace corvane
