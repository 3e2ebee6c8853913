/*
 * Test helpers that write and read the reader and central server tables of a station's settings
 * connection with plain SQL, without going through the settings dialogs. run carries the
 * positional inserts and the trigger statements, and rows carries the four-column reads. Both work
 * on the database behind cnSettings(), so openSettings must have succeeded first.
 */
#include "support/SettingsFixture.h"

#include "data/DBConnection.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

using namespace Qt::StringLiterals;

namespace corvane::test {
namespace {

// Binds the values by position, in list order, to the ? markers, so the list must follow the
// column order of the statement. A failed exec is logged with the driver's text and returns false.
bool run(StationDatabases& databases, const QString& sql, const QStringList& values = {})
{
    QSqlQuery query(databases.cnSettings().database());
    query.prepare(sql);
    for (const QString& value : values)
        query.addBindValue(value);
    if (!query.exec()) {
        qWarning("settings fixture: %s", qPrintable(query.lastError().text()));
        return false;
    }
    return true;
}

// Reads exactly the first four columns of each row as text. A query that fails gives an empty
// list, the same as an empty table does.
QList<QStringList> rows(StationDatabases& databases, const QString& sql)
{
    QList<QStringList> result;
    QSqlQuery query(databases.cnSettings().database());
    if (!query.exec(sql))
        return result;
    while (query.next()) {
        QStringList row;
        for (int i = 0; i < 4; ++i)
            row << query.value(i).toString();
        result << row;
    }
    return result;
}

} // namespace

bool openSettings(StationDatabases& databases, const ProgramFolder& folder)
{
    QString error;
    if (!databases.cnSettings().open(folder.settingsFile(), &error)) {
        qWarning("settings fixture: %s", qPrintable(error));
        return false;
    }
    return true;
}

bool addReaderRow(StationDatabases& databases, const ReaderSettings& row)
{
    return run(databases,
               u"insert into readers (IPaddressentrance, commkeyentrance, IPaddressexit, commkeyexit) "
               u"values (?, ?, ?, ?)"_s,
               {row.IPaddressentrance, row.commkeyentrance, row.IPaddressexit, row.commkeyexit});
}

bool addServerRow(StationDatabases& databases, const ServerSettings& row)
{
    return run(
        databases,
        u"insert into MSServer (servername, serverdatabase, serveruid, serverpwd) values (?, ?, ?, ?)"_s,
        {row.servername, row.serverdatabase, row.serveruid, row.serverpwd});
}

// Each row becomes a ReaderSettings with its fields in select order, so the comparison with what a
// dialog wrote is field by field.
QList<ReaderSettings> storedReaders(StationDatabases& databases)
{
    QList<ReaderSettings> result;
    for (const QStringList& row :
         rows(databases,
              u"select IPaddressentrance, commkeyentrance, IPaddressexit, commkeyexit from readers"_s))
        result << ReaderSettings{row[0], row[1], row[2], row[3]};
    return result;
}

QList<ServerSettings> storedServers(StationDatabases& databases)
{
    QList<ServerSettings> result;
    for (const QStringList& row :
         rows(databases, u"select servername, serverdatabase, serveruid, serverpwd from MSServer"_s))
        result << ServerSettings{row[0], row[1], row[2], row[3]};
    return result;
}

// Adds one trigger before update and one before insert, each aborting with 'locked'. Because of
// the short-circuit, the insert trigger is only created when the update trigger was.
bool lockTable(StationDatabases& databases, const QString& table)
{
    return run(databases,
               u"create trigger lock_update_%1 before update on %1 begin select raise(abort, 'locked'); end"_s
                   .arg(table)) &&
           run(databases,
               u"create trigger lock_insert_%1 before insert on %1 begin select raise(abort, 'locked'); end"_s
                   .arg(table));
}

} // namespace corvane::test
