#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>
#include <optional>
#include <qcoro/qcorotask.h>

namespace corvane {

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

// A handle on the central database. All of its work runs on a database thread so that a slow login
// or query never freezes the window; the caller's coroutine is suspended meanwhile. A call that
// outlasts every time-out (a frozen server keeps the TCP connection open and never answers) costs
// that thread: it is given up for good, its connections with it, and a fresh thread serves the next
// request.
//
// The calls that wait are coroutines on the handle: it must outlive them, and one call at a time.
class CentralConnection
{
public:
    explicit CentralConnection(const QString& role);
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

    static int loginTimeoutSeconds();
    static void setLoginTimeoutSeconds(int seconds);
    // Every central statement carries this query time-out (the driver cancels it at the server).
    static int statementTimeoutSeconds();
    static void setStatementTimeoutSeconds(int seconds);
    // How long the caller waits for one call on the database thread before giving the thread up:
    // the call's own time-out plus a margin for the driver to give up on its own.
    static int loginWaitMs();
    static int statementWaitMs();

    // Database threads given up whose stuck call has not returned yet. At most kMaxAbandonedThreads
    // pile up; beyond that central requests fail at once until one of them returns.
    static int abandonedThreads();
    static constexpr int kMaxAbandonedThreads = 3;
    // Database threads given up since the start.
    static quint64 threadsGivenUp();
    // Logins and statements since the start that ran out of time: those the driver ended after
    // their whole time-out, and those whose thread was given up.
    static quint64 timeouts();

    // Ends the database thread, waiting at most `boundMs` for it; called once when the program ends.
    // False when a database thread is still stuck in a driver call: the process must then end
    // without running the library's own clean-up, which would wait for that call.
    static bool shutdownThread(int boundMs = 500);

private:
    // Closes a released connection on its database thread: at once, or (a replaced one) once the
    // next statements have run, so that the server ends that session while the station decodes
    // and shows rather than while it waits for a login or an answer.
    static void closeReleased(const QString& name, quint64 generation, bool afterNextStatements);

    QString m_role;
    QString m_name;
    quint64 m_generation = 0; // the database thread that holds the connection
    bool m_open = false;
    QByteArray m_openedFrom;
};

} // namespace corvane
