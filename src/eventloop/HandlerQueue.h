#pragma once

#include <QHash>
#include <QString>
#include <deque>
#include <functional>

namespace corvane {

// The station has one thread. Reader events and the start-up and supervision ticks must never run
// inside each other, nor inside a short wait (a probe, a link opening, a database login) that keeps
// the window painting. Every such handler enters through here: when the gate is closed it is
// queued and runs, in arrival order, as soon as the gate opens again.
class HandlerQueue
{
public:
    static HandlerQueue& instance();

    // Runs the handler now when nothing else runs, otherwise queues it. A non-empty coalesceKey
    // keeps at most one pending copy (a timer tick that is already waiting need not wait twice).
    void run(std::function<void()> handler, const QString& coalesceKey = {});

    // Like run(), but at most `limit` handlers of `group` wait at a time: beyond that the oldest
    // waiting one is dropped (a reader replaying its memory must not leave the gate minutes behind).
    void runBounded(std::function<void()> handler, const QString& group, std::size_t limit);
    // Handlers of `group` dropped so far.
    quint64 dropped(const QString& group) const { return m_dropped.value(group); }

    // Runs the handler now when nothing else runs; otherwise it goes ahead of everything queued and
    // the running short waits end at once, so that it runs as soon as the handler in progress
    // returns (the Exit command).
    void runUrgent(std::function<void()> handler, const QString& coalesceKey);
    bool urgentPending() const { return m_urgentPending; }

    bool closed() const { return m_closed; }
    // A modal dialog or message box is open (a ModalScope lives).
    bool modalOpen() const { return m_modalDepth > 0; }
    std::size_t pending() const { return m_queue.size(); }
    std::size_t pending(const QString& group) const;

    // Closes the gate for the lifetime of the object (a short wait).
    class Closed
    {
    public:
        Closed();
        ~Closed();
        Closed(const Closed&) = delete;
        Closed& operator=(const Closed&) = delete;

    private:
        bool m_wasClosed;
    };

    // Opens the gate while a modal dialog or message box is open: reader events and ticks are
    // handled at once then, as they would be in the main window's own event loop.
    class ModalScope
    {
    public:
        ModalScope();
        ~ModalScope();
        ModalScope(const ModalScope&) = delete;
        ModalScope& operator=(const ModalScope&) = delete;

    private:
        bool m_wasClosed;
    };

    // Drops everything queued; for tests that build a fresh station.
    void resetForTesting();

private:
    struct Entry
    {
        std::function<void()> handler;
        QString coalesceKey;
        QString group;
        bool urgent = false;
    };

    bool queuedWithKey(const QString& coalesceKey) const;
    void noteGroupDrained(const QString& group);

    void drain();
    void scheduleDrain();

    std::deque<Entry> m_queue;
    bool m_closed = false;
    bool m_drainScheduled = false;
    bool m_urgentPending = false;
    int m_modalDepth = 0;
    QHash<QString, quint64> m_dropped;
    QHash<QString, quint64> m_droppedInBurst;
};

} // namespace corvane
