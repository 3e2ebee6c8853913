#pragma once

#include "readers/ReaderStationWindow.h"

#include <QDialog>
#include <QImage>
#include <QTimer>

class QLabel;

namespace corvane {

struct ReaderSettings;

// Closes both reader links, hands the stored reader settings to the main window and connects each
// reader that answers the probe; then lays the window out and closes itself. Show it modally inside
// a HandlerQueue::ModalScope.
class frmLoadingReader : public QDialog
{
    Q_OBJECT

public:
    explicit frmLoadingReader(ReaderStationWindow& window);
    ~frmLoadingReader() override;

    QLabel* Label1() const { return m_label1; }
    QTimer* Timer1() { return &m_timer1; }

    // Opens the dialog modally over the window and returns once it has closed.
    static void showModal(ReaderStationWindow& window);

    // The picture drawn behind the dialog from its top-left corner, at its own size.
    static QImage backgroundPicture();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void Timer1Tick();
    void connectReaders();
    void connectReader(ReaderStationWindow::Reader reader, const ReaderSettings& row);
    void setProgress(const QString& text);

    ReaderStationWindow& m_window;
    QLabel* m_label1;
    QTimer m_timer1;
    QImage m_background;
    bool m_started = false;
};

} // namespace corvane
