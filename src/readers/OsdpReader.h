#pragma once

#include "osdp/ControlPanel.h"
#include "readers/GateReader.h"
#include "readers/OsdpCardRule.h"
#include "values/GateReaderSettings.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace corvane {

class OsdpBus;
class ShortWait;

// An OSDP reader on a tty's bus, polled by the station. With a key and the Secure Channel on (the
// default) it links only inside the Secure Channel; with the Secure Channel switched off every link is
// journaled as unprotected.
class OsdpReader : public GateReader
{
    Q_OBJECT

public:
    static constexpr int kOpenWaitMs = 3000;

    // `gate` is 1 for the entrance and 2 for the exit, for the journal.
    OsdpReader(const GateReaderSettings& settings, int gate, QObject* parent = nullptr);
    ~OsdpReader() override;

    Kind kind() const override { return Kind::Osdp; }
    QString location() const override;
    bool answers() override;
    bool open() override;
    bool renew() override { return isLinked(); }
    void close() override;
    bool isLinked() const override { return m_linked; }
    void feedback(ReaderFeedback outcome) override;
    bool reportsLinkChanges() const override { return true; }

private:
    void onResult(const osdp::ControlPanelResult& result);
    void setLinked(bool linked);
    void deliver(const EnrollNumberFromReader& number, const char* what);
    QString name() const;

    GateReaderSettings m_settings;
    int m_gate;
    std::shared_ptr<OsdpBus> m_bus;
    bool m_linked = false;
    bool m_everLinked = false;
    osdp::DeviceIdentity m_identity;
    QString m_lastRefusal;
    QString m_lastDrop;
    KeypadEntry m_keypad;
    ShortWait* m_openWait = nullptr;
};

struct OsdpPairing
{
    // The reader's new Secure Channel key, set once the reader took it: even when `error` then says the
    // new key was not proven, the reader has it and it must be kept.
    QByteArray key;
    QString error;
};

// Pairs the reader at `busAddress` on `device`, which must be in install mode: links it with the
// install key, gives it a fresh random key and proves a new Secure Channel with that key. Waits at
// most `timeoutMs` (for the settings tool).
OsdpPairing pairOsdpReader(const QString& device, int speed, int busAddress, int timeoutMs = 20000);
// The same for a gate's settings: its tty, speed and bus address.
OsdpPairing pairOsdpReader(const GateReaderSettings& settings, int timeoutMs = 20000);

} // namespace corvane
