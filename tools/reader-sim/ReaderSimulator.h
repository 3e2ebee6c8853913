#pragma once

#include "readers/FrameStream.h"
#include "readers/LinkTimings.h"
#include "readers/ReaderProtocol.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <optional>

class QTcpSocket;

namespace corvane::sim {

// Values 2 to 4 of every event the emulator sends: a valid verification, check-in, by fingerprint.
constexpr qint32 kResultValid = 0;
constexpr qint32 kStateCheckIn = 0;
constexpr qint32 kMethodFingerprint = 1;

// Prints one line on stdout and flushes it at once: the tests read these lines as they come.
void say(const QString& line);

// Slows down guessing: after a failed handshake a peer address waits before its next handshake may
// proceed, 1 s after the first failure, doubling up to a minute, until a handshake from it succeeds.
class FailureDelay
{
public:
    static constexpr int kFirstMs = 1000;
    static constexpr int kLongestMs = 60000;
    static constexpr qint64 kForgetMs = 600000;

    explicit FailureDelay(int firstMs = kFirstMs) : m_firstMs(firstMs) {}

    // How long this peer must still wait; 0 when it may try now.
    qint64 remainingMs(quint32 peer) const;
    // Records a failed handshake and answers the wait it brings.
    int failed(quint32 peer);
    // Forgets the peer's failures; true when there were any.
    bool succeeded(quint32 peer);

private:
    struct Entry
    {
        int delayMs = 0;
        QDeadlineTimer until;
        QElapsedTimer since; // the last failure
    };
    int m_firstMs;
    QHash<quint32, Entry> m_entries;
};

// The device's end of one link.
class DeviceLink : public QObject
{
    Q_OBJECT

public:
    DeviceLink(QTcpSocket* socket, qint32 key, FailureDelay* delays, QObject* parent);

    bool isOpen() const { return m_state == State::Open; }
    bool eventsEnabled() const { return isOpen() && m_eventsEnabled; }
    void sendEvent(const reader::EventValues& values);
    // Cuts the connection at once, as a restarting device or a pulled cable would.
    void drop();
    // Ends the link as a device that shuts down: CLOSE on an open link, then the connection ends.
    void shutDown();

signals:
    void ended();

private:
    using State = reader::DeviceEnd::State;

    void onReadyRead();
    void onTick();
    void handle(const reader::Frame& frame);
    void end(reader::ErrorCode code, bool tellPeer);

    QTcpSocket* m_socket;
    FailureDelay* m_delays;
    const reader::LinkTimings m_timings{};
    quint32 m_peer = 0;
    State m_state = State::AwaitHello;
    reader::LinkInput m_input;
    std::optional<reader::DeviceEnd> m_end;
    bool m_eventsEnabled = false;
    qint32 m_postConnectSetting = 0;
    QTimer m_tick;
    QElapsedTimer m_sinceStart;
    QElapsedTimer m_sinceSent;
};

class ReaderSimulator : public QObject
{
    Q_OBJECT

public:
    ReaderSimulator(qint32 key, int failureDelayMs = FailureDelay::kFirstMs, QObject* parent = nullptr);

    bool listen(const QHostAddress& address, quint16 port);
    QString listenError() const { return m_server.errorString(); }
    quint16 port() const { return m_server.serverPort(); }

    // One line of the command interface.
    void command(const QString& line);
    // CLOSE on every open link, and every connection ended, before the emulator exits.
    void shutDown();

signals:
    void quitRequested();

private:
    void burst(const QStringList& words);
    void onNewConnection();
    void verify(qint32 enroll, const QDateTime& deviceTime);

    QTcpServer m_server;
    qint32 m_key;
    FailureDelay m_delays;
    bool m_refusing = false;
    QList<DeviceLink*> m_links;
};

} // namespace corvane::sim
