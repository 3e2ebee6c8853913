/*
 * Checks the Clock interface with a StandingClock that always reports one fixed instant, so
 * wallSecond() can be tested for flooring at, after and before the epoch. It also checks
 * SystemClock against Qt's current wall time, and checks that a later SystemClock reads a steady
 * count no smaller than an earlier one.
 */
#include "values/Clock.h"

#include <QtTest>

using namespace corvane;

namespace {

// Test double: now() returns the instant given to the constructor and steadyMs() is always zero,
// so a row varies only what wallSecond() derives from now().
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

class TestClock : public QObject
{
    Q_OBJECT

private slots:
    void wholeSecondsRoundDownBeforeTheEpochToo_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<qint64>("second");
        const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        QTest::newRow("the epoch") << epoch << qint64(0);
        QTest::newRow("just after") << epoch.addMSecs(999) << qint64(0);
        QTest::newRow("just before") << epoch.addMSecs(-1) << qint64(-1);
        // Floors rather than truncating toward zero: -1500 ms falls in the second that starts at
        // -2000 ms, so -2 is expected where truncation would give -1.
        QTest::newRow("a second and a half before") << epoch.addMSecs(-1500) << qint64(-2);
        // A local-time instant with 900 ms still lands on its own whole second, the same as the
        // instant without milliseconds.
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
        // A five-second tolerance allows for a slow run but still catches a clock far from Qt's
        // current time.
        QVERIFY(qAbs(clock.now().secsTo(QDateTime::currentDateTime())) < 5);
        QVERIFY(qAbs(clock.wallSecond() - QDateTime::currentSecsSinceEpoch()) < 5);
        const qint64 steady = clock.steadyMs();
        // A second instance, read after the first, must not report a smaller steady count.
        QVERIFY(SystemClock().steadyMs() >= steady);
    }
};

QTEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"
