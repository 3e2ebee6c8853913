#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <memory>

namespace corvane::test {

// Stands where journald's native socket stands: a datagram socket the station is pointed at, read
// back entry by entry with every field decoded.
class JournalSocket
{
public:
    using Entry = QMap<QByteArray, QByteArray>;

    JournalSocket();
    ~JournalSocket();
    JournalSocket(const JournalSocket&) = delete;
    JournalSocket& operator=(const JournalSocket&) = delete;

    bool isOpen() const { return m_socket >= 0; }
    QString path() const;
    // Every entry that has arrived since the last take, decoded, without waiting. Entries are read
    // as they come while the event loop runs, so a burst does not fill the socket's queue.
    QList<Entry> take();

    // journald's two encodings, NAME=value and NAME, length, value; an empty entry and false on a fault.
    static Entry decode(const QByteArray& datagram, bool* ok);

private:
    void receive();

    QTemporaryDir m_dir;
    int m_socket = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QList<Entry> m_received;
};

} // namespace corvane::test
