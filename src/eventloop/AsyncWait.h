#pragma once

#include <QTimer>
#include <coroutine>

namespace corvane {

// A bounded wait inside a handler: `co_await wait` suspends the handler's coroutine until finish()
// or the time-out, and resumes it from the event loop. Nothing runs nested inside the handler
// meanwhile; the window goes on painting and other handlers wait their turn in the HandlerQueue.
//
// Awaited once. Answers true when finish() came in time.
class AsyncWait
{
public:
    explicit AsyncWait(int timeoutMs);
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

    // While one lives, waits end early, as not finished: those in progress when it is made, and
    // those that begin meanwhile at once. The HandlerQueue holds one while an urgent handler is
    // queued, so that the handlers in progress finish without waiting.
    class Interruption
    {
    public:
        Interruption();
        ~Interruption();
        Interruption(const Interruption&) = delete;
        Interruption& operator=(const Interruption&) = delete;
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
    // Starts the time-out; false when the wait has already ended.
    bool begin();
    void end();

    QTimer m_timeout;
    int m_timeoutMs;
    bool m_finished = false;
    bool m_ended = false;
    bool m_interrupted = false;
    bool m_registered = false;
    std::coroutine_handle<> m_waiting;
};

} // namespace corvane
