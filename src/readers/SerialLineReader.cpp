/*
 * Reads card numbers from a tty reader through a TtyPort and emits each one as a ReaderEvent.
 * Incoming bytes are cut into lines at CR or LF. Each line of decimal digits that fits a qint32
 * becomes an event, and every other line is counted as dropped. A one-second timer keeps watching
 * the device's path: it notices when the open tty is replaced or gone, and reopens the tty once
 * the path names a tty again. Dropped lines are journaled as summed counts, at most once a minute.
 */
#include "readers/SerialLineReader.h"

#include "journal/Journal.h"

#include <QFile>
#include <QPointer>
#include <algorithm>
#include <limits>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace corvane {

namespace {

// The tty `path` names now (following links); 0 when it names none.
quint64 deviceAt(const QString& path)
{
    struct stat status
    {
    };
    // stat follows symbolic links, and S_ISCHR turns away anything that is not a character device.
    // st_rdev then identifies the device the path leads to, so the same path showing a new value
    // means a different device.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISCHR(status.st_mode))
        return 0;
    return quint64(status.st_rdev);
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

SerialLineReader::SerialLineReader(const GateReaderSettings& settings, Gate gate, QObject* parent)
    : GateReader(parent), m_settings(settings), m_gate(gate)
{
    // The check timer runs only between open() and close(); it drives both replug detection and
    // reopening.
    m_check.setInterval(kCheckIntervalMs);
    connect(&m_check, &QTimer::timeout, this, &SerialLineReader::check);
    connect(&m_port, &TtyPort::received, this, &SerialLineReader::takeBytes);
    connect(&m_port, &TtyPort::ended, this, &SerialLineReader::unplugged);
    m_droppedJournal.setSingleShot(true);
    connect(&m_droppedJournal, &QTimer::timeout, this, &SerialLineReader::journalDropped);
}

SerialLineReader::~SerialLineReader()
{
    // Cuts the port's signals to this reader before the members are destroyed, so nothing the port
    // emits reaches a half-destroyed reader.
    m_port.disconnect(this);
}

QCoro::Task<bool> SerialLineReader::answers()
{
    // Only looks at the path and opens nothing, so a reader that is busy or not permitted still
    // answers here.
    co_return deviceAt(m_settings.device) != 0;
}

QCoro::Task<bool> SerialLineReader::open()
{
    // Started even when the open below fails, so check() retries every second until the device
    // appears.
    m_check.start();
    if (m_port.isOpen())
        co_return true;
    co_return openPort();
}

void SerialLineReader::close()
{
    m_check.stop();
    if (!m_port.isOpen())
        return;
    m_port.close();
    qCInfo(journal::readers, "reader %d: serial card reader on %s closed by the station", gateNumber(m_gate),
           qUtf8Printable(m_settings.device));
}

bool SerialLineReader::openPort()
{
    QString error;
    if (!m_port.open(m_settings.device, m_settings.speed, &error)) {
        // The flag is cleared only by a successful open, so a run of failures writes one warning.
        if (!m_outageJournaled)
            qCWarning(journal::readers, "reader %d: serial card reader not opened: %s", gateNumber(m_gate),
                      qUtf8Printable(error));
        m_outageJournaled = true;
        return false;
    }
    // Recorded right after opening, for check() to compare the path's current device against.
    m_openedDevice = deviceAt(m_settings.device);
    m_outageJournaled = false;
    // Bytes left over from before the outage are discarded, so an old partial line cannot merge
    // with new input.
    m_line.clear();
    m_droppingLine = false;
    qCInfo(journal::readers, "reader %d: serial card reader on %s opened at %d bit/s", gateNumber(m_gate),
           qUtf8Printable(m_settings.device), m_settings.speed);
    return true;
}

void SerialLineReader::check()
{
    if (m_port.isOpen()) {
        if (deviceAt(m_settings.device) != m_openedDevice)
            unplugged(u"the path now names another tty, or none"_s);
        return;
    }
    // Opening is tried only when the path names a tty, which avoids an open error every second.
    // Only this reopen emits linkChanged(true); open() reports its result as a return value.
    if (deviceAt(m_settings.device) != 0 && openPort())
        emit linkChanged(true);
}

void SerialLineReader::unplugged(const QString& reason)
{
    // Also reached from TtyPort::ended, when the port has already closed itself; closing a closed
    // port does nothing.
    m_port.close();
    if (!m_outageJournaled)
        qCWarning(journal::readers, "reader %d: serial card reader on %s unplugged: %s", gateNumber(m_gate),
                  qUtf8Printable(m_settings.device), qUtf8Printable(reason));
    m_outageJournaled = true;
    emit linkChanged(false);
}

void SerialLineReader::takeBytes(const QByteArray& bytes)
{
    QPointer<SerialLineReader> alive(this);
    for (const char c : bytes) {
        if (c == '\r' || c == '\n') {
            if (!m_droppingLine)
                takeLine();
            // A receiver of the event may have closed the reader, or deleted it.
            if (!alive || !m_port.isOpen())
                return;
            m_line.clear();
            m_droppingLine = false;
            continue;
        }
        if (m_droppingLine)
            continue;
        // A 65th byte without a line end drops the whole line up to its end, and it counts as one
        // ignored line.
        if (m_line.size() == kMaxLineBytes) {
            m_line.clear();
            m_droppingLine = true;
            countDropped(false);
            continue;
        }
        m_line.append(c);
    }
}

void SerialLineReader::takeLine()
{
    // CRLF ends a line and then an empty one; empty lines are nothing at all.
    if (m_line.isEmpty())
        return;
    // A line like "12A4" is counted as ignored, not as too large.
    if (!std::all_of(m_line.cbegin(), m_line.cend(), isDigit)) {
        countDropped(false);
        return;
    }
    // Leading zeros are skipped but the last digit is kept: "000123" becomes "123" and "0000"
    // becomes "0".
    qsizetype first = 0;
    while (first < m_line.size() - 1 && m_line[first] == '0')
        ++first;
    const QByteArray digits = m_line.mid(first);
    // Up to 10 digits always fit a qint64 (at most 9999999999). "2147483648" parses but is above
    // the qint32 maximum. "12345678901" becomes -1. Both count as too large.
    const qint64 number = digits.size() <= 10 ? digits.toLongLong() : -1;
    if (number < 0 || number > std::numeric_limits<qint32>::max()) {
        countDropped(true);
        return;
    }
    ReaderEvent read;
    read.enrollNumber = qint32(number);
    emit event(read);
}

void SerialLineReader::countDropped(bool tooLarge)
{
    ++(tooLarge ? m_tooLargeNumbers : m_ignoredLines);
    // The first drop, or a drop 60 s or more after the last journal entry, is journaled at once.
    // Otherwise the single-shot timer fires for the rest of the interval: 15 s since the last
    // entry gives a 45 s wait. Drops in between only add to the counts.
    if (!m_sinceDroppedJournal.isValid() || m_sinceDroppedJournal.elapsed() >= kJournalIntervalMs) {
        journalDropped();
        return;
    }
    if (!m_droppedJournal.isActive())
        m_droppedJournal.start(int(kJournalIntervalMs - m_sinceDroppedJournal.elapsed()));
}

void SerialLineReader::journalDropped()
{
    m_droppedJournal.stop();
    // With nothing counted, the interval clock is not restarted.
    if (m_ignoredLines == 0 && m_tooLargeNumbers == 0)
        return;
    if (m_tooLargeNumbers > 0)
        qCWarning(journal::readers,
                  "reader %d: %lld card number(s) above 2147483647 dropped (no person can have one)",
                  gateNumber(m_gate), m_tooLargeNumbers);
    if (m_ignoredLines > 0)
        qCWarning(journal::readers, "reader %d: %lld line(s) that are no card number ignored",
                  gateNumber(m_gate), m_ignoredLines);
    m_ignoredLines = 0;
    m_tooLargeNumbers = 0;
    m_sinceDroppedJournal.start();
}

QCoro::Task<bool> SerialLineReader::renew()
{
    // Reports only whether the port is open; reopening is left to check().
    co_return isLinked();
}

} // namespace corvane
