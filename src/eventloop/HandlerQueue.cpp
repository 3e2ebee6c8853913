#include "eventloop/HandlerQueue.h"

#include "eventloop/ShortWait.h"
#include "journal/Journal.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <algorithm>

namespace corvane {

HandlerQueue& HandlerQueue::instance()
{
    static HandlerQueue queue;
    return queue;
}

bool HandlerQueue::queuedWithKey(const QString& coalesceKey) const
{
    return !coalesceKey.isEmpty() && std::any_of(m_queue.cbegin(), m_queue.cend(), [&](const Entry& entry) {
        return entry.coalesceKey == coalesceKey;
    });
}

void HandlerQueue::run(std::function<void()> handler, const QString& coalesceKey)
{
    if (m_closed) {
        if (!queuedWithKey(coalesceKey))
            m_queue.push_back({std::move(handler), coalesceKey, {}, false});
        return;
    }
    {
        Closed gate;
        handler();
    }
    drain();
}

void HandlerQueue::runBounded(std::function<void()> handler, const QString& group, std::size_t limit)
{
    if (!m_closed) {
        run(std::move(handler));
        return;
    }
    if (pending(group) >= limit) {
        const auto oldest = std::find_if(m_queue.begin(), m_queue.end(),
                                         [&](const Entry& entry) { return entry.group == group; });
        if (oldest != m_queue.end()) {
            m_queue.erase(oldest);
            if (m_droppedInBurst.value(group) == 0)
                qCWarning(journal::readers,
                          "%s: events arrive faster than the gate can show them; dropping the oldest",
                          qUtf8Printable(group));
            ++m_dropped[group];
            ++m_droppedInBurst[group];
        }
    }
    m_queue.push_back({std::move(handler), {}, group, false});
}

void HandlerQueue::runUrgent(std::function<void()> handler, const QString& coalesceKey)
{
    if (!m_closed) {
        run(std::move(handler));
        return;
    }
    if (!queuedWithKey(coalesceKey))
        m_queue.push_front({std::move(handler), coalesceKey, {}, true});
    m_urgentPending = true;
    ShortWait::interruptAll();
}

std::size_t HandlerQueue::pending(const QString& group) const
{
    return std::size_t(std::count_if(m_queue.cbegin(), m_queue.cend(),
                                     [&](const Entry& entry) { return entry.group == group; }));
}

void HandlerQueue::noteGroupDrained(const QString& group)
{
    if (group.isEmpty() || pending(group) > 0)
        return;
    const quint64 burst = m_droppedInBurst.take(group);
    if (burst > 0)
        qCWarning(journal::readers, "%s: %llu events were dropped (%llu in all)", qUtf8Printable(group),
                  static_cast<unsigned long long>(burst),
                  static_cast<unsigned long long>(m_dropped.value(group)));
}

void HandlerQueue::drain()
{
    while (!m_closed && !m_queue.empty()) {
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        if (entry.urgent)
            m_urgentPending =
                std::any_of(m_queue.cbegin(), m_queue.cend(), [](const Entry& e) { return e.urgent; });
        noteGroupDrained(entry.group);
        Closed gate;
        entry.handler();
    }
}

void HandlerQueue::scheduleDrain()
{
    if (m_drainScheduled || m_queue.empty() || !QCoreApplication::instance())
        return;
    m_drainScheduled = true;
    // Run the queue from the event loop rather than from inside the code that just opened the
    // gate, so that its caller finishes first.
    QTimer::singleShot(0, QCoreApplication::instance(), [this] {
        m_drainScheduled = false;
        drain();
    });
}

void HandlerQueue::resetForTesting()
{
    m_queue.clear();
    m_closed = false;
    m_urgentPending = false;
    m_modalDepth = 0;
    m_dropped.clear();
    m_droppedInBurst.clear();
}

HandlerQueue::Closed::Closed() : m_wasClosed(HandlerQueue::instance().m_closed)
{
    HandlerQueue::instance().m_closed = true;
}

HandlerQueue::Closed::~Closed()
{
    auto& queue = HandlerQueue::instance();
    queue.m_closed = m_wasClosed;
    if (!queue.m_closed)
        queue.scheduleDrain();
}

HandlerQueue::ModalScope::ModalScope() : m_wasClosed(HandlerQueue::instance().m_closed)
{
    auto& queue = HandlerQueue::instance();
    queue.m_closed = false;
    ++queue.m_modalDepth;
    queue.scheduleDrain();
}

HandlerQueue::ModalScope::~ModalScope()
{
    auto& queue = HandlerQueue::instance();
    queue.m_closed = m_wasClosed;
    --queue.m_modalDepth;
}

} // namespace corvane
