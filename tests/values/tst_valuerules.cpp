/*
 * Table-driven tests for ValueRules: device addresses and comm keys, the fields of the central
 * connection string, and the values stored for a serial or OSDP reader. Each _data slot fills rows
 * through small helpers or lambdas. Its test slot fetches a row, chooses the parser by the rule or
 * field column, and checks whether the text is accepted, together with the parsed value or
 * message. Each address row drives three entry points: deviceAddressValue with its problem code,
 * deviceAddressProblemText, and ipv4Value, which also accepts the wildcard and broadcast forms.
 */
#include "values/ValueRules.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;
using ValueRules::AddressProblem;

// Registers AddressProblem as a metatype so it can be a QTest column type and be read with QFETCH.
Q_DECLARE_METATYPE(AddressProblem)

class TestValueRules : public QObject
{
    Q_OBJECT

    enum Rule
    {
        Address, // a reader's or the server's address; the wildcard and broadcast are refused
        // Key rows go to commKeyValue and carry AddressProblem::None in the problem column, which
        // is never read for them.
        Key,
    };

    static void address(const char* row, const QString& text, qint64 value,
                        AddressProblem problem = AddressProblem::None)
    {
        QTest::newRow(row) << int(Address) << text << (problem == AddressProblem::None) << value << problem;
    }
    // Refused rows store value 0, which is never compared because valid is false.
    static void refusedAddress(const char* row, const QString& text, AddressProblem problem)
    {
        address(row, text, 0, problem);
    }
    // Fills the same five columns the address rows use, so one test slot can fetch every row
    // alike.
    static void key(const char* row, const QString& text, bool valid, qint64 value)
    {
        QTest::newRow(row) << int(Key) << text << valid << value << AddressProblem::None;
    }

private slots:
    void valuesFollowTheOneRule_data()
    {
        QTest::addColumn<int>("rule");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("value");
        QTest::addColumn<AddressProblem>("problem");

        // Worked example: 192, 168, 1 and 20 are 0xC0, 0xA8, 0x01 and 0x14, which gives
        // 0xC0A80114.
        address("address: plain", u"192.168.1.20"_s, 0xC0A80114);
        address("address: loopback", u"127.0.0.10"_s, 0x7F00000A);
        address("address: zeros inside", u"10.0.0.0"_s, 0x0A000000);
        address("address: highest single device", u"255.255.255.254"_s, 0xFFFFFFFE);
        // Whitespace around the address, tab and newline included, is trimmed; a blank inside a
        // field is refused further down.
        address("address: blanks around", u"  127.0.0.10 "_s, 0x7F00000A);
        address("address: tab and newline around", u"\t10.1.2.3\n"_s, 0x0A010203);
        // A field of two or three digits that starts with zero is LeadingZero, while a four-digit
        // field is NotDottedDecimal whether it starts with zero (0177) or not (1234).
        refusedAddress("address: leading zero", u"127.0.0.010"_s, AddressProblem::LeadingZero);
        refusedAddress("address: leading zero first", u"010.0.0.1"_s, AddressProblem::LeadingZero);
        refusedAddress("address: double zero", u"10.00.0.1"_s, AddressProblem::LeadingZero);
        // Three-digit fields above 255 get their own problem, AboveTwoFiftyFive.
        refusedAddress("address: above 255", u"127.0.0.256"_s, AddressProblem::AboveTwoFiftyFive);
        refusedAddress("address: 999", u"999.1.1.1"_s, AddressProblem::AboveTwoFiftyFive);
        // The wildcard is refused as NotOneDevice even after trimming, and ipv4Value still accepts
        // it.
        refusedAddress("address: wildcard", u"0.0.0.0"_s, AddressProblem::NotOneDevice);
        refusedAddress("address: wildcard with blanks", u" 0.0.0.0 "_s, AddressProblem::NotOneDevice);
        refusedAddress("address: broadcast", u"255.255.255.255"_s, AddressProblem::NotOneDevice);
        refusedAddress("address: four digits", u"1234.0.0.1"_s, AddressProblem::NotDottedDecimal);
        // Exactly four fields are required; three, two or five fields, an empty field and a
        // trailing dot are all shape problems.
        refusedAddress("address: short form", u"127.1"_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: five fields", u"127.0.0.1.1"_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: trailing dot", u"127.0.0.1."_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: empty field", u"127..0.1"_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: host name", u"localhost"_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: dotted host name", u"reader1.school.lan.x"_s,
                       AddressProblem::NotDottedDecimal);
        refusedAddress("address: with port", u"127.0.0.1:4370"_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: IPv6", u"::1"_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: mapped IPv6", u"::ffff:127.0.0.1"_s, AddressProblem::NotDottedDecimal);
        // Empty and blank input are shape problems as well, not a separate case.
        refusedAddress("address: empty", QString(), AddressProblem::NotDottedDecimal);
        refusedAddress("address: blank", u"   "_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: sign", u"127.0.0.+1"_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: minus", u"127.0.0.-1"_s, AddressProblem::NotDottedDecimal);
        // The forms the system's own parser takes as well, each naming another host than it seems to.
        refusedAddress("address: hexadecimal", u"0x7f.0.0.1"_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: hexadecimal in every field", u"0x7f.0x0.0x0.0x1"_s,
                       AddressProblem::NotDottedDecimal);
        refusedAddress("address: one hexadecimal number", u"0x7f000001"_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: one decimal number", u"2130706433"_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: three fields", u"127.0.1"_s, AddressProblem::NotDottedDecimal);
        refusedAddress("address: octal field", u"0177.0.0.1"_s, AddressProblem::NotDottedDecimal);
        // "07" is treated as a leading zero, not as octal, and reports LeadingZero.
        refusedAddress("address: octal-looking field", u"10.0.0.07"_s, AddressProblem::LeadingZero);
        refusedAddress("address: blank inside", u"127.0. 0.1"_s, AddressProblem::NotDottedDecimal);
        // Only ASCII digits count as digits; full-width and Arabic-Indic digits make the text
        // NotDottedDecimal.
        refusedAddress("address: full-width digits", u"\uFF11\uFF12\uFF17.0.0.1"_s,
                       AddressProblem::NotDottedDecimal);
        refusedAddress("address: Arabic-Indic digits", u"\u0661.0.0.1"_s, AddressProblem::NotDottedDecimal);

        // Keys are 32-bit signed values: -2147483648 through 2147483647 pass, and one past either
        // end is refused.
        key("key: zero", u"0"_s, true, 0);
        key("key: blanks around", u" 1234 "_s, true, 1234);
        key("key: negative", u"-5"_s, true, -5);
        key("key: largest", u"2147483647"_s, true, 2147483647);
        key("key: too large", u"2147483648"_s, false, 0);
        key("key: letters", u"12ab"_s, false, 0);
        key("key: empty", QString(), false, 0);
        key("key: blank", u"   "_s, false, 0);
        // A single leading plus or minus is accepted; two signs, a sign alone and a blank after
        // the sign are refused.
        key("key: plus sign", u"+5"_s, true, 5);
        // Leading zeros are allowed in keys, unlike in addresses.
        key("key: leading zeros", u"007"_s, true, 7);
        key("key: tab and newline around", u"\t42\n"_s, true, 42);
        key("key: smallest", u"-2147483648"_s, true, -2147483648LL);
        key("key: too small", u"-2147483649"_s, false, 0);
        // Eleven digits are refused even though the value, 12, fits, so more than ten digits fails
        // regardless of the value.
        key("key: eleven digits with zeros", u"00000000012"_s, false, 0);
        // Only plain decimal digits are taken: no decimal point, group separator, hexadecimal
        // prefix or exponent.
        key("key: decimal point", u"12.0"_s, false, 0);
        key("key: group separator", u"1,234"_s, false, 0);
        key("key: hexadecimal", u"0x10"_s, false, 0);
        key("key: exponent", u"1e3"_s, false, 0);
        key("key: blank inside", u"12 34"_s, false, 0);
        key("key: two signs", u"+-5"_s, false, 0);
        key("key: sign alone", u"-"_s, false, 0);
        key("key: blank after the sign", u"- 5"_s, false, 0);
        key("key: full-width digits", u"\uFF11\uFF12"_s, false, 0);
        key("key: Arabic-Indic digits", u"\u0661\u0662"_s, false, 0);
    }
    // Every row is checked for acceptance. Addresses are also checked for the problem code, the
    // message and the listening-socket form, and keys only for the value.
    void valuesFollowTheOneRule()
    {
        QFETCH(int, rule);
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(qint64, value);
        QFETCH(AddressProblem, problem);

        // Key rows return here, so the address checks below never see them.
        if (rule == Key) {
            const std::optional<qint32> parsed = ValueRules::commKeyValue(text);
            QCOMPARE(parsed.has_value(), valid);
            if (valid)
                QCOMPARE(qint64(*parsed), value);
            return;
        }

        // found starts as None so the comparison holds for a valid row whether or not the parser
        // writes to it.
        AddressProblem found = AddressProblem::None;
        const std::optional<quint32> parsed = ValueRules::deviceAddressValue(text, &found);
        QCOMPARE(parsed.has_value(), valid);
        QCOMPARE(found, problem);
        if (valid)
            QCOMPARE(qint64(*parsed), value);
        const QString why = ValueRules::deviceAddressProblemText(text);
        QCOMPARE(why.isEmpty(), valid);
        if (!valid)
            QVERIFY2(why.contains(u'"' + text.trimmed() + u'"'), qPrintable(why));

        // A listening socket may take the wildcard and broadcast forms; nothing else differs.
        const bool anyForm = valid || problem == AddressProblem::NotOneDevice;
        QCOMPARE(ValueRules::ipv4Value(text).has_value(), anyForm);
    }

