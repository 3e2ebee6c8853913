#include "station/LiveStationServices.h"

#include "data/CentralQueries.h"
#include "data/DBConnection.h"
#include "data/SettingsService.h"
#include "readers/NetworkGateReader.h"
#include "readers/OsdpReader.h"
#include "readers/SerialLineReader.h"

#include <functional>
#include <optional>
#include <utility>

namespace corvane {

namespace {

// What an OSDP reader learns at a link goes to School.db through the settings service.
class SettingsReaderRecords : public OsdpReaderRecords
{
public:
    SettingsReaderRecords(SettingsService& settings, Gate gate) : m_settings(settings), m_gate(gate) {}

    bool recordIdentity(const QByteArray& clientUid, quint32 serialNumber, QString* error) override
    {
        return m_settings.recordReaderIdentity(m_gate, clientUid, serialNumber, error) ==
               SettingsService::GateReaderUpdate::Saved;
    }
    bool settlePendingKey(const QByteArray& pendingKey, bool taken, QString* error) override
    {
        return m_settings.settlePendingKey(m_gate, pendingKey, taken, error) ==
               SettingsService::GateReaderUpdate::Saved;
    }

private:
    SettingsService& m_settings;
    Gate m_gate;
};

bool brokeOff(const PersonLookup& lookup)
{
    return lookup.outcome == PersonLookup::Outcome::Failed;
}

bool brokeOff(const MarqueeRead& read)
{
    return !read.ok;
}

} // namespace

// Runs `work` on the central connection once the server answered the probe: on the connection kept
// from before while it fits the settings, the probe and the work side by side; else, or once the
// kept connection broke off, on a fresh login.
template <typename Read>
QCoro::Task<std::pair<bool, Read>> LiveCentralDatabase::onCentral(std::function<QCoro::Task<Read>()> work)
{
    CentralConnection& connection = m_databases.cnCentral();
    std::pair<bool, Read> answer{false, Read{}};
    if (const std::optional<StationDatabases::KeptCentral> kept = m_databases.keptCentral()) {
        QCoro::Task<bool> probing = m_databases.probeKeptCentral(*kept);
        QCoro::Task<Read> working = work();
        answer.first = co_await probing;
        if (!answer.first) {
            // Work still under way ends by itself, unseen; the connection is not asked again meanwhile.
            if (!working.isReady())
                connection.release();
            co_return answer;
        }
        answer.second = co_await working;
        if (!brokeOff(answer.second))
            co_return answer;
        connection.release();
        // A server that takes the connection but leaves it unanswered counts as unreachable, as a
        // login to it would: the gate shows red, and a three-minute check does not start over.
        if (answer.second.timedOut) {
            m_databases.keptCentralHung(*kept, answer.second.error);
            answer.first = false;
            co_return answer;
        }
        answer.second = Read{};
    }
    answer.first = co_await m_databases.ReconnectCentral();
    if (answer.first) {
        QCoro::Task<Read> working = work();
        answer.second = co_await working;
    }
    co_return answer;
}

QCoro::Task<CentralLookup> LiveCentralDatabase::lookupPerson(qint32 enrollNumber, QDateTime transactionTime)
{
    std::function<QCoro::Task<PersonLookup>()> lookup = [&central = m_databases.cnCentral(), enrollNumber,
                                                         transactionTime] {
        return CentralQueries::lookupPerson(central, enrollNumber, transactionTime);
    };
    const auto [reachable, person] = co_await onCentral(std::move(lookup));
    co_return CentralLookup{reachable, person};
}

QCoro::Task<CentralMarquee> LiveCentralDatabase::readMarquee()
{
    std::function<QCoro::Task<MarqueeRead>()> read = [&central = m_databases.cnCentral()] {
        return CentralQueries::readMarquee(central);
    };
    const auto [reachable, marquee] = co_await onCentral(std::move(read));
    co_return CentralMarquee{reachable, marquee};
}

CentralCallCounts LiveCentralDatabase::callCounts() const
{
    const DatabaseThreads& threads = m_databases.threads();
    return {threads.timeouts(), threads.threadsGivenUp(), threads.abandonedThreads()};
}

SettingsRead<ReaderSettings> LiveStationSettings::readReaders()
{
    return SettingsStore::readReaders(m_databases.cnSettings());
}

SettingsRead<GateReaderKinds> LiveStationSettings::readReaderKinds()
{
    return SettingsStore::readReaderKinds(m_databases.cnSettings());
}

std::unique_ptr<GateReader> LiveGateReaderFactory::make(Gate gate, const GateReaderSettings& kind,
                                                        const QString& address, const QString& storedKey)
{
    switch (kind.kind) {
    case GateReaderSettings::Kind::SerialLine:
        return std::make_unique<SerialLineReader>(kind, gate);
    case GateReaderSettings::Kind::Osdp: {
        auto reader = std::make_unique<OsdpReader>(*m_waits, kind, gate, m_osdpLines, m_timings);
        reader->setRecords(std::make_unique<SettingsReaderRecords>(*m_settings, gate));
        return reader;
    }
    case GateReaderSettings::Kind::Network:
        break;
    }
    return std::make_unique<NetworkGateReader>(*m_waits, gate, address, storedKey, m_timings);
}

} // namespace corvane
