/*
 * Runs the corvane-tds-server program as a child process, pointed at a PostgreSQL host, and reads
 * its standard output as lines. collect moves complete lines into m_lines, and waitForLine
 * searches them from m_seen onward. clear moves m_seen past everything read so far, so that only
 * later lines can match.
 */
#include "support/TdsServer.h"

#include <QDeadlineTimer>

using namespace Qt::StringLiterals;

namespace corvane::test {

QString TdsServer::programPath()
{
    return qEnvironmentVariable("CORVANE_BINARY_DIR") + u"/tools/tds-server/corvane-tds-server"_s;
}

bool TdsServer::start(const QString& address, int port, const QString& postgresAddress,
                      const QStringList& extra)
{
    // Clearing the collected output first means the listening line of an earlier run cannot
    // satisfy this start.
    m_lines.clear();
    m_partial.clear();
    m_seen = 0;
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(programPath(), QStringList{u"--listen"_s, address, u"--port"_s, QString::number(port),
                                               u"--postgres"_s, u"host=%1 port=5432"_s.arg(postgresAddress)} +
                                       extra);
    if (!m_process.waitForStarted(10000))
        return false;
    return waitForLine(u"listening on %1:%2"_s.arg(address).arg(port), 20000);
}

void TdsServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate(); // SIGTERM ends it
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

void TdsServer::command(const QString& line)
{
    m_process.write((line + u'\n').toUtf8());
    m_process.waitForBytesWritten(1000);
}

QStringList TdsServer::lines()
{
    collect();
    return m_lines;
}

bool TdsServer::waitForLine(const QString& text, int ms)
{
    QDeadlineTimer deadline(ms);
    for (;;) {
        collect();
        // Matches by substring and leaves m_seen unchanged, so the same line matches again until
        // clear() is called.
        for (qsizetype i = m_seen; i < m_lines.size(); ++i) {
            if (m_lines[i].contains(text))
                return true;
        }
        if (deadline.hasExpired() || m_process.state() != QProcess::Running)
            return false;
        // Waits in slices of at most 200 ms and at least 1 ms, so an expiring deadline or a
        // process that has ended is noticed promptly.
        m_process.waitForReadyRead(int(qMin<qint64>(200, qMax<qint64>(1, deadline.remainingTime()))));
    }
}

void TdsServer::clear()
{
    collect();
    m_seen = m_lines.size();
}

void TdsServer::collect()
{
    // QProcess reads its pipe only from an event loop or a wait: take what is there now.
    while (m_process.state() == QProcess::Running && m_process.waitForReadyRead(0)) {
    }
    m_partial += m_process.readAllStandardOutput();
    qsizetype end;
    // Bytes after the last newline stay in m_partial until the rest of their line arrives.
    while ((end = m_partial.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_partial.left(end));
        m_partial.remove(0, end + 1);
    }
}

} // namespace corvane::test
