#pragma once

#include <QHash>
#include <QString>
#include <QVariant>
#include <optional>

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
    QString error;
    std::optional<CentralRow> firstRow; // only a result's first row is ever read

    bool hasRow() const { return firstRow.has_value(); }
};

// A handle on the central database. All of its work runs on one database thread so that a slow
// login or query never freezes the window; the caller waits in a ShortWait meanwhile.
class CentralConnection
{
public:
    explicit CentralConnection(const QString& role);
    ~CentralConnection();
    CentralConnection(const CentralConnection&) = delete;
    CentralConnection& operator=(const CentralConnection&) = delete;

    // Releases the previous connection (its server session ends) and opens a new one. `error` never
    // carries the connection string.
    bool replaceAndOpen(const QString& connectionString, QString* error = nullptr);
    bool isOpen() const { return m_open; }
    bool isMade() const { return !m_name.isEmpty(); }

    // Takes over `opened` when it is open, releasing this handle's previous connection; `opened` is
    // left as a handle never made. When `opened` is not open nothing changes and the answer is false,
    // so a failed login never costs a working connection.
    bool adoptFrom(CentralConnection& opened);

    // Runs one statement with bound values, forward-only; keeps the first row.
    CentralResult query(const QString& sql, const QVariantList& binds = {});

    void close();
    void release();

    static int loginTimeoutSeconds();
    static void setLoginTimeoutSeconds(int seconds);

    // Ends the database thread; called once when the program ends.
    static void shutdownThread();

private:
    QString m_role;
    QString m_name;
    bool m_open = false;
};

} // namespace corvane
