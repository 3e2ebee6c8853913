#include "readers/OsdpCardRule.h"

using namespace Qt::StringLiterals;

namespace corvane {

namespace {

constexpr quint64 kLargestNumber = 0x7FFFFFFF;
constexpr int kMostDigits = 10;
constexpr qint32 kFacilityFactor = 100000;
constexpr char kEnter = 0x0D;
constexpr char kClear = 0x7F;

EnrollNumberFromReader refused(const QString& why)
{
    return {0, why};
}

EnrollNumberFromReader bitsAsEnrollNumber(const osdp::CardBits& read)
{
    const std::optional<quint64> value = osdp::bitsAsNumber(read);
    if (!value || *value > kLargestNumber)
        return refused(u"a %1-bit card whose number does not fit in 31 bits"_s.arg(read.bitCount));
    return {qint32(*value), {}};
}

} // namespace

EnrollNumberFromReader enrollNumberFromCard(const osdp::CardBits& read, GateReaderSettings::CardRule rule)
{
    using Rule = GateReaderSettings::CardRule;
    if (read.bitCount <= 0)
        return refused(u"an empty card read"_s);
    if (rule == Rule::RawBits || read.bitCount != 26)
        return bitsAsEnrollNumber(read);
    const std::optional<osdp::Wiegand26> wiegand = osdp::decodeWiegand26(read);
    if (!wiegand)
        return refused(u"a 26-bit card read with a wrong parity bit"_s);
    if (rule == Rule::Wiegand26FacilityCard)
        return {qint32(wiegand->facility) * kFacilityFactor + wiegand->card, {}};
    return {qint32(wiegand->card), {}};
}

EnrollNumberFromReader enrollNumberFromKeys(const QByteArray& digits)
{
    if (digits.isEmpty())
        return refused(u"an empty keypad entry"_s);
    if (digits.size() > kMostDigits)
        return refused(u"a keypad entry of more than %1 digits"_s.arg(kMostDigits));
    quint64 value = 0;
    for (char digit : digits) {
        if (digit < '0' || digit > '9')
            return refused(u"a keypad entry with a key that is not a digit"_s);
        value = value * 10 + quint64(digit - '0');
    }
    if (value > kLargestNumber)
        return refused(u"a keypad entry whose number does not fit in 31 bits"_s);
    return {qint32(value), {}};
}

QList<QByteArray> KeypadEntry::add(const QByteArray& keys)
{
    QList<QByteArray> entries;
    for (char key : keys) {
        if (key == kEnter) {
            entries.append(std::exchange(m_digits, {}));
            continue;
        }
        if (key == kClear) {
            m_digits.clear();
        } else if (m_digits.size() <= kMostDigits) {
            // One past the most, so an overlong entry is refused rather than cut short.
            m_digits.append(key);
        }
    }
    return entries;
}

} // namespace corvane
