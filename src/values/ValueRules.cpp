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

} // namespace corvane::ValueRules
