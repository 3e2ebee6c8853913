#pragma once

#include "data/CentralQueries.h"
#include "station/StationView.h"
#include "values/GateReaderSettings.h"
#include "values/SettingsRecords.h"

#include <QDateTime>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

namespace corvane {

class GateReader;

// What the station asks of the school's central database. Each call may wait (a login, a query):
// the caller's coroutine is suspended meanwhile, and the window goes on painting.
class CentralDatabase
{
public:
    virtual ~CentralDatabase() = default;
    // Makes sure there is a working connection, opening a new one when the server answers the probe.
    virtual QCoro::Task<bool> reconnect() = 0;
    virtual QCoro::Task<CentralQueries::PersonLookup> lookupPerson(qint32 enrollNumber,
                                                                   QDateTime transactionTime) = 0;
    virtual QCoro::Task<CentralQueries::MarqueeRead> readMarquee() = 0;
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
// it: the live ones at start-up, fakes in tests.
struct StationServices
{
    CentralDatabase& central;
    StationSettings& settings;
    GateReaderFactory& readers;
};

} // namespace corvane
