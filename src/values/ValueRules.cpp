#include "values/ValueRules.h"

#include <QStringList>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvane::ValueRules {
namespace {
bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}
} // namespace

std::optional<quint32> ipv4Value(const QString& text, AddressProblem* problem)
{
    auto refuse = [problem](AddressProblem why) -> std::optional<quint32> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    const QStringList fields = text.trimmed().split(u'.');
    if (fields.size() != 4)
        return refuse(AddressProblem::NotDottedDecimal);
    for (const QString& field : fields) {
        if (field.isEmpty() || field.size() > 3 || !std::all_of(field.cbegin(), field.cend(), isAsciiDigit))
            return refuse(AddressProblem::NotDottedDecimal);
    }
    quint32 value = 0;
    for (const QString& field : fields) {
        if (field.size() > 1 && field.front() == u'0')
            return refuse(AddressProblem::LeadingZero);
        quint32 octet = 0;
        for (const QChar c : field)
            octet = octet * 10 + quint32(c.unicode() - u'0');
        if (octet > 255)
            return refuse(AddressProblem::AboveTwoFiftyFive);
        value = (value << 8) | octet;
    }
    if (problem)
        *problem = AddressProblem::None;
    return value;
}

std::optional<quint32> deviceAddressValue(const QString& text, AddressProblem* problem)
{
    const std::optional<quint32> value = ipv4Value(text, problem);
    if (value && (*value == 0 || *value == 0xFFFFFFFFu)) {
        if (problem)
            *problem = AddressProblem::NotOneDevice;
        return std::nullopt;
    }
    return value;
}

QString deviceAddressProblemText(const QString& text)
{
    AddressProblem problem = AddressProblem::None;
    deviceAddressValue(text, &problem);
    const QString shown = text.trimmed();
    switch (problem) {
    case AddressProblem::None:
        return {};
    case AddressProblem::NotDottedDecimal:
        return u"\"%1\" is not a dotted IPv4 address such as 192.168.1.20 (host names and instance names "
               u"are not accepted)."_s.arg(shown);
    case AddressProblem::LeadingZero:
        return u"\"%1\" is not a dotted IPv4 address: write its numbers without leading zeros (some "
               u"programs read 010 as 8)."_s.arg(shown);
    case AddressProblem::AboveTwoFiftyFive:
        return u"\"%1\" is not a dotted IPv4 address: each of its four numbers must be 0 to 255."_s.arg(
            shown);
    case AddressProblem::NotOneDevice:
        return u"\"%1\" is not the address of a single device."_s.arg(shown);
    }
    return {};
}

