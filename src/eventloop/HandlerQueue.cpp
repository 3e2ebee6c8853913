#include "eventloop/HandlerQueue.h"

#include "eventloop/AsyncWait.h"
#include "journal/Journal.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <algorithm>

namespace corvane {

HandlerQueue::HandlerQueue(WaitsInProgress& waits) : m_waits(waits) {}

HandlerQueue::~HandlerQueue() = default;

QCoro::Task<> HandlerQueue::runToEnd(std::function<void()> handler)
{
    handler();
    co_return;
}

QCoro::Task<> HandlerQueue::track(QCoro::Task<> handler, QPointer<HandlerQueue> queue)
{
    co_await handler;
    if (queue)
        queue->finished();
}

bool HandlerQueue::queuedWithKey(const QString& coalesceKey) const
{
    return !coalesceKey.isEmpty() && std::any_of(m_queue.cbegin(), m_queue.cend(), [&](const Entry& entry) {
        return entry.coalesceKey == coalesceKey;
    });
}

void HandlerQueue::enqueue(Entry entry)
{
    // Nothing overtakes what already waits, even in the moment between two handlers.
    if (!busy() && m_queue.empty()) {
        start(std::move(entry));
        return;
    }
    if (!queuedWithKey(entry.coalesceKey))
        m_queue.push_back(std::move(entry));
    scheduleDrain();
}

void HandlerQueue::enqueueBounded(Entry entry, std::size_t limit)
{
    if (!busy() && m_queue.empty()) {
        start(std::move(entry));
        return;
    }
    const QString group = entry.group;
    if (pending(group) >= limit) {
        const auto oldest = std::find_if(m_queue.begin(), m_queue.end(),
                                         [&](const Entry& waiting) { return waiting.group == group; });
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
    m_queue.push_back(std::move(entry));
    scheduleDrain();
}

void HandlerQueue::enqueueUrgent(Entry entry)
{
    if (!busy()) {
        start(std::move(entry));
        return;
    }
    if (!queuedWithKey(entry.coalesceKey))
        m_queue.push_front(std::move(entry));
    if (!m_interruption)
        m_interruption.emplace(m_waits);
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

void HandlerQueue::start(Entry entry)
{
    if (!entry.context)
        return;
    ++m_running;
    track(entry.handler(), QPointer<HandlerQueue>(this));
}

void HandlerQueue::finished()
{
    --m_running;
    scheduleDrain();
}

void HandlerQueue::drain()
{
    while (!busy() && !m_queue.empty()) {
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        if (entry.urgent &&
            std::none_of(m_queue.cbegin(), m_queue.cend(), [](const Entry& e) { return e.urgent; }))
            m_interruption.reset();
        noteGroupDrained(entry.group);
        start(std::move(entry));
    }
}

void HandlerQueue::scheduleDrain()
{
    if (m_drainScheduled || m_queue.empty() || busy() || !QCoreApplication::instance())
        return;
    m_drainScheduled = true;
    // From the event loop rather than from inside the code that just finished, so that its caller
    // finishes first.
    QTimer::singleShot(0, this, [this] {
        m_drainScheduled = false;
        drain();
    });
}

HandlerQueue::Busy::Busy(HandlerQueue& queue) : m_queue(queue)
{
    ++m_queue.m_running;
}

HandlerQueue::Busy::~Busy()
{
    m_queue.finished();
}

HandlerQueue::ModalScope::ModalScope(HandlerQueue& queue) : m_queue(queue), m_openedByHandler(queue.busy())
{
    if (m_openedByHandler)
        --m_queue.m_running;
    ++m_queue.m_modalDepth;
    m_queue.scheduleDrain();
}

HandlerQueue::ModalScope::~ModalScope()
{
    if (m_openedByHandler)
        ++m_queue.m_running;
    --m_queue.m_modalDepth;
}

} // namespace corvane
