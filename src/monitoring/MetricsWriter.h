#pragma once

#include "monitoring/Metrics.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <functional>

namespace corvane::monitoring {

// Writes the station's metrics file every 15 seconds, whatever changed: a file that stops changing
// tells the school's monitoring that the station stopped. Each write replaces the file whole (a
// temporary file renamed over it), so the node exporter never reads half of it. The file is written
// on a thread of its own: a disk that stalls never holds up the window. Writing failures go to the
// journal once per cause, and once when writing works again; a write itself journals nothing.
class MetricsWriter : public QObject
{
    Q_OBJECT

public:
    static constexpr int kIntervalMs = 15000;
    static constexpr QLatin1StringView kFileName{"corvane.prom"};

    // `folder` is the node exporter's textfile folder.
    MetricsWriter(const QString& folder, std::function<Snapshot()> source, QObject* parent = nullptr);
    ~MetricsWriter() override;

    // Writes now, then every kIntervalMs, each time on the writing thread.
    void start();
    // Takes the snapshot now and writes it on the writing thread; writeEnded follows. Nothing is
    // started while the previous write still runs.
    void writeInBackground();
    // Takes the snapshot and writes it before returning.
    bool writeNow();

    QString filePath() const;
    const QTimer& timer() const { return m_timer; }
    // Why the last write failed; empty when it worked.
    QString lastError() const { return m_lastError; }

signals:
    void writeEnded(bool written);

private:
    void noteResult(bool written, const QString& error);

    QString m_folder;
    std::function<Snapshot()> m_source;
    QTimer m_timer;
    QString m_lastError;
    bool m_writing = false;
    QThreadPool m_pool;
};

} // namespace corvane::monitoring
