#include "data/StationClock.h"

#include <QtTest>

using namespace corvane;

namespace {

class StandingClock : public Clock
{
public:
    explicit StandingClock(const QDateTime& at) : m_at(at) {}
    QDateTime now() const override { return m_at; }
    qint64 steadyMs() const override { return 0; }

private:
    QDateTime m_at;
};

} // namespace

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
        QTest::newRow("check at 10:00:40, three boundaries at 10:03:00")
            << QDateTime(day, QTime(10, 0, 40)) << QDateTime(day, QTime(10, 3, 0)) << qint64(140)
            << qint64(3);
        QTest::newRow("clock set back") << QDateTime(day, QTime(10, 0, 0)) << QDateTime(day, QTime(9, 58, 30))
                                        << qint64(-90) << qint64(-2);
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

    void wholeSecondsRoundDownBeforeTheEpochToo_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<qint64>("second");
        const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        QTest::newRow("the epoch") << epoch << qint64(0);
        QTest::newRow("just after") << epoch.addMSecs(999) << qint64(0);
        QTest::newRow("just before") << epoch.addMSecs(-1) << qint64(-1);
        QTest::newRow("a second and a half before") << epoch.addMSecs(-1500) << qint64(-2);
        QTest::newRow("local time") << QDateTime(QDate(2026, 1, 2), QTime(7, 45, 12, 900))
                                    << QDateTime(QDate(2026, 1, 2), QTime(7, 45, 12)).toSecsSinceEpoch();
    }
    void wholeSecondsRoundDownBeforeTheEpochToo()
    {
        QFETCH(QDateTime, now);
        QFETCH(qint64, second);
        QCOMPARE(StandingClock(now).wallSecond(), second);
    }

    void theSystemClockIsTheWallClock()
    {
        const SystemClock clock;
        QVERIFY(qAbs(clock.now().secsTo(QDateTime::currentDateTime())) < 5);
        QVERIFY(qAbs(clock.wallSecond() - QDateTime::currentSecsSinceEpoch()) < 5);
        const qint64 steady = clock.steadyMs();
        QVERIFY(SystemClock().steadyMs() >= steady);
    }
};

QTEST_GUILESS_MAIN(TestStationClock)
#include "tst_stationclock.moc"
