// The reader dialog's rules as the settings service applies them: blank and unusable values refused
// with nothing written, every stored row updated, a failed write changing nothing. Only the settings
// file is involved, a temporary one per test.
#include "data/DBConnection.h"
#include "data/SettingsService.h"
#include "support/ProgramFolderFixture.h"
#include "support/SettingsFixture.h"
#include "support/TestDatabases.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;
using ReaderUpdate = SettingsService::ReaderUpdate;

namespace {
// Server settings written to each file. The password is never used because no server is contacted
// in these tests.
const ServerSettings kServer{u"127.0.0.9"_s, u"school"_s, u"gate"_s, u"not used here"_s};
}

class TestSettingsRules : public QObject
{
    Q_OBJECT

    // Outlives the databases made for each case.
    WaitsInProgress m_waits;
    std::unique_ptr<test::TestDatabases> m_databases;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    // The readers row written to each file. Both keys are "0", which the "as stored" row relies
    // on.
    const ReaderSettings m_stored{u"127.0.0.21"_s, u"0"_s, u"127.0.0.22"_s, u"0"_s};

private slots:
    void init()
    {
        m_databases = std::make_unique<test::TestDatabases>(m_waits);
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        QVERIFY(m_folder->writeSettings(kServer, m_stored));
        QVERIFY(test::openSettings(*m_databases, m_folder->programFolder()));
    }

    void cleanup()
    {
        m_databases.reset();
        m_folder.reset();
    }

    void blankMeansEmptyOrSpacesOnly_data()
    {
        // "%1" stands for the stored value of the field the row is tried on.
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("blank");
        QTest::newRow("empty") << QString() << true;
        QTest::newRow("spaces") << u"   "_s << true;
        QTest::newRow("tab and spaces") << u" \t "_s << true;
        QTest::newRow("leading blank") << u" %1"_s << false;
        QTest::newRow("trailing blank") << u"%1 "_s << false;
        QTest::newRow("as stored (the keys are 0)") << u"%1"_s << false;
    }
    void blankMeansEmptyOrSpacesOnly()
    {
        QFETCH(QString, value);
        QFETCH(bool, blank);
        // Any one blank field of four stops the update, whichever it is.
        for (int field = 0; field < 4; ++field) {
            QStringList fields = SettingsService::fields(m_stored);
            fields[field] = QString(value).replace(u"%1"_s, fields[field]);
            QCOMPARE(SettingsService::isBlank(fields[field]), blank);
            const ReaderSettings typed{fields[0], fields[1], fields[2], fields[3]};
            QCOMPARE(m_databases->service.updateReaders(typed),
                     blank ? ReaderUpdate::Blank : ReaderUpdate::Saved);
            QCOMPARE(test::storedReaders(*m_databases).first(), blank ? m_stored : typed);
        }
    }

    void unusableValuesAreRefusedAndNothingIsWritten_data()
    {
        // Each row gives the four typed values, the index updateReaders must report as unusable,
        // and a fragment its message must contain.
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("says");
        const QStringList good{u"127.0.0.5"_s, u"5151"_s, u"127.0.0.6"_s, u"6262"_s};
        auto with = [&](int field, const QString& value) {
            QStringList typed = good;
            typed[field] = value;
            return typed;
        };
        // A leading zero in an octet is refused.
        QTest::newRow("entrance address with a leading zero")
            << with(0, u"127.0.0.010"_s) << 0 << u"entrance reader's IP address"_s;
        // The wildcard and broadcast addresses are refused as not naming a single device. The
        // leading space on the broadcast row is not what refuses it.
        QTest::newRow("exit address is the wildcard") << with(2, u"0.0.0.0"_s) << 2 << u"single device"_s;
        QTest::newRow("exit address is broadcast")
            << with(2, u" 255.255.255.255"_s) << 2 << u"single device"_s;
        QTest::newRow("host name") << with(0, u"reader1.school.lan"_s) << 0 << u"dotted IPv4"_s;
        QTest::newRow("entrance key with a quote")
            << with(1, u"12'34"_s) << 1 << u"entrance reader's communication key"_s;
        QTest::newRow("exit key reads as SQL")
            << with(3, u"O'Brien; drop table readers"_s) << 3 << u"exit reader's communication key"_s;
        // 4294967296 is one past the largest 32-bit unsigned value.
        QTest::newRow("exit key above 32 bits") << with(3, u"4294967296"_s) << 3 << u"whole number"_s;
        // Field 3 and field 2 are both wrong, and field 2 is reported. So checks run in the
        // dialog's order and stop at the first fault; here 256 is out of the 0 to 255 range.
        QStringList twoFaults = with(3, u"9z9z"_s);
        twoFaults[2] = u"127.0.0.256"_s;
        QTest::newRow("the first fault in the dialog's order") << twoFaults << 2 << u"0 to 255"_s;
    }
    void unusableValuesAreRefusedAndNothingIsWritten()
    {
        QFETCH(QStringList, typed);
        QFETCH(int, field);
        QFETCH(QString, says);
        QString error;
        int unusable = -1;
        QCOMPARE(
            m_databases->service.updateReaders({typed[0], typed[1], typed[2], typed[3]}, &error, &unusable),
            ReaderUpdate::Unusable);
        QCOMPARE(unusable, field);
        QVERIFY2(error.contains(says), qPrintable(error));
        // A key is a secret: even a wrong one is not repeated back.
        QVERIFY2(!error.contains(typed[1]) && !error.contains(typed[3]), qPrintable(error));
        // The file still holds exactly the one row written in init.
        QCOMPARE(test::storedReaders(*m_databases), QList<ReaderSettings>{m_stored});
    }

