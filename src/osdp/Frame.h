#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <initializer_list>

namespace corvane::osdp {

constexpr quint8 kMark = 0xFF;
constexpr quint8 kStartOfMessage = 0x53;
constexpr quint8 kReplyBit = 0x80;
constexpr quint8 kBroadcastAddress = 0x7F;
constexpr int kMacSize = 4;
// Far above the 128 bytes every device must take; anything longer on our bus is noise.
constexpr int kMaxFrameSize = 1024;
// SOM, address, two length bytes, control.
constexpr int kHeaderSize = 5;

namespace control {
constexpr quint8 kSequenceMask = 0x03;
constexpr quint8 kCrc = 0x04;
constexpr quint8 kSecurityBlock = 0x08;
constexpr quint8 kReserved = 0xF0;
} // namespace control

// Security block types: the handshake's four, then MAC-only and encrypted messages each way.
namespace scs {
constexpr quint8 kChallenge = 0x11;
constexpr quint8 kClientCryptogram = 0x12;
constexpr quint8 kServerCryptogram = 0x13;
constexpr quint8 kInitialRmac = 0x14;
constexpr quint8 kCommandMac = 0x15;
constexpr quint8 kReplyMac = 0x16;
constexpr quint8 kCommandEncrypted = 0x17;
constexpr quint8 kReplyEncrypted = 0x18;
inline bool carriesMac(quint8 type)
{
    return type >= kCommandMac && type <= kReplyEncrypted;
}
} // namespace scs

namespace cmd {
constexpr quint8 kPoll = 0x60;
constexpr quint8 kId = 0x61;
constexpr quint8 kCap = 0x62;
constexpr quint8 kLocalStatus = 0x64;
constexpr quint8 kLed = 0x69;
constexpr quint8 kBuzzer = 0x6A;
constexpr quint8 kText = 0x6B;
constexpr quint8 kComSet = 0x6E;
constexpr quint8 kKeyset = 0x75;
constexpr quint8 kChallenge = 0x76;
constexpr quint8 kServerCryptogram = 0x77;
} // namespace cmd

// Function codes of osdp_PDCAP's entries.
namespace capability {
constexpr quint8 kLedControl = 4;
constexpr quint8 kAudibleOutput = 5;
constexpr quint8 kTextOutput = 6;
constexpr quint8 kCheckCharacter = 8; // compliance 0: checksum only, 1: CRC as well
constexpr quint8 kCommunicationSecurity = 9;
constexpr quint8 kReceiveBufferSize = 10;
} // namespace capability

namespace reply {
constexpr quint8 kAck = 0x40;
constexpr quint8 kNak = 0x41;
constexpr quint8 kPdId = 0x45;
constexpr quint8 kPdCap = 0x46;
constexpr quint8 kLocalStatusReport = 0x48;
constexpr quint8 kRaw = 0x50;
constexpr quint8 kKeypad = 0x53;
constexpr quint8 kCom = 0x54;
constexpr quint8 kClientCryptogram = 0x76;
constexpr quint8 kInitialRmac = 0x78;
constexpr quint8 kBusy = 0x79;
} // namespace reply

namespace nak {
constexpr quint8 kCheck = 0x01;
constexpr quint8 kLength = 0x02;
constexpr quint8 kUnknownCommand = 0x03;
constexpr quint8 kSequence = 0x04;
constexpr quint8 kSecureChannelUnsupported = 0x05;
constexpr quint8 kSecureChannelRequired = 0x06;
} // namespace nak

// Bytes written out as numbers.
QByteArray byteString(std::initializer_list<int> bytes);

// CRC-16 with polynomial 0x1021 and initial value 0x1D0F, not reflected, no final XOR.
quint16 crc16(QByteArrayView bytes);
// The two's complement of the byte sum, for devices without CRC.
quint8 checksum(QByteArrayView bytes);

// One frame, its security block and MAC kept apart from its data.
struct Frame
{
    quint8 address = 0; // without the reply bit
    bool isReply = false;
    quint8 sequence = 0;
    bool useCrc = true;
    // The whole security block, length byte first; empty when there is none.
    QByteArray securityBlock;
    quint8 code = 0;
    QByteArray data;
    QByteArray mac; // kMacSize bytes or empty

    bool hasSecurityBlock() const { return !securityBlock.isEmpty(); }
    quint8 securityType() const { return securityBlock.size() >= 2 ? quint8(securityBlock[1]) : 0; }
};

// The frame on the wire, mark first.
QByteArray encodeFrame(const Frame& frame);
// What a MAC covers in an encoded frame (mark included): SOM up to the MAC.
QByteArrayView macCoverage(const QByteArray& encoded);

enum class FrameError
{
    None,
    BadLength, // LEN below the least a frame can hold or above kMaxFrameSize
    BadControl,
    BadSecurityBlock,
    BadCheck, // CRC or checksum wrong
};
const char* frameErrorText(FrameError error);

struct ParsedFrame
{
    FrameError error = FrameError::None;
    Frame frame;      // when error is None
    QByteArray bytes; // SOM through the check bytes
};

// Turns received bytes into frames. Syncs on SOM and, after a rejected frame, looks for the next SOM
// just past the one it rejected. The caller resets it after the line has been quiet for the
// inter-character time-out, which drops a frame cut short.
class FrameParser
{
public:
    QList<ParsedFrame> feed(QByteArrayView bytes);
    void reset() { m_pending.clear(); }
    bool isIdle() const { return m_pending.isEmpty(); }

private:
    QByteArray m_pending;
};

} // namespace corvane::osdp
