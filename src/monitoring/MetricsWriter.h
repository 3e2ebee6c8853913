#pragma once

#include "monitoring/Metrics.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

namespace corvane::monitoring {

// The folder the metrics file goes to (the node exporter's textfile folder); empty: no file.
QString metricsFolder();
void setMetricsFolder(const QString& folder);

// Writes the station's metrics file every 15 seconds, whatever changed: a file that stops changing
// tells the school's monitoring that the station stopped. Each write replaces the file whole (a
// temporary file renamed over it), so the node exporter never reads half of it. Writing failures go
// to the journal once per cause, and once when writing works again; a write itself journals nothing.
class MetricsWriter : public QObject
{
    Q_OBJECT

public:
    static constexpr int kIntervalMs = 15000;
    static constexpr QLatin1StringView kFileName{"corvane.prom"};

    MetricsWriter(const QString& folder, std::function<Snapshot()> source, QObject* parent = nullptr);

    // Writes now, then every kIntervalMs.
    void start();
    bool writeNow();

    QString filePath() const;
    const QTimer& timer() const { return m_timer; }
    // Why the last write failed; empty when it worked.
    QString lastError() const { return m_lastError; }

private:
    bool write(const QByteArray& content, QString* error) const;

    QString m_folder;
    std::function<Snapshot()> m_source;
    QTimer m_timer;
    QString m_lastError;
};

} // namespace corvane::monitoring
