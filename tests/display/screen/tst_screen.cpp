#include "XvfbServer.h"
#include "app/Startup.h"
#include "data/DBConnection.h"
#include "data/StationClock.h"
#include "support/StationRig.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QtTest>
#include <cstdlib>
#include <xcb/xcb.h>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

// What the X server shows in a widget's rectangle (local coordinates), taken from the root window.
QImage onScreen(const QWidget* widget, const QRect& local)
{
    const QPoint global = widget->mapToGlobal(local.topLeft());
    return widget->screen()
        ->grabWindow(0, global.x(), global.y(), local.width(), local.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

bool near(QRgb pixel, const QColor& colour, int tolerance)
{
    return qAbs(qRed(pixel) - colour.red()) <= tolerance &&
           qAbs(qGreen(pixel) - colour.green()) <= tolerance &&
           qAbs(qBlue(pixel) - colour.blue()) <= tolerance;
}

int pixelsNear(const QImage& image, const QColor& colour, int tolerance)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            count += near(line[x], colour, tolerance) ? 1 : 0;
    }
    return count;
}

int redPixels(const QImage& image)
{
    return pixelsNear(image, QColor(255, 0, 0), 70);
}

// The marquee line as it must look: the bar's black with the text drawn, in the marquee's font and
// colour, at its left edge x.
QImage expectedMarquee(const PackLabel* label, int barWidth, int x)
{
    QImage image(barWidth, label->height(), QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setFont(label->font());
    painter.setPen(label->textColour());
    painter.drawText(QRect(x, 0, label->width(), label->height()), Qt::AlignLeft | Qt::AlignTop,
                     label->text());
    return image;
}

// Pixels that differ clearly between two images of one size.
qint64 differingPixels(const QImage& a, const QImage& b)
{
    qint64 count = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* lineA = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* lineB = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            count += near(lineA[x], QColor(lineB[x]), 80) ? 0 : 1;
    }
    return count;
}

// The rectangle holding every pixel of that colour, empty when there is none.
QRect boundingBox(const QImage& image, const QColor& colour, int tolerance)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (near(line[x], colour, tolerance))
                box |= QRect(x, y, 1, 1);
    }
    return box;
}

// An X connection of the test's own: what it changes reaches the station only through the server,
// as a window manager's or a compositor's change would.
class OtherClient
{
public:
    OtherClient() : m_connection(xcb_connect(nullptr, nullptr)) {}
    ~OtherClient() { xcb_disconnect(m_connection); }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    bool resize(WId window, const QSize& size)
    {
        if (xcb_connection_has_error(m_connection))
            return false;
        const uint32_t values[] = {uint32_t(size.width()), uint32_t(size.height())};
        const xcb_void_cookie_t cookie = xcb_configure_window_checked(
            m_connection, xcb_window_t(window), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
        const bool done = error == nullptr;
        std::free(error);
        return done;
    }

    QSize sizeOf(WId window)
    {
        if (xcb_connection_has_error(m_connection))
            return {};
        xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(
            m_connection, xcb_get_geometry(m_connection, xcb_drawable_t(window)), nullptr);
        if (!reply)
            return {};
        const QSize size(reply->width, reply->height);
        std::free(reply);
        return size;
    }

private:
    xcb_connection_t* m_connection;
};

} // namespace

class TestScreen : public QObject
{
    Q_OBJECT

    test::StationRig m_station;

