#include "readers/NetworkGateReader.h"

#include "journal/Journal.h"
#include "net/modPing.h"
#include "readers/ReaderProtocol.h"
#include "values/ValueRules.h"

namespace corvane {

NetworkGateReader::NetworkGateReader(WaitsInProgress& waits, Gate gate, const QString& address,
                                     const QString& storedKey, const reader::LinkTimings& timings,
                                     QObject* parent)
    : GateReader(parent), m_waits(waits), m_gate(gate), m_address(address),
      m_key(ValueRules::commKeyValue(storedKey)), m_device(new ReaderDevice(waits, timings, this))
{
    connect(m_device, &ReaderDevice::AttendanceTransaction, this,
            [this](qint32 enrollNumber, qint32, qint32, qint32, qint32 year, qint32 month, qint32 day,
                   qint32 hour, qint32 minute, qint32 second) {
                emit event({enrollNumber, year, month, day, hour, minute, second});
            });
}

QCoro::Task<bool> NetworkGateReader::answers()
{
    // An empty address is probed like any other: it never answers.
    const bool answered = co_await modPing::PingHost(m_waits, m_address);
    if (!answered && m_address.trimmed().isEmpty())
        qCWarning(journal::readers, "reader %d has no stored address", gateNumber(m_gate));
    co_return answered;
}

// The one way a network reader is linked: its key, the link, the setting the station wants after a
// connection, and its events. False when any step failed (a link that dropped again before its
// events were enabled counts as failed).
QCoro::Task<bool> NetworkGateReader::open()
{
    if (!m_key) {
        qCWarning(journal::readers, "the stored communication key of reader %d is not a whole number",
                  gateNumber(m_gate));
        co_return false;
    }
    m_device->SetCommKey(*m_key);
    // The device is ours: when this reader is deleted during the wait, so is the device, and the
    // link's wait answers false; on true both are still here.
    if (!co_await m_device->OpenLink(m_address, reader::kDefaultPort))
        co_return false;
    m_device->setPostConnectSetting(kPostConnectSetting);
    co_return co_await m_device->EnableEvents(kEventsFirst, kEventsMask);
}

QCoro::Task<bool> NetworkGateReader::renew()
{
    co_return co_await m_device->EnableEvents(kEventsFirst, kEventsMask);
}

void NetworkGateReader::close()
{
    m_device->CloseLink();
}

bool NetworkGateReader::isLinked() const
{
    return m_device->isLinked();
}

} // namespace corvane
