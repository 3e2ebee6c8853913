#include "data/StationClock.h"

#include <QElapsedTimer>

namespace corvane::StationClock {
namespace {

std::function<QDateTime()>& override()
{
    static std::function<QDateTime()> clock;
    return clock;
}

std::function<qint64()>& steadyOverride()
{
    static std::function<qint64()> clock;
    return clock;
}

qint64 floorDiv(qint64 value, qint64 divisor)
{
    qint64 quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0)))
        --quotient;
    return quotient;
}

// Milliseconds on the local wall clock, so boundaries fall where the displayed clock turns over.
qint64 localMsecs(const QDateTime& time)
{
    return time.toMSecsSinceEpoch() + qint64(time.offsetFromUtc()) * 1000;
}

} // namespace

QDateTime now()
{
    if (override())
        return override()();
    return QDateTime::currentDateTime();
}

qint64 wallSecond()
{
    const qint64 ms = override() ? override()().toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
    return floorDiv(ms, 1000);
}

void setForTesting(std::function<QDateTime()> clock)
{
    override() = std::move(clock);
}

qint64 steadyMs()
{
    if (steadyOverride())
        return steadyOverride()();
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}

void setSteadyForTesting(std::function<qint64()> clock)
{
    steadyOverride() = std::move(clock);
}

QDateTime zeroDateTime()
{
    return QDateTime(QDate(1899, 12, 30), QTime(0, 0));
}

qint64 secondBoundariesBetween(const QDateTime& from, const QDateTime& to)
{
    return floorDiv(localMsecs(to), 1000) - floorDiv(localMsecs(from), 1000);
}

qint64 minuteBoundariesBetween(const QDateTime& from, const QDateTime& to)
{
    return floorDiv(localMsecs(to), 60000) - floorDiv(localMsecs(from), 60000);
}

} // namespace corvane::StationClock
