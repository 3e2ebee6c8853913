#pragma once

#include "osdp/ControlPanel.h"
#include "osdp/Frame.h"
#include "readers/LinkTimings.h"

#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace corvane {

class TtyPort;

// One RS-485 line (a tty) with the OSDP readers on it, polled in turn. Both gates' readers share
// it when they name the same tty: OsdpBuses hands out one bus per tty while anyone holds it.
class OsdpBus : public QObject, public std::enable_shared_from_this<OsdpBus>
{
    Q_OBJECT

public:
    using ResultSink = std::function<void(const osdp::ControlPanelResult&)>;

    // Half the longest period a reader may go unpolled: a card waits 50 ms on average, and two readers
    // polled inside the Secure Channel cost the idle station little.
    static constexpr int kPollPeriodMs = 100;
    // A reader that does not answer costs a reply time-out per poll: asked this seldom, it cannot
    // starve the others.
    static constexpr int kOfflinePollPeriodMs = 1000;
    static constexpr int kReplyTimeoutMs = 200;
    // A reader due this soon is polled in the same round as the one before it: the readers on a bus
    // are asked back to back, one wake-up a round instead of one each.
    static constexpr int kPollAheadMs = kPollPeriodMs / 2;
    static constexpr int kInterCharacterTimeoutMs = 20;

    OsdpBus(const QString& path, int speed, const reader::LinkTimings& timings = {});
    ~OsdpBus() override;

    QString path() const { return m_path; }
    // Why the tty does not open; empty while it is open.
    QString portProblem() const { return m_portProblem; }

    // Adds a reader (false when its address is taken on this bus); its results go to `sink`, on this
    // thread, as they come.
    bool attach(const osdp::ControlPanelSettings& settings, ResultSink sink);
    void detach(quint8 address);
    bool isOnline(quint8 address) const;

    void queueLed(quint8 address, osdp::LedColour colour, int durationMs);
    void queueBuzzer(quint8 address, int beeps);
    void queueText(quint8 address, const QByteArray& ascii, int seconds);
    void requestComSet(quint8 address, quint8 newAddress, quint32 newSpeed);
    void requestKeyset(quint8 address, const QByteArray& newKey);
    void setExpectedIdentity(quint8 address, const QByteArray& clientUid,
                             std::optional<quint32> serialNumber);

private:
    struct Member
    {
        std::unique_ptr<osdp::ControlPanelSession> session;
        ResultSink sink;
        qint64 nextDue = 0;
        qint64 lastPollAt = 0;
    };

    void openPort();
    // Until the tty opens: tried again when its path (or a folder on the way to it) changes, and now
    // and then besides.
    void awaitPort();
    void onPathChanged();
    void lineLost(const QString& reason);
    void scheduleTurn();
    void turn();
    void onReceived(const QByteArray& bytes);
    void onReplyTimeout();
    void finishTurn(quint8 address, bool answered);
    void deliver(quint8 address);
    qint64 now() const { return m_clock.elapsed(); }

    QString m_path;
    int m_speed;
    const reader::LinkTimings m_timings;
    TtyPort* m_port;
    QString m_portProblem;
    QTimer m_reopen;
    QFileSystemWatcher m_pathWatch;
    QTimer m_turnTimer;
    QTimer m_replyTimer;
    QElapsedTimer m_clock;
    osdp::FrameParser m_parser;
    qint64 m_lastByteAt = 0;
    qint64 m_turnStartedAt = 0;
    std::map<quint8, Member> m_members;
    std::optional<quint8> m_awaiting;
    quint8 m_lastServed = 0;
};

// The lines in use by one set of readers (the station's two gates): one bus per tty while anyone
// holds it, so two readers naming one tty poll in turn on one bus instead of fighting over the port.
class OsdpBuses
{
public:
    // The bus on `path`, made and opened when no one holds it yet; a second caller with another
    // speed or other timings gets the bus at its first ones.
    std::shared_ptr<OsdpBus> forPath(const QString& path, int speed, const reader::LinkTimings& timings = {});

private:
    QHash<QString, std::weak_ptr<OsdpBus>> m_buses;
};

} // namespace corvane
