// corvane-bench-bare-gui: the least any Qt program with a full-screen window does before its first
// frame (loading Qt, connecting to the display, fonts, one paint), then it ends. The station's
// start-up pays the same before any of its own work; the bench adds it to the bare start-up steps.
#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QWidget>

namespace {

class FirstFrame : public QWidget
{
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::lightGray);
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Corvane"));
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    FirstFrame window;
    window.showFullScreen();
    return application.exec();
}
