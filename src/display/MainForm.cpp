#include "display/MainForm.h"

#include "data/ProgramFolder.h"
#include "data/SettingsService.h"
#include "dialogs/frmPin.h"
#include "display/Fonts.h"
#include "display/MainFormDialogs.h"
#include "display/frmLoadingReader.h"
#include "eventloop/HandlerQueue.h"
#include "journal/Journal.h"
#include "stages/BenchStages.h"
#include "station/TransactionText.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvane {

namespace {

const QColor kPaneText(0xC0, 0x40, 0x00);
const QColor kRed(255, 0, 0);
const QColor kGreen(0, 255, 0);

QFont makeFont(const QString& family, qreal points, bool bold = false, bool italic = false)
{
    QFont font(family);
    font.setPointSizeF(points);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

QIcon identityCardIcon()
{
    QPixmap card(16, 16);
    card.fill(Qt::transparent);
    QPainter painter(&card);
    painter.setPen(QColor(0x30, 0x30, 0x60));
    painter.setBrush(QColor(0xF0, 0xF0, 0xFF));
    painter.drawRoundedRect(QRectF(0.5, 2.5, 15, 11), 2, 2);
    painter.fillRect(QRect(2, 5, 5, 6), QColor(0x80, 0x90, 0xC0));
    painter.fillRect(QRect(8, 5, 6, 1), QColor(0x30, 0x30, 0x60));
    painter.fillRect(QRect(8, 8, 6, 1), QColor(0x30, 0x30, 0x60));
    painter.fillRect(QRect(8, 11, 4, 1), QColor(0x30, 0x30, 0x60));
    return QIcon(card);
}

// Design positions of one pane, in layout units; the two panes differ only in these and the names.
struct PaneDesign
{
    QString tab, image, captionStud, captionName, captionGY, captionRemarks, studNo, lName, year, note, time,
        historyTitle, i1, p1, i2, p2;
    UnitRect tabRect, captionStudRect, captionNameRect, captionGYRect, captionRemarksRect, studNoRect,
        lNameRect, yearRect, noteRect, timeRect, historyTitleRect, i1Rect, p1Rect, i2Rect, p2Rect;
    QString notePlaceholder;
};

const PaneDesign& paneDesign(bool entrance)
{
    static const PaneDesign left{u"LTab"_s,
                                 u"LImage"_s,
                                 u"lblStud1"_s,
                                 u"lblName1"_s,
                                 u"lblGY1"_s,
                                 u"lblRemarks1"_s,
                                 u"LStudNo"_s,
                                 u"LLName"_s,
                                 u"LYear"_s,
                                 u"LNote"_s,
                                 u"lbTime"_s,
                                 u"Label2"_s,
                                 u"LI1"_s,
                                 u"LP1"_s,
                                 u"LI2"_s,
                                 u"LP2"_s,
                                 {1350, 2025, 4155, 4335},
                                 {360, 6660, 1770, 420},
                                 {360, 7065, 1770, 420},
                                 {360, 7830, 1725, 420},
                                 {360, 8190, 1725, 420},
                                 {2115, 6660, 4335, 420},
                                 {2115, 7110, 5190, 735},
                                 {2160, 7830, 4335, 420},
                                 {2160, 8235, 5190, 780},
                                 {45, 7470, 1950, 420},
                                 {360, 8685, 1725, 250},
                                 {945, 9270, 600, 645},
                                 {1575, 9270, 2175, 645},
                                 {3960, 9270, 600, 645},
                                 {4590, 9270, 2175, 645},
                                 u"AC Number: "_s};
    static const PaneDesign right{u"RTab"_s,
                                  u"RImage"_s,
                                  u"LblStud2"_s,
                                  u"LblName2"_s,
                                  u"LblGY2"_s,
                                  u"LBLRemarks2"_s,
                                  u"RStudNo"_s,
                                  u"RLName"_s,
                                  u"RYear"_s,
                                  u"RNote"_s,
                                  u"rbTime"_s,
                                  u"Label3"_s,
                                  u"RI1"_s,
                                  u"RP1"_s,
                                  u"RI2"_s,
                                  u"RP2"_s,
                                  {9135, 2025, 4155, 4335},
                                  {7830, 6660, 1815, 420},
                                  {7830, 7065, 1815, 420},
                                  {7830, 7830, 1815, 420},
                                  {7830, 8190, 1815, 420},
                                  {9630, 6660, 4605, 420},
                                  {9630, 7110, 5550, 735},
                                  {9630, 7830, 4605, 420},
                                  {9630, 8235, 5190, 780},
                                  {7650, 7515, 1950, 420},
                                  {7875, 9045, 1725, 250},
                                  {8280, 9270, 600, 645},
                                  {8910, 9270, 2175, 645},
                                  {11880, 9270, 600, 645},
                                  {12510, 9270, 2175, 645},
                                  u"AC Number:"_s};
    return entrance ? left : right;
}

// The layout's values and the controls that carry them.
using GeometryMember = UnitRect MainLayoutGeometry::*;

} // namespace

void Pane::Move()
{
    // Oldest slot first, so nothing is overwritten before it has been copied.
    I2->setPicture(I1->picture());
    I1->setPicture(Image->picture());
    P2->setText(P1->text());
    const QString number = StudNo->text();
    const QString time = Time->text();
    const QString name = LName->text();
    P1->setText(number % u" @"_s % time % u"\r\n"_s % name);
}

void Pane::Clear()
{
    StudNo->setText(QString());
    LName->setText(QString());
    Year->setText(QString());
    Note->setText(QString());
    Image->clearPicture();
}

MainForm::MainForm(StationServices services, SettingsService& settings, QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint), m_queue(services.queue), m_settings(settings),
      m_station(*this, services), m_clock(services.clock), m_folder(services.folder)
{
    m_pinLock.clock = &m_clock;
    // The layout's font names must resolve to the metric-compatible fonts wherever the window is made.
    installFontSubstitutions();
    setObjectName(u"MainForm"_s);
    setWindowTitle(u"Corvane"_s);
    setWindowIcon(identityCardIcon());
    QWidget::setFont(makeFont(u"MS Sans Serif"_s, 8.25));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(0xE0, 0xE0, 0xE0));
    setPalette(palette);
    setAutoFillBackground(true);
    resize(unitsToPixels(8655, logicalDpiX()), unitsToPixels(5955, logicalDpiY()));

