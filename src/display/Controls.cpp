#include "display/Controls.h"

#include "stages/BenchStages.h"

#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

using namespace Qt::StringLiterals;

namespace corvane {

namespace {
constexpr const char* kUnitsProperty = "corvaneUnits";

int dpiX(const QWidget* widget)
{
    return widget->logicalDpiX();
}
int dpiY(const QWidget* widget)
{
    return widget->logicalDpiY();
}
} // namespace

UnitRect unitGeometry(const QWidget* widget)
{
    const QVariant stored = widget->property(kUnitsProperty);
    if (stored.isValid())
        return stored.value<UnitRect>();
    const QRect px = widget->geometry();
    return {pixelsToUnits(px.x(), dpiX(widget)), pixelsToUnits(px.y(), dpiY(widget)),
            pixelsToUnits(px.width(), dpiX(widget)), pixelsToUnits(px.height(), dpiY(widget))};
}

void setUnitGeometry(QWidget* widget, const UnitRect& rect)
{
    widget->setProperty(kUnitsProperty, QVariant::fromValue(rect));
    const int x = dpiX(widget);
    const int y = dpiY(widget);
    const QRect pixels(unitsToPixels(rect.left, x), unitsToPixels(rect.top, y), unitsToPixels(rect.width, x),
                       unitsToPixels(rect.height, y));
    if (widget->geometry() != pixels)
        widget->setGeometry(pixels);
}

PackLabel::PackLabel(QWidget* parent, bool autoSize) : QLabel(parent), m_autoSize(autoSize)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void PackLabel::setText(const QString& text)
{
    QLabel::setText(text);
    fitToText();
}

void PackLabel::setFont(const QFont& font)
{
    QLabel::setFont(font);
    fitToText();
}

void PackLabel::setTextColour(const QColor& colour)
{
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, colour);
    setPalette(palette);
}

QColor PackLabel::textColour() const
{
    return palette().color(QPalette::WindowText);
}

void PackLabel::fitToText()
{
    if (!m_autoSize)
        return;
    const QFontMetrics metrics(font());
    UnitRect rect = unitGeometry(this);
    rect.width = pixelsToUnits(metrics.horizontalAdvance(text()), logicalDpiX());
    rect.height = pixelsToUnits(metrics.height(), logicalDpiY());
    if (rect != unitGeometry(this) || !property(kUnitsProperty).isValid())
        setUnitGeometry(this, rect);
}

ImageBox::ImageBox(QWidget* parent, bool border) : QWidget(parent), m_border(border)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void ImageBox::setPicture(const QPixmap& picture)
{
    if (m_picture.isNull() && picture.isNull())
        return;
    m_picture = picture;
    update();
}

bool ImageBox::loadPicture(const QString& filePath)
{
    QImageReader reader(filePath);
    reader.setAutoTransform(false);
    const QSize shown = size();
    if (reader.canRead() && shown.isValid() && !shown.isEmpty())
        reader.setScaledSize(shown);
    const QImage image = reader.canRead() ? reader.read() : QImage();
    setPicture(QPixmap::fromImage(image));
    return !image.isNull();
}

void ImageBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!m_picture.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(rect(), m_picture);
    }
    if (m_border) {
        painter.setPen(QPen(Qt::black, 1));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    CORVANE_STAGE_PAINTED(this);
}

void ImageBox::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
    emit doubleClicked();
}

TabFrame::TabFrame(QWidget* parent) : QFrame(parent)
{
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Raised);
    setLineWidth(1);
    setAutoFillBackground(true);
}

GradientPanel::GradientPanel(QWidget* parent, const QColor& from, const QColor& to)
    : QWidget(parent), m_from(from), m_to(to)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void GradientPanel::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(0, m_from);
    gradient.setColorAt(1, m_to);
    painter.fillRect(event->rect(), gradient);
}

LineControl::LineControl(QWidget* parent, const QColor& colour) : QWidget(parent), m_colour(colour)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
}

void LineControl::setPoints(float x1, float y1, float x2, float y2)
{
    m_x1 = x1;
    m_y1 = y1;
    m_x2 = x2;
    m_y2 = y2;
    const float left = std::min(x1, x2);
    const float top = std::min(y1, y2);
    // One pixel more than the span so that a vertical or horizontal line has room to be drawn.
    const float onePixel = pixelsToUnits(1, logicalDpiX());
    setUnitGeometry(this, {left, top, std::abs(x2 - x1) + onePixel, std::abs(y2 - y1) + onePixel});
    update();
}

void LineControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(QPen(m_colour, 1));
    const UnitRect box = unitGeometry(this);
    const auto local = [&](float x, float y) {
        return QPoint(unitsToPixels(x, logicalDpiX()) - unitsToPixels(box.left, logicalDpiX()),
                      unitsToPixels(y, logicalDpiY()) - unitsToPixels(box.top, logicalDpiY()));
    };
    painter.drawLine(local(m_x1, m_y1), local(m_x2, m_y2));
}

} // namespace corvane
