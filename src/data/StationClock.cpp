#include "data/StationClock.h"

namespace corvane {
namespace {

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

namespace StationClock {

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

} // namespace StationClock
} // namespace corvane
