/*
 * Turns an operator PIN into its stored line and checks a typed PIN against that line. hashPin
 * checks the PIN rules and the cost, draws a random salt, runs scrypt through derive, and joins
 * scheme, cost, salt and hash with '$'. parse accepts a line only in exactly that spelling and
 * within the cost limits. check derives the typed PIN with the parsed salt and cost and compares
 * the two hashes in constant time.
 */
#include "data/OperatorPin.h"

#include <QStringList>
#include <algorithm>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

using namespace Qt::StringLiterals;

namespace corvane::OperatorPin {
namespace {

const QString kScheme = u"scrypt"_s;
constexpr int kSaltSize = 16;
constexpr int kHashSize = 32;
// What a stored text may ask for: ample room to raise the cost, none to exhaust the gate PC.
constexpr quint64 kMinimumN = quint64(1) << 10;
constexpr quint64 kMaximumN = quint64(1) << 20;
constexpr quint32 kMaximumR = 32;
constexpr quint32 kMaximumP = 4;
// Caps scrypt's working memory at 256 MiB. The default cost (n 32768, r 8) needs 128·8·32768 = 32
// MiB, while n of 2^20 fits only with r at most 2.
constexpr quint64 kMaximumMemory = quint64(256) << 20;
constexpr int kMinimumBytes = 16;
constexpr int kMaximumBytes = 64;

// The digits 0-9 only: QChar::isDigit() also takes those of other scripts.
bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

bool allDigits(QStringView text)
{
    return std::all_of(text.begin(), text.end(), isDigit);
}

// A plain decimal number without sign, blanks or leading zeros.
std::optional<quint64> number(QStringView text)
{
    // At most 19 digits, so toULongLong cannot overflow a quint64; "0" alone passes here but then
    // fails usable.
    if (text.isEmpty() || !allDigits(text) || (text.size() > 1 && text.front() == u'0') || text.size() > 19)
        return std::nullopt;
    return text.toULongLong();
}

std::optional<QByteArray> base64(QStringView text, int minimum, int maximum)
{
    const QByteArray encoded = text.toLatin1();
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Only the one spelling hashPin writes: no missing padding, no stray characters.
    if (!decoded || decoded.decoded.toBase64() != encoded || decoded.decoded.size() < minimum ||
        decoded.decoded.size() > maximum)
        return std::nullopt;
    return decoded.decoded;
}

bool usable(const Cost& cost)
{
    // n must be a power of two: 1024 & 1023 is 0, but 1536 & 1535 is 1024. memoryBytes is tested
    // last, once n and r are bounded, so its product cannot overflow.
    return cost.n >= kMinimumN && cost.n <= kMaximumN && (cost.n & (cost.n - 1)) == 0 && cost.r >= 1 &&
           cost.r <= kMaximumR && cost.p >= 1 && cost.p <= kMaximumP && cost.memoryBytes() <= kMaximumMemory;
}

QByteArray derive(const QString& pin, const QByteArray& salt, const Cost& cost, int size)
{
    const QByteArray password = pin.toUtf8();
    QByteArray out(size, Qt::Uninitialized);
    // Room for the working memory and OpenSSL's own bookkeeping, no more.
    const quint64 maxMemory = cost.memoryBytes() + (quint64(1) << 20);
    // An empty result means OpenSSL refused, for instance for want of memory, and callers read it
    // as failure.
    if (EVP_PBE_scrypt(password.constData(), size_t(password.size()),
                       reinterpret_cast<const unsigned char*>(salt.constData()), size_t(salt.size()), cost.n,
                       cost.r, cost.p, maxMemory, reinterpret_cast<unsigned char*>(out.data()),
                       size_t(out.size())) != 1)
        return {};
    return out;
}

} // namespace

namespace {
QString problemText(const QString& pin, int minimumDigits)
{
    // Digits are tested first, so "12ab" is told about its letters; an empty PIN passes this test
    // and fails on length.
    if (!allDigits(pin))
        return u"The PIN may hold only the digits 0 to 9."_s;
    if (pin.size() < minimumDigits)
        return u"The PIN is too short: it needs at least %1 digits."_s.arg(minimumDigits);
    if (pin.size() > kMaximumDigits)
        return u"The PIN is too long: it may have at most %1 digits."_s.arg(kMaximumDigits);
    return {};
}
} // namespace

QString pinProblemText(const QString& pin)
{
    return problemText(pin, kMinimumDigits);
}

std::optional<QString> hashPin(const QString& pin, const Cost& cost)
{
    if (!pinProblemText(pin).isEmpty() || !usable(cost))
        return std::nullopt;
    QByteArray salt(kSaltSize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltSize) != 1)
        return std::nullopt;
    const QByteArray hash = derive(pin, salt, cost, kHashSize);
    if (hash.isEmpty())
        return std::nullopt;
    // Base64 never holds '$', so parse can split on it; the 16-byte salt and 32-byte hash take 24
    // and 44 characters.
    return QStringList{kScheme,
                       QString::number(cost.n),
                       QString::number(cost.r),
                       QString::number(cost.p),
                       QString::fromLatin1(salt.toBase64()),
                       QString::fromLatin1(hash.toBase64())}
        .join(u'$');
}

std::optional<StoredHash> parse(const QString& stored)
{
    const QStringList parts = stored.split(u'$');
    if (parts.size() != 6 || parts[0] != kScheme)
        return std::nullopt;
    const auto n = number(parts[1]);
    const auto r = number(parts[2]);
    const auto p = number(parts[3]);
    // r and p are bounded before they are narrowed to quint32, so an oversized value cannot wrap
    // into range.
    if (!n || !r || !p || *r > kMaximumR || *p > kMaximumP)
        return std::nullopt;
    const Cost cost{*n, quint32(*r), quint32(*p)};
    const auto salt = base64(parts[4], kMinimumBytes, kMaximumBytes);
    const auto hash = base64(parts[5], kMinimumBytes, kMaximumBytes);
    if (!usable(cost) || !salt || !hash)
        return std::nullopt;
    return StoredHash{cost, *salt, *hash};
}

Check check(const QString& pin, const QString& stored)
{
    const auto expected = parse(stored);
    if (!expected)
        return Check::Unreadable;
    // Runs after parse, so an unreadable stored line is reported as such whatever was typed. A PIN
    // of 4 or 5 digits is still derived, because stored PINs may be that short, and a PIN that
    // breaks the rules is Wrong without running scrypt.
    if (!problemText(pin, kMinimumStoredDigits).isEmpty())
        return Check::Wrong;
    // Derives as many bytes as the stored hash holds, so stored hashes of 16 to 64 bytes can all
    // be checked.
    const QByteArray given = derive(pin, expected->salt, expected->cost, int(expected->hash.size()));
    if (given.isEmpty())
        return Check::Unreadable;
    return CRYPTO_memcmp(given.constData(), expected->hash.constData(), size_t(given.size())) == 0
               ? Check::Right
               : Check::Wrong;
}

} // namespace corvane::OperatorPin
