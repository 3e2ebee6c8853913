/*
 * Builds the settings dialogs' controls and icons, each placed from layout units turned into
 * pixels at its widget's logical resolution. Each control factory creates its widget as a child of
 * `parent`, which then owns it, and sets its geometry last through toPixels. Labels and buttons
 * share one bold caption font. Icons are painted at run time into a transparent 16 by 16 pixmap by
 * drawn(), which icon() wraps. makeFixedToolWindow sizes a dialog through the same conversion;
 * centreOnScreen uses the dialog's current frame size, so it belongs after that, as
 * frmCamera::showModal does.
 */
#include "dialogs/DialogParts.h"

#include "dialogs/LayoutUnits.h"

#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <cmath>

using namespace Qt::StringLiterals;

namespace corvane::DialogParts {
namespace {

// A fixed point size, so captions scale with the screen's resolution apart from the layout-unit
// geometry around them.
QFont captionFont()
{
    QFont font(u"MS Sans Serif"_s);
    font.setPointSizeF(8.25);
    font.setBold(true);
    return font;
}

// Coordinates ending in .5 put one-pixel pens on pixel centres, so outlines stay sharp despite
// antialiasing. A value outside the three cases leaves the pixmap transparent.
QPixmap drawn(Artwork artwork)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    switch (artwork) {
    // The doorway is drawn first, then the door over its left side, then the knob on top.
    case Artwork::OpenDoor: {
        painter.setPen(QPen(QColor(90, 60, 30), 1));
        painter.setBrush(QColor(40, 40, 40));
        painter.drawRect(QRectF(3.5, 1.5, 9, 13)); // the dark doorway
        QPainterPath door;                         // the door, swung open towards the viewer
        door.moveTo(3.5, 1.5);
        door.lineTo(9.5, 3.5);
        door.lineTo(9.5, 15.5);
        door.lineTo(3.5, 14.5);
        door.closeSubpath();
        painter.setBrush(QColor(181, 120, 60));
        painter.drawPath(door);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(240, 200, 60));
        // The pen is cleared above, so the knob is a filled dot of radius 0.9 without an outline.
        painter.drawEllipse(QPointF(8.0, 9.0), 0.9, 0.9);
        break;
    }
    // No brush, so the open path is only stroked; round caps and joins soften the 2.6 pixel line.
    case Artwork::CheckMark: {
        QPainterPath check;
        check.moveTo(2.5, 8.5);
        check.lineTo(6.5, 12.5);
        check.lineTo(13.5, 3.5);
        painter.setPen(QPen(QColor(0, 150, 0), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(check);
        break;
    }
    case Artwork::LinedPage: {
        painter.setPen(QPen(QColor(110, 110, 110), 1));
        painter.setBrush(Qt::white);
        painter.drawRect(QRectF(2.5, 0.5, 11, 15));
        const QColor colours[] = {QColor(220, 40, 40), QColor(40, 90, 220), QColor(0, 160, 70),
                                  QColor(230, 150, 0)};
        // Four lines at y 4, 7, 10 and 13, all inside the page's 0.5 to 15.5 height.
        int y = 4;
        for (const QColor& colour : colours) {
            painter.setPen(QPen(colour, 1.2));
            painter.drawLine(QPointF(4.5, y), QPointF(11.5, y));
            y += 3;
        }
        break;
    }
    }
    return pixmap;
}

} // namespace

// Each axis uses its own logical dpi, since the two may differ. At 96 dpi, 315 units give
// lround(315 × 96 / 1440) = 21 pixels. Negative units give negative pixels.
int toPixels(const QWidget* widget, int units, Qt::Orientation orientation)
{
    const int dpi = orientation == Qt::Horizontal ? widget->logicalDpiX() : widget->logicalDpiY();
    return unitsToPixels(static_cast<float>(units), dpi);
}

QRect toPixels(const QWidget* widget, int left, int top, int width, int height)
{
    // Left and width are converted horizontally, top and height vertically.
    return QRect(toPixels(widget, left, Qt::Horizontal), toPixels(widget, top, Qt::Vertical),
                 toPixels(widget, width, Qt::Horizontal), toPixels(widget, height, Qt::Vertical));
}

QIcon icon(Artwork artwork)
{
    // Nothing is cached: each call paints the artwork again.
    return QIcon(drawn(artwork));
}

QLabel* label(QWidget* parent, const QString& text, int left, int top, int width, int height)
{
    auto* label = new QLabel(text, parent);
    label->setFont(captionFont());
    // Right alignment puts the caption against the edit box that starts just past the label's
    // right edge.
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label->setForegroundRole(QPalette::ButtonText);
    label->setAutoFillBackground(false);
    label->setGeometry(toPixels(parent, left, top, width, height));
    return label;
}

QLineEdit* flatEdit(QWidget* parent, const QString& objectName, int left, int top, int width, int height)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(objectName);
    // The native frame is dropped; the style sheet draws a one-pixel border from palette roles
    // instead, so it follows the palette.
    edit->setFrame(false);
    // A single flat line around the box, not a sunken frame.
    edit->setStyleSheet(u"QLineEdit { border: 1px solid palette(dark); background: palette(base); }"_s);
    edit->setGeometry(toPixels(parent, left, top, width, height));
    return edit;
}

QPushButton* button(QWidget* parent, const QString& objectName, const QString& caption, Artwork artwork,
                    int left, int top, int width, int height)
{
    auto* button = new QPushButton(icon(artwork), caption, parent);
    button->setObjectName(objectName);
    button->setIconSize(QSize(16, 16));
    button->setFont(captionFont());
    // Off, so a focused button does not become the default that Enter would press.
    button->setAutoDefault(false);
    button->setGeometry(toPixels(parent, left, top, width, height));
    return button;
}

QFrame* line(QWidget* parent, int x1, int x2, int y)
{
    auto* line = new QFrame(parent);
    // Every line gets this same name, so several lines on one dialog cannot be told apart by name.
    line->setObjectName(u"Line1"_s);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::WindowText);
    const int left = toPixels(parent, x1, Qt::Horizontal);
    const int right = toPixels(parent, x2, Qt::Horizontal);
    // Width right − left + 1 covers both end pixels: 540 and 5085 units at 96 dpi are 36 and 339,
    // so the line is 304 pixels wide and one pixel high.
    line->setGeometry(left, toPixels(parent, y, Qt::Vertical), right - left + 1, 1);
    return line;
}

void makeFixedToolWindow(QWidget* dialog, const QString& caption, int width, int height)
{
    dialog->setWindowTitle(caption);
    // A tool window with only a title and a close button; the fixed-size hint and setFixedSize
    // together keep it from being resized.
    dialog->setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint);
    dialog->setFixedSize(toPixels(dialog, width, Qt::Horizontal), toPixels(dialog, height, Qt::Vertical));
}

void centreOnScreen(QWidget* dialog)
{
    // Falls back to the primary screen when the dialog has none yet; with no screen at all the
    // dialog is not moved.
    QScreen* screen = dialog->screen() ? dialog->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame geometry includes the title bar, so the whole window is centred on the available
    // area, which leaves out task bars.
    QRect frame = dialog->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    dialog->move(frame.topLeft());
}

} // namespace corvane::DialogParts
