/*
 * Runs the OSDP emulator as a child process and splits its stdout into complete lines. start() and
 * waitForLine() spin the event loop so that collect() can fill m_lines. Both move m_matched past
 * the line they found, so later searches never see that line or any line before it. stop() asks
 * the emulator to quit before it kills it.
 */
#include "support/OsdpSim.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;

namespace corvane::test {

QString OsdpSim::executable()
{
    return qEnvironmentVariable("CORVANE_BINARY_DIR") + u"/tools/osdp-sim/corvane-osdp-sim"_s;
}

OsdpSim::~OsdpSim()
{
    stop();
}

bool OsdpSim::start(const QStringList& options, const QByteArray& key)
{
    // Stopping first lets start() be called again while an emulator is running.
    stop();
    QStringList arguments = QStringList{u"--pty"_s} + options;
    if (!key.isEmpty()) {
        // The key folder is created once and reused, so later starts overwrite the same file.
        if (!m_keyFolder)
            m_keyFolder = std::make_unique<QTemporaryDir>();
        QFile file(m_keyFolder->filePath(u"key"_s));
        if (!m_keyFolder->isValid() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
            file.write(key.toHex() + '\n') < 0) {
            qWarning("cannot write the OSDP emulator's key file %s", qPrintable(file.fileName()));
            return false;
        }
        arguments << u"--key-file"_s << file.fileName();
    }
    m_process = new QProcess;
    // Only stdout is captured; the emulator's stderr appears in the test's own output.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(m_process, &QProcess::readyReadStandardOutput, m_process, [this] { collect(); });
    m_process->start(executable(), arguments);
    if (!m_process->waitForStarted(5000)) {
        qWarning("cannot start %s: %s", qPrintable(executable()), qPrintable(m_process->errorString()));
        stop();
        return false;
    }
    QDeadlineTimer deadline(20000);
    // The loop also ends if the emulator exits before it prints its pty line.
    while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
        for (qsizetype i = m_matched; i < m_lines.size(); ++i) {
            if (m_lines[i].startsWith(u"pty "_s)) {
                // For the line "pty /dev/pts/3", the path is "/dev/pts/3".
                m_path = m_lines[i].mid(4);
                m_matched = i + 1;
                return true;
            }
        }
        QTest::qWait(10);
    }
    qWarning("the OSDP emulator did not say its pty");
    stop();
    return false;
}

void OsdpSim::stop()
{
    if (!m_process)
        return;
    // Disconnecting first keeps collect() from running on a process that is about to be deleted.
    m_process->disconnect();
    if (m_process->state() != QProcess::NotRunning) {
        // The emulator gets a quit command first, then is killed if it has not exited after three
        // seconds.
        m_process->write("quit\n");
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
    delete m_process;
    m_process = nullptr;
}

void OsdpSim::send(const QString& command)
{
    if (m_process)
        m_process->write((command + u'\n').toUtf8());
}

void OsdpSim::collect()
{
    m_partial += m_process->readAllStandardOutput();
    qsizetype end;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        // A trailing piece without a line break stays in m_partial until the next read completes
        // it.
        m_lines.append(QString::fromUtf8(m_partial.first(end)));
        m_partial.remove(0, end + 1);
    }
}

bool OsdpSim::waitForLine(const QString& line, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        for (qsizetype i = m_matched; i < m_lines.size(); ++i) {
            if (m_lines[i] == line) {
                m_matched = i + 1;
                return true;
            }
        }
        if (deadline.hasExpired())
            return false;
        // qWait runs the event loop, and that is where collect() adds new lines; this function
        // reads no output itself.
        QTest::qWait(10);
    }
}

} // namespace corvane::test
