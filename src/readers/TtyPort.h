#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace corvane {

// A serial port (a USB adapter's tty, or a pseudo-terminal in tests) in raw 8N1 mode at a given
// speed, non-blocking, read as bytes arrive. Unplugging the adapter ends it: the tty reports a hang-up
// or an error, the port closes itself and says so once.
class TtyPort : public QObject
{
    Q_OBJECT

public:
    explicit TtyPort(QObject* parent = nullptr);
    ~TtyPort() override;

    // Speeds a port may be opened at: 9600, 19200, 38400, 57600 and 115200.
    static bool supportedSpeed(int speed);

    // Opens `path` (a symbolic link is followed) and sets raw mode at `speed`; false with `error` set
    // when the path is missing, not a tty, not permitted, or the speed is not supported.
    bool open(const QString& path, int speed, QString* error);
    // Makes a pseudo-terminal pair and becomes its master side, in raw mode at `speed`; `peerPath` is
    // the other end's tty, which a reader emulator or a port under test opens. The pair stays until
    // close(), which hangs the other end up as an unplugged adapter would.
    bool openPseudoTerminal(QString* peerPath, QString* error, int speed = 9600);
    void close();
    // The open port at another speed, for what follows the bytes already queued.
    bool setSpeed(int speed, QString* error);
    bool isOpen() const;
    QString path() const { return m_path; }
    int speed() const { return m_speed; }

    // Queues bytes for sending; false when the port is closed or the write failed (the port then ends).
    // Never waits: what the tty does not take now goes out as it drains.
    bool write(const QByteArray& bytes);
    // Bytes queued and not yet taken by the tty.
    qsizetype bytesToWrite() const { return m_writeQueue.size(); }
    // Drops whatever was received and not yet read, in the kernel and here.
    void discardInput();
    // The speed the line is set to now, by this end or by the other end of a pseudo-terminal (the two
    // share their settings); 0 when closed or not one of the supported speeds.
    int lineSpeed() const;
    // The time `byteCount` bytes take on the line at the port's speed (10 bits each), rounded up.
    int transmitMs(int byteCount) const;

signals:
    void received(const QByteArray& bytes);
    // The tty went away (hang-up, read or write error); the port is closed.
    void ended(const QString& reason);

private:
    bool setRawMode(int fd, int speed, QString* error);
    void watch(int fd);
    void readAvailable();
    bool flushWrites();
    void end(const QString& reason);

    int m_fd = -1;
    // The master side of a pseudo-terminal keeps its peer open, see openPseudoTerminal.
    int m_peerFd = -1;
    QString m_path;
    int m_speed = 0;
    quint64 m_openings = 0;
    QByteArray m_writeQueue;
    QSocketNotifier* m_readable = nullptr;
    QSocketNotifier* m_writable = nullptr;
};

} // namespace corvane
