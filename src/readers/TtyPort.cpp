/*
 * Drives a tty in raw, non-blocking mode: either a path opened with open(), or the master side of
 * a fresh pseudo-terminal pair. Two QSocketNotifiers on the descriptor carry the work. The read
 * notifier calls readAvailable, which emits received and then ends the port on hang-up or error.
 * The write notifier is enabled only while queued bytes wait for the tty to drain. Each opening
 * bumps m_openings, so an end reason found during a read is applied only if no receiver reopened
 * the port in between. close() releases everything and is also the first step of both open calls.
 */
#include "readers/TtyPort.h"

#include <QPointer>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvane {

namespace {

// B0 marks an unsupported speed; supportedSpeed and lineSpeed both rely on it.
speed_t speedConstant(int speed)
{
    switch (speed) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B0;
    }
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

} // namespace

TtyPort::TtyPort(QObject* parent) : QObject(parent) {}

TtyPort::~TtyPort()
{
    close();
}

bool TtyPort::supportedSpeed(int speed)
{
    return speedConstant(speed) != B0;
}

bool TtyPort::open(const QString& path, int speed, QString* error)
{
    // Closing first means a failed open leaves the port closed rather than on its old tty.
    close();
    if (!supportedSpeed(speed)) {
        setError(error, u"speed %1 is not supported (9600, 19200, 38400, 57600 or 115200)"_s.arg(speed));
        return false;
    }
    const QByteArray nativePath = path.toLocal8Bit();
    int fd = -1;
    do {
        // O_NOCTTY keeps the tty from becoming the process's controlling terminal. O_NONBLOCK lets
        // reads and writes return EAGAIN instead of waiting.
        fd = ::open(nativePath.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int openError = errno;
        if (openError == ENOENT || openError == ENXIO || openError == ENODEV)
            setError(error, u"%1 is missing"_s.arg(path));
        else if (openError == EACCES || openError == EPERM)
            setError(error, u"%1 is not permitted (is the station's user in the group dialout?)"_s.arg(path));
        else
            setError(error, u"%1 could not be opened: %2"_s.arg(path, systemError(openError)));
        return false;
    }
    // Any open file that is not a terminal, such as a regular file, is refused here.
    if (!isatty(fd)) {
        ::close(fd);
        setError(error, u"%1 is not a tty"_s.arg(path));
        return false;
    }
    if (!setRawMode(fd, speed, error)) {
        ::close(fd);
        return false;
    }
    // Members are set only after every step has succeeded, so isOpen() never reports a half-opened
    // port.
    m_fd = fd;
    m_path = path;
    m_speed = speed;
    watch(fd);
    return true;
}

bool TtyPort::openPseudoTerminal(QString* peerPath, QString* error, int speed)
{
    close();
    if (!supportedSpeed(speed)) {
        setError(error, u"speed %1 is not supported (9600, 19200, 38400, 57600 or 115200)"_s.arg(speed));
        return false;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        setError(error, u"no pseudo-terminal: %1"_s.arg(systemError(errno)));
        return false;
    }
    // errno is read in the message before ::close(master) can change it, so the text names the
    // failing call's error.
    const auto fail = [&](const QString& what) {
        setError(error, u"pseudo-terminal: %1: %2"_s.arg(what, systemError(errno)));
        ::close(master);
        return false;
    };
    // The peer cannot be opened until the master has been granted and unlocked.
    if (grantpt(master) != 0 || unlockpt(master) != 0)
        return fail(u"could not unlock"_s);
    char name[128] = {};
    if (ptsname_r(master, name, sizeof name) != 0)
        return fail(u"no name"_s);
    const int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(u"could not make non-blocking"_s);
    // Once no one holds the peer open, the master reads EIO and polls as hung up for good. A reader
    // emulator or a port under test opens and closes the peer as it likes (and reopens it after a
    // simulated unplug), so this side holds one descriptor of its own until close().
    const int peer = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (peer < 0)
        return fail(u"could not open the other end"_s);
    if (!setRawMode(master, speed, error)) {
        ::close(peer);
        ::close(master);
        return false;
    }
    m_fd = master;
    m_peerFd = peer;
    // path() reports the peer's name, the end other code opens.
    m_path = QString::fromLocal8Bit(name);
    m_speed = speed;
    watch(master);
    if (peerPath)
        *peerPath = m_path;
    return true;
}

bool TtyPort::setSpeed(int speed, QString* error)
{
    if (m_fd < 0 || !supportedSpeed(speed)) {
        setError(error, u"the port is closed or the speed %1 is not supported"_s.arg(speed));
        return false;
    }
    // What the tty takes now goes out at the old speed; callers change speed between frames.
    if (!flushWrites())
        return false;
    // On failure the port stays open at its previous speed, and m_speed is left unchanged.
    if (!setRawMode(m_fd, speed, error))
        return false;
    m_speed = speed;
    return true;
}

bool TtyPort::setRawMode(int fd, int speed, QString* error)
{
    termios mode{};
    if (tcgetattr(fd, &mode) != 0) {
        setError(error, u"%1 refused its settings: %2"_s.arg(m_path, systemError(errno)));
        return false;
    }
    // cfmakeraw turns off canonical input, echo and signal characters. The flags below then force
    // 8 data bits, no parity, one stop bit and no hardware flow control. CLOCAL ignores modem
    // lines, and CREAD enables the receiver.
    cfmakeraw(&mode);
    mode.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    mode.c_cflag |= CS8 | CLOCAL | CREAD;
    // Without software flow control, XON and XOFF bytes pass through as data.
    mode.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN 1 and VTIME 0, a read returns as soon as one byte is there; with O_NONBLOCK an
    // empty tty gives EAGAIN.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    const speed_t constant = speedConstant(speed);
    if (cfsetispeed(&mode, constant) != 0 || cfsetospeed(&mode, constant) != 0 ||
        tcsetattr(fd, TCSANOW, &mode) != 0) {
        setError(error, u"the tty refused raw mode at %1: %2"_s.arg(speed).arg(systemError(errno)));
        return false;
    }
    return true;
}

void TtyPort::watch(int fd)
{
    // Each opening gets a new count, which readAvailable compares to tell the old port from a
    // reopened one.
    ++m_openings;
    m_readable = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readable, &QSocketNotifier::activated, this, &TtyPort::readAvailable);
    m_writable = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    // A tty is usually writable, so this notifier would fire constantly; it is enabled only after
    // a write meets EAGAIN.
    m_writable->setEnabled(false);
    connect(m_writable, &QSocketNotifier::activated, this, [this] { flushWrites(); });
}

