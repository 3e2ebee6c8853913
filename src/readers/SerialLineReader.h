#pragma once

#include "readers/GateReader.h"
#include "readers/TtyPort.h"
#include "values/Gate.h"

#include <QElapsedTimer>
#include <QTimer>

namespace corvane {

// A card reader that shows up as a tty (a USB reader in keyboard-less "serial" mode) and sends each
// card's number as a line of decimal digits ended by CR, LF or CRLF. It has no LED or buzzer the
// station could drive. Unplugging it is noticed at once (the tty hangs up) or within a second (its
// path is gone or names another tty); while the station wants it open, it is reopened within a
// second of its path coming back, as a /dev/serial/by-id/ name does when the reader is plugged in
// again.
class SerialLineReader : public GateReader
{
    Q_OBJECT

public:
    // Longer lines are no card number: they are dropped up to their end.
    static constexpr int kMaxLineBytes = 64;
    static constexpr int kCheckIntervalMs = 1000;
    static constexpr int kJournalIntervalMs = 60 * 1000;

    // The gate's number names the reader in the journal.
    SerialLineReader(const GateReaderSettings& settings, Gate gate, QObject* parent = nullptr);
    ~SerialLineReader() override;

    Kind kind() const override { return Kind::SerialLine; }
    QString location() const override { return m_settings.device; }

    QCoro::Task<bool> answers() override;
    QCoro::Task<bool> open() override;
    QCoro::Task<bool> renew() override;
    void close() override;
    bool isLinked() const override { return m_port.isOpen(); }
    void feedback(ReaderFeedback) override {}
    bool reportsLinkChanges() const override { return true; }

private:
    bool openPort();
    void check();
    void unplugged(const QString& reason);
    void takeBytes(const QByteArray& bytes);
    void takeLine();
    void countDropped(bool tooLarge);
    void journalDropped();

    GateReaderSettings m_settings;
    Gate m_gate;
    TtyPort m_port;
    QTimer m_check;
    // The tty the path named when it was opened: the same path naming another one is a replug.
    quint64 m_openedDevice = 0;
    // Open failures are journaled once per outage, not at every check.
    bool m_outageJournaled = false;

    QByteArray m_line;
    bool m_droppingLine = false;

    qint64 m_ignoredLines = 0;
    qint64 m_tooLargeNumbers = 0;
    QElapsedTimer m_sinceDroppedJournal;
    QTimer m_droppedJournal;
};

} // namespace corvane
