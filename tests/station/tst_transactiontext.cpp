#include "station/Supervision.h"
#include "station/TransactionText.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

class TestTransactionText : public QObject
{
    Q_OBJECT

private slots:
    void textsComeFromTheReadersClock_data()
    {
        QTest::addColumn<QList<int>>("dateTime");
        QTest::addColumn<QString>("transaction");
        QTest::addColumn<QString>("time");
        QTest::newRow("afternoon") << QList<int>{2011, 3, 9, 14, 5, 7} << u"03/09/2011 02:05:07 PM"_s
                                   << u"02:05:07 PM"_s;
        QTest::newRow("midnight") << QList<int>{2026, 12, 31, 0, 0, 5} << u"12/31/2026 12:00:05 AM"_s
                                  << u"12:00:05 AM"_s;
        QTest::newRow("noon") << QList<int>{2026, 1, 2, 12, 0, 5} << u"01/02/2026 12:00:05 PM"_s
                              << u"12:00:05 PM"_s;
        QTest::newRow("last second of the morning")
            << QList<int>{2026, 6, 15, 11, 59, 59} << u"06/15/2026 11:59:59 AM"_s << u"11:59:59 AM"_s;
        QTest::newRow("leap day") << QList<int>{2024, 2, 29, 23, 0, 0} << u"02/29/2024 11:00:00 PM"_s
                                  << u"11:00:00 PM"_s;
    }
    void textsComeFromTheReadersClock()
    {
        QFETCH(QList<int>, dateTime);
        QFETCH(QString, transaction);
        QFETCH(QString, time);
        ReaderEvent values;
        values.enrollNumber = 7;
        values.year = dateTime[0];
        values.month = dateTime[1];
        values.day = dateTime[2];
        values.hour = dateTime[3];
        values.minute = dateTime[4];
        values.second = dateTime[5];
        const QDateTime stationNow(QDate(2030, 5, 5), QTime(9, 9, 9));
        const TransactionTime when = transactionTime(values, stationNow);
        QVERIFY(when.fromReader);
        QCOMPARE(when.transaction, transaction);
        QCOMPARE(when.time, time);
        QCOMPARE(when.moment, QDateTime(QDate(dateTime[0], dateTime[1], dateTime[2]),
                                        QTime(dateTime[3], dateTime[4], dateTime[5])));
    }

    void aReaderClockWithNoRealMomentFallsBackToTheStation_data()
    {
        QTest::addColumn<QList<int>>("dateTime");
        QTest::newRow("month 13") << QList<int>{2026, 13, 1, 8, 0, 0};
        QTest::newRow("31 February") << QList<int>{2026, 2, 31, 8, 0, 0};
        QTest::newRow("hour 25") << QList<int>{2026, 2, 1, 25, 0, 0};
        QTest::newRow("negative minute") << QList<int>{2026, 2, 1, 8, -1, 0};
        QTest::newRow("year zero") << QList<int>{0, 1, 1, 8, 0, 0};
        QTest::newRow("huge year") << QList<int>{2147483647, 1, 1, 8, 0, 0};
    }
    void aReaderClockWithNoRealMomentFallsBackToTheStation()
    {
        QFETCH(QList<int>, dateTime);
        ReaderEvent values;
        values.year = dateTime[0];
        values.month = dateTime[1];
        values.day = dateTime[2];
        values.hour = dateTime[3];
        values.minute = dateTime[4];
        values.second = dateTime[5];
        const QDateTime stationNow(QDate(2030, 5, 5), QTime(9, 9, 9));
        const TransactionTime when = transactionTime(values, stationNow);
        QVERIFY(!when.fromReader);
        QCOMPARE(when.moment, stationNow);
        QCOMPARE(when.transaction, u"05/05/2030 09:09:09 AM"_s);
        QCOMPARE(when.time, u"09:09:09 AM"_s);
    }

    void clockAndRemarkTexts()
    {
        QCOMPARE(clockText(QTime(14, 5, 7)), u"2:05:07 PM"_s);
        QCOMPARE(clockText(QTime(0, 0, 0)), u"12:00:00 AM"_s);
        QCOMPARE(clockText(QTime(9, 30, 0)), u"9:30:00 AM"_s);
        QCOMPARE(notEncodedRemark(1234), u"AC Number - 1234.  Not Encoded."_s);
        QCOMPARE(notEncodedRemark(-5), u"AC Number - -5.  Not Encoded."_s);
        QCOMPARE(notEncodedRemark(2147483647), u"AC Number - 2147483647.  Not Encoded."_s);
    }

    void supervisionRules_data()
    {
        QTest::addColumn<QTime>("stamp");
        QTest::addColumn<QTime>("now");
        QTest::addColumn<bool>("idle");
        QTest::addColumn<bool>("recheck");
        QTest::newRow("9.999 s is not idle yet") << QTime(10, 0, 0) << QTime(10, 0, 9, 999) << false << false;
        QTest::newRow("ten whole seconds") << QTime(10, 0, 0) << QTime(10, 0, 10) << true << false;
        QTest::newRow("boundaries, not elapsed time")
            << QTime(10, 0, 0, 900) << QTime(10, 0, 10, 100) << true << false;
        QTest::newRow("check at 10:00:40, not yet at 10:02:59")
            << QTime(10, 0, 40) << QTime(10, 2, 59) << true << false;
        QTest::newRow("check at 10:00:40, due at 10:03:00")
            << QTime(10, 0, 40) << QTime(10, 3, 0) << true << true;
        QTest::newRow("clock set back waits") << QTime(10, 5, 0) << QTime(10, 0, 0) << false << false;
    }
    void supervisionRules()
    {
        QFETCH(QTime, stamp);
        QFETCH(QTime, now);
        QFETCH(bool, idle);
        QFETCH(bool, recheck);
        const QDate day(2026, 12, 12);
        QCOMPARE(Supervision::paneIdle(QDateTime(day, stamp), QDateTime(day, now)), idle);
        QCOMPARE(Supervision::recheckDue(QDateTime(day, stamp), QDateTime(day, now)), recheck);
    }

    void readerSteps()
    {
        using Supervision::ReaderStep;
        QCOMPARE(Supervision::readerStep(true, true), ReaderStep::RenewEvents);
        QCOMPARE(Supervision::readerStep(true, false), ReaderStep::Connect);
        QCOMPARE(Supervision::readerStep(false, true), ReaderStep::MarkDown);
        QCOMPARE(Supervision::readerStep(false, false), ReaderStep::MarkDown);
    }
};

QTEST_GUILESS_MAIN(TestTransactionText)
#include "tst_transactiontext.moc"