    // The marquee row on screen against the text drawn where the label stands. The screen may lag
    // the label by the steps not yet painted (more on a busy machine), so the best of the nearby
    // positions counts.
    qint64 marqueeMismatch(int* shownAt)
    {
        MainForm& form = m_station.form();
        const PackLabel* label = form.Label1();
        const QWidget* bar = form.Picture1();
        // The marquee stands still for the look: a screen taken between a step's pixel copy and
        // the repaint of the strip it uncovered shows a frame half-way, which is no smear. A smear
        // stays on the screen once the marquee has stopped; the look waits until two takes agree.
        form.Timer3()->stop();
        const QRect strip(0, label->y(), bar->width(), label->height());
        QImage shown;
        for (int take = 0; take < 100; ++take) {
            QCoreApplication::processEvents();
            const QImage now = onScreen(bar, strip);
            if (now == shown)
                break;
            shown = now;
        }
        form.Timer3()->start();
        const int at = label->x();
        qint64 best = std::numeric_limits<qint64>::max();
        for (int x = at - 120; x <= at + 120; ++x) {
            const qint64 wrong = differingPixels(shown, expectedMarquee(label, bar->width(), x));
            if (wrong < best) {
                best = wrong;
                *shownAt = x;
            }
        }
        return best;
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), u"xcb"_s);
        CORVANE_START_STATION_SERVER_OR_SKIP(m_station);
        QVERIFY(m_station.server().addPerson(u"101"_s, u"S-101"_s, u"Ann Reyes"_s, u"Grade 7"_s));
        QVERIFY(m_station.server().addPerson(u"102"_s, u"S-102"_s, u"Ben Cruz"_s, u"Grade 8"_s));
    }

    void init()
    {
        QVERIFY(m_station.server().restart());
        QVERIFY(m_station.startStation());
        QVERIFY(m_station.folder().writePhoto(u"S-101.jpg"_s, Qt::red));
        QCOMPARE(m_station.form().screen()->geometry(), QRect(0, 0, 1920, 1080));
        QCOMPARE(m_station.form().geometry(), QRect(0, 0, 1920, 1080));
    }

    void cleanup() { m_station.stopStation(); }

    void theMarqueeIsReadableAtEveryMoment_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("shorter than the bar") << u"Welcome to Northfield High School"_s;
        QTest::newRow("longer than the screen")
            << u"Welcome to Northfield High School - the library is open until six, buses leave from the "
               u"north gate, and the science fair is on Friday in the main hall - have a good day"_s;
    }
    void theMarqueeIsReadableAtEveryMoment()
    {
        QFETCH(QString, text);
        MainForm& form = m_station.form();
        form.Label1()->setText(text);
        const int barWidth = form.Picture1()->width();
        const qint64 stripPixels = qint64(barWidth) * form.Label1()->height();
        QVERIFY(text.size() < 40 ? form.Label1()->width() < barWidth / 2 : form.Label1()->width() > barWidth);

        // Moments spread over the text's way across the bar, the re-entry from the right included.
        int looks = 0;
        for (int moment = 0; moment < 6; ++moment) {
            QVERIFY(++looks < 60);
            const int from = form.Label1()->x();
            QVERIFY(QTest::qWaitFor([&] { return qAbs(form.Label1()->x() - from) >= 180; }, 10000));
            // Right at the jump back to the right edge the screen may still show the last frame
            // before it, far from where the label now stands; the text is out of view there anyway.
            const int at = form.Label1()->x();
            if (at > barWidth - 240 || at + form.Label1()->width() < 240) {
                --moment;
                continue;
            }
            int shownAt = 0;
            const qint64 wrong = marqueeMismatch(&shownAt);
            QVERIFY2(wrong * 200 < stripPixels, // under half a percent: antialiasing, not a smear
                     qPrintable(u"moment %1: %2 of %3 pixels wrong, text at %4"_s.arg(moment)
                                    .arg(wrong)
                                    .arg(stripPixels)
                                    .arg(shownAt)));
        }
    }

    void aVerifiedPersonShowsOnScreen()
    {
        MainForm& form = m_station.form();
        QVERIFY(m_station.verify(Gate::Entrance, u"101 2026-03-09 07:45:12"_s));
        ImageBox* photo = form.LImage();
        PackLabel* name = form.LLName();
        const QRect photoCentre(photo->width() / 2 - 10, photo->height() / 2 - 10, 20, 20);
        QTRY_VERIFY(pixelsNear(onScreen(photo, photoCentre), QColor(Qt::red), 24) == 400);
        // The name's own colour, on the window's grey.
        QTRY_VERIFY(pixelsNear(onScreen(name, name->rect()), QColor(0xC0, 0x40, 0x00), 40) > 50);

        // A number no one carries: the no-photo picture, not the last person's photo.
        QVERIFY(m_station.verify(Gate::Entrance, u"999 2026-03-09 07:45:20"_s));
        QTRY_VERIFY(pixelsNear(onScreen(photo, photoCentre), m_station.noPhotoColour, 24) == 400);
    }

    void theStatusLineIsRedOnlyWhereSomethingIsDown()
    {
        MainForm& form = m_station.form();
        const auto statusLine = [&] {
            const PackLabel* label = form.Reader1();
            return onScreen(&form, QRect(0, label->y(), form.width(), label->height()));
        };
        const auto redIn = [&](const PackLabel* label) {
            const QImage line = statusLine();
            return redPixels(line.copy(label->x(), 0, label->width(), line.height()));
        };
        QTRY_COMPARE(redPixels(statusLine()), 0);

        m_station.server().stop();
        m_station.exit().kill();
        QVERIFY(m_station.advanceClock(180));
        QTRY_VERIFY_WITH_TIMEOUT(redIn(form.Reader2()) > 30 && redIn(form.lblSql()) > 30, 15000);
        const QImage line = statusLine();
        QCOMPARE(redPixels(line), redIn(form.Reader2()) + redIn(form.lblSql()));
        QCOMPARE(redIn(form.Reader1()), 0);
    }

    void aWindowResizedAfterStartUpIsLaidOutForItsNewSize()
    {
        MainForm& form = m_station.form();
        QVERIFY(m_station.folder().writePhoto(u"S-102.jpg"_s, Qt::blue));
        QVERIFY(m_station.verify(Gate::Entrance, u"101 2026-03-09 07:45:12"_s));
        QVERIFY(m_station.verify(Gate::Exit, u"102 2026-03-09 07:45:14"_s));
        const int layoutsBefore = form.sizeChangeLayouts();

        // The size the window system settles on after the start-up tick's layout.
        const QSize settled(1600, 900);
        OtherClient other;
        QVERIFY(other.resize(form.winId(), settled));
        QTRY_COMPARE_WITH_TIMEOUT(form.size(), settled, 10000);
        QCOMPARE(other.sizeOf(form.winId()), settled);

        // The layout as the server shows it: each photo in the middle of its half of the new width,
        // the bottom bar at the new bottom.
        const auto onWindow = [&](const QWidget* widget) {
            return QRect(widget->mapTo(&form, QPoint(0, 0)), widget->size());
        };
        const int barHeight = qRound(1095 * form.logicalDpiY() / 1440.0);
        QString seen;
        QImage shot;
        const auto laidOutOnScreen = [&] {
            shot = onScreen(&form, QRect(QPoint(0, 0), settled));
            const QRect entrance = boundingBox(shot, Qt::red, 24);
            const QRect exit = boundingBox(shot, Qt::blue, 24);
            const QRgb barTop = shot.pixel(2, settled.height() - barHeight);
            const QRgb aboveBar = shot.pixel(2, settled.height() - barHeight - 1);
            const QRgb barBottom = shot.pixel(2, settled.height() - 1);
            seen = u"entrance photo %1,%2 %3x%4, exit photo %5,%6 %7x%8"_s.arg(entrance.x())
                       .arg(entrance.y())
                       .arg(entrance.width())
                       .arg(entrance.height())
                       .arg(exit.x())
                       .arg(exit.y())
                       .arg(exit.width())
                       .arg(exit.height());
            return entrance == onWindow(form.LImage()) && exit == onWindow(form.RImage()) &&
                   qAbs(entrance.center().x() - settled.width() / 4) <= 2 &&
                   qAbs(exit.center().x() - settled.width() * 3 / 4) <= 2 &&
                   exit.left() > settled.width() / 2 && entrance.right() < settled.width() / 2 &&
                   near(barTop, Qt::black, 8) && near(barBottom, Qt::black, 8) &&
                   !near(aboveBar, Qt::black, 8);
        };
        if (!QTest::qWaitFor(laidOutOnScreen, 10000)) {
            const QString taken = QDir::temp().filePath(u"tst_screen-resized.png"_s);
            shot.save(taken);
            QFAIL(qPrintable(seen + u"; the screen as taken: "_s + taken));
        }
        QCOMPARE(form.sizeChangeLayouts(), layoutsBefore + 1);
    }
};

int main(int argc, char** argv)
{
    test::XvfbServer xvfb;
    QString error;
    if (!xvfb.start(u"1920x1080x24"_s, &error)) {
        std::fprintf(stdout, "SKIP: %s\n", qPrintable(error));
        return 77;
    }
    qputenv("DISPLAY", xvfb.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    TestScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screen.moc"
