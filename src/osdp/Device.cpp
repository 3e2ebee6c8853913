#include "osdp/Device.h"

#include <openssl/crypto.h>

namespace corvane::osdp {

namespace {

constexpr int kMaxQueuedEvents = 32;

bool allowedInClear(quint8 code)
{
    return code == cmd::kId || code == cmd::kCap || code == cmd::kComSet || code == cmd::kChallenge ||
           code == cmd::kServerCryptogram;
}

bool supportedSpeed(quint32 speed)
{
    return speed == 9600 || speed == 19200 || speed == 38400 || speed == 57600 || speed == 115200;
}

} // namespace

Device::Device(const DeviceSettings& settings) : m_settings(settings) {}

bool Device::secureMode() const
{
    return m_settings.secureChannel && (!m_settings.key.isEmpty() || m_settings.installMode);
}

void Device::notice(DeviceNotice::Kind kind, int value)
{
    DeviceNotice made;
    made.kind = kind;
    made.value = value;
    m_notices.append(made);
}

void Device::queueCard(const CardBits& read)
{
    if (m_events.size() >= kMaxQueuedEvents)
        return;
    Reply event;
    event.code = reply::kRaw;
    event.data =
        byteString({0, char(read.format), char(read.bitCount & 0xFF), char(read.bitCount >> 8)}) + read.bits;
    m_events.append(event);
}

void Device::setTamper(bool tamper)
{
    if (tamper == m_settings.tamper)
        return;
    m_settings.tamper = tamper;
    if (m_events.size() < kMaxQueuedEvents)
        m_events.append({reply::kLocalStatusReport, byteString({tamper ? 1 : 0, 0}), {}});
}

void Device::queueKeypad(const QByteArray& keys)
{
    if (m_events.size() >= kMaxQueuedEvents)
        return;
    QByteArray sent = keys;
    sent.replace('#', '\x0D');
    sent.replace('*', '\x7F');
    Reply event;
    event.code = reply::kKeypad;
    event.data = byteString({0, char(sent.size())}) + sent;
    m_events.append(event);
}

void Device::replace(const DeviceIdentity& identity, const QByteArray& clientUid)
{
    m_settings.identity = identity;
    m_settings.clientUid = clientUid;
    m_started = false;
    m_lastSequence = 0;
    m_lastCommand.clear();
    m_lastReply.clear();
    m_secure.reset();
    m_handshakeKeys.reset();
    m_events.clear();
    m_mutedUntilRestart = false;
}

Device::Reply Device::nak(quint8 code)
{
    notice(DeviceNotice::Kind::NakSent, code);
    return {reply::kNak, QByteArray(1, char(code)), {}};
}

QByteArray Device::clearFrame(quint8 sequence, const Reply& reply) const
{
    Frame frame;
    frame.address = m_settings.address;
    frame.isReply = true;
    frame.sequence = sequence;
    frame.code = reply.code;
    frame.data = reply.data;
    frame.securityBlock = reply.securityBlock;
    return encodeFrame(frame);
}

QByteArray Device::handle(const ParsedFrame& parsed)
{
    const Frame& command = parsed.frame;
    if (parsed.error != FrameError::None || command.isReply ||
        (command.address != m_settings.address && command.address != kBroadcastAddress) || m_silent)
        return {};
    if (m_mutedUntilRestart) {
        if (command.sequence != 0)
            return {};
        m_mutedUntilRestart = false;
    }
    if (m_busyNext) {
        m_busyNext = false;
        notice(DeviceNotice::Kind::BusySent);
        return clearFrame(command.sequence, {reply::kBusy, {}, {}});
    }
    if (command.sequence == 0) {
        m_started = true;
        m_secure.reset();
        m_handshakeKeys.reset();
        notice(DeviceNotice::Kind::Restarted);
    } else if (m_started && command.sequence == m_lastSequence && parsed.bytes == m_lastCommand) {
        return m_lastReply;
    } else {
        const quint8 expected = m_lastSequence >= 3 ? 1 : m_lastSequence + 1;
        if (!m_started || (command.sequence != expected && command.sequence != m_lastSequence)) {
            m_secure.reset();
            return clearFrame(command.sequence, nak(nak::kSequence));
        }
    }

    Frame opened = command;
    bool sealed = false;
    if (scs::carriesMac(command.securityType())) {
        std::optional<Frame> checked = m_secure ? m_secure->open(parsed) : std::nullopt;
        if (!checked) {
            m_secure.reset();
            return remember(parsed, clearFrame(command.sequence, nak(nak::kSecureChannelRequired)));
        }
        opened = *checked;
        sealed = true;
    } else if ((m_secure || secureMode()) && !allowedInClear(command.code)) {
        m_secure.reset();
        return remember(parsed, clearFrame(command.sequence, nak(nak::kSecureChannelRequired)));
    }

    Reply reply = answer(opened, sealed);
    if (m_loseKeysetAnswer && opened.code == cmd::kKeyset && reply.code == reply::kAck) {
        m_loseKeysetAnswer = false;
        m_mutedUntilRestart = true;
        m_secure.reset();
        notice(DeviceNotice::Kind::KeysetAnswerLost);
        return {};
    }
    if (m_nakNext != 0 && reply.securityBlock.isEmpty()) {
        reply = nak(m_nakNext);
        m_nakNext = 0;
    }
    if (reply.code != reply::kCom)
        m_moveAfterReply.reset();

    QByteArray bytes;
    if (sealed && m_secure) {
        Frame frame;
        frame.address = m_settings.address;
        frame.isReply = true;
        frame.sequence = command.sequence;
        frame.code = reply.code;
        frame.data = reply.data;
        bytes = m_secure->seal(frame);
        if (m_badMacNext) {
            m_badMacNext = false;
            notice(DeviceNotice::Kind::BadMacSent);
            bytes[bytes.size() - 3] = char(quint8(bytes[bytes.size() - 3]) ^ 0x01);
            const quint16 crc = crc16(QByteArrayView(bytes).sliced(1, bytes.size() - 3));
            bytes[bytes.size() - 2] = char(crc & 0xFF);
            bytes[bytes.size() - 1] = char(crc >> 8);
        }
    } else {
        bytes = clearFrame(command.sequence, reply);
    }
    return remember(parsed, bytes);
}

QByteArray Device::remember(const ParsedFrame& command, const QByteArray& reply)
{
    if (m_moveAfterReply) {
        // The answer goes out from the old address; from then on the device is at the new one, a fresh
        // start for the control panel there.
        m_settings.address = m_moveAfterReply->first;
        notice(DeviceNotice::Kind::ComSet, m_moveAfterReply->first);
        m_notices.last().speed = m_moveAfterReply->second;
        m_moveAfterReply.reset();
        m_started = false;
        m_secure.reset();
        return reply;
    }
    m_lastSequence = command.frame.sequence;
    m_lastCommand = command.bytes;
    m_lastReply = reply;
    return reply;
}

Device::Reply Device::answer(const Frame& command, bool sealed)
{
    switch (command.code) {
    case cmd::kPoll:
        if (!m_events.isEmpty())
            return m_events.takeFirst();
        return {reply::kAck, {}, {}};
    case cmd::kId:
        return {reply::kPdId, encodeIdentity(m_settings.identity), {}};
    case cmd::kCap: {
        using namespace capability;
        QByteArray capabilities = byteString({kLedControl, 1, 1, kAudibleOutput, 1, 1, kCheckCharacter, 1, 0,
                                              kCommunicationSecurity, char(m_settings.secureChannel ? 1 : 0),
                                              0, kReceiveBufferSize, 0x00, 0x04});
        if (m_settings.textOutput)
            capabilities += byteString({kTextOutput, 1, 1});
        return {reply::kPdCap, capabilities, {}};
    }
    case cmd::kLocalStatus:
        return {reply::kLocalStatusReport, byteString({m_settings.tamper ? 1 : 0, 0}), {}};
    case cmd::kText: {
        if (!m_settings.textOutput)
            return nak(nak::kUnknownCommand);
        if (command.data.size() < 6 || command.data.size() != 6 + quint8(command.data[5]))
            return nak(nak::kLength);
        notice(DeviceNotice::Kind::Text);
        m_notices.last().text = command.data.mid(6);
        return {reply::kAck, {}, {}};
    }
    case cmd::kComSet:
        return comSet(command);
    case cmd::kLed:
        if (command.data.size() < 14)
            return nak(nak::kLength);
        notice(DeviceNotice::Kind::Led, quint8(command.data[5]));
        return {reply::kAck, {}, {}};
    case cmd::kBuzzer:
        if (command.data.size() < 5)
            return nak(nak::kLength);
        notice(DeviceNotice::Kind::Buzzer, quint8(command.data[4]));
        return {reply::kAck, {}, {}};
    case cmd::kChallenge:
        return challenge(command);
    case cmd::kServerCryptogram:
        return serverCryptogram(command);
    case cmd::kKeyset:
        if (!sealed || !m_secure)
            return nak(nak::kSecureChannelRequired);
        if (command.data.size() != 2 + kKeySize || command.data[0] != 1 || command.data[1] != char(kKeySize))
            return nak(nak::kLength);
        m_settings.key = command.data.mid(2);
        m_settings.installMode = false;
        notice(DeviceNotice::Kind::Keyset);
        return {reply::kAck, {}, {}};
    default:
        return nak(nak::kUnknownCommand);
    }
}

Device::Reply Device::comSet(const Frame& command)
{
    if (command.data.size() != 5)
        return nak(nak::kLength);
    const quint8 address = quint8(command.data[0]);
    quint32 speed = 0;
    for (int i = 3; i >= 0; --i)
        speed = (speed << 8) | quint8(command.data[1 + i]);
    if (address >= kBroadcastAddress || !supportedSpeed(speed))
        return nak(nak::kUnknownCommand);
    m_moveAfterReply = std::pair{address, speed};
    return {reply::kCom, command.data, {}};
}

Device::Reply Device::challenge(const Frame& command)
{
    m_secure.reset();
    m_handshakeKeys.reset();
    if (!m_settings.secureChannel)
        return nak(nak::kSecureChannelUnsupported);
    if (command.securityBlock.size() != 3 || command.securityType() != scs::kChallenge ||
        command.data.size() != kRandomSize)
        return nak(nak::kSecureChannelRequired);
    const bool wantsInstallKey = command.securityBlock[2] == 0;
    QByteArray baseKey;
    if (wantsInstallKey && m_settings.installMode)
        baseKey = installKey();
    else if (!wantsInstallKey && !m_settings.key.isEmpty())
        baseKey = m_settings.key;
    else
        return nak(nak::kSecureChannelRequired);
    m_randomA = command.data;
    m_randomB = randomBytes(kRandomSize);
    m_handshakeKeys = crypto::deriveSessionKeys(baseKey, m_randomA);
    const QByteArray clientUid = m_settings.clientUid.size() == 8
                                     ? m_settings.clientUid
                                     : encodeIdentity(m_settings.identity).first(8);
    return {reply::kClientCryptogram,
            clientUid + m_randomB + crypto::clientCryptogram(*m_handshakeKeys, m_randomA, m_randomB),
            byteString({3, char(scs::kClientCryptogram), command.securityBlock[2]})};
}

Device::Reply Device::serverCryptogram(const Frame& command)
{
    if (!m_handshakeKeys || command.securityType() != scs::kServerCryptogram)
        return nak(nak::kSecureChannelRequired);
    const QByteArray expected = crypto::serverCryptogram(*m_handshakeKeys, m_randomA, m_randomB);
    if (command.data.size() != expected.size() ||
        CRYPTO_memcmp(command.data.constData(), expected.constData(), size_t(expected.size())) != 0) {
        m_handshakeKeys.reset();
        return nak(nak::kSecureChannelRequired);
    }
    const QByteArray initialRmac = crypto::initialReplyMac(*m_handshakeKeys, expected);
    m_secure.emplace(SecureSession::End::Device, *m_handshakeKeys, initialRmac);
    m_handshakeKeys.reset();
    notice(DeviceNotice::Kind::SecureChannelUp);
    return {reply::kInitialRmac, initialRmac, byteString({3, char(scs::kInitialRmac), 1})};
}

} // namespace corvane::osdp
