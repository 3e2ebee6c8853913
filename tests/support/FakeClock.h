#pragma once

#include "values/Clock.h"

#include <optional>

namespace corvane::test {

// A station clock the test moves: it runs with the system's clock, or stands at the time last
// set, shifted by `offsetSecs` either way; its steady clock is the system's until one is set.
class FakeClock : public Clock
{
public:
    QDateTime now() const override
    {
        return (m_standing ? *m_standing : QDateTime::currentDateTime()).addSecs(offsetSecs);
    }
    qint64 steadyMs() const override { return m_steadyMs ? *m_steadyMs : SystemClock().steadyMs(); }

    void set(const QDateTime& time) { m_standing = time; }
    void setSteadyMs(qint64 ms) { m_steadyMs = ms; }
    // Back to the system's clocks, unshifted.
    void reset()
    {
        m_standing.reset();
        m_steadyMs.reset();
        offsetSecs = 0;
    }

    qint64 offsetSecs = 0;

private:
    std::optional<QDateTime> m_standing;
    std::optional<qint64> m_steadyMs;
};

} // namespace corvane::test
