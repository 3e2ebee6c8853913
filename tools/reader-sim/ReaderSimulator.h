#pragma once

#include "readers/ReaderProtocol.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <optional>

class QTcpSocket;

namespace corvane::sim {

// Prints one line on stdout and flushes it at once: the tests read these lines as they come.
void say(const QString& line);

// The device's end of one link.
class DeviceLink : public QObject
{
    Q_OBJECT

public:
    DeviceLink(QTcpSocket* socket, const QByteArray& linkKey, const QByteArray& salt, QObject* parent);

    bool isOpen() const { return m_state == State::Open; }
    bool eventsEnabled() const { return isOpen() && m_eventsEnabled; }
    void sendEvent(const reader::EventValues& values);
    // Cuts the connection at once, as a restarting device or a pulled cable would.
    void drop();

signals:
    void ended();

private:
    using State = reader::DeviceEnd::State;

    void onReadyRead();
    void onTick();
    void handle(const reader::Frame& frame);
    void end(reader::ErrorCode code, bool tellPeer);

    QTcpSocket* m_socket;
    State m_state = State::AwaitHello;
    reader::FrameReader m_reader;
    std::optional<reader::DeviceEnd> m_end;
    bool m_eventsEnabled = false;
    qint32 m_postConnectSetting = 0;
    QTimer m_tick;
    QElapsedTimer m_sinceStart;
    QElapsedTimer m_sinceHeard;
    QElapsedTimer m_sinceSent;
};

class ReaderSimulator : public QObject
{
    Q_OBJECT

public:
    ReaderSimulator(qint32 key, QObject* parent = nullptr);

    bool listen(const QHostAddress& address, quint16 port);
    QString listenError() const { return m_server.errorString(); }
    quint16 port() const { return m_server.serverPort(); }

    // One line of the command interface.
    void command(const QString& line);

signals:
    void quitRequested();

private:
    void burst(const QStringList& words);
    void onNewConnection();
    void verify(qint32 enroll, const QDateTime& deviceTime);

    QTcpServer m_server;
    // A device keeps one salt per key; the emulator draws it at start.
    QByteArray m_salt;
    QByteArray m_linkKey;
    bool m_refusing = false;
    QList<DeviceLink*> m_links;
};

} // namespace corvane::sim
