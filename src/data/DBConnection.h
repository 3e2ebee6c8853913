#pragma once

#include "data/CentralConnection.h"
#include "data/SettingsStore.h"

#include <QDateTime>
#include <QString>

// The station's connections and time stamps, shared by start-up, the main window and the dialogs.
namespace corvane::DBConnection {

SettingsConnection& cnSettings();
CentralConnection& cnCentral();
CentralConnection& cnTest();

// Last central database check, and the last transaction or idle clearing of each pane.
extern QDateTime dtLastCheck;
extern QDateTime dtLastEntrance;
extern QDateTime dtLastExit;

// "Driver={SQL Server};Server=...;Database=...;Uid=...;Pwd=...;". A value that would end its field
// early (a ';', a brace, or blanks at either end) is braced so it cannot add attributes of its own.
QString centralConnectionString(const QString& server, const QString& database, const QString& login,
                                const QString& password);

// Opens cnCentral afresh from the first MSServer row when its server answers the probe.
bool ReconnectCentral();

// Tries the four values on cnTest; never touches cnCentral.
bool TestCentralConnection(const QString& server, const QString& database, const QString& login,
                           const QString& password);

// Why the last ReconnectCentral or TestCentralConnection answered False (for the status line and
// the settings tool; never holds a password).
QString lastCentralFailure();
// Tells the journal how the central connection stands (empty failure: connected), only when it changed.
void journalCentral(const QString& failure, const ServerSettings* row);

// Releases every connection and ends the database thread within half a second; resets the stamps.
// False when a database thread is still stuck in a driver call (see CentralConnection).
bool shutdown();

} // namespace corvane::DBConnection
