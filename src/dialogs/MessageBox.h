#pragma once

#include <QMessageBox>
#include <functional>

namespace corvane {

class HandlerQueue;

// Every message box of the station goes through here: while one is open, reader events and timer
// ticks are handled at once, and tests can answer the real box once it is on screen.
class MessageBox
{
public:
    static QMessageBox::StandardButton show(HandlerQueue& queue, QWidget* parent, const QString& text,
                                            const QString& title, QMessageBox::StandardButtons buttons,
                                            QMessageBox::Icon icon);

    // Called with each box once it is shown; the box's button for the returned answer is clicked.
    using AnswerHook = std::function<QMessageBox::StandardButton(QMessageBox& box)>;
    static void setAnswerHook(AnswerHook hook);
};

} // namespace corvane
