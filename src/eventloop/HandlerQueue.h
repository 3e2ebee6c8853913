#pragma once

#include "eventloop/AsyncWait.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>

namespace corvane {

// The station has one thread. Reader events, the start-up and supervision ticks and the window's
// commands are handlers that must never run inside each other: each may wait (a probe, a link
// opening, a database login) as a coroutine suspended in an AsyncWait, and the next handler starts
// only once it has finished. While a modal dialog or message box is open, handlers run at once, as
// they would in the window's own loop.
//
// A handler belongs to a context object: one still queued when its context is deleted is dropped.
//
// The station has one queue, made by its start-up and handed to whatever queues handlers or opens a
// dialog. A handler still suspended when its queue is deleted finishes without it. An urgent handler
// ends the waits in progress in `waits` (the station's, which its handlers wait in); it must outlive
// the queue.
class HandlerQueue : public QObject
{
public:
    using Handler = std::function<QCoro::Task<>()>;

    explicit HandlerQueue(WaitsInProgress& waits);
    ~HandlerQueue() override;

    // Runs the handler now when nothing else runs, otherwise queues it. A non-empty coalesceKey
    // keeps at most one pending copy (a timer tick that is already waiting need not wait twice).
    // The handler returns a QCoro::Task<> or nothing.
    template <typename Callable> void run(QObject* context, Callable handler, const QString& coalesceKey = {})
    {
        enqueue({context, asHandler(std::move(handler)), coalesceKey, {}, false});
    }

    // Like run(), but at most `limit` handlers of `group` wait at a time: beyond that the oldest
    // waiting one is dropped (a reader replaying its memory must not leave the gate minutes behind).
    template <typename Callable>
    void runBounded(QObject* context, Callable handler, const QString& group, std::size_t limit)
    {
        enqueueBounded({context, asHandler(std::move(handler)), {}, group, false}, limit);
    }
    // Handlers of `group` dropped so far.
    quint64 dropped(const QString& group) const { return m_dropped.value(group); }

    // Runs the handler now when nothing else runs; otherwise it goes ahead of everything queued and
    // the waits in progress end at once, so that it runs as soon as the handlers in progress finish
    // (the Exit command).
    template <typename Callable>
    void runUrgent(QObject* context, Callable handler, const QString& coalesceKey)
    {
        enqueueUrgent({context, asHandler(std::move(handler)), coalesceKey, {}, true});
    }
    bool urgentPending() const { return m_interruption.has_value(); }

    // A handler is in progress (perhaps suspended in a wait), outside a modal dialog it opened.
    bool busy() const { return m_running > 0; }
    // A modal dialog or message box is open (a ModalScope lives).
    bool modalOpen() const { return m_modalDepth > 0; }
    std::size_t pending() const { return m_queue.size(); }
    std::size_t pending(const QString& group) const;

    // Counts as a handler in progress for its lifetime: what arrives meanwhile waits.
    class Busy
    {
    public:
        explicit Busy(HandlerQueue& queue);
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        HandlerQueue& m_queue;
    };

    // Lets handlers run while a modal dialog or message box is open: reader events and ticks are
    // handled at once then, as they would be in the main window's own event loop.
    class ModalScope
    {
    public:
        explicit ModalScope(HandlerQueue& queue);
        ~ModalScope();
        ModalScope(const ModalScope&) = delete;
        ModalScope& operator=(const ModalScope&) = delete;

    private:
        HandlerQueue& m_queue;
        bool m_openedByHandler;
    };

private:
    struct Entry
    {
        QPointer<QObject> context;
        Handler handler;
        QString coalesceKey;
        QString group;
        bool urgent = false;
    };

    static QCoro::Task<> runToEnd(std::function<void()> handler);
    static QCoro::Task<> track(QCoro::Task<> handler, QPointer<HandlerQueue> queue);

    template <typename Callable> static Handler asHandler(Callable handler)
    {
        if constexpr (std::is_void_v<std::invoke_result_t<Callable&>>)
            return [handler = std::function<void()>(std::move(handler))] { return runToEnd(handler); };
        else
            return Handler(std::move(handler));
    }

    void enqueue(Entry entry);
    void enqueueBounded(Entry entry, std::size_t limit);
    void enqueueUrgent(Entry entry);
    bool queuedWithKey(const QString& coalesceKey) const;
    void noteGroupDrained(const QString& group);
    void start(Entry entry);
    void finished();

    void drain();
    void scheduleDrain();

    WaitsInProgress& m_waits;
    std::deque<Entry> m_queue;
    int m_running = 0;
    bool m_drainScheduled = false;
    // Held while an urgent handler is queued: the waits of the handlers in progress end at once.
    std::optional<AsyncWait::Interruption> m_interruption;
    int m_modalDepth = 0;
    QHash<QString, quint64> m_dropped;
    QHash<QString, quint64> m_droppedInBurst;
};

} // namespace corvane
