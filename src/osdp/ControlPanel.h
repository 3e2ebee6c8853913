#pragma once

#include "osdp/Card.h"
#include "osdp/Frame.h"
#include "osdp/SecureChannel.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <array>
#include <optional>

namespace corvane::osdp {

// The maker's IEEE OUI, its octets in the order written and sent (SIA: 0A 00 17).
using VendorCode = std::array<quint8, 3>;
// As the OUI is written: "0A-00-17".
QString vendorCodeText(const VendorCode& code);

// What a device says about itself (osdp_PDID).
struct DeviceIdentity
{
    VendorCode vendorCode{};
    quint8 model = 0;
    quint8 version = 0;
    quint32 serialNumber = 0;
    quint8 firmwareMajor = 0;
    quint8 firmwareMinor = 0;
    quint8 firmwareBuild = 0;

    bool operator==(const DeviceIdentity&) const = default;
};
std::optional<DeviceIdentity> parseIdentity(const QByteArray& data);
QByteArray encodeIdentity(const DeviceIdentity& identity);
// For a journal or report line: "maker 0A-00-17, model 3, version 0, serial number 42".
QString identityText(const DeviceIdentity& identity);

enum class LedColour : quint8
{
    Red = 1,
    Green = 2,
};

struct ControlPanelSettings
{
    quint8 address = 0;
    bool secureChannel = true;
    // The device's own key, and a key sent to it whose acknowledgement was lost (it may hold either):
    // both are tried at each handshake, and a device proving the pending one makes it its key.
    QByteArray key;
    QByteArray pendingKey;
    // The well-known install key is tried after the keys above (pairing only).
    bool installMode = false;
    // The identity recorded at pairing: a device whose client UID (osdp_CCRYPT) or serial number
    // (osdp_PDID) differs is refused. Empty/none: not checked.
    QByteArray expectedClientUid;
    std::optional<quint32> expectedSerialNumber;
    int offlineAfterMs = 8000;
    // A device refused (wrong key, no Secure Channel) is tried again after this long.
    int retryRefusedAfterMs = 8000;
};

struct ControlPanelResult
{
    enum class Kind
    {
        Identified,         // identity
        Online,             // start-up done; secure tells whether inside the Secure Channel
        Offline,            // reason
        Refused,            // not linked: reason (wrong key, no Secure Channel, ...)
        IdentityChanged,    // not linked: the device has the key but another identity (clientUid, identity)
        Card,               // card
        Keypad,             // keys, ASCII as the device sent them
        DroppedUnprotected, // a card or keypad entry outside the Secure Channel: reason, never delivered
        Discarded,          // a reply that failed its checks: reason; the session starts again
        KeysetDone,         // the device took the new key; the session now uses it
        KeysetFailed,       // reason; the device did not take the key
        KeysetUnconfirmed,  // the key was sent but its answer lost: it is now the pending key
        PendingKeyTaken,    // the device proved it holds the pending key; the session now uses it as its key
        PendingKeyDropped,  // the device linked without the pending key: it never took it
        DeviceRestarted,    // reason: the device started over by itself; the next Identified says who it is
        ComSetDone,         // the device answered osdp_COM: it now uses comAddress and comSpeed
        ComSetFailed,       // reason; the device keeps its address and speed
        LocalStatus,        // tamper and powerFailure as the device reports them (osdp_LSTATR)
    };
    Kind kind = Kind::Discarded;
    QString reason;
    bool secure = false;
    // With Online and IdentityChanged: what the device said it is (client UID only from a handshake).
    DeviceIdentity identity;
    QByteArray clientUid;
    CardBits card;
    QByteArray keys;
    quint8 comAddress = 0;
    quint32 comSpeed = 0;
    bool tamper = false;
    bool powerFailure = false;
};

// The control panel's side of one device on a bus, without I/O or timers: the bus asks it for the
// next command, hands it the reply (or says none came) and passes the time in.
class ControlPanelSession
{
public:
    explicit ControlPanelSession(const ControlPanelSettings& settings, qint64 nowMs = 0);

    // kBroadcastAddress (the configuration address) takes the reply of whichever device answers: only
    // with a single device on the line.
    quint8 address() const { return m_settings.address; }

    // The next command's wire bytes, or empty while it waits (a refused device). Each command must be
    // followed by replyReceived or replyMissing before the next is asked for.
    QByteArray nextCommand(qint64 nowMs);
    // A frame parsed without error that carries this device's reply address.
    void replyReceived(const ParsedFrame& reply, qint64 nowMs);
    void replyMissing(qint64 nowMs);
    // The line itself is gone (the adapter unplugged): offline at once, starting over when it is back.
    void lineLost(const QString& reason, qint64 nowMs);

