#pragma once

#include "data/ProgramFolder.h"
#include "data/SettingsStore.h"

#include <QList>
#include <QString>
#include <QTest>

// Helpers on the settings database of a station's databases, for the dialog tests: rows the dialogs
// cannot make themselves (several rows, a locked table) and everything stored, to prove what was written.
namespace corvane {
class StationDatabases;
}

namespace corvane::test {

// Opens the folder's School.db as the settings connection.
bool openSettings(StationDatabases& databases, const ProgramFolder& folder);
bool addReaderRow(StationDatabases& databases, const ReaderSettings& row);
bool addServerRow(StationDatabases& databases, const ServerSettings& row);
QList<ReaderSettings> storedReaders(StationDatabases& databases);
QList<ServerSettings> storedServers(StationDatabases& databases);
// Makes every change to `table` fail inside the settings database, as a full or damaged file would.
bool lockTable(StationDatabases& databases, const QString& table);

// The row counts a settings table is tried with: empty, one row, several rows.
inline void addStoredRowCounts()
{
    QTest::addColumn<int>("rows");
    QTest::newRow("no row") << 0;
    QTest::newRow("one row") << 1;
    QTest::newRow("three rows") << 3;
}

} // namespace corvane::test

namespace corvane {
inline bool operator==(const ReaderSettings& a, const ReaderSettings& b)
{
    return a.IPaddressentrance == b.IPaddressentrance && a.commkeyentrance == b.commkeyentrance &&
           a.IPaddressexit == b.IPaddressexit && a.commkeyexit == b.commkeyexit;
}
inline bool operator==(const ServerSettings& a, const ServerSettings& b)
{
    return a.servername == b.servername && a.serverdatabase == b.serverdatabase &&
           a.serveruid == b.serveruid && a.serverpwd == b.serverpwd;
}

} // namespace corvane
