#pragma once

#include "monitoring/Metrics.h"
#include "readers/GateReader.h"
#include "station/StationServices.h"
#include "station/StationView.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace corvane {

class HandlerQueue;
class ReaderDevice;

// The gate's logic without its window: both gates' readers and their stored settings, the handling
// of each verification, the supervision tick and the reconnection of readers. It tells a StationView
// what to show and reaches the database, the settings and the readers through the interfaces it is
// given, so its rules run the same against fakes.
//
// Its handlers (a verification, the supervision tick) are coroutines that enter through the
// HandlerQueue, so none starts before the one in progress has finished its waits. The station and
// its view live until the program's end; they are never deleted while a handler or a dialog runs
// (the main window checks this as it goes).
class Station : public QObject
{
    Q_OBJECT

public:
    Station(StationView& view, StationServices services, QObject* parent = nullptr);
    ~Station() override;

    // Run when a supervision tick fails: the start-up procedure, which replaces both connections.
    using Procedure = std::function<QCoro::Task<>()>;
    void setRestartProcedure(Procedure restart);
    const Procedure& restartProcedure() const { return m_restart; }

    // The stored addresses and keys the last reader loading handed over, as text.
    const QString& StrReader1() const { return m_gates[0].address; }
    const QString& StrReader2() const { return m_gates[1].address; }
    const QString& strCommkey1() const { return m_gates[0].storedKey; }
    const QString& strCommkey2() const { return m_gates[1].storedKey; }
    // Whether the supervision counts the reader as connected.
    bool Reader1Stat() const { return m_gates[0].connected; }
    bool Reader2Stat() const { return m_gates[1].connected; }

    // The gate's reader; a closed network reader until the first loading.
    GateReader& reader(Gate gate) { return *gateOf(gate).reader; }
    // The gate's network reader device, or null when another kind is plugged in there.
    ReaderDevice* DevEntrance() { return networkDevice(Gate::Entrance); }
    ReaderDevice* DevExit() { return networkDevice(Gate::Exit); }

    // When the database, the marquee and the readers were last checked, and when each pane last
    // showed a verification or was cleared.
    QDateTime lastCheck() const { return m_lastCheck; }
    QDateTime lastShown(Gate side) const { return gateOf(side).idleStamp; }
    // The start-up procedure has just checked everything: the next check is three minutes from now.
    void markChecked();

    // The supervision timer: one tick a second once the station runs.
    QTimer* Timer2() { return &m_timer2; }
    void startSupervision();
    // The program is ending: no tick or reader event is handled any more.
    void stop();
    bool stopped() const { return m_stopped; }

    // The start-up tick's part: log in to the central database and take its marquee text.
    QCoro::Task<> connectCentral();

    // The reader connection dialog's work: close both readers, take the stored reader settings and
    // link each reader whose place answers. `progress` gets the texts the dialog shows.
    using Progress = std::function<void(const QString&)>;
    QCoro::Task<> loadReaders(Progress progress);

    QCoro::Task<> Timer2Tick();

    // What the school's monitoring is told: each gate's status and counts, and the database's.
    monitoring::Snapshot metricsSnapshot() const;

    // Why a reader's status is shown as it is (the journal's CORVANE_REASON).
    enum class ReaderReason
    {
        Linked,
        LinkLost,
        NotAnswering,
        OpenFailed,
        RenewFailed,
        SettingsInvalid,
        SettingsUnreadable,
    };

    // Reader events that may wait per reader while another handler runs; older ones are dropped.
    static constexpr std::size_t kPendingEventsPerReader = 20;

signals:
    // A transaction's result is on screen in that pane (the person, or the placeholder).
    void paneShown(corvane::Gate side);
    // A supervision tick that started at `started` (the station's clock) has finished.
    void supervisionTickHandled(const QDateTime& started);

private:
    struct GateState
    {
        QString address;
        QString storedKey;
        bool connected = false;
        std::unique_ptr<GateReader> reader;
        QDateTime idleStamp;
        // The status line's state for the reader; none before the first one is shown.
        std::optional<bool> shownLinked;
        quint64 linkChanges = 0;
        quint64 verificationsShown = 0;
        quint64 placeholdersShown = 0;
    };

    GateState& gateOf(Gate gate) { return m_gates[gate == Gate::Entrance ? 0 : 1]; }
    const GateState& gateOf(Gate gate) const { return m_gates[gate == Gate::Entrance ? 0 : 1]; }
    ReaderDevice* networkDevice(Gate gate);
    void replaceReader(Gate gate, std::unique_ptr<GateReader> reader);
    void onLinkChanged(Gate gate, bool linked);
    // The status line's reader and database labels; a reader's change is journaled with its reason.
    void showReaderStatus(Gate gate, bool linked, ReaderReason reason);
    void showDatabaseStatus(bool connected);
    void queueTransaction(Gate side, const ReaderEvent& values);
    QCoro::Task<> handleTransaction(Gate side, ReaderEvent values);
    QCoro::Task<> supervisionTick();
    void idleRule(Gate side);
    QCoro::Task<bool> recheck();
    QCoro::Task<bool> recheckReader(Gate gate);
    QCoro::Task<> loadReader(Gate gate, Progress progress);

    StationView& m_view;
    CentralDatabase& m_central;
    StationSettings& m_settings;
    GateReaderFactory& m_factory;
    const Clock& m_clock;
    HandlerQueue& m_queue;
    const ProgramFolder& m_folder;
    PhotoLoader::PhotoThreads& m_photoThreads;
    GateState m_gates[2];
    QDateTime m_lastCheck;
    QDateTime m_started;
    std::optional<bool> m_databaseShown;
    std::optional<double> m_lastLookupSeconds;
    Procedure m_restart;
    QTimer m_timer2;
    bool m_timer2Running = false;
    bool m_stopped = false;
};

} // namespace corvane
