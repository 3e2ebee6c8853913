#include "eventloop/AsyncWait.h"

#include <QList>
#include <utility>

namespace corvane {
namespace {

// The station waits on its one thread only.
struct Waits
{
    QList<AsyncWait*> inProgress;
    int interruptions = 0;
};

Waits& waits()
{
    static Waits all;
    return all;
}

} // namespace

AsyncWait::AsyncWait(int timeoutMs) : m_timeoutMs(timeoutMs)
{
    m_timeout.setSingleShot(true);
    QObject::connect(&m_timeout, &QTimer::timeout, &m_timeout, [this] { end(); });
}

AsyncWait::~AsyncWait()
{
    if (m_registered)
        waits().inProgress.removeOne(this);
}

bool AsyncWait::begin()
{
    if (m_ended)
        return false;
    if (waits().interruptions > 0) {
        m_ended = true;
        m_interrupted = true;
        return false;
    }
    m_timeout.start(m_timeoutMs);
    waits().inProgress.append(this);
    m_registered = true;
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
    m_timeout.stop();
    if (m_registered) {
        waits().inProgress.removeOne(this);
        m_registered = false;
    }
    // Resumed from the event loop, never from inside the slot that ended the wait: the handler may
    // then delete whatever emitted it.
    if (const std::coroutine_handle<> waiting = std::exchange(m_waiting, {}))
        QMetaObject::invokeMethod(
            &m_timeout, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
}

AsyncWait::Interruption::Interruption()
{
    Waits& all = waits();
    ++all.interruptions;
    for (AsyncWait* wait : std::exchange(all.inProgress, {})) {
        wait->m_registered = false;
        wait->m_interrupted = true;
        wait->end();
    }
}

AsyncWait::Interruption::~Interruption()
{
    --waits().interruptions;
}

} // namespace corvane
