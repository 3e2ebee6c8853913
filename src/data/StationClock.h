#pragma once

#include <QDateTime>
#include <functional>

// The station's own clock: the one source of "now" for idle stamps and the three-minute check.
namespace corvane::StationClock {

QDateTime now();
// The whole seconds since the epoch of now(), without making local time.
qint64 wallSecond();

// Replaces the clock (an empty function restores the system clock).
void setForTesting(std::function<QDateTime()> clock);

// Milliseconds on a clock that never jumps, from an arbitrary start: the pace of what moves on
// screen, which a change of the wall clock must not speed up or stop.
qint64 steadyMs();
// Replaces the steady clock (an empty function restores the system's).
void setSteadyForTesting(std::function<qint64()> clock);

// The zero date-time: far in the past, the value of a stamp that was never set.
QDateTime zeroDateTime();

// Whole-unit boundaries crossed from `from` to `to` in local time; negative when `to` is earlier.
qint64 secondBoundariesBetween(const QDateTime& from, const QDateTime& to);
qint64 minuteBoundariesBetween(const QDateTime& from, const QDateTime& to);

} // namespace corvane::StationClock
