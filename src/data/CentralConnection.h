#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QThread;

namespace corvane {

class WaitsInProgress;

// One row of a central result; columns are found by name without regard to case.
class CentralRow
{
public:
    void set(const QString& column, const QVariant& value) { m_values.insert(column.toLower(), value); }
    bool has(const QString& column) const { return m_values.contains(column.toLower()); }
    bool isNull(const QString& column) const { return m_values.value(column.toLower()).isNull(); }
    // The column's value as text; a column without a value reads as empty text.
    QString text(const QString& column) const;
    QVariant value(const QString& column) const { return m_values.value(column.toLower()); }

private:
    QHash<QString, QVariant> m_values;
};

struct CentralResult
{
    bool ok = false;
    // Failed because it ran out of time: the server may be hung, so the connection is not tried again.
    bool timedOut = false;
    QString error;
    std::optional<CentralRow> firstRow; // only a result's first row is ever read

    bool hasRow() const { return firstRow.has_value(); }
};

struct CentralOpenResult
{
    bool ok = false;
    QString error; // never carries the connection string
};

// The database threads of one station's central connections: the one that serves requests, those
// given up while stuck in a call, the time-outs every call carries, and what ran out of time. The
// connections made on them must not outlive it. The calls are awaited in waits of `waits`, which
// must outlive it.
class DatabaseThreads
{
public:
    explicit DatabaseThreads(WaitsInProgress& waits);
    // Ends the serving thread as shutdown() does; a thread still stuck in a driver call is left to
    // the end of the process.
    ~DatabaseThreads();
    DatabaseThreads(const DatabaseThreads&) = delete;
    DatabaseThreads& operator=(const DatabaseThreads&) = delete;

    static constexpr int kDefaultLoginTimeoutSeconds = 5;
    static constexpr int kDefaultStatementTimeoutSeconds = 5;

    int loginTimeoutSeconds() const { return m_loginTimeoutSeconds; }
    void setLoginTimeoutSeconds(int seconds) { m_loginTimeoutSeconds = seconds; }
    // Every central statement carries this query time-out (the driver cancels it at the server).
    int statementTimeoutSeconds() const { return m_statementTimeoutSeconds; }
    void setStatementTimeoutSeconds(int seconds) { m_statementTimeoutSeconds = seconds; }
    // How long the caller waits for one call on the database thread before giving the thread up:
    // the call's own time-out plus a margin for the driver to give up on its own.
    int loginWaitMs() const;
    int statementWaitMs() const;
    // What the calls on these threads, and the probes before them, wait in.
    WaitsInProgress& waits() const { return m_waits; }

    // Database threads given up whose stuck call has not returned yet. At most kMaxAbandonedThreads
    // pile up; beyond that central requests fail at once until one of them returns.
    int abandonedThreads() const { return int(m_abandoned.size()); }
    static constexpr int kMaxAbandonedThreads = 3;
    // Database threads given up since they were made.
    quint64 threadsGivenUp() const { return m_givenUp; }
    // Logins and statements that ran out of time: those the driver ended after their whole
    // time-out, and those whose thread was given up.
    quint64 timeouts() const { return m_timeouts; }

    // Ends the database thread, waiting at most `boundMs` for it. False when a database thread is
    // still stuck in a driver call: the process must then end without running the library's own
    // clean-up, which would wait for that call.
    bool shutdown(int boundMs = 500);

    // One database thread and the connections made on it (the set is only touched on that thread).
    struct Worker
    {
        quint64 generation = 0;
        QThread* thread = nullptr;
        QObject* context = nullptr;
        std::shared_ptr<QSet<QString>> names;
        // Replaced connections not closed yet.
        std::shared_ptr<QStringList> released;
    };
    // The thread that serves new requests, made when there is none; nullptr while too many given-up
    // threads are still stuck.
    Worker* current();
    Worker* currentIf(quint64 generation);
    // Gives the thread up for good: whenever its stuck call returns, it closes its connections and
    // ends; the late result is dropped.
    void abandon(quint64 generation, int waitedMs);
    // A call the driver ended itself once it had run for its whole time-out.
    bool noteTimeoutIfSpent(bool failed, qint64 elapsedMs, int timeoutSeconds);

private:
    WaitsInProgress& m_waits;
    int m_loginTimeoutSeconds = kDefaultLoginTimeoutSeconds;
    int m_statementTimeoutSeconds = kDefaultStatementTimeoutSeconds;
    std::optional<Worker> m_current;
    QHash<quint64, QThread*> m_abandoned;
    quint64 m_nextGeneration = 1;
    bool m_limitLogged = false;
    quint64 m_givenUp = 0;
    quint64 m_timeouts = 0;
    // Hears given-up threads end; gone with this object, so a thread ending later finds no one.
    std::unique_ptr<QObject> m_watcher;
};

// A handle on the central database. All of its work runs on a database thread so that a slow login
// or query never freezes the window; the caller's coroutine is suspended meanwhile. A call that
// outlasts every time-out (a frozen server keeps the TCP connection open and never answers) costs
// that thread: it is given up for good, its connections with it, and a fresh thread serves the next
// request.
//
// The calls that wait are coroutines on the handle: it must outlive them, and one call at a time.
// Handles that hand connections to each other (adoptFrom) share one DatabaseThreads.
class CentralConnection
{
public:
    CentralConnection(DatabaseThreads& threads, const QString& role);
    ~CentralConnection();
    CentralConnection(const CentralConnection&) = delete;
    CentralConnection& operator=(const CentralConnection&) = delete;

    // Releases the previous connection and opens a new one; the previous session ends after the
    // next statements (or a moment later when none come).
    QCoro::Task<CentralOpenResult> replaceAndOpen(QString connectionString);
    // False as well once the database thread that holds the connection has been given up.
    bool isOpen() const;
    bool isMade() const { return !m_name.isEmpty(); }
    // What the connection was opened from (see setOpenedFrom); empty when it is not open.
    QByteArray openedFrom() const { return isOpen() ? m_openedFrom : QByteArray(); }
    // Marks an open connection with a digest of the settings it was opened from, so a caller can
    // tell whether it still fits the settings as they stand.
    void setOpenedFrom(const QByteArray& digest) { m_openedFrom = digest; }

    // Takes over `opened` when it is open, releasing this handle's previous connection; `opened` is
    // left as a handle never made. When `opened` is not open nothing changes and the answer is false,
    // so a failed login never costs a working connection.
    bool adoptFrom(CentralConnection& opened);

    // Runs one statement with bound values, forward-only; keeps the first row.
    QCoro::Task<CentralResult> query(QString sql, QVariantList binds = {});

    QCoro::Task<> close();
    void release();

private:
    // Closes a released connection on its database thread: at once, or (a replaced one) once the
    // next statements have run, so that the server ends that session while the station decodes
    // and shows rather than while it waits for a login or an answer.
    void closeReleased(const QString& name, quint64 generation, bool afterNextStatements);

    DatabaseThreads* m_threads;
    QString m_role;
    QString m_name;
    quint64 m_generation = 0; // the database thread that holds the connection
    bool m_open = false;
    QByteArray m_openedFrom;
};

} // namespace corvane
