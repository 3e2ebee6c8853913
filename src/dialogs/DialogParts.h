#pragma once

#include <QIcon>
#include <QRect>
#include <QString>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace corvane::DialogParts {

// Positions and sizes come in layout units of 1/1440 inch (15 to a pixel at 96 dpi).
int toPixels(const QWidget* widget, int units, Qt::Orientation orientation);
QRect toPixels(const QWidget* widget, int left, int top, int width, int height);

enum class Artwork
{
    OpenDoor,
    CheckMark,
    LinedPage,
};
// 16 by 16 icons drawn at run time.
QIcon icon(Artwork artwork);

// The settings dialogs' controls, placed in layout units on `parent`.
QLabel* label(QWidget* parent, const QString& text, int left, int top, int width, int height);
QLineEdit* flatEdit(QWidget* parent, const QString& objectName, int left, int top, int width, int height);
QPushButton* button(QWidget* parent, const QString& objectName, const QString& caption, Artwork artwork,
                    int left, int top, int width, int height);
QFrame* line(QWidget* parent, int x1, int x2, int y);

// A fixed-size tool window with the given client area, in layout units.
void makeFixedToolWindow(QWidget* dialog, const QString& caption, int width, int height);
void centreOnScreen(QWidget* dialog);

} // namespace corvane::DialogParts
