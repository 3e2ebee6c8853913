#pragma once

#include "station/StationView.h"
#include "values/CentralRecords.h"
#include "values/Clock.h"
#include "values/GateReaderSettings.h"
#include "values/SettingsRecords.h"

#include <QDateTime>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

namespace corvane {

class GateReader;
class HandlerQueue;
class ProgramFolder;
namespace PhotoLoader {
class PhotoThreads;
}

// What the station hears from the school's central database: whether the server answered the probe,
// and only then what was read.
struct CentralLookup
{
    bool reachable = false;
    PersonLookup person;
};
struct CentralMarquee
{
    bool reachable = false;
    MarqueeRead marquee;
};

// What ran out of time on the way to the central database, for the metrics.
struct CentralCallCounts
{
    quint64 timeouts = 0;
    quint64 threadsGivenUp = 0;
    int threadsStuck = 0;
};

// What the station asks of the school's central database. Each call probes the server first and
// makes sure of a working connection before it reads; it may wait (a probe, a login, a query), and
// the caller's coroutine is suspended meanwhile while the window goes on painting.
class CentralDatabase
{
public:
    virtual ~CentralDatabase() = default;
    virtual QCoro::Task<CentralLookup> lookupPerson(qint32 enrollNumber, QDateTime transactionTime) = 0;
    virtual QCoro::Task<CentralMarquee> readMarquee() = 0;
    // Nothing when no database threads stand behind it.
    virtual CentralCallCounts callCounts() const { return {}; }
};

// The stored reader settings, read afresh at every reader loading.
class StationSettings
{
public:
    virtual ~StationSettings() = default;
    virtual SettingsRead<ReaderSettings> readReaders() = 0;
    virtual SettingsRead<GateReaderKinds> readReaderKinds() = 0;
};

// Makes the reader a gate's settings describe. A network reader is reached at `address` with the
// communication key `storedKey`, both as stored; the other kinds take everything from `kind`.
class GateReaderFactory
{
public:
    virtual ~GateReaderFactory() = default;
    virtual std::unique_ptr<GateReader> make(Gate gate, const GateReaderSettings& kind,
                                             const QString& address, const QString& storedKey) = 0;
};

// Everything the station reaches outside itself, handed to it (and to its window) by whoever starts
// it: the live ones at start-up, fakes in tests. The queue is the one its handlers and dialogs share.
struct StationServices
{
    CentralDatabase& central;
    StationSettings& settings;
    GateReaderFactory& readers;
    Clock& clock;
    HandlerQueue& queue;
    // Where School.db, the photos and the header picture are.
    const ProgramFolder& folder;
    // Where the photos are decoded, off the window's thread.
    PhotoLoader::PhotoThreads& photoThreads;
};

} // namespace corvane
