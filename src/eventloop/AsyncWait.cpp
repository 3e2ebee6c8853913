#include "eventloop/AsyncWait.h"

#include <utility>

namespace corvane {

AsyncWait::AsyncWait(WaitsInProgress& waits, int timeoutMs) : m_waits(&waits), m_timeoutMs(timeoutMs)
{
    m_waits->m_attached.append(this);
    m_timeout.setSingleShot(true);
    QObject::connect(&m_timeout, &QTimer::timeout, &m_timeout, [this] { end(); });
}

AsyncWait::~AsyncWait()
{
    if (m_waits)
        m_waits->m_attached.removeOne(this);
}

bool AsyncWait::begin()
{
    if (m_ended)
        return false;
    if (m_waits && m_waits->m_interruptions > 0) {
        m_ended = true;
        m_interrupted = true;
        return false;
    }
    m_timeout.start(m_timeoutMs);
    m_inProgress = true;
    return true;
}

void AsyncWait::finish()
{
    if (m_ended)
        return;
    m_finished = true;
    end();
}

void AsyncWait::restartTimeout()
{
    if (m_timeout.isActive())
        m_timeout.start(m_timeoutMs);
}

void AsyncWait::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_inProgress = false;
    m_timeout.stop();
    // Resumed from the event loop, never from inside the slot that ended the wait: the handler may
    // then delete whatever emitted it.
    if (const std::coroutine_handle<> waiting = std::exchange(m_waiting, {}))
        QMetaObject::invokeMethod(
            &m_timeout, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
}

AsyncWait::Interruption::Interruption(WaitsInProgress& waits) : m_waits(waits)
{
    ++m_waits.m_interruptions;
    for (AsyncWait* wait : QList<AsyncWait*>(m_waits.m_attached)) {
        if (!wait->m_inProgress)
            continue;
        wait->m_interrupted = true;
        wait->end();
    }
}

AsyncWait::Interruption::~Interruption()
{
    --m_waits.m_interruptions;
}

WaitsInProgress::~WaitsInProgress()
{
    for (AsyncWait* wait : std::as_const(m_attached))
        wait->m_waits = nullptr;
}

} // namespace corvane
