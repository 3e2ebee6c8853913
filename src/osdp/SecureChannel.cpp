#include "osdp/SecureChannel.h"

#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace corvane::osdp {

QByteArray installKey()
{
    QByteArray key(kKeySize, Qt::Uninitialized);
    for (int i = 0; i < kKeySize; ++i)
        key[i] = char(0x30 + i);
    return key;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), size) != 1)
        qFatal("the system's random source failed");
    return bytes;
}

namespace crypto {

namespace {

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Fetched once and a context kept per thread: every frame is MACed both ways, and looking the
// implementation up and allocating a context for each chain showed in an idle bus's profile.
const EVP_CIPHER* aesCipher(bool chained)
{
    static EVP_CIPHER* const cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    static EVP_CIPHER* const ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    return chained ? cbc : ecb;
}

EVP_CIPHER_CTX* threadContext()
{
    static thread_local const std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(
        EVP_CIPHER_CTX_new());
    return context.get();
}

QByteArray aes(bool encrypt, bool chained, const QByteArray& key, const QByteArray& iv, const QByteArray& in)
{
    if (key.size() != kKeySize || in.size() % kBlockSize != 0 || (chained && iv.size() != kBlockSize))
        return {};
    EVP_CIPHER_CTX* const context = threadContext();
    const EVP_CIPHER* cipher = aesCipher(chained);
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* ivBytes = chained ? reinterpret_cast<const unsigned char*>(iv.constData()) : nullptr;
    if (!context || !cipher ||
        EVP_CipherInit_ex(context, cipher, nullptr, keyBytes, ivBytes, encrypt ? 1 : 0) != 1)
        return {};
    EVP_CIPHER_CTX_set_padding(context, 0);
    QByteArray out(in.size() + kBlockSize, Qt::Uninitialized);
    int written = 0;
    int finished = 0;
    if (EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                         reinterpret_cast<const unsigned char*>(in.constData()), int(in.size())) != 1 ||
        EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &finished) != 1)
        return {};
    out.truncate(written + finished);
    return out;
}

QByteArray keyBlock(quint8 first, quint8 second, const QByteArray& randomA)
{
    QByteArray block(kBlockSize, '\0');
    block[0] = char(first);
    block[1] = char(second);
    for (int i = 0; i < 6 && i < randomA.size(); ++i)
        block[2 + i] = randomA[i];
    return block;
}

} // namespace

QByteArray encryptEcb(const QByteArray& key, const QByteArray& blocks)
{
    return aes(true, false, key, {}, blocks);
}

QByteArray encryptCbc(const QByteArray& key, const QByteArray& iv, const QByteArray& blocks)
{
    return aes(true, true, key, iv, blocks);
}

QByteArray decryptCbc(const QByteArray& key, const QByteArray& iv, const QByteArray& blocks)
{
    return aes(false, true, key, iv, blocks);
}

SessionKeys deriveSessionKeys(const QByteArray& baseKey, const QByteArray& randomA)
{
    return {encryptEcb(baseKey, keyBlock(0x01, 0x82, randomA)),
            encryptEcb(baseKey, keyBlock(0x01, 0x01, randomA)),
            encryptEcb(baseKey, keyBlock(0x01, 0x02, randomA))};
}

QByteArray clientCryptogram(const SessionKeys& keys, const QByteArray& randomA, const QByteArray& randomB)
{
    return encryptEcb(keys.encryption, randomA + randomB);
}

QByteArray serverCryptogram(const SessionKeys& keys, const QByteArray& randomA, const QByteArray& randomB)
{
    return encryptEcb(keys.encryption, randomB + randomA);
}

QByteArray initialReplyMac(const SessionKeys& keys, const QByteArray& serverCryptogram)
{
    return encryptEcb(keys.mac2, encryptEcb(keys.mac1, serverCryptogram));
}

