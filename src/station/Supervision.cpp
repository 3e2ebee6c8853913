#include "station/Supervision.h"

#include "data/StationClock.h"

namespace corvane::Supervision {

bool paneIdle(const QDateTime& stamp, const QDateTime& now)
{
    return StationClock::secondBoundariesBetween(stamp, now) >= kIdleSeconds;
}

bool recheckDue(const QDateTime& lastCheck, const QDateTime& now)
{
    return StationClock::minuteBoundariesBetween(lastCheck, now) >= kRecheckMinutes;
}

ReaderStep readerStep(bool probeAnswered, bool connectedFlag)
{
    if (!probeAnswered)
        return ReaderStep::MarkDown;
    return connectedFlag ? ReaderStep::RenewEvents : ReaderStep::Connect;
}

} // namespace corvane::Supervision