    // Creation order is stacking order: the buttons lie under the entrance photo frame, and the
    // header band and bottom bar lie over everything.
    buildButtons();
    buildHeaderAndStatusLine();
    buildPane(m_left, true);
    buildPane(m_right, false);
    buildBottomBar();
    m_pnlHeader->raise();
    m_picture1->raise();

    m_timer1.setObjectName(u"Timer1"_s);
    m_timer1.setSingleShot(true);
    m_timer1.setInterval(1);
    connect(&m_timer1, &QTimer::timeout, this, [this] {
        m_queue.run(
            this, [this] { return Timer1Tick(); }, u"Timer1"_s);
    });

    // The clock and marquee are driven by elapsed time, so a late frame does not slow the marquee
    // down; about 30 frames a second keep it smooth while an idle station stays under 2% of a core
    // under X (at 60 the per-frame cost of a flush to the X server alone came to 4%).
    m_timer3.setObjectName(u"Timer3"_s);
    m_timer3.setInterval(33);
    connect(&m_timer3, &QTimer::timeout, this, &MainForm::Timer3Tick);
}

MainForm::~MainForm()
{
    // The window and its station are made once and live until the program ends. A handler or a
    // dialog would otherwise go on with a deleted window (the dialogs have it as their parent), so
    // their code does not check for that; this is the one place that makes sure of it.
    if (m_queue.busy() || m_queue.modalOpen())
        qFatal("the main window was deleted while a handler or a dialog was running");
}

