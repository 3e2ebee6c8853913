#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace corvane::test {

// Runs the reader emulator corvane-reader-sim as a child process and talks to it through its
// command interface (verify, burst, drop, refuse on|off, status, quit) and its output lines.
class ReaderSim
{
public:
    // A key the station accepts without the key-0 opt-in.
    static constexpr qint32 kDefaultKey = 246810;

    ReaderSim() = default;
    ~ReaderSim();
    ReaderSim(const ReaderSim&) = delete;
    ReaderSim& operator=(const ReaderSim&) = delete;

    // Starts the emulator and waits until it listens. Port 0 picks a free port; port() tells which.
    bool start(const QString& address = QStringLiteral("127.0.0.1"), quint16 port = 0,
               qint32 key = kDefaultKey);
    // Command-line options for the next start, beside the address and key.
    void setOptions(const QStringList& options) { m_options = options; }
    // Starts it again after kill() on the same address, port and key.
    bool restart();
    // Kills the process at once, as a reader losing power would.
    void kill();
    bool isRunning() const;

    QString address() const { return m_address; }
    quint16 port() const { return m_port; }

    // Sends one command line.
    void send(const QString& command);

    // Waits up to timeoutMs for an output line equal to `line` after the line the previous
    // successful wait matched, keeping the test's event loop running. True when it came.
    bool waitForLine(const QString& line, int timeoutMs = 5000);
    // Sends "status" and returns its answer ("links N enabled N"), or an empty text.
    QString status(int timeoutMs = 5000);

    // Every output line so far, in order.
    QStringList lines() const { return m_lines; }

    static QString executable();

private:
    void collect();

    QProcess* m_process = nullptr;
    QString m_address;
    quint16 m_port = 0;
    qint32 m_key = 0;
    QStringList m_options;
    QStringList m_lines;
    qsizetype m_matched = 0; // index after the last matched line
    QByteArray m_partial;
    std::unique_ptr<QTemporaryDir> m_keyFolder;
};

} // namespace corvane::test