    // What reaches the central driver's connection string: nothing that could end a field early.
    void centralValuesTheDriverCannotCarry_data()
    {
        // Holds a CentralField as an int, which the test slot casts back.
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("usable");
        using F = ValueRules::CentralField;
        const auto row = [](const char* name, F field, const QString& value, bool usable) {
            QTest::newRow(name) << int(field) << value << usable;
        };
        row("server dotted", F::Server, u"10.1.2.3"_s, true);
        row("server host name carries (the probe refuses it)", F::Server, u"sql.school.lan"_s, true);
        // A semicolon is refused in the server and database fields, since it would begin another
        // attribute. The password rows show that semicolons, equals signs and blanks pass there.
        row("server with an attribute", F::Server, u"10.1.2.3;Port=1"_s, false);
        row("database plain", F::Database, u"O'Brien school"_s, true);
        row("database semicolon", F::Database, u"att;Encryption=off"_s, false);
        // The rows refuse an opening brace in the database field and a closing brace in the login
        // field.
        row("database opening brace", F::Database, u"{att"_s, false);
        row("login closing brace", F::Login, u"gate}"_s, false);
        // Non-ASCII letters are usable; line breaks, tabs and invisible format characters such as
        // U+200E are refused in the login and password rows.
        row("login non-ASCII", F::Login, u"Pförtner"_s, true);
        row("login line break", F::Login, u"gate\nPort=1"_s, false);
        row("login invisible format character", F::Login, u"ga\u200Ete"_s, false);
        row("password with ; = blanks and letters", F::Password, u" p;a=ss wörd "_s, true);
        // In the password an opening brace passes but a closing brace does not.
        row("password opening brace", F::Password, u"{pw"_s, true);
        row("password closing brace", F::Password, u"pw}Port=1"_s, false);
        row("password tab", F::Password, u"pw\tx"_s, false);
        // An empty password is usable.
        row("empty password", F::Password, QString(), true);
    }
    void centralValuesTheDriverCannotCarry()
    {
        QFETCH(int, field);
        QFETCH(QString, value);
        QFETCH(bool, usable);
        const QString why = ValueRules::centralValueProblemText(ValueRules::CentralField(field), value);
        QVERIFY2(why.isEmpty() == usable, qPrintable(why));
        // A refused password must never be quoted in its message. The check is skipped for an
        // empty value because every string contains the empty string.
        if (ValueRules::CentralField(field) == ValueRules::CentralField::Password && !value.isEmpty())
            QVERIFY(!why.contains(value));
    }

