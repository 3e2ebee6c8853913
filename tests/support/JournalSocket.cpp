/*
 * Binds a non-blocking datagram socket at a path inside a private temporary folder and turns each
 * datagram into a field map. The notifier drains the socket whenever data arrives, and take()
 * drains it once more before handing over everything collected so far.
 */
#include "support/JournalSocket.h"

#include <QFile>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace corvane::test {

JournalSocket::JournalSocket()
{
    if (!m_dir.isValid())
        return;
    const QByteArray name = QFile::encodeName(path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, which the zeroed address supplies. A longer
    // path leaves the socket closed and isOpen() false.
    if (size_t(name.size()) >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_socket >= 0 &&
        ::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    if (m_socket >= 0) {
        m_notifier = std::make_unique<QSocketNotifier>(m_socket, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                         [this] { receive(); });
    }
}

JournalSocket::~JournalSocket()
{
    // The notifier is destroyed first, so it is no longer watching the descriptor when it is
    // closed.
    m_notifier.reset();
    if (m_socket >= 0)
        ::close(m_socket);
}

QString JournalSocket::path() const
{
    return m_dir.filePath(QStringLiteral("socket"));
}

QList<JournalSocket::Entry> JournalSocket::take()
{
    receive();
    return std::exchange(m_received, {});
}

void JournalSocket::receive()
{
    QByteArray buffer(256 * 1024, '\0');
    // Because the socket is non-blocking, recv fails once the queue is empty, and the loop ends
    // without waiting.
    while (m_socket >= 0) {
        const ssize_t got = ::recv(m_socket, buffer.data(), size_t(buffer.size()), 0);
        if (got < 0)
            break;
        bool ok = false;
        Entry entry = decode(buffer.left(got), &ok);
        // A datagram that does not decode still yields one entry, empty apart from this marker, so
        // a test still sees that it arrived.
        if (!ok)
            entry.insert("DECODING", "failed");
        m_received << entry;
    }
}

JournalSocket::Entry JournalSocket::decode(const QByteArray& datagram, bool* ok)
{
    Entry entry;
    *ok = false;
    qsizetype at = 0;
    while (at < datagram.size()) {
        const qsizetype lineEnd = datagram.indexOf('\n', at);
        if (lineEnd < 0)
            return {};
        const QByteArray line = datagram.mid(at, lineEnd - at);
        const qsizetype equals = line.indexOf('=');
        if (equals >= 0) {
            // A field repeated in one datagram keeps its last value, since the map replaces on
            // insert.
            entry.insert(line.left(equals), line.mid(equals + 1));
            at = lineEnd + 1;
            continue;
        }
        // NAME, then the value's length in 64-bit little endian, the value and a line break.
        at = lineEnd + 1;
        if (at + 8 > datagram.size())
            return {};
        quint64 size = 0;
        // The byte at at+7 goes in first and ends up most significant, so 05 00 00 00 00 00 00 00
        // reads as 5.
        for (int i = 7; i >= 0; --i)
            size = (size << 8) | quint8(datagram[at + i]);
        at += 8;
        if (at + qsizetype(size) + 1 > datagram.size() || datagram[at + qsizetype(size)] != '\n')
            return {};
        entry.insert(line, datagram.mid(at, qsizetype(size)));
        at += qsizetype(size) + 1;
    }
    *ok = true;
    return entry;
}

} // namespace corvane::test
