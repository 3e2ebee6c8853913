#include "readers/OsdpCardRule.h"

#include <QtTest>

using namespace corvane;
using Rule = GateReaderSettings::CardRule;

namespace {

osdp::CardBits withBitFlipped(osdp::CardBits read, int bit)
{
    read.bits[bit / 8] = char(read.bits[bit / 8] ^ (0x80 >> (bit % 8)));
    return read;
}

} // namespace

class TestOsdpCardRule : public QObject
{
    Q_OBJECT

private slots:
    void cards_data();
    void cards();
    void keys_data();
    void keys();
    void keypadEntriesAcrossReplies();
};

void TestOsdpCardRule::cards_data()
{
    QTest::addColumn<osdp::CardBits>("read");
    QTest::addColumn<Rule>("rule");
    QTest::addColumn<int>("expected"); // -1: no number
    const osdp::CardBits wiegand = osdp::encodeWiegand26(12, 34567);
    QTest::newRow("26-bit, card number") << wiegand << Rule::Wiegand26Card << 34567;
    QTest::newRow("26-bit, facility and card") << wiegand << Rule::Wiegand26FacilityCard << 1234567;
    QTest::newRow("26-bit, largest facility and card")
        << osdp::encodeWiegand26(255, 65535) << Rule::Wiegand26FacilityCard << 25565535;
    QTest::newRow("26-bit, raw bits") << wiegand << Rule::RawBits << 35196431;
    QTest::newRow("26-bit, leading parity wrong") << withBitFlipped(wiegand, 0) << Rule::Wiegand26Card << -1;
    QTest::newRow("26-bit, trailing parity wrong")
        << withBitFlipped(wiegand, 25) << Rule::Wiegand26FacilityCard << -1;
    QTest::newRow("26-bit, a data bit wrong") << withBitFlipped(wiegand, 9) << Rule::Wiegand26Card << -1;
    QTest::newRow("raw bits take no parity") << withBitFlipped(wiegand, 25) << Rule::RawBits << 35196430;
    QTest::newRow("32-bit within 31 bits")
        << osdp::encodeRawBits(0x7FFFFFFF, 32) << Rule::Wiegand26Card << 0x7FFFFFFF;
    QTest::newRow("32-bit beyond 31 bits")
        << osdp::encodeRawBits(0x80000000, 32) << Rule::Wiegand26Card << -1;
    QTest::newRow("64-bit with a small number") << osdp::encodeRawBits(77, 64) << Rule::RawBits << 77;
    QTest::newRow("80 bits, all ones")
        << osdp::CardBits{0, 80, QByteArray(10, char(0xFF))} << Rule::RawBits << -1;
    QTest::newRow("no bits") << osdp::CardBits{} << Rule::RawBits << -1;
}

void TestOsdpCardRule::cards()
{
    QFETCH(osdp::CardBits, read);
    QFETCH(Rule, rule);
    QFETCH(int, expected);
    const EnrollNumberFromReader number = enrollNumberFromCard(read, rule);
    QCOMPARE(number.ok(), expected >= 0);
    if (expected >= 0)
        QCOMPARE(number.number, expected);
    else
        QVERIFY(!number.refusal.isEmpty());
}

void TestOsdpCardRule::keys_data()
{
    QTest::addColumn<QByteArray>("digits");
    QTest::addColumn<int>("expected");
    QTest::newRow("four digits") << QByteArray("4321") << 4321;
    QTest::newRow("leading zero") << QByteArray("0123") << 123;
    QTest::newRow("largest") << QByteArray("2147483647") << 2147483647;
    QTest::newRow("beyond 31 bits") << QByteArray("2147483648") << -1;
    QTest::newRow("eleven digits") << QByteArray("12345678901") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
    QTest::newRow("not a digit") << QByteArray("12A4") << -1;
}

void TestOsdpCardRule::keys()
{
    QFETCH(QByteArray, digits);
    QFETCH(int, expected);
    const EnrollNumberFromReader number = enrollNumberFromKeys(digits);
    QCOMPARE(number.ok(), expected >= 0);
    if (expected >= 0)
        QCOMPARE(number.number, expected);
}

void TestOsdpCardRule::keypadEntriesAcrossReplies()
{
    KeypadEntry entry;
    QVERIFY(entry.add("12").isEmpty());
    QCOMPARE(entry.add("3\r45"), QList<QByteArray>{"123"});
    QCOMPARE(entry.add("\x7f"
                       "9\r\r"),
             (QList<QByteArray>{"9", ""}));
    // An overlong entry stays overlong, so it is refused rather than cut to a wrong number.
    QCOMPARE(enrollNumberFromKeys(entry.add("123456789012345\r").value(0)).ok(), false);
}

QTEST_GUILESS_MAIN(TestOsdpCardRule)
#include "tst_osdpcardrule.moc"
