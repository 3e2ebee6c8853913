/*
 * Runs the reader emulator as a child process that listens on an address and port, collecting its
 * stdout as lines. start() writes the key file, launches the emulator and waits for its
 * "listening" line to learn the port. restart() reuses that port. waitForLine() and status() call
 * collect() themselves while spinning the event loop. m_matched marks the last line consumed, so
 * waits see only newer output.
 */
#include "support/ReaderSim.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;

namespace corvane::test {

ReaderSim::~ReaderSim()
{
    kill();
}

QString ReaderSim::executable()
{
    return qEnvironmentVariable("CORVANE_BINARY_DIR") + u"/tools/reader-sim/corvane-reader-sim"_s;
}

bool ReaderSim::start(const QString& address, quint16 port, qint32 key)
{
    kill();
    // Lines from an earlier run stay in m_lines but are skipped from here on.
    m_matched = m_lines.size();
    m_address = address;
    m_key = key;
    m_process = new QProcess;
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(m_process, &QProcess::readyReadStandardOutput, m_process, [this] { collect(); });
    if (!m_keyFolder)
        m_keyFolder = std::make_unique<QTemporaryDir>();
    const QString keyFile = m_keyFolder->filePath(u"key"_s);
    QFile file(keyFile);
    // The key is written in decimal on one line, in a folder created once and reused.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(QByteArray::number(key) + '\n') < 0) {
        qWarning("cannot write the emulator's key file %s", qPrintable(keyFile));
        return false;
    }
    file.close();
    m_process->start(executable(),
                     QStringList{u"--listen"_s, u"%1:%2"_s.arg(address).arg(port), u"--key-file"_s, keyFile} +
                         m_options);
    if (!m_process->waitForStarted(5000)) {
        qWarning("cannot start %s: %s", qPrintable(executable()), qPrintable(m_process->errorString()));
        kill();
        return false;
    }
    const QString prefix = u"listening %1:"_s.arg(address);
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
        for (qsizetype i = m_matched; i < m_lines.size(); ++i) {
            if (m_lines[i].startsWith(prefix)) {
                m_port = quint16(m_lines[i].mid(prefix.size()).toUInt());
                m_matched = i + 1;
                return true;
            }
        }
        QTest::qWait(10);
    }
    qWarning("the reader emulator did not start listening on %s:%u", qPrintable(address), port);
    kill();
    return false;
}

bool ReaderSim::restart()
{
    // This uses the port learned at the last start, so the emulator comes back on the same port as
    // before.
    return start(m_address, m_port, m_key);
}

void ReaderSim::kill()
{
    if (!m_process)
        return;
    m_process->disconnect();
    if (m_process->state() != QProcess::NotRunning) {
        // No quit command is sent; the emulator is killed outright.
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    delete m_process;
    m_process = nullptr;
    // A half line left by the dead process is dropped, so it cannot become the start of the next
    // run's first line.
    m_partial.clear();
}

bool ReaderSim::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

void ReaderSim::send(const QString& command)
{
    // Commands sent to an emulator that is not running are dropped.
    if (!isRunning())
        return;
    m_process->write(command.toUtf8() + '\n');
}

void ReaderSim::collect()
{
    m_partial += m_process->readAllStandardOutput();
    qsizetype end;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_partial.first(end));
        m_partial.remove(0, end + 1);
    }
}

bool ReaderSim::waitForLine(const QString& line, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (m_process)
            collect();
        for (qsizetype i = m_matched; i < m_lines.size(); ++i) {
            if (m_lines[i] == line) {
                m_matched = i + 1;
                return true;
            }
        }
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
}

QString ReaderSim::status(int timeoutMs)
{
    // Only lines after the status command count, and m_matched is left untouched, so status() does
    // not affect waitForLine().
    const qsizetype from = m_lines.size();
    send(u"status"_s);
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (m_process)
            collect();
        for (qsizetype i = from; i < m_lines.size(); ++i) {
            // The first line starting with "links " is taken as the reply and returned whole; an
            // empty string means the timeout passed.
            if (m_lines[i].startsWith(u"links "_s))
                return m_lines[i];
        }
        if (deadline.hasExpired())
            return {};
        QTest::qWait(10);
    }
}

} // namespace corvane::test
