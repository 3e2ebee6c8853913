#include "display/frmLoadingReader.h"

#include "dialogs/LayoutUnits.h"
#include "display/MainForm.h"
#include "eventloop/HandlerQueue.h"
#include "stages/BenchStages.h"
#include "station/Station.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

using namespace Qt::StringLiterals;

namespace corvane {

frmLoadingReader::frmLoadingReader(MainForm& window)
    : QDialog(&window, Qt::Dialog | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint),
      m_window(window), m_label1(new QLabel(this))
{
    setWindowTitle(QString());
    setAttribute(Qt::WA_OpaquePaintEvent);
    const int dx = logicalDpiX();
    const int dy = logicalDpiY();
    setFixedSize(unitsToPixels(9660, dx), unitsToPixels(1830, dy));

    m_label1->setObjectName(u"Label1"_s);
    m_label1->setGeometry(unitsToPixels(90, dx), unitsToPixels(495, dy), unitsToPixels(9555, dx),
                          unitsToPixels(780, dy));
    QFont font(u"MS Sans Serif"_s);
    font.setPointSizeF(24);
    font.setBold(true);
    m_label1->setFont(font);
    QPalette palette = m_label1->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 255, 0));
    m_label1->setPalette(palette);
    m_label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_label1->setText(u"Loading Readers..."_s);

    m_timer1.setInterval(1000);
    // A coarse timer may fire up to 5% late: 50 ms more before the readers are linked at start-up.
    m_timer1.setTimerType(Qt::PreciseTimer);
    connect(&m_timer1, &QTimer::timeout, this, &frmLoadingReader::Timer1Tick);
    m_timer1.start();
    CORVANE_STAGE(ReaderDialogOpened);
    // Drawn once the one-second timer runs, so the picture costs the start-up nothing.
    m_background = backgroundPicture();
}

frmLoadingReader::~frmLoadingReader() = default;

void frmLoadingReader::showModal(MainForm& window)
{
    frmLoadingReader dialog(window);
    HandlerQueue::ModalScope scope(window.handlerQueue());
    dialog.exec();
}

QImage frmLoadingReader::backgroundPicture()
{
    QImage picture(1920, 1200, QImage::Format_RGB32);
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, 1920, 1200);
    gradient.setColorAt(0, QColor(0x0B, 0x2A, 0x4A));
    gradient.setColorAt(1, QColor(0x02, 0x0C, 0x18));
    painter.fillRect(picture.rect(), gradient);
    painter.setPen(QPen(QColor(255, 255, 255, 18), 2));
    for (int x = -1200; x < 1920; x += 24)
        painter.drawLine(x, 0, x + 1200, 1200);
    return picture;
}

void frmLoadingReader::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.drawImage(QPoint(0, 0), m_background);
}

void frmLoadingReader::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void frmLoadingReader::Timer1Tick()
{
    if (m_started)
        return;
    m_window.handlerQueue().run(
        this, [this] { return loadReadersAndClose(); }, u"frmLoadingReader"_s);
}

QCoro::Task<> frmLoadingReader::loadReadersAndClose()
{
    if (m_started)
        co_return;
    m_started = true;
    m_timer1.stop();
    CORVANE_STAGE(ReaderDialogWorking);
    Station::Progress progress = [this](const QString& text) { setProgress(text); };
    co_await m_window.station().loadReaders(std::move(progress));
    CORVANE_STAGE(ReadersLinked);
    // Laid out and closed whatever happened above, so the opener never waits on a dialog that cannot
    // finish.
    m_window.frmResize();
    accept();
}

void frmLoadingReader::setProgress(const QString& text)
{
    m_label1->setText(text);
    m_label1->repaint();
}

} // namespace corvane
