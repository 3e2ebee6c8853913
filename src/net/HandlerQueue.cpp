#include "net/HandlerQueue.h"

#include <QCoreApplication>
#include <QTimer>

namespace corvane {

HandlerQueue& HandlerQueue::instance()
{
    static HandlerQueue queue;
    return queue;
}

void HandlerQueue::run(std::function<void()> handler, const QString& coalesceKey)
{
    if (m_closed) {
        if (!coalesceKey.isEmpty()) {
            for (const auto& entry : m_queue) {
                if (entry.coalesceKey == coalesceKey)
                    return;
            }
        }
        m_queue.push_back({std::move(handler), coalesceKey});
        return;
    }
    {
        Closed gate;
        handler();
    }
    drain();
}

void HandlerQueue::drain()
{
    while (!m_closed && !m_queue.empty()) {
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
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
    queue.scheduleDrain();
}

HandlerQueue::ModalScope::~ModalScope()
{
    HandlerQueue::instance().m_closed = m_wasClosed;
}

} // namespace corvane
