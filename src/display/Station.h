#pragma once

#include "display/StationView.h"
#include "display/TransactionText.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

namespace corvane {

class ReaderDevice;

// The gate's logic without its window: both reader links and their stored addresses and keys, the
// handling of each verification, the supervision tick and the reconnection of readers. It tells a
// StationView what to show.
//
// Handlers that may wait (probe, login, link opening) enter through the HandlerQueue, so none runs
// inside another. The station and its view live until the program's end; they are never deleted
// while a handler or a dialog runs (the main window checks this as it goes).
class Station : public QObject
{
    Q_OBJECT

public:
    explicit Station(StationView& view, QObject* parent = nullptr);
    ~Station() override;

    // Run when a supervision tick fails: the start-up procedure, which replaces both connections.
    void setRestartProcedure(std::function<void()> restart);
    const std::function<void()>& restartProcedure() const { return m_restart; }

    QString StrReader1;
    QString StrReader2;
    QString strCommkey1;
    QString strCommkey2;
    bool Reader1Stat = false;
    bool Reader2Stat = false;

    ReaderDevice& DevEntrance() { return *m_devEntrance; }
    ReaderDevice& DevExit() { return *m_devExit; }
    ReaderDevice& device(Reader reader) { return reader == Reader::Entrance ? *m_devEntrance : *m_devExit; }

    // The supervision timer: one tick a second once the station runs.
    QTimer* Timer2() { return &m_timer2; }
    void startSupervision();
    // The program is ending: no tick or reader event is handled any more.
    void stop();
    bool stopped() const { return m_stopped; }

    // The start-up tick's part: log in to the central database and take its marquee text.
    void connectCentral();

    // The reader connection dialog's work: close both links, take the stored reader settings and
    // connect each reader that answers the probe. `progress` gets the texts the dialog shows.
    void loadReaders(const std::function<void(const QString&)>& progress);

    void Timer2Tick();

    // Reader events that may wait per reader while another handler runs; older ones are dropped.
    static constexpr std::size_t kPendingEventsPerReader = 20;

signals:
    // A transaction's result is on screen in that pane (the person, or the placeholder).
    void paneShown(corvane::Reader side);

private:
    void queueTransaction(Reader side, const AttendanceValues& values);
    void handleTransaction(Reader side, const AttendanceValues& values);
    void idleRule(Reader side, QDateTime& idleStamp);
    bool recheck();
    bool recheckReader(Reader reader);
    bool linkReader(Reader reader, const QString& address, qint32 key);
    void loadReader(Reader reader, const QString& address, const QString& storedKey,
                    const std::function<void(const QString&)>& progress);

    StationView& m_view;
    ReaderDevice* m_devEntrance = nullptr;
    ReaderDevice* m_devExit = nullptr;
    std::function<void()> m_restart;
    QTimer m_timer2;
    bool m_timer2Running = false;
    bool m_stopped = false;
};

} // namespace corvane
