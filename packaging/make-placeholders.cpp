// Draws the placeholder pictures a fresh installation starts with: a plain header banner in the
// header band's colours and a neutral no-photo silhouette.
#include <QCoreApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

// Fills a 2000 by 131 image with a gradient whose axis runs along the width, from dark green at
// x=0 to pale blue at x=2000, so each column has one colour and every row is the same.
QImage banner()
{
    QImage image(2000, 131, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, image.width(), 0);
    gradient.setColorAt(0, QColor(0x00, 0x40, 0x00));
    gradient.setColorAt(1, QColor(0xC0, 0xC0, 0xFF));
    painter.fillRect(image.rect(), gradient);
    return image;
}

// A mid-grey head ellipse centred at (120,110) with radii 52 and 60, spanning x 68 to 172 and y 50
// to 170, over shoulders whose curve starts and ends on the bottom edge at x 20 and 220.
QImage noPhoto()
{
    QImage image(240, 300, QImage::Format_RGB32);
    image.fill(QColor(0xD8, 0xD8, 0xD8));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x9A, 0x9A, 0x9A));
    painter.drawEllipse(QPointF(120, 110), 52, 60);
    QPainterPath shoulders;
    shoulders.moveTo(20, 300);
    shoulders.cubicTo(20, 200, 220, 200, 220, 300);
    shoulders.closeSubpath();
    painter.drawPath(shoulders);
    return image;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fputs("usage: corvane-make-placeholders HEADER.jpg NOPHOTO.jpg\n", stderr);
        return 2;
    }
    // The || stops at the first failure, so a banner that cannot be saved leaves the no-photo file
    // unwritten.
    if (!banner().save(QString::fromLocal8Bit(argv[1]), "JPG", 90) ||
        !noPhoto().save(QString::fromLocal8Bit(argv[2]), "JPG", 90)) {
        std::fputs("corvane-make-placeholders: could not write the JPEG files\n", stderr);
        return 1;
    }
    return 0;
}
