#pragma once

#include "dialogs/MessageBox.h"

#include <QApplication>
#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>

namespace corvane::test {

// Every message box shown while it lives, answered through the station's own hook.
class BoxRecorder
{
public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
    };

    BoxRecorder()
    {
        MessageBox::setAnswerHook([this](QMessageBox& box) {
            boxes << Box{box.windowTitle(), box.text(), box.icon(), box.standardButtons()};
            if (!answers.isEmpty())
                return answers.takeFirst();
            return box.standardButtons().testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::No;
        });
    }
    ~BoxRecorder() { MessageBox::setAnswerHook({}); }

    QStringList texts() const
    {
        QStringList result;
        for (const Box& box : boxes)
            result << box.text;
        return result;
    }

    QList<Box> boxes;
    QList<QMessageBox::StandardButton> answers; // in order; then OK, or No where there is no OK
};

// Waits for the modal dialog of type Dialog to be on screen and drives it; a dialog the driver
// left open is closed afterwards (and reported through leftOpen) so the test never hangs.
template <typename Dialog> class ModalDriver
{
public:
    explicit ModalDriver(std::function<void(Dialog&)> drive) : m_drive(std::move(drive))
    {
        m_poll.setInterval(10);
        QObject::connect(&m_poll, &QTimer::timeout, &m_poll, [this] {
            auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            m_poll.stop();
            driven = true;
            m_drive(*dialog);
            if (dialog->isVisible()) {
                leftOpen = true;
                dialog->done(QDialog::Rejected);
            }
        });
        m_poll.start();
    }

    bool driven = false;
    bool leftOpen = false;

private:
    std::function<void(Dialog&)> m_drive;
    QTimer m_poll;
};

// The widgets that hold the focus in turn, from the dialog's first focus through `steps` presses of Tab.
inline QList<QWidget*> tabOrder(QWidget& dialog, qsizetype steps)
{
    QList<QWidget*> order;
    if (!QTest::qWaitFor([&] { return dialog.focusWidget() != nullptr; }))
        return order;
    order << dialog.focusWidget();
    for (qsizetype i = 0; i < steps; ++i) {
        QTest::keyClick(dialog.focusWidget(), Qt::Key_Tab);
        order << dialog.focusWidget();
    }
    return order;
}

} // namespace corvane::test
