#pragma once

#include <QDateTime>

namespace corvane::StationClock {

// The zero date-time: far in the past, the value of a stamp that was never set.
QDateTime zeroDateTime();

// Whole-unit boundaries crossed from `from` to `to` in local time; negative when `to` is earlier.
qint64 secondBoundariesBetween(const QDateTime& from, const QDateTime& to);
qint64 minuteBoundariesBetween(const QDateTime& from, const QDateTime& to);

} // namespace corvane::StationClock