    // The values a serial or OSDP reader is stored with, each by its one rule.
    void readerPlaceValues_data()
    {
        // Here the rule is a string column naming the parser: tty, speed, address, key, or
        // anything else for the card rule.
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        const auto row = [](const char* name, const QString& rule, const QString& text, bool valid) {
            QTest::newRow(name) << rule << text << valid;
        };
        row("tty: USB adapter", u"tty"_s, u"/dev/ttyUSB0"_s, true);
        row("tty: by-id link", u"tty"_s, u"/dev/serial/by-id/usb-FTDI_FT232R_A10K1Z2X-if00-port0"_s, true);
        row("tty: blanks inside a name", u"tty"_s, u"/dev/serial/by-id/my reader"_s, true);
        // The path limit is 255: "/" plus 254 letters is 255 and passes, and "/" plus 255 is 256
        // and fails.
        row("tty: 255 bytes", u"tty"_s, u"/"_s + QString(254, u'a'), true);
        row("tty: 256 bytes", u"tty"_s, u"/"_s + QString(255, u'a'), false);
        // Counted in UTF-8 bytes: "/dev/" is 5 bytes and 126 é at 2 bytes each is 252, so 257
        // bytes in 131 characters, which is refused.
        row("tty: 255 bytes counted in UTF-8", u"tty"_s, u"/dev/"_s + QString(126, u'\u00E9'), false);
        // Only absolute paths are accepted; "./" does not count.
        row("tty: relative", u"tty"_s, u"ttyUSB0"_s, false);
        row("tty: dot relative", u"tty"_s, u"./ttyUSB0"_s, false);
        row("tty: empty", u"tty"_s, QString(), false);
        // A ".." component is refused anywhere, even as the last one, but two dots inside a name
        // such as a..b are allowed.
        row("tty: parent component", u"tty"_s, u"/dev/../etc/shadow"_s, false);
        row("tty: parent at the end", u"tty"_s, u"/dev/serial/.."_s, false);
        row("tty: dots inside a name", u"tty"_s, u"/dev/serial/by-id/a..b"_s, true);
        // Control characters, an invisible format character and an embedded NUL are refused
        // anywhere in the path; blanks inside a name are allowed.
        row("tty: line break", u"tty"_s, u"/dev/ttyUSB0\n"_s, false);
        row("tty: tab", u"tty"_s, u"/dev/tty\tUSB0"_s, false);
        row("tty: invisible format character", u"tty"_s, u"/dev/tty\u200EUSB0"_s, false);
        row("tty: nul", u"tty"_s, u"/dev/tty"_s + QChar(0) + u"USB0"_s, false);

        // Only these five speeds pass, as exact digit text; neighbours such as 4800 or 230400, a
        // leading zero, a blank, a sign or non-ASCII digits fail.
        for (const char* speed : {"9600", "19200", "38400", "57600", "115200"})
            row(qPrintable(u"speed: "_s + QLatin1StringView(speed)), u"speed"_s, QString::fromLatin1(speed),
                true);
        row("speed: 4800", u"speed"_s, u"4800"_s, false);
        row("speed: 230400", u"speed"_s, u"230400"_s, false);
        row("speed: leading zero", u"speed"_s, u"09600"_s, false);
        row("speed: blank around", u"speed"_s, u" 9600"_s, false);
        row("speed: sign", u"speed"_s, u"+9600"_s, false);
        row("speed: empty", u"speed"_s, QString(), false);
        row("speed: full-width digits", u"speed"_s, u"\uFF19\uFF16\uFF10\uFF10"_s, false);

        // Bus addresses run from 0 to 126; 127 and anything above, negatives, leading zeros and
        // hexadecimal are refused.
        row("address: 0", u"address"_s, u"0"_s, true);
        row("address: 126", u"address"_s, u"126"_s, true);
        row("address: 127 is broadcast", u"address"_s, u"127"_s, false);
        row("address: 200", u"address"_s, u"200"_s, false);
        row("address: negative", u"address"_s, u"-1"_s, false);
        row("address: leading zero", u"address"_s, u"07"_s, false);
        row("address: hexadecimal", u"address"_s, u"0x7"_s, false);
        row("address: empty", u"address"_s, QString(), false);

        // A key is exactly 32 hexadecimal digits, in upper or lower case, with no blanks or
        // prefix, giving 16 bytes.
        row("key: upper case", u"key"_s, u"00112233445566778899AABBCCDDEEFF"_s, true);
        row("key: lower case", u"key"_s, u"00112233445566778899aabbccddeeff"_s, true);
        // This value is refused in either case even though it has the right shape.
        row("key: install key", u"key"_s, u"303132333435363738393A3B3C3D3E3F"_s, false);
        row("key: install key, lower case", u"key"_s, u"303132333435363738393a3b3c3d3e3f"_s, false);
        row("key: 31 digits", u"key"_s, u"00112233445566778899AABBCCDDEEF"_s, false);
        row("key: 33 digits", u"key"_s, u"00112233445566778899AABBCCDDEEFF0"_s, false);
        row("key: blanks between bytes", u"key"_s, u"00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"_s,
            false);
        row("key: not hex", u"key"_s, u"00112233445566778899AABBCCDDEEFG"_s, false);
        row("key: 0x prefix", u"key"_s, u"0x112233445566778899AABBCCDDEEFF"_s, false);
        row("key: empty", u"key"_s, QString(), false);
        // Keys that repeat one byte throughout are refused, all zeros and all ones among them.
        // Changing only the last byte, or alternating two bytes, is enough to pass.
        row("key: all zeros", u"key"_s, u"00000000000000000000000000000000"_s, false);
        row("key: all ones", u"key"_s, u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"_s, false);
        row("key: one byte repeated, lower case", u"key"_s, u"a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5"_s, false);
        row("key: one byte repeated but the last", u"key"_s, u"A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A4"_s, true);
        row("key: two bytes alternating", u"key"_s, u"5AA55AA55AA55AA55AA55AA55AA55AA5"_s, true);

        // Card rule names must match exactly, case included; RAW-BITS and unknown names fail.
        row("card rule: wiegand26-card", u"cardrule"_s, u"wiegand26-card"_s, true);
        row("card rule: wiegand26-facility-card", u"cardrule"_s, u"wiegand26-facility-card"_s, true);
        row("card rule: raw-bits", u"cardrule"_s, u"raw-bits"_s, true);
        row("card rule: upper case", u"cardrule"_s, u"RAW-BITS"_s, false);
        row("card rule: unknown", u"cardrule"_s, u"wiegand34"_s, false);
        row("card rule: empty", u"cardrule"_s, QString(), false);
    }
    void readerPlaceValues()
    {
        QFETCH(QString, rule);
        QFETCH(QString, text);
        QFETCH(bool, valid);
        if (rule == u"tty"_s) {
            // The message is empty exactly when the path is valid, and it is printed if the check
            // fails.
            const QString why = ValueRules::ttyPathProblemText(text);
            QVERIFY2(why.isEmpty() == valid, qPrintable(why));
        } else if (rule == u"speed"_s) {
            // A parsed speed must also satisfy isSerialSpeed, so the two functions agree.
            const auto speed = ValueRules::serialSpeedValue(text);
            QCOMPARE(speed.has_value(), valid);
            if (speed)
                QVERIFY(ValueRules::isSerialSpeed(*speed));
        } else if (rule == u"address"_s) {
            QCOMPARE(ValueRules::busAddressValue(text).has_value(), valid);
        } else if (rule == u"key"_s) {
            const auto key = ValueRules::secureKeyValue(text);
            QCOMPARE(key.has_value(), valid);
            if (key) {
                // secureKeyHex must give back the input in upper case, so lower-case rows compare
                // after toUpper().
                QCOMPARE(key->size(), 16);
                QCOMPARE(ValueRules::secureKeyHex(*key), text.toUpper());
            }
            // The rule text shown for keys must not contain any tested key text in either case.
            // The empty row is exempt because every string contains the empty string.
            QVERIFY(!ValueRules::secureKeyRuleText().contains(text, Qt::CaseInsensitive) || text.isEmpty());
        } else {
            const auto cardRule = ValueRules::cardRuleValue(text);
            QCOMPARE(cardRule.has_value(), valid);
            // cardRuleName must give back exactly the text that was parsed.
            if (cardRule)
                QCOMPARE(ValueRules::cardRuleName(*cardRule), text);
        }
    }
};

QTEST_GUILESS_MAIN(TestValueRules)
#include "tst_valuerules.moc"
