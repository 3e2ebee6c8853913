#pragma once

#include "osdp/Frame.h"

#include <QByteArray>
#include <optional>

namespace corvane::osdp {

constexpr int kKeySize = 16;
constexpr int kRandomSize = 8;
constexpr int kBlockSize = 16;

// The well-known key every device accepts while in install mode, before it has been given its own.
QByteArray installKey();
// kSize bytes from the system's cryptographic random source.
QByteArray randomBytes(int size);

namespace crypto {

// AES-128 of whole 16-byte blocks; empty on a wrong key or data size.
QByteArray encryptEcb(const QByteArray& key, const QByteArray& blocks);
QByteArray encryptCbc(const QByteArray& key, const QByteArray& iv, const QByteArray& blocks);
QByteArray decryptCbc(const QByteArray& key, const QByteArray& iv, const QByteArray& blocks);

struct SessionKeys
{
    QByteArray encryption; // S-ENC
    QByteArray mac1;       // S-MAC1
    QByteArray mac2;       // S-MAC2
};
SessionKeys deriveSessionKeys(const QByteArray& baseKey, const QByteArray& randomA);
QByteArray clientCryptogram(const SessionKeys& keys, const QByteArray& randomA, const QByteArray& randomB);
QByteArray serverCryptogram(const SessionKeys& keys, const QByteArray& randomA, const QByteArray& randomB);
QByteArray initialReplyMac(const SessionKeys& keys, const QByteArray& serverCryptogram);

// CBC-MAC: pads with 0x80 and zeros unless already whole blocks, S-MAC1 for every block but the
// last, S-MAC2 for the last. All 16 bytes, the ones the next message chains on.
QByteArray mac(const SessionKeys& keys, const QByteArray& iv, QByteArrayView message);

QByteArray invert(const QByteArray& bytes);
// Appends 0x80 and zeros to whole blocks.
QByteArray pad(const QByteArray& data);
// Strips that padding; nullopt when it is not there.
std::optional<QByteArray> unpad(const QByteArray& padded);

} // namespace crypto

// One end's view of an established Secure Channel: the session keys and the MAC chain. A control
// panel seals commands and opens replies, a device the other way round.
class SecureSession
{
public:
    enum class End
    {
        ControlPanel,
        Device,
    };

    SecureSession(End end, const crypto::SessionKeys& keys, const QByteArray& initialRmac);

    // Adds the security block, encrypts data when there is any, appends the MAC; wire bytes.
    QByteArray seal(Frame frame);
    // Checks the MAC of a received frame and decrypts its data; nullopt when the block type is not the
    // other end's, the MAC is wrong or the data does not decrypt. The chain moves on only on success.
    std::optional<Frame> open(const ParsedFrame& parsed);

private:
    End m_end;
    crypto::SessionKeys m_keys;
    QByteArray m_lastCommandMac;
    QByteArray m_lastReplyMac;
};

} // namespace corvane::osdp
