#include "net/ShortWait.h"

#include "net/HandlerQueue.h"

#include <QCoreApplication>
#include <QTimer>

namespace corvane {

ShortWait::ShortWait(int timeoutMs) : m_timeoutMs(timeoutMs) {}

void ShortWait::finish()
{
    m_finished = true;
    m_loop.quit();
}

bool ShortWait::exec()
{
    if (m_finished)
        return true;
    HandlerQueue::Closed gate;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &m_loop, &QEventLoop::quit);
    timeout.start(m_timeoutMs);
    m_loop.exec(QEventLoop::ExcludeUserInputEvents);
    return m_finished;
}

void processPendingEvents()
{
    HandlerQueue::Closed gate;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

} // namespace corvane