    // addStoredRowCounts supplies the int column "rows", the number of readers rows to start with.
    void readerUpdateWritesEveryRowAndInsertsIntoAnEmptyTable_data() { test::addStoredRowCounts(); }
    void readerUpdateWritesEveryRowAndInsertsIntoAnEmptyTable()
    {
        QFETCH(int, rows);
        // With rows at 0 the file is written with no readers row at all.
        QVERIFY(m_folder->writeSettings(kServer, rows ? std::optional(m_stored) : std::nullopt));
        QVERIFY(test::openSettings(*m_databases, m_folder->programFolder()));
        for (int i = 1; i < rows; ++i)
            QVERIFY(test::addReaderRow(*m_databases,
                                       {u"127.0.0.%1"_s.arg(30 + i), u"%1"_s.arg(i), u"x"_s, u"y"_s}));
        QCOMPARE(m_databases->service.loadReaders().hasRow(), rows > 0);
        if (rows)
            QCOMPARE(m_databases->service.loadReaders().values, m_stored);

        // Blanks around values, a plus sign and leading zeros in a key all save. Every stored row
        // must then equal these values as typed.
        const ReaderSettings typed{u" 127.0.0.5"_s, u"+1234 "_s, u"127.0.0.6 "_s, u" 007"_s};
        QString error;
        QCOMPARE(m_databases->service.updateReaders(typed, &error), ReaderUpdate::Saved);
        const auto stored = test::storedReaders(*m_databases);
        // An empty table gets one inserted row; otherwise every existing row is updated and none
        // are added.
        QCOMPARE(stored.size(), std::max(rows, 1));
        for (const ReaderSettings& row : stored)
            QCOMPARE(row, typed);
        QCOMPARE(m_databases->service.loadReaders().values, typed);
    }

    void aFailedReaderWriteLeavesTheStoredRowsAsTheyWere()
    {
        QVERIFY(test::addReaderRow(*m_databases, {u"127.0.0.40"_s, u"7"_s, u"127.0.0.41"_s, u"8"_s}));
        const auto readersBefore = test::storedReaders(*m_databases);
        // With the table locked, the write fails. The result must be WriteFailed, the message must
        // not repeat the key 90210, and the rows must not change.
        QVERIFY(test::lockTable(*m_databases, u"readers"_s));
        QString error;
        QCOMPARE(
            m_databases->service.updateReaders({u"127.0.0.1"_s, u"2"_s, u"127.0.0.3"_s, u"90210"_s}, &error),
            ReaderUpdate::WriteFailed);
        QVERIFY(!error.isEmpty());
        QVERIFY(!error.contains(u"90210"_s));
        QCOMPARE(test::storedReaders(*m_databases), readersBefore);
    }
};

QTEST_GUILESS_MAIN(TestSettingsRules)
#include "tst_settingsrules.moc"
