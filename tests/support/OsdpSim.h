#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace corvane::test {

// Runs corvane-osdp-sim on a pseudo-terminal it makes, as a child process; commands go to its stdin
// and its output lines are kept.
class OsdpSim
{
public:
    OsdpSim() = default;
    ~OsdpSim();
    OsdpSim(const OsdpSim&) = delete;
    OsdpSim& operator=(const OsdpSim&) = delete;

    // Starts it with `--pty` and `options` and waits for its pty line; path() is the tty to open.
    // A `key` (16 bytes) is handed over in a key file that only this user can read.
    bool start(const QStringList& options, const QByteArray& key = {});
    void stop();
    QString path() const { return m_path; }

    void send(const QString& command);
    // Waits up to timeoutMs for an output line equal to `line`, later than the last one matched.
    bool waitForLine(const QString& line, int timeoutMs = 10000);
    QStringList lines() const { return m_lines; }

    static QString executable();

private:
    void collect();

    QProcess* m_process = nullptr;
    QString m_path;
    QStringList m_lines;
    qsizetype m_matched = 0;
    QByteArray m_partial;
    std::unique_ptr<QTemporaryDir> m_keyFolder;
};

} // namespace corvane::test
