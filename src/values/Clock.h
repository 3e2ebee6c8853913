#pragma once

#include <QDateTime>

namespace corvane {

// The station's own clock: the one source of "now" for idle stamps, the three-minute check, the
// operator PIN lock and what moves on screen. Whoever starts the station owns one and hands it on.
class Clock
{
public:
    virtual ~Clock() = default;

    virtual QDateTime now() const = 0;
    // The whole seconds since the epoch of now().
    virtual qint64 wallSecond() const;
    // Milliseconds on a clock that never jumps, from an arbitrary start: the pace of what moves on
    // screen, which a change of the wall clock must not speed up or stop.
    virtual qint64 steadyMs() const = 0;
};

class SystemClock : public Clock
{
public:
    QDateTime now() const override;
    // Without making local time: it is asked on every frame.
    qint64 wallSecond() const override;
    qint64 steadyMs() const override;
};

} // namespace corvane