PackLabel* MainForm::makeLabel(QWidget* parent, const QString& objectName, const UnitRect& design,
                               bool autoSize)
{
    auto* label = new PackLabel(parent, autoSize);
    label->setObjectName(objectName);
    setUnitGeometry(label, design);
    return label;
}

void MainForm::buildButtons()
{
    const auto button = [this](const QString& name, const QString& caption, const UnitRect& design) {
        auto* command = new QPushButton(caption, this);
        command->setObjectName(name);
        // Never focused: a stray Enter or Space at the gate must not press a hidden button.
        command->setFocusPolicy(Qt::NoFocus);
        setUnitGeometry(command, design);
        return command;
    };
    m_command6 = button(u"Command6"_s, u"&Server"_s, {225, 3870, 825, 240});
    m_command4 = button(u"Command4"_s, u"&Device"_s, {225, 4185, 825, 195});
    m_command2 = button(u"Command2"_s, u"E&xit"_s, {225, 4455, 825, 195});
    m_command3 = button(u"Command3"_s, u"&Refresh"_s, {225, 4725, 825, 195});
    // A command can come while a handler waits: it then waits its turn like reader events and ticks.
    const auto queued = [this](const QString& key, void (*command)(MainForm&)) {
        return [this, key, command] {
            m_queue.run(
                this,
                [this, command] {
                    if (!m_exiting)
                        command(*this);
                },
                key);
        };
    };
    connect(m_command2, &QPushButton::clicked, this, &MainForm::requestExit);
    connect(m_command3, &QPushButton::clicked, this,
            queued(u"Command3"_s, [](MainForm& window) { window.openReaderConnection(); }));
    connect(m_command4, &QPushButton::clicked, this,
            queued(u"Command4"_s, [](MainForm& window) { openReaderSettings(window); }));
    connect(m_command6, &QPushButton::clicked, this,
            queued(u"Command6"_s, [](MainForm& window) { openServerSettings(window); }));
}

void MainForm::buildHeaderAndStatusLine()
{
    m_pnlHeader = new GradientPanel(this, QColor(0x00, 0x40, 0x00), QColor(0xC0, 0xC0, 0xFF));
    m_pnlHeader->setObjectName(u"pnlHeader"_s);
    setUnitGeometry(m_pnlHeader, {0, 0, 8655, 1815});
    m_image1 = new ImageBox(m_pnlHeader);
    m_image1->setObjectName(u"Image1"_s);
    setUnitGeometry(m_image1, {0, -90, 29985, 1965});
    connect(m_image1, &ImageBox::doubleClicked, this, &MainForm::requestExit);

    const auto status = [this](const QString& name, const QString& caption, const UnitRect& design) {
        PackLabel* label = makeLabel(this, name, design, true);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        label->setTextColour(kRed);
        label->setText(caption);
        return label;
    };
    m_reader1 = status(u"Reader1"_s, u"Reader 1: Not Connected..."_s, {2340, 1800, 1965, 195});
    m_lblSql = status(u"lblSql"_s, u"Database Connection..."_s, {6615, 1800, 1680, 195});
    m_reader2 = status(u"Reader2"_s, u"Reader 2: Not Connected..."_s, {10260, 1800, 1965, 195});

    m_line1 = new LineControl(this, QColor(0xC0, 0xC0, 0xFF));
    m_line1->setObjectName(u"Line1"_s);
    m_line1->setPoints(7470, 2070, 7515, 10305);
}

