#include "data/DBConnection.h"

#include "data/StationClock.h"
#include "net/BenchStages.h"
#include "net/Journal.h"
#include "net/modPing.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace corvane::DBConnection {
namespace {

QString g_lastFailure;
// What the journal last heard about the central connection: a repeat is not told again.
std::optional<QString> g_journalled;

// A driver that echoes its input must not bring the password or the connection string into the journal.
QString withoutSecrets(QString text, const QString& password)
{
    static const QRegularExpression pwdField(u"(Pwd\\s*=\\s*)(\\{(?:[^}]|\\}\\})*\\}|[^;]*)"_s,
                                             QRegularExpression::CaseInsensitiveOption);
    text.replace(pwdField, u"\\1******"_s);
    if (!password.isEmpty())
        text.replace(password, u"******"_s);
    return text;
}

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
    CORVANE_STAGE(SettingsRead);
    if (stored.failed()) {
        g_lastFailure = u"The settings database could not be read: "_s + stored.error;
        journalCentral(g_lastFailure, nullptr);
        return false;
    }
    if (!stored.hasRow()) {
        g_lastFailure = u"No central server is configured."_s;
        journalCentral(g_lastFailure, nullptr);
        return false;
    }
    const ServerSettings& row = stored.values;
    if (!modPing::PingHost(row.servername)) {
        g_lastFailure = u"The central server %1 does not answer the probe."_s.arg(row.servername);
        journalCentral(g_lastFailure, &row);
        return false;
    }
    CORVANE_STAGE(ProbeDone);
    QString error;
    const bool opened = cnCentral().replaceAndOpen(
        centralConnectionString(row.servername, row.serverdatabase, row.serveruid, row.serverpwd), &error);
    CORVANE_STAGE(LoginDone);
    if (!opened) {
        g_lastFailure = u"The central server refused the connection: "_s + error;
        journalCentral(g_lastFailure, &row);
        return false;
    }
    g_lastFailure.clear();
    journalCentral(g_lastFailure, &row);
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

void journalCentral(const QString& failure, const ServerSettings* row)
{
    if (g_journalled && *g_journalled == failure)
        return;
    g_journalled = failure;
    if (failure.isEmpty())
        qCInfo(journal::central, "connected to the database %s on %s", qUtf8Printable(row->serverdatabase),
               qUtf8Printable(row->servername));
    else
        qCWarning(journal::central, "no database connection: %s",
                  qUtf8Printable(withoutSecrets(failure, row ? row->serverpwd : QString())));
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
    g_journalled.reset();
    dtLastCheck = StationClock::zeroDateTime();
    dtLastEntrance = StationClock::zeroDateTime();
    dtLastExit = StationClock::zeroDateTime();
    return ended;
}

} // namespace corvane::DBConnection
