#include "data/DBConnection.h"

#include "data/StationClock.h"
#include "net/modPing.h"

using namespace Qt::StringLiterals;

namespace corvane::DBConnection {
namespace {

QString g_lastFailure;

QString odbcValue(const QString& value)
{
    const bool needsBraces = value.contains(u';') || value.contains(u'{') || value.contains(u'}') ||
                             (!value.isEmpty() && (value.front().isSpace() || value.back().isSpace()));
    if (!needsBraces)
        return value;
    QString braced = value;
    braced.replace(u"}"_s, u"}}"_s);
    return u'{' + braced + u'}';
}

} // namespace

QDateTime dtLastCheck = StationClock::zeroDateTime();
QDateTime dtLastEntrance = StationClock::zeroDateTime();
QDateTime dtLastExit = StationClock::zeroDateTime();

SettingsConnection& cnSettings()
{
    static SettingsConnection connection;
    return connection;
}

CentralConnection& cnCentral()
{
    static CentralConnection connection(u"cnCentral"_s);
    return connection;
}

CentralConnection& cnTest()
{
    static CentralConnection connection(u"cnTest"_s);
    return connection;
}

QString centralConnectionString(const QString& server, const QString& database, const QString& login,
                                const QString& password)
{
    return u"Driver={SQL Server};"_s + u"Server="_s + odbcValue(server) + u";"_s + u"Database="_s +
           odbcValue(database) + u";"_s + u"Uid="_s + odbcValue(login) + u";"_s + u"Pwd="_s +
           odbcValue(password) + u";"_s;
}

bool ReconnectCentral()
{
    const auto stored = SettingsStore::readServer(cnSettings());
    if (stored.failed()) {
        g_lastFailure = u"The settings database could not be read: "_s + stored.error;
        return false;
    }
    if (!stored.hasRow()) {
        g_lastFailure = u"No central server is configured."_s;
        return false;
    }
    const ServerSettings& row = stored.values;
    if (!modPing::PingHost(row.servername)) {
        g_lastFailure = u"The central server %1 does not answer the probe."_s.arg(row.servername);
        return false;
    }
    QString error;
    if (!cnCentral().replaceAndOpen(
            centralConnectionString(row.servername, row.serverdatabase, row.serveruid, row.serverpwd),
            &error)) {
        g_lastFailure = u"The central server refused the connection: "_s + error;
        return false;
    }
    g_lastFailure.clear();
    return true;
}

bool TestCentralConnection(const QString& server, const QString& database, const QString& login,
                           const QString& password)
{
    QString error;
    if (!cnTest().replaceAndOpen(centralConnectionString(server, database, login, password), &error)) {
        g_lastFailure = u"The central server refused the connection: "_s + error;
        cnTest().release();
        return false;
    }
    cnTest().close();
    g_lastFailure.clear();
    return true;
}

QString lastCentralFailure()
{
    return g_lastFailure;
}

bool shutdown()
{
    cnTest().release();
    cnCentral().release();
    cnSettings().release();
    const bool ended = CentralConnection::shutdownThread();
    dtLastCheck = StationClock::zeroDateTime();
    dtLastEntrance = StationClock::zeroDateTime();
    dtLastExit = StationClock::zeroDateTime();
    return ended;
}

} // namespace corvane::DBConnection
