#pragma once

#include <QDialog>
#include <QImage>
#include <QTimer>
#include <qcoro/qcorotask.h>

class QLabel;

namespace corvane {

class MainForm;

// Shows the station's reader loading (both links closed, the stored reader settings taken, each
// reader that answers the probe connected), then lays the window out and closes itself. Show it
// modally inside a HandlerQueue::ModalScope of the window's queue.
class frmLoadingReader : public QDialog
{
    Q_OBJECT

public:
    explicit frmLoadingReader(MainForm& window);
    ~frmLoadingReader() override;

    QLabel* Label1() const { return m_label1; }
    QTimer* Timer1() { return &m_timer1; }

    // Opens the dialog modally over the window and returns once it has closed.
    static void showModal(MainForm& window);

    // The picture drawn behind the dialog from its top-left corner, at its own size.
    static QImage backgroundPicture();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void Timer1Tick();
    QCoro::Task<> loadReadersAndClose();
    void setProgress(const QString& text);

    MainForm& m_window;
    QLabel* m_label1;
    QTimer m_timer1;
    QImage m_background;
    bool m_started = false;
};

} // namespace corvane
