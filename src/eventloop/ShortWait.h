#pragma once

#include <QEventLoop>
#include <QTimer>

namespace corvane {

// A bounded wait on the user-interface thread. Painting, timers and sockets keep running while it
// waits; reader events, station ticks and the main window's commands are queued (see HandlerQueue)
// so they never run inside the waiting handler. While a dialog is open its input waits until the
// wait is over.
class ShortWait
{
public:
    explicit ShortWait(int timeoutMs);

    // Ends the wait early; safe to call before exec() or from a slot that exec() delivers.
    void finish();

    // Waits until finish() or the time-out. True when finished in time.
    bool exec();

    QEventLoop* loop() { return &m_loop; }

    // Starts the time-out afresh (a wait for several steps, each with its own bound); from a slot
    // that exec() delivers.
    void restartTimeout();

    // Ends every running wait early (as not finished); while an urgent handler is queued, new waits
    // end at once too.
    static void interruptAll();

private:
    QEventLoop m_loop;
    QTimer m_timeout;
    int m_timeoutMs;
    bool m_finished = false;
};

// Lets pending events (painting, timers, sockets) run once, with reader events and station ticks
// queued rather than run.
void processPendingEvents();

} // namespace corvane
