#include "station/LiveStationServices.h"

#include "data/DBConnection.h"
#include "readers/NetworkGateReader.h"
#include "readers/OsdpReader.h"
#include "readers/SerialLineReader.h"

namespace corvane {

bool LiveCentralDatabase::reconnect()
{
    return DBConnection::ReconnectCentral();
}

CentralQueries::PersonLookup LiveCentralDatabase::lookupPerson(qint32 enrollNumber,
                                                               const QDateTime& transactionTime)
{
    return CentralQueries::lookupPerson(DBConnection::cnCentral(), enrollNumber, transactionTime);
}

CentralQueries::MarqueeRead LiveCentralDatabase::readMarquee()
{
    return CentralQueries::readMarquee(DBConnection::cnCentral());
}

SettingsRead<ReaderSettings> LiveStationSettings::readReaders()
{
    return SettingsStore::readReaders(DBConnection::cnSettings());
}

SettingsRead<GateReaderKinds> LiveStationSettings::readReaderKinds()
{
    return SettingsStore::readReaderKinds(DBConnection::cnSettings());
}

std::unique_ptr<GateReader> LiveGateReaderFactory::make(Reader gate, const GateReaderSettings& kind,
                                                        const QString& address, const QString& storedKey)
{
    const int gateNumber = static_cast<int>(gate);
    switch (kind.kind) {
    case GateReaderSettings::Kind::SerialLine:
        return std::make_unique<SerialLineReader>(kind, gateNumber);
    case GateReaderSettings::Kind::Osdp:
        return std::make_unique<OsdpReader>(kind, gateNumber);
    case GateReaderSettings::Kind::Network:
        break;
    }
    return std::make_unique<NetworkGateReader>(gateNumber, address, storedKey);
}

} // namespace corvane
