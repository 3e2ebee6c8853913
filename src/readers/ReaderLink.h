#pragma once

#include "readers/FrameStream.h"
#include "readers/LinkTimings.h"
#include "readers/ReaderProtocol.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <optional>

class QTcpSocket;

namespace corvane {

// One TCP connection from the station to a reader: the handshake, heartbeats and the authenticated
// frames. It never re-opens itself; ReaderDevice decides that.
class ReaderLink : public QObject
{
    Q_OBJECT

public:
    enum class State
    {
        Idle,
        Connecting,
        Handshake,
        Open,
        Ended,
    };

    ReaderLink(const QHostAddress& address, quint16 port, qint32 key, const reader::LinkTimings& timings = {},
               QObject* parent = nullptr);
    ~ReaderLink() override;

    void start();
    // Sends Close when open and ends the link without a signal.
    void close();

    State state() const { return m_state; }
    bool isOpen() const { return m_state == State::Open; }
    QString endReason() const { return m_endReason; }
    reader::EndCause endCause() const { return m_endCause; }
    // The handshake ended unopened after the station's key confirmation went out: the reader said
    // it refused the key, or ended the handshake some other way. Either way the peer had what it
    // needs to test one guess of the key, so a peer that is not the reader learns as much as from a
    // refusal.
    bool keyRefused() const { return m_keyRefused; }
    bool confirmationSent() const { return m_confirmationSent; }

    // Connections of ended links still handing their last frame to the reader; a process about to
    // exit lets the event loop run until there are none.
    static int lingering() { return s_lingering; }

    // Sends a session frame; ignored unless open.
    void send(reader::Type type, const QByteArray& payload);

signals:
    void opened();
    void failed(const QString& reason); // ended before it was open
    void lost(const QString& reason);   // ended after it was open
    void attendance(const corvane::reader::EventValues& values);

private:
    void onConnected();
    void onReadyRead();
    void onSocketGone();
    void onTick();
    void handle(const reader::Frame& frame);
    void act(const reader::Outcome& outcome);
    void end(const QString& reason, reader::EndCause cause, reader::ErrorCode code, bool tellPeer);

    QHostAddress m_address;
    quint16 m_port;
    qint32 m_key;
    const reader::LinkTimings m_timings;
    QTcpSocket* m_socket = nullptr;
    State m_state = State::Idle;
    reader::LinkInput m_input;
    std::optional<reader::StationEnd> m_end;
    QTimer m_tick;
    QElapsedTimer m_sinceStart;
    QElapsedTimer m_sinceTick;
    QElapsedTimer m_sinceSent;
    QString m_endReason;
    reader::EndCause m_endCause = reader::EndCause::None;
    bool m_confirmationSent = false;
    bool m_keyRefused = false;
    static int s_lingering;
};

} // namespace corvane
