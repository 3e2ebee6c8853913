#pragma once

#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "data/SettingsService.h"
#include "eventloop/HandlerQueue.h"
#include "readers/LinkTimings.h"
#include "readers/OsdpBus.h"
#include "station/PhotoLoader.h"
#include "station/StationServices.h"

#include <functional>
#include <utility>

namespace corvane {

// The station's real surroundings: the central database through its databases' central connection,
// the settings file through their settings connection, and the readers a school plugs in.
//
// The central connection is kept between uses while it works, so a verification costs the probe
// and one statement side by side, not a login. A statement that fails on a kept connection (a
// restarted server, a cut link) releases it, and the work is tried once more on a fresh login. One
// that ran out of time (a hung server) releases it too and counts as the server unreachable, as a
// login to it would; it is not tried again, so the gate waits out no second time-out.
class LiveCentralDatabase : public CentralDatabase
{
public:
    explicit LiveCentralDatabase(StationDatabases& databases) : m_databases(databases) {}

    QCoro::Task<CentralLookup> lookupPerson(qint32 enrollNumber, QDateTime transactionTime) override;
    QCoro::Task<CentralMarquee> readMarquee() override;
    CentralCallCounts callCounts() const override;

private:
    template <typename Read>
    QCoro::Task<std::pair<bool, Read>> onCentral(std::function<QCoro::Task<Read>()> work);

    StationDatabases& m_databases;
};

class LiveStationSettings : public StationSettings
{
public:
    explicit LiveStationSettings(StationDatabases& databases) : m_databases(databases) {}

    SettingsRead<ReaderSettings> readReaders() override;
    SettingsRead<GateReaderKinds> readReaderKinds() override;

private:
    StationDatabases& m_databases;
};

// Makes each gate's reader with the link timings it was given. What an OSDP reader learns at a link
// goes to School.db through `settings`, which outlives every reader made.
class LiveGateReaderFactory : public GateReaderFactory
{
public:
    // The readers' waits belong to `waits`, which outlives every reader made.
    LiveGateReaderFactory(WaitsInProgress& waits, SettingsService& settings,
                          const reader::LinkTimings& timings = {})
        : m_waits(&waits), m_settings(&settings), m_timings(timings)
    {
    }

    std::unique_ptr<GateReader> make(Gate gate, const GateReaderSettings& kind, const QString& address,
                                     const QString& storedKey) override;

private:
    WaitsInProgress* m_waits;
    SettingsService* m_settings;
    reader::LinkTimings m_timings;
    // Both gates' OSDP readers on one tty share its bus.
    std::shared_ptr<OsdpBuses> m_osdpLines = std::make_shared<OsdpBuses>();
};

struct LiveStationServices
{
    LiveStationServices() = default;
    // The clock may point at the services' own system clock.
    LiveStationServices(const LiveStationServices&) = delete;
    LiveStationServices& operator=(const LiveStationServices&) = delete;

    // The station's waits: first, so that it outlives everything that waits in it. The queue's Exit
    // ends every one of them, the databases', the readers' and the photo threads' alike.
    WaitsInProgress waits;
    // The station's connections; the central database and the settings read through them.
    StationDatabases databases{waits};
    LiveCentralDatabase central{databases};
    LiveStationSettings settings{databases};
    // What the settings dialogs and the OSDP readers load, check and commit.
    SettingsService settingsService{databases};
    LiveGateReaderFactory readers{waits, settingsService};
    SystemClock systemClock;
    // The clock the station is handed when it is made.
    Clock* clock = &systemClock;
    // The station's one handler queue, shared by its handlers, its window and their dialogs.
    HandlerQueue queue{waits};
    // The station's folder, chosen at start-up before the station is made.
    ProgramFolder folder = ProgramFolder::besideProgram();
    PhotoLoader::PhotoThreads photoThreads{waits};

    StationServices services() { return {central, settings, readers, *clock, queue, folder, photoThreads}; }
};

} // namespace corvane
