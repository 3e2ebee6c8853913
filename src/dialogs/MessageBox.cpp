/*
 * Shows each modal box inside a HandlerQueue modal scope that lasts until the box closes. When a
 * test has set an answer hook, the hook chooses the button.
 */
#include "dialogs/MessageBox.h"

#include "eventloop/HandlerQueue.h"

#include <QAbstractButton>
#include <QTimer>

namespace corvane {
namespace {
MessageBox::AnswerHook& hook()
{
    // Shared by every box; it stays empty until setAnswerHook, and then boxes wait for the user.
    static MessageBox::AnswerHook answer;
    return answer;
}
} // namespace

QMessageBox::StandardButton MessageBox::show(HandlerQueue& queue, QWidget* parent, const QString& text,
                                             const QString& title, QMessageBox::StandardButtons buttons,
                                             QMessageBox::Icon icon)
{
    QMessageBox box(icon, title, text, buttons, parent);
    HandlerQueue::ModalScope modal(queue);
    if (hook()) {
        // A zero-delay timer fires only once exec() runs its loop, so the hook sees the box on
        // screen. If the box lacks the answered button, nothing is clicked and the box stays open.
        QTimer::singleShot(0, &box, [&box] {
            const QMessageBox::StandardButton answer = hook()(box);
            if (QAbstractButton* button = box.button(answer))
                button->click();
        });
    }
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void MessageBox::setAnswerHook(AnswerHook answer)
{
    hook() = std::move(answer);
}

} // namespace corvane