void MainForm::buildPane(Pane& pane, bool entrance)
{
    const PaneDesign& d = paneDesign(entrance);
    pane.Tab = new TabFrame(this);
    pane.Tab->setObjectName(d.tab);
    setUnitGeometry(pane.Tab, d.tabRect);
    pane.Image = new ImageBox(pane.Tab);
    pane.Image->setObjectName(d.image);
    setUnitGeometry(pane.Image, {90, 90, 3975, 4155});

    const QFont paneFont = makeFont(u"MS Sans Serif"_s, 13.5, true);
    const auto field = [&](const QString& name, const UnitRect& design, const QString& caption, bool wrap) {
        PackLabel* label = makeLabel(this, name, design);
        label->setFont(paneFont);
        label->setTextColour(kPaneText);
        label->setWordWrap(wrap);
        label->setText(caption);
        return label;
    };
    pane.CaptionStud = field(d.captionStud, d.captionStudRect, u"Student No.:"_s, false);
    pane.CaptionName = field(d.captionName, d.captionNameRect, u"Name:"_s, false);
    pane.CaptionGY = field(d.captionGY, d.captionGYRect, u"Grade/Year:"_s, false);
    pane.CaptionRemarks = field(d.captionRemarks, d.captionRemarksRect, u"Remarks:"_s, false);
    pane.StudNo = field(d.studNo, d.studNoRect, u"AC Number:"_s, false);
    pane.LName = field(d.lName, d.lNameRect, u"AC Number:"_s, true);
    pane.Year = field(d.year, d.yearRect, u"AC Number:"_s, false);
    pane.Note = field(d.note, d.noteRect, d.notePlaceholder, true);
    pane.Time = field(d.time, d.timeRect, u"Time"_s, false);
    pane.Time->hide();

    pane.HistoryTitle = makeLabel(this, d.historyTitle, d.historyTitleRect);
    pane.HistoryTitle->setFont(makeFont(u"Arial"_s, 8.25, true));
    pane.HistoryTitle->setTextColour(QColor(0x80, 0x80, 0x80));
    pane.HistoryTitle->setText(u"Last Login..."_s);

    const auto history = [&](const QString& photoName, const UnitRect& photo, const QString& captionName,
                             const UnitRect& caption, ImageBox*& photoOut, PackLabel*& captionOut) {
        photoOut = new ImageBox(this, true);
        photoOut->setObjectName(photoName);
        setUnitGeometry(photoOut, photo);
        captionOut = makeLabel(this, captionName, caption);
        captionOut->setFont(makeFont(u"Arial"_s, 8.25, false, true));
        captionOut->setTextColour(QColor(0x40, 0x40, 0x40));
        captionOut->setWordWrap(true);
    };
    history(d.i1, d.i1Rect, d.p1, d.p1Rect, pane.I1, pane.P1);
    history(d.i2, d.i2Rect, d.p2, d.p2Rect, pane.I2, pane.P2);
}

void MainForm::buildBottomBar()
{
    m_picture1 = new QWidget(this);
    m_picture1->setObjectName(u"Picture1"_s);
    QPalette palette = m_picture1->palette();
    palette.setColor(QPalette::Window, Qt::black);
    m_picture1->setPalette(palette);
    m_picture1->setAutoFillBackground(true);
    setUnitGeometry(m_picture1, {0, 5955 - 1095, 8655, 1095});

    const QFont clockFont = makeFont(u"Arial"_s, 26.25, true);
    const auto clock = [&](const QString& name, const UnitRect& design) {
        PackLabel* label = makeLabel(m_picture1, name, design);
        label->setFont(clockFont);
        label->setTextColour(QColor(255, 255, 0));
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        label->setText(u"ddd"_s);
        return label;
    };
    m_lblDate = clock(u"LblDate"_s, {135, 0, 7080, 555});
    m_lblTime = clock(u"lblTime"_s, {7650, 0, 6585, 555});

    m_label1 = makeLabel(m_picture1, u"Label1"_s, {0, 585, 23850, 480}, true);
    m_label1->setFont(makeFont(u"Arial"_s, 20.25, true));
    m_label1->setTextColour(QColor(0x00, 0xC0, 0x00));
    m_label1->setText(u"C O R V A N E   S C H O O L          C O R V A N E   S C H O O L"_s);
    // Filled with the bar's own black, so it looks transparent but is opaque: each marquee step is
    // then a copy of the pixels already drawn instead of a repaint of the text and the bar behind it.
    QPalette marqueePalette = m_label1->palette();
    marqueePalette.setColor(QPalette::Window, Qt::black);
    m_label1->setPalette(marqueePalette);
    m_label1->setAutoFillBackground(true);
    // The other labels' translucent attribute must not stay on this one: on X11 a translucent widget
    // moved by a pixel copy gets the strip it uncovers neither from itself nor from the bar, and a
    // text shorter than the bar turned into a green smear.
    m_label1->setAttribute(Qt::WA_TranslucentBackground, false);
    m_label1->setAttribute(Qt::WA_NoSystemBackground, false);
}

void MainForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_loaded) {
        m_loaded = true;
        // A window moved to a screen of another resolution keeps its size but not its layout units.
        if (QWindow* window = windowHandle())
            connect(window, &QWindow::screenChanged, this, &MainForm::followSizeChange);
        Load();
    }
}

void MainForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The docked header band and bottom bar follow at once. A compositor settles a full-screen size
    // when it likes, often after the start-up tick's layout, so from then on the rest follows too.
    dockToSize(event->size());
    followSizeChange();
}

bool MainForm::laidOutForCurrentSize() const
{
    return m_laidOutSize == size() && m_laidOutDpiX == logicalDpiX() && m_laidOutDpiY == logicalDpiY();
}

void MainForm::followSizeChange()
{
    if (!m_timer1Done || m_exiting || laidOutForCurrentSize())
        return;
    // Laid out as a handler of its own: after one in progress (once for however many changes arrived
    // meanwhile), and with nothing else run inside it.
    m_queue.run(
        this, [this] { layOutForSizeChange(); }, u"SizeChangeLayout"_s);
}

void MainForm::layOutForSizeChange()
{
    // Queued, it may find the size back where the last layout left it.
    if (m_exiting || laidOutForCurrentSize())
        return;
    frmResize();
    ++m_sizeChangeLayouts;
}

void MainForm::Load()
{
    // A missing or unreadable header file leaves the gradient band showing.
    m_image1->loadPicture(m_folder.headerPicture());
    ClearLeft();
    ClearRight();
    refreshClock();
    m_clockSecondShown = m_clock.wallSecond();

    m_marqueeStartMs = m_clock.steadyMs();
    m_marqueeStepsDone = 0;
    m_timer3.start();
    m_station.startSupervision();
    m_timer1.start();
}

QCoro::Task<> MainForm::Timer1Tick()
{
    if (m_timer1Started || m_exiting)
        co_return;
    m_timer1Started = true;
    CORVANE_STAGE(StartupTickStarted);

    repaint();
    frmResize();
    co_await m_station.connectCentral();
    CORVANE_STAGE(StartupCentralChecked);
    openReaderConnection();
    // Exit may have been chosen while the reader dialog was open.
    if (m_exiting)
        co_return;
    m_timer1.stop();
    // Without a window manager (a kiosk session) nothing acts on the full-screen request: the window
    // covers the screen by its own geometry as well.
    if (QScreen* display = screen())
        setGeometry(display->geometry());
    showFullScreen();
    // Laid out for the size asked for; a compositor that settles on another one later (cage across
    // two outputs) gets the layout redone by resizeEvent.
    frmResize();
    m_timer1Done = true;
    CORVANE_STAGE(StartupDone);
}

void MainForm::openReaderConnection()
{
    frmLoadingReader::showModal(*this);
}

void MainForm::requestExit()
{
    // The kiosk does not restart a clean exit, so with a PIN set Exit asks for it like the settings
    // commands, waiting its turn; a wait in progress is not cut short for an exit that may be refused.
    if (m_settings.operatorPinState() != SettingsService::PinState::NotSet) {
        m_queue.run(
            this,
            [this] {
                if (!m_exiting && frmPin::unlock(m_queue, m_settings, this, m_pinLock))
                    exitProgram();
            },
            u"Exit"_s);
        return;
    }
    // Ahead of everything queued, and any wait in progress ends at once: the program must end
    // within moments whatever the central server is doing.
    m_queue.runUrgent(
        this, [this] { exitProgram(); }, u"Exit"_s);
}

