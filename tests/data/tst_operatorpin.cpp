/*
 * Tests OperatorPin's stored text without a database: hashPin writes scheme, N, r, p, a base64
 * salt and a base64 hash, separated by '$'. parse reads that text back, and check answers Right,
 * Wrong or Unreadable for a typed PIN. initTestCase hashes one PIN once at the default cost, and
 * the helpers build damaged copies of that text by replacing or altering a single field.
 * pinProblemText supplies the sentence shown for an unusable new PIN.
 */
#include "data/OperatorPin.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;
using OperatorPin::Check;

// Lets Check serve as a QTest data column and be compared by QCOMPARE.
Q_DECLARE_METATYPE(Check)

// The operator PIN's hash as it is stored and checked, without a database.
class TestOperatorPin : public QObject
{
    Q_OBJECT

    const QString m_pin = u"471100"_s;
    // Set once in initTestCase, which runs before every data function, so the helpers below can
    // read it.
    QString m_stored;

    // The stored text with field `index` (0 = scheme ... 5 = hash) replaced.
    QString withField(int index, const QString& value) const
    {
        // Splitting gives six fields: scheme, N, r, p, salt, hash. Only field index changes, and
        // the join restores the rest.
        QStringList parts = m_stored.split(u'$');
        parts[index] = value;
        return parts.join(u'$');
    }
    QString withFlippedByte(int index) const
    {
        // Decoding, flipping the low bit of the first byte and encoding again keeps the field the
        // same length and valid base64, so only its value changes.
        QByteArray bytes = QByteArray::fromBase64(m_stored.split(u'$')[index].toLatin1());
        bytes[0] = char(bytes[0] ^ 0x01);
        return withField(index, QString::fromLatin1(bytes.toBase64()));
    }

private slots:
    void initTestCase()
    {
        // Default cost; a later case checks that it is N 32768, r 8, p 1.
        const auto stored = OperatorPin::hashPin(m_pin);
        QVERIFY(stored);
        m_stored = *stored;
    }

