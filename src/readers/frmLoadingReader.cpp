/*
 * A fixed-size modal dialog that connects the station's two card readers while showing its
 * progress in a yellow label. Its timer fires about a second after construction. The work is then
 * queued through HandlerQueue, runs once, and ends with the window being laid out and the dialog
 * accepted. That work first closes both reader links, then reads the reader settings and passes
 * the addresses and keys to the window. It connects the entrance reader first, then the exit
 * reader, setting each one's status on the window. showModal wraps exec() in a
 * HandlerQueue::ModalScope.
 */
#include "readers/frmLoadingReader.h"

#include "data/DBConnection.h"
#include "data/SettingsStore.h"
#include "net/BenchStages.h"
#include "net/HandlerQueue.h"
#include "net/ShortWait.h"
#include "net/modPing.h"
#include "readers/ReaderDevice.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QTextStream>
#include <cmath>

using namespace Qt::StringLiterals;

namespace corvane {

namespace {
constexpr qint32 kReaderPort = 4370;

// Scales by the logical DPI: 9660 units at 96 dpi give 9660 × 96 / 1440 = 644 px, and 1830 give
// 122 px.
int toPixels(float units, int dpi)
{
    return static_cast<int>(std::lround(units * static_cast<float>(dpi) / 1440.0f));
}

void warn(const QString& text)
{
    QTextStream(stderr) << "corvane: " << text << Qt::endl;
}
} // namespace

frmLoadingReader::frmLoadingReader(ReaderStationWindow& window)
    : QDialog(window.stationWidget(),
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint),
      m_window(window), m_label1(new QLabel(this)), m_background(backgroundPicture())
{
    setWindowTitle(QString());
    // paintEvent covers the whole dialog, so Qt skips erasing the background before each paint.
    setAttribute(Qt::WA_OpaquePaintEvent);
    const int dx = logicalDpiX();
    const int dy = logicalDpiY();
    setFixedSize(toPixels(9660, dx), toPixels(1830, dy));

    m_label1->setObjectName(u"Label1"_s);
    m_label1->setGeometry(toPixels(90, dx), toPixels(495, dy), toPixels(9555, dx), toPixels(780, dy));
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
    // Started before exec(), so the first tick comes about a second after the dialog begins its
    // event loop.
    m_timer1.start();
    CORVANE_STAGE(ReaderDialogOpened);
}

frmLoadingReader::~frmLoadingReader() = default;

void frmLoadingReader::showModal(ReaderStationWindow& window)
{
    // The dialog lives on the stack; exec() returns only after accept() in the queued work.
    frmLoadingReader dialog(window);
    HandlerQueue::ModalScope scope;
    dialog.exec();
}

QImage frmLoadingReader::backgroundPicture()
{
    // The picture's size does not depend on the dialog's; it is drawn from the top-left, so only
    // the covered part shows.
    QImage picture(1920, 1200, QImage::Format_RGB32);
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, 1920, 1200);
    gradient.setColorAt(0, QColor(0x0B, 0x2A, 0x4A));
    gradient.setColorAt(1, QColor(0x02, 0x0C, 0x18));
    painter.fillRect(picture.rect(), gradient);
    painter.setPen(QPen(QColor(255, 255, 255, 18), 2));
    // Starting 1200 px left of the edge lets the diagonals, each running 1200 px across as it goes
    // down, also fill the lower-left part.
    for (int x = -1200; x < 1920; x += 24)
        painter.drawLine(x, 0, x + 1200, 1200);
    return picture;
}

void frmLoadingReader::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The window colour first fills whatever the 1920×1200 picture does not reach.
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.drawImage(QPoint(0, 0), m_background);
}