void MainForm::exitProgram()
{
    m_exiting = true;
    m_timer1.stop();
    m_timer3.stop();
    m_station.stop();
    QCoreApplication::exit(0);
}

QString MainForm::clockText(const QTime& time)
{
    return corvane::clockText(time);
}

QString MainForm::dateText(const QDate& date)
{
    return QLocale::system().toString(date, QLocale::LongFormat);
}

void MainForm::refreshClock()
{
    const QDateTime now = m_clock.now();
    const QString date = dateText(now.date());
    const QString time = clockText(now.time());
    // Only what changed is repainted.
    if (m_lblDate->text() != date)
        m_lblDate->setText(date);
    if (m_lblTime->text() != time)
        m_lblTime->setText(time);
}

void MainForm::Timer3Tick()
{
    CORVANE_STAGE_CLOCK_TICK();
    // The texts can only change when the second turns over (zone offsets are whole seconds), and
    // making local time costs a look at the zone file: the rest of a second's frames skip it.
    const qint64 second = m_clock.wallSecond();
    if (second != m_clockSecondShown) {
        m_clockSecondShown = second;
        refreshClock();
    }
    const qint64 due = (m_clock.steadyMs() - m_marqueeStartMs) * kMarqueeStepsPerSecond / 1000;
    qint64 steps = due - m_marqueeStepsDone;
    m_marqueeStepsDone = due;
    // After a long stall (a suspended machine) do not replay minutes of movement.
    moveMarquee(std::min<qint64>(steps, kMarqueeStepsPerSecond * 2));
}

void MainForm::moveMarquee(qint64 steps)
{
    if (steps <= 0)
        return;
    UnitRect rect = unitGeometry(m_label1);
    const float reentry = unitGeometry(m_picture1).width;
    for (qint64 i = 0; i < steps; ++i) {
        rect.left -= kMarqueeStep;
        if (rect.left < -rect.width)
            rect.left = reentry;
    }
    // One move for all of a frame's steps: each move is a repaint of the bar.
    setUnitGeometry(m_label1, rect);
}

PackLabel* MainForm::statusLabel(Gate reader) const
{
    return reader == Gate::Entrance ? m_reader1 : m_reader2;
}

void MainForm::setMarquee(const QString& text)
{
    m_label1->setText(text);
}

bool MainForm::paneHasPerson(Gate side) const
{
    return !pane(side).StudNo->text().isEmpty();
}

void MainForm::clearPanePhoto(Gate side)
{
    pane(side).Image->clearPicture();
}

void MainForm::setPaneTime(Gate side, const QString& time)
{
    pane(side).Time->setText(time);
}

QSize MainForm::panePhotoSize(Gate side) const
{
    return pane(side).Image->size();
}

void MainForm::showPane(Gate side, const PaneContent& content)
{
    Pane& target = pane(side);
    target.StudNo->setText(content.studNo);
    target.LName->setText(content.name);
    target.Year->setText(content.year);
    target.Note->setText(content.note);
    target.Image->setPicture(QPixmap::fromImage(content.photo));
}

void MainForm::setReaderStatus(Gate reader, bool connected)
{
    PackLabel* label = statusLabel(reader);
    const QString number = QString::number(static_cast<int>(reader));
    label->setText(connected ? u"Reader %1: Connected..."_s.arg(number)
                             : u"Reader %1: Not Connected..."_s.arg(number));
    label->setTextColour(connected ? kGreen : kRed);
    label->setVisible(!connected);
}

void MainForm::setDatabaseStatus(bool connected)
{
    m_lblSql->setText(connected ? u"Connected to Database."_s : u"No Database Connection."_s);
    m_lblSql->setTextColour(connected ? kGreen : kRed);
    m_lblSql->setVisible(!connected);
}

