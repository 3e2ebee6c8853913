#include "eventloop/ShortWait.h"

#include "eventloop/HandlerQueue.h"

#include <QCoreApplication>
#include <QList>
#include <QTimer>

namespace corvane {
namespace {

QList<QEventLoop*>& runningWaits()
{
    static QList<QEventLoop*> waits;
    return waits;
}

// Without a dialog open, the operator's input reaches only the main window, whose commands wait in
// the queue like reader events (and Exit ends the wait): so it need not wait, and Exit is never
// held up by a slow server. A dialog's own input waits until the wait is over.
QEventLoop::ProcessEventsFlags waitFlags()
{
    return HandlerQueue::instance().modalOpen() ? QEventLoop::ExcludeUserInputEvents : QEventLoop::AllEvents;
}

} // namespace

ShortWait::ShortWait(int timeoutMs) : m_timeoutMs(timeoutMs)
{
    m_timeout.setSingleShot(true);
    QObject::connect(&m_timeout, &QTimer::timeout, &m_loop, &QEventLoop::quit);
}

void ShortWait::restartTimeout()
{
    if (m_timeout.isActive())
        m_timeout.start(m_timeoutMs);
}

void ShortWait::finish()
{
    m_finished = true;
    m_loop.quit();
}

bool ShortWait::exec()
{
    if (m_finished)
        return true;
    if (HandlerQueue::instance().urgentPending())
        return false;
    HandlerQueue::Busy busy;
    m_timeout.start(m_timeoutMs);
    runningWaits().append(&m_loop);
    m_loop.exec(waitFlags());
    runningWaits().removeOne(&m_loop);
    m_timeout.stop();
    return m_finished;
}

void ShortWait::interruptAll()
{
    for (QEventLoop* loop : std::as_const(runningWaits()))
        loop->quit();
}

void processPendingEvents()
{
    HandlerQueue::Busy busy;
    QCoreApplication::processEvents(waitFlags());
}

} // namespace corvane