void frmLoadingReader::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        // Centred on the available area of whichever screen holds the dialog, each time it is
        // shown.
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void frmLoadingReader::Timer1Tick()
{
    // Further ticks may arrive before the queued work runs; the check inside the lambda makes a
    // second queued run do nothing.
    if (m_started)
        return;
    HandlerQueue::instance().run(
        [this] {
            if (m_started)
                return;
            m_started = true;
            m_timer1.stop();
            CORVANE_STAGE(ReaderDialogWorking);
            connectReaders();
            CORVANE_STAGE(ReadersLinked);
            // Laid out and closed whatever happened above, so the opener never waits on a dialog
            // that cannot finish.
            m_window.frmResize();
            accept();
        },
        u"frmLoadingReader"_s);
}

void frmLoadingReader::connectReaders()
{
    // Both links are closed first, so a reader that is skipped or fails is not left on its old
    // link.
    m_window.DevEntrance().CloseLink();
    m_window.DevExit().CloseLink();

    const SettingsRead<ReaderSettings> stored = SettingsStore::readReaders(DBConnection::cnSettings());
    // On a read failure both readers are marked not connected, and the window's addresses and keys
    // are left as they were.
    if (stored.failed()) {
        warn(u"The reader settings could not be read: "_s + stored.error);
        m_window.setReaderStatus(ReaderStationWindow::Entrance, false);
        m_window.setReaderStatus(ReaderStationWindow::Exit, false);
        return;
    }
    // With no stored row, nothing is connected and no status changes; the caller still lays out
    // the window and closes the dialog.
    if (!stored.hasRow())
        return;

    const ReaderSettings& row = stored.values;
    m_window.setStrReader1(row.IPaddressentrance);
    m_window.setStrReader2(row.IPaddressexit);
    m_window.setStrCommkey1(row.commkeyentrance);
    m_window.setStrCommkey2(row.commkeyexit);

    setProgress(u"Connecting Reader 1..."_s);
    connectReader(ReaderStationWindow::Entrance, row);

    processPendingEvents();
    setProgress(u"Connecting Reader 2..."_s);
    connectReader(ReaderStationWindow::Exit, row);
}

void frmLoadingReader::connectReader(ReaderStationWindow::Reader reader, const ReaderSettings& row)
{
    const bool entrance = reader == ReaderStationWindow::Entrance;
    const QString& address = entrance ? row.IPaddressentrance : row.IPaddressexit;
    const QString& storedKey = entrance ? row.commkeyentrance : row.commkeyexit;
    ReaderDevice& device = entrance ? m_window.DevEntrance() : m_window.DevExit();
    const QString number = QString::number(static_cast<int>(reader));

    const auto failed = [&] {
        m_window.setReaderStatus(reader, false);
        if (entrance)
            setProgress(u"Connecting Reader 2..."_s);
    };

    // An empty address is probed like any other: it never answers, so the label keeps what it
    // showed until the three-minute check finds the reader down.
    if (!modPing::PingHost(address)) {
        // An address that does not answer is left silently, with no status change; only an empty
        // one is warned about.
        if (address.trimmed().isEmpty())
            warn(u"Reader %1 has no stored address."_s.arg(number));
        return;
    }
    const std::optional<qint32> key = SettingsStore::commKeyValue(storedKey);
    if (!key) {
        warn(u"The stored communication key of reader %1 is not a whole number."_s.arg(number));
        failed();
        return;
    }
    // The key is set before the link is opened.
    device.SetCommKey(*key);
    if (!device.OpenLink(address, kReaderPort)) {
        failed();
        return;
    }
    device.setPostConnectSetting(0);
    if (!device.EnableEvents(1, 32767)) { // the link dropped again before events were enabled
        failed();
        return;
    }
    // Status is set to connected only after both the link and the event enabling have succeeded.
    setProgress(u"Reader %1 Connected..."_s.arg(number));
    m_window.setReaderStatus(reader, true);
}

void frmLoadingReader::setProgress(const QString& text)
{
    m_label1->setText(text);
    // repaint() draws at once: the connection work runs inside this call, and a queued update
    // would not show until it returns.
    m_label1->repaint();
}

} // namespace corvane
