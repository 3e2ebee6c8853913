#pragma once

#include "dialogs/LayoutUnits.h"
#include "display/MainLayout.h"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QWidget>

namespace corvane {

// Every placed control keeps its position in layout units; its pixel geometry follows from them.
UnitRect unitGeometry(const QWidget* widget);
void setUnitGeometry(QWidget* widget, const UnitRect& rect);

// A transparent caption. With autoSize it keeps its Left and takes the width and height of its text,
// as measured with its own font; setText() and setFont() through this class resize it at once.
class PackLabel : public QLabel
{
    Q_OBJECT

public:
    explicit PackLabel(QWidget* parent, bool autoSize = false);

    void setText(const QString& text);
    void setFont(const QFont& font);
    void setTextColour(const QColor& colour);
    QColor textColour() const;
    bool autoSize() const { return m_autoSize; }

    // Brings an auto-sized label's width and height back in line with its text (a caller may have set
    // the text through QLabel).
    void fitToText();

private:
    bool m_autoSize;
};

// A picture stretched to the control's size, optionally with a single-line border.
class ImageBox : public QWidget
{
    Q_OBJECT

public:
    explicit ImageBox(QWidget* parent, bool border = false);

    QPixmap picture() const { return m_picture; }
    void setPicture(const QPixmap& picture);
    void clearPicture() { setPicture({}); }

    // Decodes a picture file at the size the control shows it. False, and no picture, when the file
    // is missing or cannot be read as a picture.
    bool loadPicture(const QString& filePath);

signals:
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QPixmap m_picture;
    bool m_border;
};

// The bordered frame around a pane's photo.
class TabFrame : public QFrame
{
    Q_OBJECT

public:
    explicit TabFrame(QWidget* parent);
};

// The header band: a two-colour gradient behind the header picture.
class GradientPanel : public QWidget
{
    Q_OBJECT

public:
    GradientPanel(QWidget* parent, const QColor& from, const QColor& to);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_from;
    QColor m_to;
};

// A straight line between two points given in layout units of its parent.
class LineControl : public QWidget
{
    Q_OBJECT

public:
    LineControl(QWidget* parent, const QColor& colour);

    float X1() const { return m_x1; }
    float Y1() const { return m_y1; }
    float X2() const { return m_x2; }
    float Y2() const { return m_y2; }
    void setPoints(float x1, float y1, float x2, float y2);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float m_x1 = 0, m_y1 = 0, m_x2 = 0, m_y2 = 0;
    QColor m_colour;
};

} // namespace corvane

Q_DECLARE_METATYPE(corvane::UnitRect)
