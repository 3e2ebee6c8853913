#include "station/LiveStationServices.h"

#include "data/DBConnection.h"
#include "data/SettingsService.h"
#include "readers/NetworkGateReader.h"
#include "readers/OsdpReader.h"
#include "readers/SerialLineReader.h"

namespace corvane {

namespace {

// What an OSDP reader learns at a link goes to School.db through the settings service.
class SettingsReaderRecords : public OsdpReaderRecords
{
public:
    explicit SettingsReaderRecords(Gate gate) : m_gate(gate) {}

    bool recordIdentity(const QByteArray& clientUid, quint32 serialNumber, QString* error) override
    {
        return SettingsService::recordReaderIdentity(m_gate, clientUid, serialNumber, error) ==
               SettingsService::GateReaderUpdate::Saved;
    }
    bool settlePendingKey(const QByteArray& pendingKey, bool taken, QString* error) override
    {
        return SettingsService::settlePendingKey(m_gate, pendingKey, taken, error) ==
               SettingsService::GateReaderUpdate::Saved;
    }

private:
    Gate m_gate;
};

} // namespace

QCoro::Task<bool> LiveCentralDatabase::reconnect()
{
    co_return co_await DBConnection::ReconnectCentral();
}

QCoro::Task<CentralQueries::PersonLookup> LiveCentralDatabase::lookupPerson(qint32 enrollNumber,
                                                                            QDateTime transactionTime)
{
    co_return co_await CentralQueries::lookupPerson(DBConnection::cnCentral(), enrollNumber, transactionTime);
}

QCoro::Task<CentralQueries::MarqueeRead> LiveCentralDatabase::readMarquee()
{
    co_return co_await CentralQueries::readMarquee(DBConnection::cnCentral());
}

SettingsRead<ReaderSettings> LiveStationSettings::readReaders()
{
    return SettingsStore::readReaders(DBConnection::cnSettings());
}

SettingsRead<GateReaderKinds> LiveStationSettings::readReaderKinds()
{
    return SettingsStore::readReaderKinds(DBConnection::cnSettings());
}

std::unique_ptr<GateReader> LiveGateReaderFactory::make(Gate gate, const GateReaderSettings& kind,
                                                        const QString& address, const QString& storedKey)
{
    switch (kind.kind) {
    case GateReaderSettings::Kind::SerialLine:
        return std::make_unique<SerialLineReader>(kind, gate);
    case GateReaderSettings::Kind::Osdp: {
        auto reader = std::make_unique<OsdpReader>(kind, gate, m_timings);
        reader->setRecords(std::make_unique<SettingsReaderRecords>(gate));
        return reader;
    }
    case GateReaderSettings::Kind::Network:
        break;
    }
    return std::make_unique<NetworkGateReader>(gate, address, storedKey, m_timings);
}

} // namespace corvane
