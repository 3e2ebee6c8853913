#pragma once

#include "readers/GateReader.h"
#include "readers/ReaderDevice.h"
#include "values/Gate.h"

#include <optional>

namespace corvane {

// A reader reached over the network with the station's own protocol: the gate's ReaderDevice with
// the address and communication key stored for it. Its status changes at the supervision's checks.
class NetworkGateReader : public GateReader
{
    Q_OBJECT

public:
    // Its probes and link waits belong to `waits`, which must outlive it.
    NetworkGateReader(WaitsInProgress& waits, Gate gate, const QString& address, const QString& storedKey,
                      const reader::LinkTimings& timings = {}, QObject* parent = nullptr);

    // What the station asks of every network reader once linked: the post-connect setting, and
    // the two values of its event enabling.
    static constexpr qint32 kPostConnectSetting = 0;
    static constexpr qint32 kEventsFirst = 1;
    static constexpr qint32 kEventsMask = 32767;

    ReaderDevice& device() { return *m_device; }

    Kind kind() const override { return Kind::Network; }
    bool settingsValid() const override { return m_key.has_value(); }
    QString location() const override { return m_address; }
    QCoro::Task<bool> answers() override;
    QCoro::Task<bool> open() override;
    QCoro::Task<bool> renew() override;
    void close() override;
    bool isLinked() const override;
    void feedback(ReaderFeedback) override {}
    bool reportsLinkChanges() const override { return false; }

private:
    WaitsInProgress& m_waits;
    Gate m_gate;
    QString m_address;
    std::optional<qint32> m_key;
    ReaderDevice* m_device;
};

} // namespace corvane
