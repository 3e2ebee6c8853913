#pragma once

#include <QEventLoop>

namespace corvane {

// A bounded wait on the user-interface thread. Painting, timers and sockets keep running while it
// waits; operator input waits until it is over, and reader events and station ticks are queued
// (see HandlerQueue) so they never run inside the waiting handler.
class ShortWait
{
public:
    explicit ShortWait(int timeoutMs);

    // Ends the wait early; safe to call before exec() or from a slot that exec() delivers.
    void finish();

    // Waits until finish() or the time-out. True when finished in time.
    bool exec();

    QEventLoop* loop() { return &m_loop; }

private:
    QEventLoop m_loop;
    int m_timeoutMs;
    bool m_finished = false;
};

// Lets pending events (painting, timers, sockets) run once, with reader events and station ticks
// queued rather than run.
void processPendingEvents();

} // namespace corvane
