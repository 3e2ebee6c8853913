#pragma once

#include <QList>
#include <QTimer>
#include <coroutine>

namespace corvane {

class WaitsInProgress;

// A bounded wait inside a handler: `co_await wait` suspends the handler's coroutine until finish()
// or the time-out, and resumes it from the event loop. Nothing runs nested inside the handler
// meanwhile; the window goes on painting and other handlers wait their turn in the HandlerQueue.
//
// Awaited once. Answers true when finish() came in time. It belongs to `waits`, whose
// Interruptions end it.
class AsyncWait
{
public:
    AsyncWait(WaitsInProgress& waits, int timeoutMs);
    ~AsyncWait();
    AsyncWait(const AsyncWait&) = delete;
    AsyncWait& operator=(const AsyncWait&) = delete;

    // Ends the wait as finished; safe before the wait begins, and from any slot on this thread.
    void finish();
    // Starts the time-out afresh (a wait for several steps, each with its own bound).
    void restartTimeout();
    bool ended() const { return m_ended; }

    // The context for connections that reach this wait: they end with it.
    QObject* context() { return &m_timeout; }

    // Ended early by an Interruption rather than by finish() or the time-out.
    bool interrupted() const { return m_interrupted; }

    // While one lives, the waits of `waits` end early, as not finished: those in progress when it
    // is made, and those that begin meanwhile at once. The HandlerQueue holds one while an urgent
    // handler is queued, so that the handlers in progress finish without waiting.
    class Interruption
    {
    public:
        explicit Interruption(WaitsInProgress& waits);
        ~Interruption();
        Interruption(const Interruption&) = delete;
        Interruption& operator=(const Interruption&) = delete;

    private:
        WaitsInProgress& m_waits;
    };

    struct Awaiter
    {
        AsyncWait* wait;
        bool await_ready() { return !wait->begin(); }
        void await_suspend(std::coroutine_handle<> waiting) { wait->m_waiting = waiting; }
        bool await_resume() const { return wait->m_finished; }
    };
    Awaiter operator co_await() { return {this}; }

private:
    friend class WaitsInProgress;

    // Starts the time-out; false when the wait has already ended.
    bool begin();
    void end();

    // Null once its WaitsInProgress has ended: the wait then runs to its finish or its time-out.
    WaitsInProgress* m_waits;
    QTimer m_timeout;
    int m_timeoutMs;
    bool m_finished = false;
    bool m_ended = false;
    bool m_interrupted = false;
    bool m_inProgress = false;
    std::coroutine_handle<> m_waiting;
};

// The waits of one station (or of a tool or test of its own) and the Interruptions that end them.
// Whoever runs a station makes one at start-up and hands it to its queue and to everything that
// waits: an Exit queued there ends all of them at once, and no one else's. The waits live on its
// thread; those still there when it ends are left to run to their finish or time-out.
class WaitsInProgress
{
public:
    WaitsInProgress() = default;
    ~WaitsInProgress();
    WaitsInProgress(const WaitsInProgress&) = delete;
    WaitsInProgress& operator=(const WaitsInProgress&) = delete;

private:
    friend class AsyncWait;
    friend class AsyncWait::Interruption;

    // Every wait made on it that still lives, begun or not.
    QList<AsyncWait*> m_attached;
    int m_interruptions = 0;
};

} // namespace corvane
