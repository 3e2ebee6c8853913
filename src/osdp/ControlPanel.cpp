#include "osdp/ControlPanel.h"

#include <openssl/crypto.h>

using namespace Qt::StringLiterals;

namespace corvane::osdp {

namespace {

constexpr int kStartPolls = 2;
constexpr int kMaxCheckErrors = 3;
// An LED, a buzzer and a text command a read, two reads deep.
constexpr int kMaxQueuedFeedback = 6;
constexpr int kTextColumns = 16;
constexpr int kIdentitySize = 12;

quint32 littleEndian(const QByteArray& data, int at, int size)
{
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | quint8(data[at + i]);
    return value;
}

bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

} // namespace

QString vendorCodeText(const VendorCode& code)
{
    const QByteArray octets(reinterpret_cast<const char*>(code.data()), qsizetype(code.size()));
    return QString::fromLatin1(octets.toHex('-').toUpper());
}

QString identityText(const DeviceIdentity& identity)
{
    return u"maker %1, model %2, version %3, serial number %4"_s.arg(vendorCodeText(identity.vendorCode))
        .arg(identity.model)
        .arg(identity.version)
        .arg(identity.serialNumber);
}

std::optional<DeviceIdentity> parseIdentity(const QByteArray& data)
{
    if (data.size() < kIdentitySize)
        return std::nullopt;
    DeviceIdentity identity;
    for (int i = 0; i < 3; ++i)
        identity.vendorCode[i] = quint8(data[i]);
    identity.model = quint8(data[3]);
    identity.version = quint8(data[4]);
    identity.serialNumber = littleEndian(data, 5, 4);
    identity.firmwareMajor = quint8(data[9]);
    identity.firmwareMinor = quint8(data[10]);
    identity.firmwareBuild = quint8(data[11]);
    return identity;
}

QByteArray encodeIdentity(const DeviceIdentity& identity)
{
    QByteArray data;
    for (quint8 octet : identity.vendorCode)
        data.append(char(octet));
    data.append(char(identity.model));
    data.append(char(identity.version));
    for (int i = 0; i < 4; ++i)
        data.append(char((identity.serialNumber >> (8 * i)) & 0xFF));
    data.append(char(identity.firmwareMajor));
    data.append(char(identity.firmwareMinor));
    data.append(char(identity.firmwareBuild));
    return data;
}

ControlPanelSession::ControlPanelSession(const ControlPanelSettings& settings, qint64 nowMs)
    : m_settings(settings), m_lastValidReply(nowMs)
{
}

QList<ControlPanelResult> ControlPanelSession::takeResults()
{
    return std::exchange(m_results, {});
}

void ControlPanelSession::queueLed(LedColour colour, int durationMs)
{
    if (m_feedback.size() >= kMaxQueuedFeedback)
        return;
    const int tenths = qBound(1, durationMs / 100, 0xFFFF);
    Frame led;
    led.code = cmd::kLed;
    // Reader 0, LED 0; a temporary state of steady `colour` for `tenths`, the permanent one untouched.
    led.data = byteString({0, 0, 2, char(qMin(tenths, 255)), 0, char(colour), 0, char(tenths & 0xFF),
                           char(tenths >> 8), 0, 0, 0, 0, 0});
    m_feedback.append(led);
}

void ControlPanelSession::queueBuzzer(int beeps)
{
    if (m_feedback.size() >= kMaxQueuedFeedback || beeps <= 0)
        return;
    Frame buzzer;
    buzzer.code = cmd::kBuzzer;
    // Reader 0, the default tone, 200 ms on, 100 ms off.
    buzzer.data = byteString({0, 2, 2, 1, char(qMin(beeps, 255))});
    m_feedback.append(buzzer);
}

bool ControlPanelSession::hasCommandBesidesPoll() const
{
    switch (m_state) {
    case State::Identify:
    case State::Capabilities:
    case State::Challenge:
    case State::ServerCryptogram:
        return true;
    case State::Running:
        return !m_feedback.isEmpty() || m_comSet || m_askLocalStatus ||
               (!m_keysetKey.isEmpty() && !m_keysetSent && m_secure);
    case State::Restart:
    case State::StartPolls:
    case State::Refused:
        return false;
    }
    return false;
}

void ControlPanelSession::queueText(const QByteArray& ascii, int seconds)
{
    if (!m_textOutput || m_feedback.size() >= kMaxQueuedFeedback || ascii.isEmpty())
        return;
    const QByteArray shown = ascii.left(kTextColumns);
    Frame text;
    text.code = cmd::kText;
    // Reader 0, temporary text without wrapping, row 1, column 1.
    text.data = byteString({0, 3, char(qBound(1, seconds, 255)), 1, 1, char(shown.size())}) + shown;
    m_feedback.append(text);
}

void ControlPanelSession::requestComSet(quint8 newAddress, quint32 newSpeed)
{
    Frame comSet;
    comSet.code = cmd::kComSet;
    comSet.data = byteString({newAddress, int(newSpeed & 0xFF), int((newSpeed >> 8) & 0xFF),
                              int((newSpeed >> 16) & 0xFF), int(newSpeed >> 24)});
    m_comSet = comSet;
}

void ControlPanelSession::setExpectedIdentity(const QByteArray& clientUid,
                                              std::optional<quint32> serialNumber)
{
    m_settings.expectedClientUid = clientUid;
    m_settings.expectedSerialNumber = serialNumber;
}

void ControlPanelSession::requestKeyset(const QByteArray& newKey)
{
    m_keysetKey = newKey;
    m_keysetSent = false;
}

quint8 ControlPanelSession::keyFlag() const
{
    return m_attempt == Attempt::InstallKey ? 0x00 : 0x01;
}

void ControlPanelSession::emitResult(ControlPanelResult::Kind kind, const QString& reason)
{
    ControlPanelResult result;
    result.kind = kind;
    result.reason = reason;
    m_results.append(result);
}

void ControlPanelSession::restart()
{
    m_state = State::Restart;
    m_sequence = 0;
    m_resend = false;
    m_awaiting = false;
    m_startPolls = 0;
    m_checkErrors = 0;
    m_secure.reset();
    m_usedPendingKey = false;
    m_seenIdentity.reset();
    m_seenClientUid.clear();
    if (m_keysetSent) {
        // The device may have taken the key and only its answer was lost: without this it would hold a
        // key no one has.
        m_settings.pendingKey = m_keysetKey;
        m_keysetKey.clear();
        m_keysetSent = false;
        emitResult(ControlPanelResult::Kind::KeysetUnconfirmed,
                   u"the reader's answer to the new key was lost"_s);
    }
}

void ControlPanelSession::refuse(const QString& reason, qint64 nowMs, ControlPanelResult::Kind kind)
{
    ControlPanelResult result;
    result.kind = kind;
    result.reason = reason;
    result.identity = m_seenIdentity.value_or(DeviceIdentity{});
    result.clientUid = m_seenClientUid;
    restart();
    m_state = State::Refused;
    m_retryAt = nowMs + m_settings.retryRefusedAfterMs;
    m_online = false;
    m_offlineReported = true;
    if (!m_keysetKey.isEmpty()) {
        m_keysetKey.clear();
        emitResult(ControlPanelResult::Kind::KeysetFailed, reason);
    }
    m_results.append(result);
}

bool ControlPanelSession::fallBackToInstallKey()
{
    if (m_attempt != Attempt::OwnKeys || !m_settings.installMode)
        return false;
    m_attempt = Attempt::InstallKey;
    m_state = State::Challenge;
    return true;
}

bool ControlPanelSession::identityMatches(const QByteArray& clientUid) const
{
    if (!m_settings.expectedClientUid.isEmpty() && !sameBytes(clientUid, m_settings.expectedClientUid))
        return false;
    return !m_settings.expectedSerialNumber ||
           (m_seenIdentity && m_seenIdentity->serialNumber == *m_settings.expectedSerialNumber);
}

void ControlPanelSession::discard(const QString& reason)
{
    emitResult(ControlPanelResult::Kind::Discarded, reason);
    restart();
}

void ControlPanelSession::deviceRestarted(const QString& reason)
{
    emitResult(ControlPanelResult::Kind::DeviceRestarted, reason);
    restart();
}

void ControlPanelSession::checkOffline(qint64 nowMs)
{
    if (m_state == State::Refused || nowMs - m_lastValidReply < m_settings.offlineAfterMs)
        return;
    if (m_online || !m_offlineReported) {
        m_online = false;
        m_offlineReported = true;
        emitResult(ControlPanelResult::Kind::Offline,
                   u"no valid reply for %1 s"_s.arg(m_settings.offlineAfterMs / 1000));
    }
    if (m_state != State::Restart || m_sequence != 0 || m_resend)
        restart();
}

void ControlPanelSession::advanceSequence()
{
    m_sequence = m_sequence >= 3 ? 1 : m_sequence + 1;
}

Frame ControlPanelSession::commandFor(State state)
{
    Frame command;
    command.address = m_settings.address;
    command.sequence = m_sequence;
    switch (state) {
    case State::Restart:
    case State::StartPolls:
    case State::Refused:
        command.code = cmd::kPoll;
        break;
    case State::Identify:
        command.code = cmd::kId;
        command.data = QByteArray(1, '\0');
        break;
    case State::Capabilities:
        command.code = cmd::kCap;
        command.data = QByteArray(1, '\0');
        break;
    case State::Challenge:
        m_randomA = randomBytes(kRandomSize);
        command.code = cmd::kChallenge;
        command.securityBlock = byteString({3, char(scs::kChallenge), char(keyFlag())});
        command.data = m_randomA;
        break;
    case State::ServerCryptogram:
        command.code = cmd::kServerCryptogram;
        command.securityBlock = byteString({3, char(scs::kServerCryptogram), char(keyFlag())});
        command.data = m_serverCryptogram;
        break;
    case State::Running:
        if (!m_keysetKey.isEmpty() && !m_keysetSent && m_secure) {
            m_keysetSent = true;
            command.code = cmd::kKeyset;
            command.data = byteString({1, char(kKeySize)}) + m_keysetKey;
        } else if (m_comSet) {
            command.code = m_comSet->code;
            command.data = m_comSet->data;
        } else if (m_askLocalStatus) {
            m_askLocalStatus = false;
            command.code = cmd::kLocalStatus;
        } else if (!m_feedback.isEmpty()) {
            const Frame queued = m_feedback.takeFirst();
            command.code = queued.code;
            command.data = queued.data;
        } else {
            command.code = cmd::kPoll;
        }
        break;
    }
    return command;
}

QByteArray ControlPanelSession::nextCommand(qint64 nowMs)
{
    if (m_awaiting)
        return {};
    checkOffline(nowMs);
    if (m_state == State::Refused) {
        if (nowMs < m_retryAt)
            return {};
        restart();
        m_lastValidReply = nowMs;
    }
    if (!m_resend) {
        const Frame command = commandFor(m_state);
        m_lastCode = command.code;
        m_lastSequence = command.sequence;
        m_lastCommand = m_secure ? m_secure->seal(command) : encodeFrame(command);
    }
    m_resend = false;
    m_awaiting = true;
    return m_lastCommand;
}

void ControlPanelSession::replyMissing(qint64 nowMs)
{
    if (!m_awaiting)
        return;
    m_awaiting = false;
    // The same bytes again: the device repeats its reply if only the reply was lost, and the MAC
    // chain stays where both ends have it.
    m_resend = true;
    checkOffline(nowMs);
}

void ControlPanelSession::lineLost(const QString& reason, qint64 nowMs)
{
    const bool reported = !m_online && m_offlineReported;
    restart();
    m_lastValidReply = nowMs;
    if (reported)
        return;
    m_online = false;
    m_offlineReported = true;
    emitResult(ControlPanelResult::Kind::Offline, reason);
}

void ControlPanelSession::replyReceived(const ParsedFrame& parsed, qint64 nowMs)
{
    const Frame& reply = parsed.frame;
    if (!m_awaiting || parsed.error != FrameError::None || !reply.isReply ||
        (reply.address != m_settings.address && m_settings.address != kBroadcastAddress))
        return;
    m_awaiting = false;
    if (reply.code == reply::kBusy && !reply.hasSecurityBlock() && reply.sequence == m_lastSequence) {
        m_resend = true;
        checkOffline(nowMs);
        return;
    }
    if (reply.sequence != m_lastSequence) {
        // Sequence 0 is where a device starts: one power-cycled, or another one put in its place.
        if (reply.sequence == 0)
            deviceRestarted(u"it answered on sequence 0"_s);
        else
            discard(u"a reply out of sequence"_s);
        return;
    }
    Frame opened = reply;
    bool clearReply = !reply.hasSecurityBlock();
    if (m_secure) {
        if (clearReply) {
            // Only a NAK may come in the clear once the channel is up; it costs a new handshake at most.
            if (reply.code == reply::kNak && reply.data.size() >= 1) {
                m_lastValidReply = nowMs;
                handleNak(quint8(reply.data[0]), nowMs);
            } else {
                discard(u"a reply outside the Secure Channel"_s);
            }
            return;
        }
        std::optional<Frame> checked = m_secure->open(parsed);
        if (!checked) {
            discard(u"a reply whose MAC or encryption did not check"_s);
            return;
        }
        opened = *checked;
    } else if (scs::carriesMac(reply.securityType())) {
        discard(u"a secure reply without a Secure Channel"_s);
        return;
    }
    m_lastValidReply = nowMs;
    if (opened.code == reply::kNak) {
        handleNak(opened.data.isEmpty() ? 0 : quint8(opened.data[0]), nowMs);
        return;
    }
    m_checkErrors = 0;
    handleState(opened, clearReply, nowMs);
}

void ControlPanelSession::handleNak(quint8 code, qint64 nowMs)
{
    if (m_state == State::Restart || m_state == State::StartPolls) {
        // A device in secure mode answers polls in the clear with a NAK: it is there all the same.
        advanceSequence();
        m_state = ++m_startPolls >= kStartPolls ? State::Identify : State::StartPolls;
        return;
    }
    if (m_state == State::Running && m_lastCode == cmd::kComSet && code != nak::kCheck) {
        m_comSet.reset();
        emitResult(ControlPanelResult::Kind::ComSetFailed,
                   code == nak::kSecureChannelRequired
                       ? u"the reader takes a new address and speed only inside the Secure Channel (NAK 6)"_s
                       : u"the reader refused the new address and speed (NAK %1)"_s.arg(code));
        advanceSequence();
        return;
    }
    if (code == nak::kSecureChannelRequired && !m_settings.secureChannel) {
        refuse(u"the reader insists on the Secure Channel, which is switched off here"_s, nowMs);
        return;
    }
    if (code == nak::kSequence) {
        deviceRestarted(u"it lost the sequence (NAK 4)"_s);
        return;
    }
    if (m_state == State::Challenge || m_state == State::ServerCryptogram) {
        if (code != nak::kSecureChannelUnsupported && fallBackToInstallKey()) {
            advanceSequence();
            return;
        }
        if (code == nak::kSecureChannelUnsupported)
            refuse(u"the reader does not support the Secure Channel"_s, nowMs);
        else if (m_settings.installMode)
            refuse(u"the reader is not in install mode (it refused the install key, NAK %1)"_s.arg(code),
                   nowMs);
        else
            refuse(u"the reader refused the Secure Channel (NAK %1: wrong key or not paired)"_s.arg(code),
                   nowMs);
        return;
    }
    if (code == nak::kCheck && ++m_checkErrors <= kMaxCheckErrors) {
        // Built again on the same sequence number: a sealed NAK has moved the MAC chain on. A key the
        // device could not check it did not take: it goes again.
        if (m_lastCode == cmd::kKeyset)
            m_keysetSent = false;
        return;
    }
    if (m_state == State::Running && (code == nak::kUnknownCommand || code == nak::kLength)) {
        if (m_lastCode == cmd::kKeyset) {
            m_keysetKey.clear();
            m_keysetSent = false;
            emitResult(ControlPanelResult::Kind::KeysetFailed,
                       u"the reader refused the new key (NAK %1)"_s.arg(code));
        }
        advanceSequence();
        return;
    }
    if (m_state == State::Capabilities && code == nak::kUnknownCommand && m_settings.secureChannel) {
        refuse(u"the reader does not say what it supports"_s, nowMs);
        return;
    }
    restart();
}

void ControlPanelSession::handleEvent(const Frame& reply)
{
    if (reply.code == reply::kLocalStatusReport && reply.data.size() >= 2) {
        if (m_settings.secureChannel && !m_secure)
            return;
        ControlPanelResult result;
        result.kind = ControlPanelResult::Kind::LocalStatus;
        result.tamper = reply.data[0] != 0;
        result.powerFailure = reply.data[1] != 0;
        m_results.append(result);
        return;
    }
    if (reply.code != reply::kRaw && reply.code != reply::kKeypad)
        return;
    if (m_settings.secureChannel && !m_secure) {
        emitResult(ControlPanelResult::Kind::DroppedUnprotected,
                   reply.code == reply::kRaw ? u"a card read outside the Secure Channel"_s
                                             : u"a keypad entry outside the Secure Channel"_s);
        return;
    }
    ControlPanelResult result;
    if (reply.code == reply::kRaw) {
        if (reply.data.size() < 4)
            return;
        result.kind = ControlPanelResult::Kind::Card;
        result.card.format = quint8(reply.data[1]);
        result.card.bitCount = int(littleEndian(reply.data, 2, 2));
        result.card.bits = reply.data.mid(4);
        if (result.card.bitCount == 0 || result.card.bits.size() != (result.card.bitCount + 7) / 8) {
            emitResult(ControlPanelResult::Kind::Discarded,
                       u"a card read whose length does not match its bits"_s);
            return;
        }
    } else {
        if (reply.data.size() < 2 || quint8(reply.data[1]) != reply.data.size() - 2)
            return;
        result.kind = ControlPanelResult::Kind::Keypad;
        result.keys = reply.data.mid(2);
    }
    m_results.append(result);
}

void ControlPanelSession::goOnline()
{
    m_state = State::Running;
    m_online = true;
    m_offlineReported = false;
    // Tamper and power as the reader sees them, once a link; later changes come as poll replies.
    m_askLocalStatus = true;
    ControlPanelResult result;
    result.kind = ControlPanelResult::Kind::Online;
    result.secure = m_secure.has_value();
    result.identity = m_seenIdentity.value_or(DeviceIdentity{});
    result.clientUid = m_seenClientUid;
    m_results.append(result);
}

void ControlPanelSession::handleState(const Frame& reply, bool clearReply, qint64 nowMs)
{
    const State state = m_state;
    advanceSequence();
    switch (state) {
    case State::Restart:
    case State::StartPolls:
        countStartPoll(reply);
        return;
    case State::Identify:
        takeIdentity(reply);
        return;
    case State::Capabilities:
        takeCapabilities(reply, clearReply, nowMs);
        return;
    case State::Challenge:
        checkClientCryptogram(reply, nowMs);
        return;
    case State::ServerCryptogram:
        checkInitialReplyMac(reply, nowMs);
        return;
    case State::Running:
        handleRunningReply(reply);
        return;
    case State::Refused:
        return;
    }
}

void ControlPanelSession::countStartPoll(const Frame& reply)
{
    handleEvent(reply);
    if (++m_startPolls >= kStartPolls)
        m_state = State::Identify;
    else
        m_state = State::StartPolls;
}

void ControlPanelSession::takeIdentity(const Frame& reply)
{
    const std::optional<DeviceIdentity> identity =
        reply.code == reply::kPdId ? parseIdentity(reply.data) : std::nullopt;
    if (!identity) {
        handleEvent(reply);
        return; // asked again
    }
    m_seenIdentity = identity;
    ControlPanelResult result;
    result.kind = ControlPanelResult::Kind::Identified;
    result.identity = *identity;
    m_results.append(result);
    m_state = State::Capabilities;
}

void ControlPanelSession::takeCapabilities(const Frame& reply, bool clearReply, qint64 nowMs)
{
    if (reply.code != reply::kPdCap) {
        handleEvent(reply);
        return;
    }
    bool secureChannel = false;
    bool crc = clearReply && reply.useCrc;
    m_textOutput = false;
    for (qsizetype at = 0; at + 3 <= reply.data.size(); at += 3) {
        const quint8 function = quint8(reply.data[at]);
        const quint8 compliance = quint8(reply.data[at + 1]);
        if (function == capability::kTextOutput)
            m_textOutput = compliance != 0;
        else if (function == capability::kCommunicationSecurity)
            secureChannel = compliance & 0x01;
        else if (function == capability::kCheckCharacter && compliance == 0)
            crc = false;
    }
    if (!m_settings.secureChannel) {
        goOnline();
    } else if (!crc) {
        refuse(u"the reader does not check its frames with CRC, which the Secure Channel needs"_s, nowMs);
    } else if (!secureChannel) {
        refuse(u"the reader does not support the Secure Channel"_s, nowMs);
    } else if (!m_settings.installMode && m_settings.key.size() != kKeySize &&
               m_settings.pendingKey.size() != kKeySize) {
        refuse(u"the reader is not paired"_s, nowMs);
    } else {
        m_attempt = m_settings.key.isEmpty() && m_settings.pendingKey.isEmpty() ? Attempt::InstallKey
                                                                                : Attempt::OwnKeys;
        m_state = State::Challenge;
    }
}

void ControlPanelSession::checkClientCryptogram(const Frame& reply, qint64 nowMs)
{
    if (reply.code != reply::kClientCryptogram || reply.securityType() != scs::kClientCryptogram ||
        reply.data.size() != 32) {
        refuse(u"the reader answered the challenge wrongly"_s, nowMs);
        return;
    }
    // A reader must answer with the key asked for, not fall back to the install key.
    if (reply.securityBlock.size() != 3 || quint8(reply.securityBlock[2]) != keyFlag()) {
        refuse(u"the reader answered the challenge with another kind of key"_s, nowMs);
        return;
    }
    const QByteArray randomB = reply.data.mid(8, kRandomSize);
    if (!findSessionKeys(randomB, reply.data.mid(16))) {
        if (fallBackToInstallKey())
            return;
        refuse(m_attempt == Attempt::InstallKey
                   ? u"the reader is not in install mode (it has a key of its own)"_s
                   : u"the reader has another Secure Channel key (wrong key)"_s,
               nowMs);
        return;
    }
    m_seenClientUid = reply.data.first(8);
    if (!identityMatches(m_seenClientUid)) {
        refuse(u"the reader's identity is not the one recorded at pairing"_s, nowMs,
               ControlPanelResult::Kind::IdentityChanged);
        return;
    }
    m_serverCryptogram = crypto::serverCryptogram(m_keys, m_randomA, randomB);
    m_state = State::ServerCryptogram;
}

bool ControlPanelSession::findSessionKeys(const QByteArray& randomB, const QByteArray& cryptogram)
{
    QList<std::pair<QByteArray, bool>> candidates; // key, whether the pending one
    if (m_attempt == Attempt::InstallKey) {
        candidates.append({installKey(), false});
    } else {
        if (!m_settings.pendingKey.isEmpty())
            candidates.append({m_settings.pendingKey, true});
        if (!m_settings.key.isEmpty())
            candidates.append({m_settings.key, false});
    }
    for (const auto& [key, pending] : std::as_const(candidates)) {
        const crypto::SessionKeys keys = crypto::deriveSessionKeys(key, m_randomA);
        if (sameBytes(crypto::clientCryptogram(keys, m_randomA, randomB), cryptogram)) {
            m_keys = keys;
            m_usedPendingKey = pending;
            return true;
        }
    }
    return false;
}

void ControlPanelSession::checkInitialReplyMac(const Frame& reply, qint64 nowMs)
{
    const QByteArray expected = crypto::initialReplyMac(m_keys, m_serverCryptogram);
    if (reply.code != reply::kInitialRmac || reply.securityType() != scs::kInitialRmac ||
        !sameBytes(reply.data, expected)) {
        refuse(u"the reader did not confirm the Secure Channel (wrong key)"_s, nowMs);
        return;
    }
    m_secure.emplace(SecureSession::End::ControlPanel, m_keys, expected);
    if (m_usedPendingKey) {
        m_settings.key = m_settings.pendingKey;
        m_settings.pendingKey.clear();
        emitResult(ControlPanelResult::Kind::PendingKeyTaken);
    } else if (!m_settings.pendingKey.isEmpty()) {
        m_settings.pendingKey.clear();
        emitResult(ControlPanelResult::Kind::PendingKeyDropped);
    }
    m_usedPendingKey = false;
    goOnline();
}

void ControlPanelSession::handleRunningReply(const Frame& reply)
{
    if (m_lastCode == cmd::kKeyset && reply.code == reply::kAck) {
        m_settings.key = m_keysetKey;
        m_settings.installMode = false;
        m_keysetKey.clear();
        m_keysetSent = false;
        emitResult(ControlPanelResult::Kind::KeysetDone);
        restart();
        return;
    }
    if (m_lastCode == cmd::kComSet) {
        takeComSetAnswer(reply);
        return;
    }
    handleEvent(reply);
}

void ControlPanelSession::takeComSetAnswer(const Frame& reply)
{
    m_comSet.reset();
    if (reply.code != reply::kCom || reply.data.size() < 5) {
        emitResult(ControlPanelResult::Kind::ComSetFailed,
                   u"the reader did not confirm the new address and speed (no osdp_COM)"_s);
        return;
    }
    ControlPanelResult result;
    result.kind = ControlPanelResult::Kind::ComSetDone;
    result.comAddress = quint8(reply.data[0]);
    result.comSpeed = littleEndian(reply.data, 1, 4);
    m_results.append(result);
}

} // namespace corvane::osdp
