#pragma once

#include "osdp/Card.h"
#include "osdp/ControlPanel.h"
#include "osdp/Frame.h"
#include "osdp/SecureChannel.h"

#include <QByteArray>
#include <QList>
#include <optional>

namespace corvane::osdp {

struct DeviceSettings
{
    quint8 address = 0;
    // Whether the device offers the Secure Channel at all.
    bool secureChannel = true;
    // Its own key; empty until paired.
    QByteArray key;
    // Accepts the install key and a new key (osdp_KEYSET) over a channel made with it.
    bool installMode = false;
    DeviceIdentity identity;
    // The client UID it sends in osdp_CCRYPT; empty: the first 8 bytes of its identity report.
    QByteArray clientUid;
    // A one-row display of 16 characters (osdp_TEXT), said in its capabilities.
    bool textOutput = false;
    bool tamper = false;
};

// What the device did, for whoever runs it to show.
struct DeviceNotice
{
    enum class Kind
    {
        SecureChannelUp,
        Led,     // value: the colour
        Buzzer,  // value: the beep count
        Keyset,  // the device now has a new key
        NakSent, // value: the code
        BusySent,
        BadMacSent,
        Restarted,        // sequence 0: the control panel started over
        KeysetAnswerLost, // the new key was taken, its answer (and all until a restart) dropped
        Text,             // text: what the display shows
        ComSet,           // value: the new address, speed: the new speed, both in use from now on
    };
    Kind kind = Kind::Restarted;
    int value = 0;
    quint32 speed = 0;
    QByteArray text;
};

// The reader's side of the protocol, for the emulator and the tests: answers one command at a time.
class Device
{
public:
    explicit Device(const DeviceSettings& settings);

    quint8 address() const { return m_settings.address; }
    // A change is reported at the next poll (osdp_LSTATR), as a reader does.
    void setTamper(bool tamper);
    bool isSecure() const { return m_secure.has_value(); }
    DeviceIdentity identity() const { return m_settings.identity; }
    // For the tests that check both ends switched to the same new key.
    QByteArray keyForTests() const { return m_settings.key; }

    // The reply to a command, wire bytes; empty when the frame is not for this device or the device
    // is silent.
    QByteArray handle(const ParsedFrame& command);

    void queueCard(const CardBits& read);
    // ASCII keys; '#' goes out as 0x0D and '*' as 0x7F.
    void queueKeypad(const QByteArray& keys);

    void setSilent(bool silent) { m_silent = silent; }
    void nakNext(quint8 code = nak::kSecureChannelRequired) { m_nakNext = code; }
    void badMacNext() { m_badMacNext = true; }
    void busyNext() { m_busyNext = true; }
    // The next osdp_KEYSET is taken, but its answer and every reply after it are lost until the control
    // panel starts over (sequence 0), as when the reader is cut off right after storing the key.
    void loseKeysetAnswer() { m_loseKeysetAnswer = true; }
    // Another device takes this one's place on the line (with the same key): it says it is `identity`,
    // sends `clientUid` (empty: as for DeviceSettings) and knows nothing of the session so far.
    void replace(const DeviceIdentity& identity, const QByteArray& clientUid);

    QList<DeviceNotice> takeNotices() { return std::exchange(m_notices, {}); }

private:
    struct Reply
    {
        quint8 code = 0;
        QByteArray data;
        QByteArray securityBlock;
    };

    bool secureMode() const;
    Reply answer(const Frame& command, bool sealed);
    Reply nak(quint8 code);
    Reply challenge(const Frame& command);
    Reply serverCryptogram(const Frame& command);
    QByteArray clearFrame(quint8 sequence, const Reply& reply) const;
    // Keeps a reply to repeat when the same command comes again.
    QByteArray remember(const ParsedFrame& command, const QByteArray& reply);
    void notice(DeviceNotice::Kind kind, int value = 0);
    Reply comSet(const Frame& command);

    DeviceSettings m_settings;
    bool m_started = false;
    quint8 m_lastSequence = 0;
    QByteArray m_lastCommand;
    QByteArray m_lastReply;

    QByteArray m_randomA;
    QByteArray m_randomB;
    std::optional<crypto::SessionKeys> m_handshakeKeys;
    std::optional<SecureSession> m_secure;

    QList<Reply> m_events;
    bool m_silent = false;
    quint8 m_nakNext = 0;
    bool m_badMacNext = false;
    bool m_busyNext = false;
    bool m_loseKeysetAnswer = false;
    bool m_mutedUntilRestart = false;
    QList<DeviceNotice> m_notices;
    std::optional<std::pair<quint8, quint32>> m_moveAfterReply;
};

} // namespace corvane::osdp
