#include "station/LiveStationServices.h"

#include "data/DBConnection.h"
#include "readers/NetworkGateReader.h"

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
    SettingsRead<GateReaderKinds> none;
    none.state = SettingsRead<GateReaderKinds>::State::NoRow;
    return none;
}

std::unique_ptr<GateReader> LiveGateReaderFactory::make(Reader gate, const GateReaderSettings& kind,
                                                        const QString& address, const QString& storedKey)
{
    Q_UNUSED(kind);
    return std::make_unique<NetworkGateReader>(static_cast<int>(gate), address, storedKey);
}

} // namespace corvane