std::optional<qint32> commKeyValue(const QString& text)
{
    const QString trimmed = text.trimmed();
    const qsizetype signs = trimmed.startsWith(u'+') || trimmed.startsWith(u'-') ? 1 : 0;
    const qsizetype digits = trimmed.size() - signs;
    if (digits < 1 || digits > 10 || !std::all_of(trimmed.cbegin() + signs, trimmed.cend(), isAsciiDigit))
        return std::nullopt;
    bool ok = false;
    const qint32 value = trimmed.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

QString commKeyRuleText()
{
    return u"a whole number between -2147483648 and 2147483647"_s;
}

QString centralValueProblemText(CentralField field, const QString& value)
{
    const bool hasControl = std::any_of(value.cbegin(), value.cend(), [](QChar c) {
        return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
               c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    });
    if (hasControl)
        return u"It holds a control character (a line break, a tab or an invisible character)."_s;
    if (field == CentralField::Password) {
        if (value.contains(u'}'))
            return u"It holds a closing brace \"}\", which the SQL Server driver cannot carry in a password."_s;
        return {};
    }
    for (const QChar c : {u'{', u'}', u';'}) {
        if (value.contains(c))
            return u"It holds \"%1\", which the SQL Server driver would read as the end of the value."_s.arg(
                c);
    }
    return {};
}

std::optional<Gate> gateValue(const QString& name)
{
    if (name == u"entrance"_s)
        return Gate::Entrance;
    if (name == u"exit"_s)
        return Gate::Exit;
    return std::nullopt;
}

QString gateName(Gate gate)
{
    return gate == Gate::Exit ? u"exit"_s : u"entrance"_s;
}

std::optional<GateReaderSettings::Kind> readerKindValue(const QString& name)
{
    using Kind = GateReaderSettings::Kind;
    for (const Kind kind : {Kind::Network, Kind::Osdp, Kind::SerialLine}) {
        if (name == readerKindName(kind))
            return kind;
    }
    return std::nullopt;
}

QString readerKindName(GateReaderSettings::Kind kind)
{
    switch (kind) {
    case GateReaderSettings::Kind::Network:
        return u"network"_s;
    case GateReaderSettings::Kind::Osdp:
        return u"osdp"_s;
    case GateReaderSettings::Kind::SerialLine:
        return u"serial"_s;
    }
    return {};
}

std::optional<GateReaderSettings::CardRule> cardRuleValue(const QString& name)
{
    using CardRule = GateReaderSettings::CardRule;
    for (const CardRule rule :
         {CardRule::Wiegand26Card, CardRule::Wiegand26FacilityCard, CardRule::RawBits}) {
        if (name == cardRuleName(rule))
            return rule;
    }
    return std::nullopt;
}

QString cardRuleName(GateReaderSettings::CardRule rule)
{
    switch (rule) {
    case GateReaderSettings::CardRule::Wiegand26Card:
        return u"wiegand26-card"_s;
    case GateReaderSettings::CardRule::Wiegand26FacilityCard:
        return u"wiegand26-facility-card"_s;
    case GateReaderSettings::CardRule::RawBits:
        return u"raw-bits"_s;
    }
    return {};
}

QString cardRuleNamesText()
{
    return u"wiegand26-card, wiegand26-facility-card or raw-bits"_s;
}

QString ttyPathProblemText(const QString& path)
{
    if (path.isEmpty())
        return u"No device is given (for example /dev/ttyUSB0)."_s;
    const bool hasControl = std::any_of(path.cbegin(), path.cend(), [](QChar c) {
        return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
               c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    });
    if (hasControl)
        return u"The device holds a control character (a line break, a tab or an invisible character)."_s;
    if (!path.startsWith(u'/'))
        return u"The device \"%1\" is not an absolute path such as /dev/ttyUSB0."_s.arg(path);
    if (path.toUtf8().size() > 255)
        return u"The device's path is longer than 255 bytes."_s;
    if (path.split(u'/').contains(u".."_s))
        return u"The device \"%1\" holds a \"..\" component; give the path without it."_s.arg(path);
    return {};
}

bool isSerialSpeed(int speed)
{
    return speed == 9600 || speed == 19200 || speed == 38400 || speed == 57600 || speed == 115200;
}

std::optional<int> serialSpeedValue(const QString& text)
{
    if (text.size() < 4 || text.size() > 6 || !std::all_of(text.cbegin(), text.cend(), isAsciiDigit) ||
        text.front() == u'0')
        return std::nullopt;
    const int speed = text.toInt();
    if (!isSerialSpeed(speed))
        return std::nullopt;
    return speed;
}

QString serialSpeedRuleText()
{
    return u"9600, 19200, 38400, 57600 or 115200"_s;
}

bool isBusAddress(int address)
{
    return address >= 0 && address <= GateReaderSettings::kMaxBusAddress;
}

std::optional<int> busAddressValue(const QString& text)
{
    if (text.isEmpty() || text.size() > 3 || !std::all_of(text.cbegin(), text.cend(), isAsciiDigit) ||
        (text.size() > 1 && text.front() == u'0'))
        return std::nullopt;
    const int address = text.toInt();
    if (!isBusAddress(address))
        return std::nullopt;
    return address;
}

QString busAddressRuleText()
{
    return u"a whole number from 0 to 126"_s;
}

std::optional<QByteArray> secureKeyValue(const QString& hexText)
{
    if (hexText.size() != GateReaderSettings::kSecureKeySize * 2)
        return std::nullopt;
    const bool allHex = std::all_of(hexText.cbegin(), hexText.cend(), [](QChar c) {
        return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
    if (!allHex)
        return std::nullopt;
    const QByteArray key = QByteArray::fromHex(hexText.toLatin1());
    if (key.size() != GateReaderSettings::kSecureKeySize || isInstallKey(key) || isOneRepeatedByte(key))
        return std::nullopt;
    return key;
}

bool isOneRepeatedByte(const QByteArray& key)
{
    return !key.isEmpty() && key.count(key.front()) == key.size();
}

bool isInstallKey(const QByteArray& key)
{
    return key == "0123456789:;<=>?"_ba;
}

QString secureKeyHex(const QByteArray& key)
{
    return QString::fromLatin1(key.toHex().toUpper());
}

std::optional<QByteArray> readerUidValue(const QString& hexText)
{
    if (hexText.size() != GateReaderSettings::kReaderUidSize * 2)
        return std::nullopt;
    const bool allHex = std::all_of(hexText.cbegin(), hexText.cend(), [](QChar c) {
        return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
    if (!allHex)
        return std::nullopt;
    return QByteArray::fromHex(hexText.toLatin1());
}

QString readerUidHex(const QByteArray& uid)
{
    return QString::fromLatin1(uid.toHex().toUpper());
}

QString readerUidRuleText()
{
    return u"exactly 16 hex digits"_s;
}

std::optional<quint32> readerSerialValue(const QString& text)
{
    if (text.isEmpty() || text.size() > 10 || (text.size() > 1 && text.front() == u'0') ||
        !std::all_of(text.cbegin(), text.cend(), isAsciiDigit))
        return std::nullopt;
    const qulonglong value = text.toULongLong();
    if (value > 0xFFFFFFFFull)
        return std::nullopt;
    return quint32(value);
}

QString readerSerialRuleText()
{
    return u"a whole number from 0 to 4294967295"_s;
}

QString secureKeyRuleText()
{
    return u"exactly 32 hex digits (0-9, A-F), not the install key every new reader knows, and not one byte "
           u"repeated (such as all zeros)"_s;
}

} // namespace corvane::ValueRules