void TtyPort::close()
{
    // The port may be closed from a slot of its own notifier's signal, so they go later.
    for (QSocketNotifier* notifier : {m_readable, m_writable}) {
        if (!notifier)
            continue;
        notifier->setEnabled(false);
        notifier->disconnect(this);
        notifier->deleteLater();
    }
    m_readable = nullptr;
    m_writable = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (m_peerFd >= 0)
        ::close(m_peerFd);
    m_peerFd = -1;
    m_writeQueue.clear();
}

bool TtyPort::isOpen() const
{
    return m_fd >= 0;
}

bool TtyPort::write(const QByteArray& bytes)
{
    if (m_fd < 0)
        return false;
    m_writeQueue.append(bytes);
    return flushWrites();
}

bool TtyPort::flushWrites()
{
    while (!m_writeQueue.isEmpty()) {
        // A partial write removes only what was taken: with 100 bytes queued and 60 written, 40
        // remain and the loop writes again.
        const ssize_t written = ::write(m_fd, m_writeQueue.constData(), size_t(m_writeQueue.size()));
        if (written > 0) {
            m_writeQueue.remove(0, written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        // A full tty is not an error: the bytes stay queued and the notifier resumes the flush, so
        // the result is still true.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_writable->setEnabled(true);
            return true;
        }
        // A write that takes zero bytes counts as EIO. end() closes the port and emits ended.
        end(u"write error: %1"_s.arg(systemError(written < 0 ? errno : EIO)));
        return false;
    }
    m_writable->setEnabled(false);
    return true;
}

void TtyPort::discardInput()
{
    if (m_fd >= 0)
        tcflush(m_fd, TCIFLUSH);
}

int TtyPort::lineSpeed() const
{
    termios mode{};
    if (m_fd < 0 || tcgetattr(m_fd, &mode) != 0)
        return 0;
    // The input speed is read back and mapped through the same table; any other speed gives 0.
    const speed_t constant = cfgetispeed(&mode);
    for (int speed : {9600, 19200, 38400, 57600, 115200})
        if (speedConstant(speed) == constant)
            return speed;
    return 0;
}

int TtyPort::transmitMs(int byteCount) const
{
    if (m_speed <= 0 || byteCount <= 0)
        return 0;
    // Ten bits per byte, rounded up: 3 bytes at 9600 gives (30000 + 9599) / 9600 = 4 ms, where the
    // exact time is 3.125 ms.
    return int((qint64(byteCount) * 10 * 1000 + m_speed - 1) / m_speed);
}

void TtyPort::readAvailable()
{
    QByteArray bytes;
    QString endReason;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(m_fd, buffer, sizeof buffer);
        if (count > 0) {
            bytes.append(buffer, count);
            // A short read took all there was: asking again only to hear "nothing more" costs a
            // system call per reply, and the notifier calls again when more comes.
            if (size_t(count) < sizeof buffer)
                break;
            continue;
        }
        // A read of zero bytes on a tty means the other side hung up.
        if (count == 0) {
            endReason = u"hung up"_s;
            break;
        }
        if (errno == EINTR)
            continue;
        // EAGAIN only means the input is drained; any other error becomes the end reason.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            endReason = u"read error: %1"_s.arg(systemError(errno));
        break;
    }
    QPointer<TtyPort> alive(this);
    const quint64 opening = m_openings;
    // Bytes read before a hang-up are still delivered, before the port ends.
    if (!bytes.isEmpty())
        emit received(bytes);
    // A receiver may have closed or reopened the port meanwhile; the reason belongs to the old one.
    if (alive && !endReason.isEmpty() && m_openings == opening)
        end(endReason);
}

void TtyPort::end(const QString& reason)
{
    // Once closed, a second end does nothing, so ended is emitted at most once per opening.
    if (m_fd < 0)
        return;
    // Closed before the signal, so receivers of ended already see isOpen() false.
    close();
    emit ended(reason);
}

} // namespace corvane
