#pragma once

#include "data/SettingsStore.h"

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
    bool runAsServer(const QStringList& command, QString* output = nullptr) const;

    QList<qint64> serverPids() const;

    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<QProcess> m_lockHolder;
    bool m_paused = false;
    QString m_address;
    QString m_binDir;
    bool m_running = false;
};

// Writes a private ODBC configuration registering "SQL Server" for psqlODBC and points unixODBC at
// it. Call before the first connection of the process.
bool installOdbcConfiguration(QString* error);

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