QByteArray mac(const SessionKeys& keys, const QByteArray& iv, QByteArrayView message)
{
    QByteArray padded = message.toByteArray();
    if (padded.isEmpty() || padded.size() % kBlockSize != 0)
        padded = pad(padded);
    const qsizetype leading = padded.size() - kBlockSize;
    QByteArray chain = iv;
    if (leading > 0) {
        const QByteArray encrypted = encryptCbc(keys.mac1, iv, padded.first(leading));
        if (encrypted.isEmpty())
            return {};
        chain = encrypted.last(kBlockSize);
    }
    return encryptCbc(keys.mac2, chain, padded.last(kBlockSize));
}

QByteArray invert(const QByteArray& bytes)
{
    QByteArray out = bytes;
    for (char& byte : out)
        byte = char(~quint8(byte));
    return out;
}

QByteArray pad(const QByteArray& data)
{
    QByteArray out = data;
    out.append(char(0x80));
    while (out.size() % kBlockSize != 0)
        out.append('\0');
    return out;
}

std::optional<QByteArray> unpad(const QByteArray& padded)
{
    qsizetype end = padded.size();
    while (end > 0 && padded[end - 1] == '\0')
        --end;
    if (end == 0 || quint8(padded[end - 1]) != 0x80 || padded.size() - end >= kBlockSize)
        return std::nullopt;
    return padded.first(end - 1);
}

} // namespace crypto

SecureSession::SecureSession(End end, const crypto::SessionKeys& keys, const QByteArray& initialRmac)
    : m_end(end), m_keys(keys), m_lastReplyMac(initialRmac)
{
}

QByteArray SecureSession::seal(Frame frame)
{
    const bool commands = m_end == End::ControlPanel;
    const QByteArray& chain = commands ? m_lastReplyMac : m_lastCommandMac;
    quint8 type = commands ? scs::kCommandMac : scs::kReplyMac;
    if (!frame.data.isEmpty()) {
        type = commands ? scs::kCommandEncrypted : scs::kReplyEncrypted;
        frame.data = crypto::encryptCbc(m_keys.encryption, crypto::invert(chain), crypto::pad(frame.data));
    }
    frame.securityBlock = byteString({char(2), char(type)});
    frame.mac = QByteArray(kMacSize, '\0');
    const QByteArray fullMac = crypto::mac(m_keys, chain, macCoverage(encodeFrame(frame)));
    frame.mac = fullMac.first(kMacSize);
    (commands ? m_lastCommandMac : m_lastReplyMac) = fullMac;
    return encodeFrame(frame);
}

std::optional<Frame> SecureSession::open(const ParsedFrame& parsed)
{
    const bool replies = m_end == End::ControlPanel;
    const Frame& received = parsed.frame;
    const quint8 macOnly = replies ? scs::kReplyMac : scs::kCommandMac;
    const quint8 encrypted = replies ? scs::kReplyEncrypted : scs::kCommandEncrypted;
    const quint8 type = received.securityType();
    if (parsed.error != FrameError::None || received.securityBlock.size() != 2 ||
        (type != macOnly && type != encrypted) || received.mac.size() != kMacSize)
        return std::nullopt;
    if (type == macOnly && !received.data.isEmpty())
        return std::nullopt;
    const QByteArray& chain = replies ? m_lastCommandMac : m_lastReplyMac;
    const int checkSize = received.useCrc ? 2 : 1;
    const QByteArrayView covered =
        QByteArrayView(parsed.bytes).first(parsed.bytes.size() - checkSize - kMacSize);
    const QByteArray expected = crypto::mac(m_keys, chain, covered);
    if (expected.size() != kBlockSize ||
        CRYPTO_memcmp(expected.constData(), received.mac.constData(), kMacSize) != 0)
        return std::nullopt;
    Frame opened = received;
    if (type == encrypted) {
        if (received.data.isEmpty())
            return std::nullopt;
        const QByteArray plain = crypto::decryptCbc(m_keys.encryption, crypto::invert(chain), received.data);
        std::optional<QByteArray> unpadded = plain.isEmpty() ? std::nullopt : crypto::unpad(plain);
        if (!unpadded)
            return std::nullopt;
        opened.data = *unpadded;
    }
    (replies ? m_lastReplyMac : m_lastCommandMac) = expected;
    return opened;
}

} // namespace corvane::osdp
