#pragma once

#include "data/SettingsStore.h"
#include "support/TdsServer.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <unistd.h>

namespace corvane::test {

// A throwaway PostgreSQL cluster on a loopback address of its own, reached by the station through
// ODBC under the driver name "SQL Server" (a private ODBCSYSINI registers psqlODBC under it).
class CentralServer
{
public:
    CentralServer();
    ~CentralServer();

    // Creates and starts the cluster with the central tables (empty). False with `error` when the
    // machine cannot run one.
    bool start(QString* error);
    void stop();    // stops the server; the cluster stays and can start again
    bool restart(); // starts a stopped server again
    bool isRunning() const { return m_running; }

    QString address() const { return m_address; }
    // The station always dials the SQL Server port 1433. Over psqlODBC PostgreSQL listens there
    // itself; over FreeTDS corvane-tds-server does, in front of PostgreSQL on its usual port.
    int postgresPort() const { return m_overTds || m_ownTdsFront ? 5432 : 1433; }
    // For a test that puts a TDS server of its own in front: PostgreSQL leaves port 1433 free and
    // this fixture starts no TDS server, whatever the environment says. Call before start().
    void leaveTdsPortToTest()
    {
        m_ownTdsFront = true;
        m_overTds = false;
    }
    // Which driver "SQL Server" names for this process: FreeTDS to corvane-tds-server when the
    // environment says CORVANE_CENTRAL_DRIVER=freetds, else psqlODBC.
    static bool overTds();
    // Starts the TDS server again with `extra` arguments (a certificate of the test's); false over psqlODBC.
    bool restartTds(const QStringList& extra);
    // The TDS server's output (empty over psqlODBC).
    QStringList tdsLines();
    // The certificate the TDS server presents, as PEM (empty over psqlODBC).
    QByteArray tdsCertificate() const;
    // Pins the TDS server's certificate in the open settings database `settings`, as an installation does;
    // nothing over psqlODBC, which presents none. False when it could not be stored.
    bool pinTdsCertificate(const SettingsConnection& settings) const;
    static QString database() { return QStringLiteral("central"); }
    static QString login() { return QStringLiteral("gate"); }
    static QString password() { return QStringLiteral("pa'ss word"); }
    // The settings row that reaches this server.
    ServerSettings settings() const { return {m_address, database(), login(), password()}; }

    // Runs SQL as the cluster's superuser on the central database; false (and a warning) on error.
    bool exec(const QString& sql) const;
    QString queryValue(const QString& sql) const;
    // How many statements the station's login sent that mention `text` (the server logs them all).
    int statementsMentioning(const QString& text) const;
    // How many lines of the server's log about the station's login contain `text` (its errors, say).
    int logLinesMentioning(const QString& text) const;
    // Logins of the station's login the server has accepted since it was made (over FreeTDS, each
    // TDS login is one at PostgreSQL too).
    int stationLogins() const { return logLinesMentioning(QStringLiteral("connection authorized")); }
    // Sessions the station's login holds at the server right now; -1 when they could not be counted.
    int stationSessions() const;
    bool stationSessionsAtMost(int most) const
    {
        const int count = stationSessions();
        return count >= 0 && count <= most;
    }

    // Freezes every server process with SIGSTOP (connections stay open, nothing answers, as with a
    // hung host) and lets them go on with SIGCONT.
    bool pause();
    bool resume();
    bool isPaused() const { return m_paused; }

    // A second session takes `LOCK TABLE table IN ACCESS EXCLUSIVE MODE` and holds it until
    // releaseLock(); answers once the server has granted it.
    bool holdLock(const QString& table);
    void releaseLock();
    // Statements of the station's login waiting for a lock right now.
    int stationStatementsWaitingOnLock() const;

    // Fixture helpers.
    bool addPerson(const QString& badge, const QString& ssn, const QString& name, const QString& title) const;
    bool addRemark(const QString& ssn, const QString& from, const QString& to, const QString& text) const;
    bool setMarquee(const QStringList& texts) const;

    static QString quoted(const QString& text); // an SQL literal, for fixtures only

private:
    QStringList tdsCertificateArguments() const;
    bool runAsServer(const QStringList& command, QString* output = nullptr) const;

    QList<qint64> serverPids() const;

    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<TdsServer> m_tds;
    std::unique_ptr<TdsServer> m_localTds;
    bool m_overTds = overTds();
    bool m_ownTdsFront = false;
    std::unique_ptr<QProcess> m_lockHolder;
    bool m_paused = false;
    QString m_address;
    QString m_binDir;
    bool m_running = false;
};

// The ODBC driver registered as "SQL Server": psqlODBC straight to PostgreSQL (the default), or
// FreeTDS, the driver the package registers, for tests that speak TDS to corvane-tds-server.
enum class OdbcDriver
{
    PostgreSql,
    FreeTds
};

// Writes a private ODBC configuration registering "SQL Server" for `driver` and points unixODBC at
// it (for FreeTDS also an empty private freetds.conf, so the machine's settings stay out). Call
// before the first connection of the process, or again before the first one of the other driver.
bool installOdbcConfiguration(QString* error, OdbcDriver driver = OdbcDriver::PostgreSql);

// Starts `server` from a test function: skips where no cluster can run (no root), fails where one
// should (root, as in CI).
#define CORVANE_START_CENTRAL_OR_SKIP(server)                                                                \
    do {                                                                                                     \
        QString startError;                                                                                  \
        if (!(server).start(&startError)) {                                                                  \
            if (::getuid() != 0)                                                                             \
                QSKIP(qPrintable(QStringLiteral("cannot run a PostgreSQL cluster here: ") + startError));    \
            QFAIL(qPrintable(startError));                                                                   \
        }                                                                                                    \
    } while (false)

// Exit code that makes ctest report a test as skipped.
constexpr int kSkipExitCode = 77;

} // namespace corvane::test
