#include "values/Clock.h"

#include <QElapsedTimer>

namespace corvane {
namespace {

qint64 floorSeconds(qint64 msecs)
{
    qint64 seconds = msecs / 1000;
    if (msecs % 1000 != 0 && msecs < 0)
        --seconds;
    return seconds;
}

} // namespace

qint64 Clock::wallSecond() const
{
    return floorSeconds(now().toMSecsSinceEpoch());
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

qint64 SystemClock::wallSecond() const
{
    return floorSeconds(QDateTime::currentMSecsSinceEpoch());
}

qint64 SystemClock::steadyMs() const
{
    // One start for every system clock, so their readings can be compared.
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}

} // namespace corvane
