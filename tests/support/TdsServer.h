#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace corvane::test {

// corvane-tds-server as a child process, standing in for SQL Server in front of a test PostgreSQL;
// its standard output is collected line by line.
class TdsServer
{
public:
    ~TdsServer() { stop(); }

    static QString programPath();

    bool start(const QString& address, int port, const QString& postgresAddress,
               const QStringList& extra = {});
    void stop();
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    qint64 processId() const { return m_process.processId(); }

    void command(const QString& line);
    QStringList lines();
    // True once a line holding `text` has been printed (since the last clear()).
    bool waitForLine(const QString& text, int ms);
    // A line the server prints on its own: given a moment to arrive.
    bool has(const QString& text) { return waitForLine(text, 3000); }
    void clear();
    QString transcript() { return lines().join(u'\n'); }
    QProcess& process() { return m_process; }

private:
    void collect();

    QProcess m_process;
    QByteArray m_partial;
    QStringList m_lines;
    qsizetype m_seen = 0;
};

} // namespace corvane::test