void MainForm::dockToSize(const QSize& pixels)
{
    const float width = pixelsToUnits(pixels.width(), logicalDpiX());
    const float height = pixelsToUnits(pixels.height(), logicalDpiY());
    if (m_pnlHeader)
        setUnitGeometry(m_pnlHeader, {0, 0, width, 1815});
    if (m_picture1)
        setUnitGeometry(m_picture1, {0, height - 1095, width, 1095});
}

float MainForm::layoutWidth() const
{
    return pixelsToUnits(width(), logicalDpiX());
}

float MainForm::layoutBottomBarTop() const
{
    return unitGeometry(m_picture1).top;
}

namespace {
struct Bound
{
    GeometryMember member;
    QWidget* widget;
};
} // namespace

static std::vector<Bound> boundControls(const MainForm& f)
{
    return {{&MainLayoutGeometry::Label2, f.Label2()},
            {&MainLayoutGeometry::Label3, f.Label3()},
            {&MainLayoutGeometry::LI1, f.LI1()},
            {&MainLayoutGeometry::LI2, f.LI2()},
            {&MainLayoutGeometry::LP1, f.LP1()},
            {&MainLayoutGeometry::LP2, f.LP2()},
            {&MainLayoutGeometry::RI1, f.RI1()},
            {&MainLayoutGeometry::RI2, f.RI2()},
            {&MainLayoutGeometry::RP1, f.RP1()},
            {&MainLayoutGeometry::RP2, f.RP2()},
            {&MainLayoutGeometry::Reader1, f.Reader1()},
            {&MainLayoutGeometry::lblSql, f.lblSql()},
            {&MainLayoutGeometry::Reader2, f.Reader2()},
            {&MainLayoutGeometry::LTab, f.LTab()},
            {&MainLayoutGeometry::RTab, f.RTab()},
            {&MainLayoutGeometry::LblDate, f.LblDate()},
            {&MainLayoutGeometry::lblTime, f.lblTime()},
            {&MainLayoutGeometry::LblStud2, f.LblStud2()},
            {&MainLayoutGeometry::LblName2, f.LblName2()},
            {&MainLayoutGeometry::LblGY2, f.LblGY2()},
            {&MainLayoutGeometry::LBLRemarks2, f.LBLRemarks2()},
            {&MainLayoutGeometry::RStudNo, f.RStudNo()},
            {&MainLayoutGeometry::RLName, f.RLName()},
            {&MainLayoutGeometry::RYear, f.RYear()},
            {&MainLayoutGeometry::RNote, f.RNote()},
            {&MainLayoutGeometry::Command2, f.Command2()},
            {&MainLayoutGeometry::Command3, f.Command3()},
            {&MainLayoutGeometry::Command4, f.Command4()},
            {&MainLayoutGeometry::Command6, f.Command6()}};
}

MainLayoutGeometry MainForm::layoutGeometry() const
{
    MainLayoutGeometry g;
    for (const Bound& bound : boundControls(*this))
        g.*bound.member = unitGeometry(bound.widget);
    g.Line1X1 = m_line1->X1();
    g.Line1X2 = m_line1->X2();
    return g;
}

void MainForm::frmResize()
{
    // The status labels may have been given a caption through QLabel directly.
    for (PackLabel* label : {m_reader1, m_lblSql, m_reader2})
        label->fitToText();
    dockToSize(size());

    MainLayoutGeometry g = layoutGeometry();
    layOutMainWindow(g, layoutWidth(), layoutBottomBarTop());
    for (const Bound& bound : boundControls(*this))
        setUnitGeometry(bound.widget, g.*bound.member);
    m_line1->setPoints(g.Line1X1, m_line1->Y1(), g.Line1X2, m_line1->Y2());

    if (!laidOutForCurrentSize()) {
        m_laidOutSize = size();
        m_laidOutDpiX = logicalDpiX();
        m_laidOutDpiY = logicalDpiY();
        qCInfo(journal::display, "the window is laid out for %dx%d pixels at %d dpi", width(), height(),
               logicalDpiX());
    }
}

} // namespace corvane
