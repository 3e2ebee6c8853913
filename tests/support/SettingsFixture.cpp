#include "support/SettingsFixture.h"

#include "data/DBConnection.h"
#include "data/SettingsService.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

using namespace Qt::StringLiterals;

namespace corvane::test {
namespace {

bool run(const QString& sql, const QStringList& values = {})
{
    QSqlQuery query(SettingsService::databases().cnSettings().database());
    query.prepare(sql);
    for (const QString& value : values)
        query.addBindValue(value);
    if (!query.exec()) {
        qWarning("settings fixture: %s", qPrintable(query.lastError().text()));
        return false;
    }
    return true;
}

QList<QStringList> rows(const QString& sql)
{
    QList<QStringList> result;
    QSqlQuery query(SettingsService::databases().cnSettings().database());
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

bool openSettings(const ProgramFolder& folder)
{
    QString error;
    if (!SettingsService::databases().cnSettings().open(folder.settingsFile(), &error)) {
        qWarning("settings fixture: %s", qPrintable(error));
        return false;
    }
    return true;
}

bool addReaderRow(const ReaderSettings& row)
{
    return run(u"insert into readers (IPaddressentrance, commkeyentrance, IPaddressexit, commkeyexit) "
               u"values (?, ?, ?, ?)"_s,
               {row.IPaddressentrance, row.commkeyentrance, row.IPaddressexit, row.commkeyexit});
}

bool addServerRow(const ServerSettings& row)
{
    return run(
        u"insert into MSServer (servername, serverdatabase, serveruid, serverpwd) values (?, ?, ?, ?)"_s,
        {row.servername, row.serverdatabase, row.serveruid, row.serverpwd});
}

QList<ReaderSettings> storedReaders()
{
    QList<ReaderSettings> result;
    for (const QStringList& row :
         rows(u"select IPaddressentrance, commkeyentrance, IPaddressexit, commkeyexit from readers"_s))
        result << ReaderSettings{row[0], row[1], row[2], row[3]};
    return result;
}

QList<ServerSettings> storedServers()
{
    QList<ServerSettings> result;
    for (const QStringList& row :
         rows(u"select servername, serverdatabase, serveruid, serverpwd from MSServer"_s))
        result << ServerSettings{row[0], row[1], row[2], row[3]};
    return result;
}

bool lockTable(const QString& table)
{
    return run(u"create trigger lock_update_%1 before update on %1 begin select raise(abort, 'locked'); end"_s
                   .arg(table)) &&
           run(u"create trigger lock_insert_%1 before insert on %1 begin select raise(abort, 'locked'); end"_s
                   .arg(table));
}

} // namespace corvane::test
