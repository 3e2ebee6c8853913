#pragma once

#include "osdp/ControlPanel.h"
#include "readers/GateReader.h"
#include "readers/LinkTimings.h"
#include "readers/OsdpCardRule.h"
#include "values/Gate.h"
#include "values/GateReaderSettings.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace corvane {

class AsyncWait;
class WaitsInProgress;
class OsdpBus;
class OsdpBuses;

// Where the station keeps what it learns of a reader at a link: the identity of a reader whose
// pairing recorded none (trust on first use), and the fate of a key left pending by a pairing whose
// last answer was lost. Each returns false with a reason when it could not be stored.
class OsdpReaderRecords
{
public:
    virtual ~OsdpReaderRecords() = default;
    virtual bool recordIdentity(const QByteArray& clientUid, quint32 serialNumber, QString* error) = 0;
    // `taken`: the reader proved it holds the key (it becomes the stored one); else it never took it.
    virtual bool settlePendingKey(const QByteArray& pendingKey, bool taken, QString* error) = 0;
};

// An OSDP reader on a tty's bus, polled by the station. With a key and the Secure Channel on (the
// default) it links only inside the Secure Channel, and only a reader with the identity recorded at its
// pairing; with the Secure Channel switched off every link is journaled as unprotected.
class OsdpReader : public GateReader
{
    Q_OBJECT

public:
    static constexpr int kOpenWaitMs = 3000;

    // The gate names the reader in the journal. Readers given the same `lines` share a bus when they
    // name the same tty; without, the reader's line is its own. Its wait for a link belongs to
    // `waits`, which must outlive it.
    OsdpReader(WaitsInProgress& waits, const GateReaderSettings& settings, Gate gate,
               std::shared_ptr<OsdpBuses> lines = {}, const reader::LinkTimings& timings = {},
               QObject* parent = nullptr);
    ~OsdpReader() override;

    // Without records what is learned at a link lasts as long as this object.
    void setRecords(std::unique_ptr<OsdpReaderRecords> records) { m_records = std::move(records); }

    Kind kind() const override { return Kind::Osdp; }
    QString location() const override;
    QCoro::Task<bool> answers() override;
    QCoro::Task<bool> open() override;
    QCoro::Task<bool> renew() override;
    void close() override;
    bool isLinked() const override { return m_linked; }
    void feedback(ReaderFeedback outcome) override;
    bool reportsLinkChanges() const override { return true; }

private:
    void onResult(const osdp::ControlPanelResult& result);
    void setLinked(bool linked);
    // Once per cause; until the first link each line also says what was tried.
    void journalNotLinked(const QString& cause);
    void journalLocalStatus(bool tamper, bool powerFailure);
    void deliver(const EnrollNumberFromReader& number, const char* what);
    QString name() const;
    QString gateName() const;
    void recordIdentity(const osdp::ControlPanelResult& result);
    void identified(const osdp::DeviceIdentity& identity);
    void settlePendingKey(bool taken);

    WaitsInProgress& m_waits;
    GateReaderSettings m_settings;
    Gate m_gate;
    std::shared_ptr<OsdpBuses> m_lines;
    reader::LinkTimings m_timings;
    std::shared_ptr<OsdpBus> m_bus;
    bool m_linked = false;
    // Linked at least once since these settings were taken.
    bool m_everLinked = false;
    osdp::DeviceIdentity m_identity;
    // Whether m_identity is one the reader reported since these settings were taken.
    bool m_identityKnown = false;
    // Why the session last started over by the reader's doing, until the reader says who it is.
    QString m_restartReason;
    std::optional<bool> m_tamper;
    std::optional<bool> m_powerFailure;
    QString m_lastRefusal;
    QString m_lastDrop;
    KeypadEntry m_keypad;
    AsyncWait* m_openWait = nullptr;
    std::unique_ptr<OsdpReaderRecords> m_records;
};

struct OsdpPairing
{
    // The reader's new Secure Channel key, set once the reader took it (or proved it holds the key
    // pending from an earlier pairing): even when `error` then says the new key was not proven, the
    // reader has it and it must be kept.
    QByteArray key;
    // A key sent whose answer was lost and that the reader did not prove since: it may hold it. Kept
    // as the pending key, tried at the next link. Never shown.
    QByteArray pendingKey;
    // The stored pending key was proven or found never taken: whatever is stored as pending goes.
    bool pendingSettled = false;
    // The reader's identity at this pairing's link: its client UID and its serial number.
    QByteArray clientUid;
    std::optional<quint32> serialNumber;
    QString error;
};

// Pairs the reader at `busAddress` on `device`, which must be in install mode: links it with the
// install key, gives it a fresh random key and proves a new Secure Channel with that key. Waits at
// most `timeoutMs` (for the settings tool), in a wait of `waits`, as the other calls below do; it
// must outlive the call.
QCoro::Task<OsdpPairing> pairOsdpReader(WaitsInProgress& waits, QString device, int speed, int busAddress,
                                        int timeoutMs = 20000);
// The same for a gate's settings: its tty, speed and bus address. A reader holding the gate's stored
// or pending key is linked with it (and given a fresh key) without install mode: pairing again is how
// a reader whose identity changed is accepted.
QCoro::Task<OsdpPairing> pairOsdpReader(WaitsInProgress& waits, GateReaderSettings settings,
                                        int timeoutMs = 20000);

// What corvane-settings test-readers learns of a gate's OSDP reader: linked with the stored settings,
// or the first thing in the way, and who answered when a reader did.
struct OsdpProbe
{
    enum class Outcome
    {
        Linked,
        NoTty,              // detail: what is missing
        TtyDoesNotOpen,     // detail: why
        NothingAnswers,     // at that bus address and speed
        AnotherKey,         // detail: the session's reason
        NoSecureChannel,    // detail: the session's reason
        NotPaired,          // no key stored for the gate
        NotThePairedReader, // it has the key, not the identity recorded at pairing
        NotLinked,          // detail: the session's reason, or that linking took too long
    };
    Outcome outcome = Outcome::NotLinked;
    QString detail;
    bool secure = false;
    // What it said it is (osdp_PDID), once it answered.
    std::optional<osdp::DeviceIdentity> identity;
    QByteArray clientUid;
};

// Opens the gate's tty, polls its bus address, reads the reader's ID and capabilities and tries the
// Secure Channel with the stored key (or the pending one), as the station does; nothing is stored.
// A reader that says nothing for `silenceMs` is taken as absent. The station must not poll the same
// line meanwhile.
QCoro::Task<OsdpProbe> probeOsdpReader(WaitsInProgress& waits, GateReaderSettings settings,
                                       int silenceMs = 3000, int timeoutMs = 15000);

// Moves the reader answering at `fromAddress` and `fromSpeed` on the gate's tty (kBroadcastAddress:
// whichever reader is on the line, which must then be the only one) to the gate's stored bus address
// and speed with osdp_COMSET, and checks that it answers there. Inside the Secure Channel when the gate
// has a key, else in the clear (as a new reader takes it). Empty when done, else why not.
QCoro::Task<QString> moveOsdpReader(WaitsInProgress& waits, GateReaderSettings settings, int fromAddress,
                                    int fromSpeed, int timeoutMs = 20000);

} // namespace corvane