    QList<ControlPanelResult> takeResults();

    bool isOnline() const { return m_online; }
    bool isSecure() const { return m_secure.has_value(); }
    // The code of the command sent last.
    quint8 lastCommandCode() const { return m_lastCode; }
    // Whether the next command is other than a poll: a step of the start-up or a queued command.
    bool hasCommandBesidesPoll() const;
    // When a refused device will be tried again; 0 when not waiting for that.
    qint64 retryAt() const { return m_state == State::Refused ? m_retryAt : 0; }

    void queueLed(LedColour colour, int durationMs);
    void queueBuzzer(int beeps);
    // Shown for `seconds` on the device's display; nothing when its capabilities report none.
    void queueText(const QByteArray& ascii, int seconds);
    bool hasTextOutput() const { return m_textOutput; }
    // From the next handshake on: the identity recorded on first use of a reader paired without one.
    void setExpectedIdentity(const QByteArray& clientUid, std::optional<quint32> serialNumber);
    // Sent once the Secure Channel is up; KeysetDone, KeysetFailed or KeysetUnconfirmed follows.
    void requestKeyset(const QByteArray& newKey);
    // Sent once linked (inside the Secure Channel when there is one); ComSetDone or ComSetFailed follows.
    // The device moves to the new address and speed right after its answer.
    void requestComSet(quint8 newAddress, quint32 newSpeed);

private:
    enum class State
    {
        Restart,
        StartPolls,
        Identify,
        Capabilities,
        Challenge,
        ServerCryptogram,
        Running,
        Refused,
    };

    void restart();
    void refuse(const QString& reason, qint64 nowMs,
                ControlPanelResult::Kind kind = ControlPanelResult::Kind::Refused);
    bool fallBackToInstallKey();
    bool identityMatches(const QByteArray& clientUid) const;
    void discard(const QString& reason);
    void deviceRestarted(const QString& reason);
    void checkOffline(qint64 nowMs);
    void advanceSequence();
    void handleNak(quint8 code, qint64 nowMs);
    void handleEvent(const Frame& reply);
    void handleState(const Frame& reply, bool clearReply, qint64 nowMs);
    void countStartPoll(const Frame& reply);
    void takeIdentity(const Frame& reply);
    void takeCapabilities(const Frame& reply, bool clearReply, qint64 nowMs);
    void checkClientCryptogram(const Frame& reply, qint64 nowMs);
    // Which of the keys tried (the install key, else the pending and the device's own) the device's
    // cryptogram was made with; sets the session keys when one matches.
    bool findSessionKeys(const QByteArray& randomB, const QByteArray& cryptogram);
    void checkInitialReplyMac(const Frame& reply, qint64 nowMs);
    void handleRunningReply(const Frame& reply);
    void takeComSetAnswer(const Frame& reply);
    void goOnline();
    void emitResult(ControlPanelResult::Kind kind, const QString& reason = {});
    Frame commandFor(State state);
    quint8 keyFlag() const;

    ControlPanelSettings m_settings;
    State m_state = State::Restart;
    quint8 m_sequence = 0;
    bool m_awaiting = false;
    bool m_resend = false;
    QByteArray m_lastCommand;
    quint8 m_lastCode = 0;
    quint8 m_lastSequence = 0;
    int m_startPolls = 0;
    int m_checkErrors = 0;
    bool m_online = false;
    bool m_offlineReported = false;
    qint64 m_lastValidReply = 0;
    qint64 m_retryAt = 0;

    QByteArray m_randomA;
    crypto::SessionKeys m_keys;
    QByteArray m_serverCryptogram;
    std::optional<SecureSession> m_secure;

    enum class Attempt
    {
        OwnKeys, // the device's key or the pending one
        InstallKey,
    };
    Attempt m_attempt = Attempt::OwnKeys;
    bool m_usedPendingKey = false;
    std::optional<DeviceIdentity> m_seenIdentity;
    QByteArray m_seenClientUid;

    QList<Frame> m_feedback;
    bool m_textOutput = false;
    bool m_askLocalStatus = false;
    QByteArray m_keysetKey;
    bool m_keysetSent = false;
    std::optional<Frame> m_comSet;
    QList<ControlPanelResult> m_results;
};

} // namespace corvane::osdp
