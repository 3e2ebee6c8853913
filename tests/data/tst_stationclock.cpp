/*
 * Checks that StationClock counts the second and minute boundaries crossed between two times
 * rather than the time elapsed. In every row the expected number is the difference of the two
 * times, each cut down to the whole unit, so going back in time gives negative counts.
 */
#include "data/StationClock.h"

#include <QtTest>

using namespace corvane;

class TestStationClock : public QObject
{
    Q_OBJECT

private slots:
    void countsWholeUnitBoundaries_data()
    {
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<QDateTime>("to");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<qint64>("minutes");
        const QDate day(2026, 3, 9);
        QTest::newRow("same second") << QDateTime(day, QTime(10, 0, 0, 100))
                                     << QDateTime(day, QTime(10, 0, 0, 900)) << qint64(0) << qint64(0);
        QTest::newRow("crossing one boundary by a millisecond")
            << QDateTime(day, QTime(10, 0, 59, 999)) << QDateTime(day, QTime(10, 1, 0, 0)) << qint64(1)
            << qint64(1);
        QTest::newRow("ten seconds") << QDateTime(day, QTime(10, 0, 0)) << QDateTime(day, QTime(10, 0, 10))
                                     << qint64(10) << qint64(0);
        // 10:00:40 cut to minutes is minute 600 of the day and 10:03:00 is 603, giving 3, while
        // 140 seconds elapse.
        QTest::newRow("check at 10:00:40, three boundaries at 10:03:00")
            << QDateTime(day, QTime(10, 0, 40)) << QDateTime(day, QTime(10, 3, 0)) << qint64(140)
            << qint64(3);
        // Minute 598 (9:58) less minute 600 gives -2, and 35910 less 36000 seconds gives -90.
        QTest::newRow("clock set back") << QDateTime(day, QTime(10, 0, 0)) << QDateTime(day, QTime(9, 58, 30))
                                        << qint64(-90) << qint64(-2);
        // Both ends fall on a midnight, so the second count is exactly 60 times the minute count:
        // 66369600 × 60 = 3982176000.
        QTest::newRow("zero date is far in the past")
            << StationClock::zeroDateTime() << QDateTime(day, QTime(0, 0)) << qint64(3982176000LL)
            << qint64(66369600);
    }
    void countsWholeUnitBoundaries()
    {
        QFETCH(QDateTime, from);
        QFETCH(QDateTime, to);
        QFETCH(qint64, seconds);
        QFETCH(qint64, minutes);
        QCOMPARE(StationClock::secondBoundariesBetween(from, to), seconds);
        QCOMPARE(StationClock::minuteBoundariesBetween(from, to), minutes);
    }
};

QTEST_GUILESS_MAIN(TestStationClock)
#include "tst_stationclock.moc"
