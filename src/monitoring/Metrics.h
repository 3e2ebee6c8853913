#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

// What the school's monitoring learns of the gates: the station's state as Prometheus reads it
// through the node exporter's textfile collector.
namespace corvane::monitoring {

struct GateSnapshot
{
    QString gate; // "entrance" or "exit"
    QString kind; // "network", "osdp" or "serial"
    bool linked = false;
    quint64 linkChanges = 0;
    quint64 verificationsShown = 0;
    quint64 placeholdersShown = 0;
    quint64 eventsDropped = 0;
};

struct CentralSnapshot
{
    bool connected = false;
    // None until the first lookup.
    std::optional<double> lastLookupSeconds;
    quint64 timeouts = 0;
    quint64 threadsGivenUp = 0;
    int threadsStuck = 0;
};

struct Snapshot
{
    QString version;
    QDateTime started;
    QList<GateSnapshot> gates;
    CentralSnapshot central;
};

// The program's version, as the package names it.
QString version();

// The snapshot in Prometheus's text format, without time stamps (the textfile collector refuses
// them): every series with its HELP and TYPE.
QByteArray exposition(const Snapshot& snapshot);

} // namespace corvane::monitoring
