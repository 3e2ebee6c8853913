#include "eventloop/AsyncWait.h"

#include "eventloop/HandlerQueue.h"

#include <QList>
#include <utility>

namespace corvane {
namespace {

QList<AsyncWait*>& waitsInProgress()
{
    static QList<AsyncWait*> waits;
    return waits;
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
        waitsInProgress().removeOne(this);
}

bool AsyncWait::begin()
{
    if (m_ended)
        return false;
    if (HandlerQueue::instance().urgentPending()) {
        m_ended = true;
        return false;
    }
    m_timeout.start(m_timeoutMs);
    waitsInProgress().append(this);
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
        waitsInProgress().removeOne(this);
        m_registered = false;
    }
    // Resumed from the event loop, never from inside the slot that ended the wait: the handler may
    // then delete whatever emitted it.
    if (const std::coroutine_handle<> waiting = std::exchange(m_waiting, {}))
        QMetaObject::invokeMethod(
            &m_timeout, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
}

void AsyncWait::interruptAll()
{
    const QList<AsyncWait*> waits = std::exchange(waitsInProgress(), {});
    for (AsyncWait* wait : waits) {
        wait->m_registered = false;
        wait->end();
    }
}

} // namespace corvane