    void aNewPinIsSixToTwelveDigits_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("problem"); // words the sentence holds; empty when the PIN is usable
        // Six and twelve digits are the bounds; anything else must name a problem.
        QTest::newRow("six digits") << u"000000"_s << QString();
        QTest::newRow("twelve digits") << u"123456789012"_s << QString();
        QTest::newRow("empty") << QString() << u"at least 6 digits"_s;
        QTest::newRow("four digits") << u"1234"_s << u"at least 6 digits"_s;
        QTest::newRow("five digits") << u"12345"_s << u"at least 6 digits"_s;
        QTest::newRow("thirteen digits") << u"1234567890123"_s << u"too long"_s;
        QTest::newRow("letters") << u"1234ab"_s << u"only the digits"_s;
        QTest::newRow("a blank around it") << u" 123456"_s << u"only the digits"_s;
        QTest::newRow("a sign") << u"-123456"_s << u"only the digits"_s;
        QTest::newRow("digits of another script")
            << u"\u0661\u0662\u0663\u0664\u0665\u0666"_s << u"only the digits"_s;
    }
    void aNewPinIsSixToTwelveDigits()
    {
        QFETCH(QString, pin);
        QFETCH(QString, problem);
        const QString text = OperatorPin::pinProblemText(pin);
        if (problem.isEmpty()) {
            QVERIFY2(text.isEmpty(), qPrintable(text));
            // A cheap cost of N 1024, r 1, p 1 keeps the usable rows fast, and each must still
            // hash.
            QVERIFY(OperatorPin::hashPin(pin, {quint64(1) << 10, 1, 1}));
        } else {
            QVERIFY2(text.contains(problem), qPrintable(text));
            // The problem sentence never echoes the PIN; an empty PIN is exempt because every text
            // contains it.
            QVERIFY(pin.isEmpty() || !text.contains(pin));
            // hashPin refuses whatever pinProblemText complains about.
            QVERIFY(!OperatorPin::hashPin(pin));
        }
    }

    void onlyTheRightPinMatches_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<Check>("expected");
        QTest::newRow("the PIN") << m_pin << Check::Right;
        // Comparison is exact: an extra digit, a leading zero or a trailing blank is Wrong, never
        // Unreadable.
        QTest::newRow("one digit off") << u"471101"_s << Check::Wrong;
        QTest::newRow("one digit more") << u"4711000"_s << Check::Wrong;
        QTest::newRow("a leading zero") << u"0471100"_s << Check::Wrong;
        QTest::newRow("nothing") << QString() << Check::Wrong;
        QTest::newRow("not a PIN at all") << u"471100 "_s << Check::Wrong;
    }
    void onlyTheRightPinMatches()
    {
        QFETCH(QString, pin);
        QFETCH(Check, expected);
        QCOMPARE(OperatorPin::check(pin, m_stored), expected);
    }

    // Texts an older station stored for "4711" and "47110", when four digits were enough: those PINs
    // still open, though no new one that short is taken.
    void aShorterPinStoredEarlierStillMatches_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<Check>("expected");
        // Stored at cost 1024, 1, 1 with a fixed salt; check still opens them although hashPin
        // refuses PINs this short.
        const QString four =
            u"scrypt$1024$1$1$AAECAwQFBgcICQoLDA0ODw==$aElQ5wyHYKK9xrbkm9ESiSoiP07PLjE/cT5fTNShqJY="_s;
        const QString five =
            u"scrypt$1024$1$1$AAECAwQFBgcICQoLDA0ODw==$PyTRucnxhDlVGDZ7Ltbgzi12w4GeCcgPVaZcACRIchs="_s;
        QTest::newRow("four digits") << four << u"4711"_s << Check::Right;
        QTest::newRow("four digits, one off") << four << u"4712"_s << Check::Wrong;
        QTest::newRow("four digits, one dropped") << four << u"471"_s << Check::Wrong;
        QTest::newRow("five digits") << five << u"47110"_s << Check::Right;
        QTest::newRow("five digits, one dropped") << five << u"4711"_s << Check::Wrong;
    }
    void aShorterPinStoredEarlierStillMatches()
    {
        QFETCH(QString, stored);
        QFETCH(QString, pin);
        QFETCH(Check, expected);
        QCOMPARE(OperatorPin::check(pin, stored), expected);
        QVERIFY(!OperatorPin::hashPin(pin));
    }

    void theTextCarriesTheCostAndNeverThePin()
    {
        // The default text begins with its cost and never holds the PIN in clear.
        QVERIFY2(m_stored.startsWith(u"scrypt$32768$8$1$"_s), qPrintable(m_stored));
        QVERIFY(!m_stored.contains(m_pin));
        const auto parsed = OperatorPin::parse(m_stored);
        QVERIFY(parsed);
        QCOMPARE(parsed->cost, OperatorPin::Cost{});
        // A 16-byte salt and a 32-byte hash.
        QCOMPARE(parsed->salt.size(), 16);
        QCOMPARE(parsed->hash.size(), 32);

        // Another cost is read back from the text and used for the check.
        const OperatorPin::Cost cheaper{quint64(1) << 12, 4, 2};
        const auto stored = OperatorPin::hashPin(m_pin, cheaper);
        QVERIFY(stored);
        QVERIFY2(stored->startsWith(u"scrypt$4096$4$2$"_s), qPrintable(*stored));
        QCOMPARE(OperatorPin::parse(*stored)->cost, cheaper);
        QCOMPARE(OperatorPin::check(m_pin, *stored), Check::Right);
        QCOMPARE(OperatorPin::check(m_pin, QString(*stored).replace(u"$4096$"_s, u"$8192$"_s)), Check::Wrong);
    }

    void eachHashHasASaltOfItsOwn()
    {
        // Hashing the same PIN again gives a new salt and so a new hash, and both texts still
        // check Right.
        const auto again = OperatorPin::hashPin(m_pin);
        QVERIFY(again);
        QVERIFY(*again != m_stored);
        const auto first = OperatorPin::parse(m_stored);
        const auto second = OperatorPin::parse(*again);
        QVERIFY(first && second);
        QVERIFY(first->salt != second->salt);
        QVERIFY(first->hash != second->hash);
        QCOMPARE(OperatorPin::check(m_pin, *again), Check::Right);
    }

    // A stored text someone changed or damaged: the right PIN no longer opens anything, and what
    // is not a hash this station can check is never taken for "no PIN".
    void aChangedOrDamagedTextFailsClosed_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<Check>("expected");
        // Only these two rows still parse, so they give Wrong; every other damaged text gives
        // Unreadable.
        QTest::newRow("a byte of the hash") << withFlippedByte(5) << Check::Wrong;
        QTest::newRow("a byte of the salt") << withFlippedByte(4) << Check::Wrong;
        QTest::newRow("empty") << QString() << Check::Unreadable;
        QTest::newRow("the PIN itself") << m_pin << Check::Unreadable;
        QTest::newRow("another scheme") << withField(0, u"bcrypt"_s) << Check::Unreadable;
        QTest::newRow("a field missing") << m_stored.section(u'$', 0, 4) << Check::Unreadable;
        QTest::newRow("a field more") << m_stored + u"$x"_s << Check::Unreadable;
        QTest::newRow("blank at the end") << m_stored + u" "_s << Check::Unreadable;
        // N must be a power of two within limits, written with no sign and no leading zero, and it
        // must fit in 64 bits.
        QTest::newRow("N not a power of two") << withField(1, u"32767"_s) << Check::Unreadable;
        QTest::newRow("N far too large") << withField(1, u"1073741824"_s) << Check::Unreadable;
        QTest::newRow("N too small") << withField(1, u"2"_s) << Check::Unreadable;
        QTest::newRow("N with a sign") << withField(1, u"+32768"_s) << Check::Unreadable;
        QTest::newRow("N with a leading zero") << withField(1, u"032768"_s) << Check::Unreadable;
        QTest::newRow("N beyond 64 bits") << withField(1, u"99999999999999999999"_s) << Check::Unreadable;
        // r and p must be numbers above zero, and r must stay below the limit tested here.
        QTest::newRow("r zero") << withField(2, u"0"_s) << Check::Unreadable;
        QTest::newRow("r too large") << withField(2, u"4096"_s) << Check::Unreadable;
        QTest::newRow("p zero") << withField(3, u"0"_s) << Check::Unreadable;
        QTest::newRow("p not a number") << withField(3, u"one"_s) << Check::Unreadable;
        QTest::newRow("salt not base64") << withField(4, u"!!!!!!!!!!!!!!!!!!!!!!!!"_s) << Check::Unreadable;
        // A salt shorter than the 16 bytes hashPin writes is refused.
        QTest::newRow("salt too short") << withField(4, u"AAAAAAAAAAA="_s) << Check::Unreadable;
        // Base64 padding is required; the same salt without its '=' no longer parses.
        QTest::newRow("salt without its padding")
            << withField(4, m_stored.section(u'$', 4, 4).remove(u'=')) << Check::Unreadable;
        QTest::newRow("hash empty") << withField(5, QString()) << Check::Unreadable;
        QTest::newRow("hash cut short")
            << withField(5, m_stored.section(u'$', 5, 5).left(12)) << Check::Unreadable;
    }
    void aChangedOrDamagedTextFailsClosed()
    {
        QFETCH(QString, stored);
        QFETCH(Check, expected);
        QCOMPARE(OperatorPin::check(m_pin, stored), expected);
        // parse succeeds exactly when check answers something other than Unreadable.
        QCOMPARE(OperatorPin::parse(stored).has_value(), expected != Check::Unreadable);
    }
};

QTEST_GUILESS_MAIN(TestOperatorPin)
#include "tst_operatorpin.moc"
