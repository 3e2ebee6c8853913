#include "eventloop/AsyncWait.h"
#include "station/PhotoLoader.h"
#include "support/HostileJpeg.h"
#include "support/ProgramFolderFixture.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSemaphore>
#include <QtTest>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

// Journal lines of the display category, collected while a test looks.
QStringList g_displayWarnings;
QtMessageHandler g_previousHandler = nullptr;

void collectDisplayWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && qstrcmp(context.category, "corvane.display") == 0)
        g_displayWarnings << message;
    g_previousHandler(type, context, message);
}

} // namespace

namespace {

const QColor kTop(220, 30, 30);
const QColor kBottom(30, 30, 220);
const QColor kNoPhoto(Qt::gray);
const QColor kOther(30, 200, 30);

// A portrait whose upper half and lower half differ, so a sideways or upside-down result shows.
QImage uprightPortrait(const QColor& top = kTop, const QColor& bottom = kBottom)
{
    QImage image(300, 400, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, 300, 200, top);
    painter.fillRect(0, 200, 300, 200, bottom);
    return image;
}

enum class Encoding
{
    Baseline,
    Progressive,
    Cmyk,
    Grayscale
};

// Encoded with libjpeg itself, as cameras and editors write these variants.
QByteArray encodeJpeg(const QImage& source, Encoding encoding)
{
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(image.width());
    cinfo.image_height = static_cast<JDIMENSION>(image.height());
    switch (encoding) {
    case Encoding::Grayscale:
        cinfo.input_components = 1;
        cinfo.in_color_space = JCS_GRAYSCALE;
        break;
    case Encoding::Cmyk:
        cinfo.input_components = 4;
        cinfo.in_color_space = JCS_CMYK;
        break;
    default:
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
    }
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    if (encoding == Encoding::Progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(image.width() * cinfo.input_components));
    for (int y = 0; y < image.height(); ++y) {
        const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = pixels[x];
            JSAMPLE* out = row.data() + x * cinfo.input_components;
            if (encoding == Encoding::Grayscale) {
                out[0] = static_cast<JSAMPLE>(qGray(p));
            } else if (encoding == Encoding::Cmyk) {
                // Adobe's inverted CMYK, as Photoshop and print workflows store it.
                out[0] = static_cast<JSAMPLE>(qRed(p));
                out[1] = static_cast<JSAMPLE>(qGreen(p));
                out[2] = static_cast<JSAMPLE>(qBlue(p));
                out[3] = 255;
            } else {
                out[0] = static_cast<JSAMPLE>(qRed(p));
                out[1] = static_cast<JSAMPLE>(qGreen(p));
                out[2] = static_cast<JSAMPLE>(qBlue(p));
            }
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    QByteArray bytes(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(size));
    std::free(buffer);
    return bytes;
}

// The JPEG with an EXIF block right after its start marker holding only the orientation tag, as a
// phone writes a portrait it stored sideways.
QByteArray withOrientation(const QByteArray& jpeg, quint16 orientation)
{
    QByteArray tiff = QByteArrayLiteral("MM\x00\x2A\x00\x00\x00\x08"); // big-endian, IFD0 at 8
    tiff += QByteArrayLiteral("\x00\x01");                             // one entry
    tiff += QByteArrayLiteral("\x01\x12\x00\x03\x00\x00\x00\x01");     // Orientation, SHORT, 1
    tiff += char(orientation >> 8);
    tiff += char(orientation & 0xFF);
    tiff += QByteArrayLiteral("\x00\x00\x00\x00\x00\x00"); // padding, no next IFD
    const QByteArray payload = QByteArrayLiteral("Exif\x00\x00") + tiff;
    QByteArray segment = QByteArrayLiteral("\xFF\xE1");
    const int length = payload.size() + 2;
    segment += char(length >> 8);
    segment += char(length & 0xFF);
    segment += payload;
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// What phones and editors leave after the end marker: a vendor block and padding, with no end
// marker of its own near the end of the file.
QByteArray withTrailingData(const QByteArray& jpeg, int bytes)
{
    QByteArray tail(bytes, '\0');
    for (int i = 0; i < bytes; ++i)
        tail[i] = char((i * 37 + 11) % 0xFF); // never 0xFF, so no marker hides in it
    return jpeg + tail;
}

QByteArray png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A file the test puts under the program's folder; a name ending in "/" is a folder.
struct PhotoFile
{
    QString name;
    QByteArray bytes;
};

} // namespace

Q_DECLARE_METATYPE(PhotoFile)

class TestPhotoLoader : public QObject
{
    Q_OBJECT

    // What the cases' waits belong to.
    WaitsInProgress m_waits;
    const QSize m_shown{265, 277};

private slots:
    void whatThePaneShows_data()
    {
        QTest::addColumn<QList<PhotoFile>>("files");
        QTest::addColumn<QString>("ssn");
        QTest::addColumn<QColor>("top"); // expected colour of the upper and the lower half
        QTest::addColumn<QColor>("bottom");

        const QImage upright = uprightPortrait();
        const QByteArray baseline = encodeJpeg(upright, Encoding::Baseline);
        const auto one = [](const QString& name, const QByteArray& bytes) {
            return QList<PhotoFile>{{name, bytes}};
        };
        const QColor greyTop = QColor(qGray(kTop.rgb()), qGray(kTop.rgb()), qGray(kTop.rgb()));
        const QColor greyBottom = QColor(qGray(kBottom.rgb()), qGray(kBottom.rgb()), qGray(kBottom.rgb()));

        QTest::newRow("baseline") << one(u"S-1.jpg"_s, baseline) << u"S-1"_s << kTop << kBottom;
        QTest::newRow("progressive") << one(u"S-1.jpg"_s, encodeJpeg(upright, Encoding::Progressive))
                                     << u"S-1"_s << kTop << kBottom;
        QTest::newRow("CMYK") << one(u"S-1.jpg"_s, encodeJpeg(upright, Encoding::Cmyk)) << u"S-1"_s << kTop
                              << kBottom;
        QTest::newRow("grayscale") << one(u"S-1.jpg"_s, encodeJpeg(upright, Encoding::Grayscale)) << u"S-1"_s
                                   << greyTop << greyBottom;
        // Stored turned a quarter to the left, to be shown turned right (6), and the other way (8).
        QTest::newRow("EXIF orientation 6")
            << one(u"S-1.jpg"_s,
                   withOrientation(
                       encodeJpeg(upright.transformed(QTransform().rotate(-90)), Encoding::Baseline), 6))
            << u"S-1"_s << kTop << kBottom;
        QTest::newRow("EXIF orientation 8")
            << one(u"S-1.jpg"_s,
                   withOrientation(
                       encodeJpeg(upright.transformed(QTransform().rotate(90)), Encoding::Baseline), 8))
            << u"S-1"_s << kTop << kBottom;
        QTest::newRow("4 KiB after the end marker")
            << one(u"S-1.jpg"_s, withTrailingData(baseline, 4096)) << u"S-1"_s << kTop << kBottom;
        QTest::newRow("cut in half") << one(u"S-1.jpg"_s, baseline.left(baseline.size() / 2)) << u"S-1"_s
                                     << kNoPhoto << kNoPhoto;
        QTest::newRow("cut in half, then 4 KiB of zeros")
            << one(u"S-1.jpg"_s, baseline.left(baseline.size() / 2) + QByteArray(4096, '\0')) << u"S-1"_s
            << kNoPhoto << kNoPhoto;
        QTest::newRow("zero bytes") << one(u"S-1.jpg"_s, QByteArray()) << u"S-1"_s << kNoPhoto << kNoPhoto;
        QTest::newRow("PNG saved as .jpg") << one(u"S-1.jpg"_s, png(upright)) << u"S-1"_s << kTop << kBottom;
        QTest::newRow("header announcing 30000 x 30000")
            << one(u"S-1.jpg"_s,
                   test::announcing(encodeJpeg(QImage(uprightPortrait().scaled(16, 16)), Encoding::Baseline),
                                    30000, 30000))
            << u"S-1"_s << kNoPhoto << kNoPhoto;

        // Names as Windows shares keep them.
        const QByteArray other = encodeJpeg(uprightPortrait(kOther, kOther), Encoding::Baseline);
        QTest::newRow("upper-case extension")
            << one(u"S-1001.JPG"_s, baseline) << u"S-1001"_s << kTop << kBottom;
        QTest::newRow("mixed-case name") << one(u"s-1001.Jpg"_s, baseline) << u"S-1001"_s << kTop << kBottom;
        QTest::newRow("exact name wins over another case")
            << QList<PhotoFile>{{u"S-1.JPG"_s, other}, {u"S-1.jpg"_s, baseline}} << u"S-1"_s << kTop
            << kBottom;
        QTest::newRow("exact name wins, listed first")
            << QList<PhotoFile>{{u"S-1.jpg"_s, baseline}, {u"s-1.jpg"_s, other}} << u"S-1"_s << kTop
            << kBottom;
        QTest::newRow("another extension")
            << one(u"S-1001.jpeg"_s, baseline) << u"S-1001"_s << kNoPhoto << kNoPhoto;
        QTest::newRow("longer name") << one(u"S-1001.JPG.bak"_s, baseline) << u"S-1001"_s << kNoPhoto
                                     << kNoPhoto;
        QTest::newRow("prefix of the name")
            << one(u"S-10011.JPG"_s, baseline) << u"S-1001"_s << kNoPhoto << kNoPhoto;
        QTest::newRow("folder of that name")
            << one(u"S-1001.JPG/"_s, {}) << u"S-1001"_s << kNoPhoto << kNoPhoto;
        QTest::newRow("beside Users, not in it")
            << one(u"../S-1001.JPG"_s, baseline) << u"S-1001"_s << kNoPhoto << kNoPhoto;
        QTest::newRow("pattern characters in the number")
            << one(u"S-1x.JPG"_s, baseline) << u"S-1*"_s << kNoPhoto << kNoPhoto;
    }

    void whatThePaneShows()
    {
        QFETCH(QList<PhotoFile>, files);
        QFETCH(QString, ssn);
        QFETCH(QColor, top);
        QFETCH(QColor, bottom);
        test::ProgramFolderFixture folder;
        PhotoLoader::PhotoThreads threads(m_waits);
        QVERIFY(folder.writeNoPhoto(kNoPhoto));
        const QDir users(folder.usersFolder());
        for (const PhotoFile& file : files) {
            if (file.name.endsWith(u'/')) {
                QVERIFY(users.mkpath(file.name));
                continue;
            }
            QFile out(users.filePath(file.name));
            QVERIFY(out.open(QIODevice::WriteOnly));
            QCOMPARE(out.write(file.bytes), file.bytes.size());
        }

        const QImage shown = QCoro::waitFor(
            PhotoLoader::personPhotoOrNoPhoto({folder.programFolder(), &threads}, ssn, m_shown));
        QCOMPARE(shown.size(), m_shown);
        const QColor upper = shown.pixelColor(shown.width() / 2, shown.height() / 4);
        const QColor lower = shown.pixelColor(shown.width() / 2, shown.height() * 3 / 4);
        QVERIFY2(test::sameColour(upper, top), qPrintable(u"upper half "_s + upper.name()));
        QVERIFY2(test::sameColour(lower, bottom), qPrintable(u"lower half "_s + lower.name()));
    }

    // Files built to keep the decoder busy for minutes or to make it ask for hundreds of megabytes
    // are refused from their headers: the no-photo picture, and one journal line per file.
    void hostileFilesAreRefusedAndJournaledOnce_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        const QByteArray progressive = test::progressiveJpeg(uprightPortrait());
        QTest::newRow("20,000 scans") << test::withScans(progressive, 20000) << u"20000 scans"_s;
        QTest::newRow("101 scans") << test::withScans(progressive, 101) << u"101 scans"_s;
        QTest::newRow("progressive, announcing 12000 x 10000")
            << test::announcing(progressive, 12000, 10000) << u"MB of memory"_s;
        QTest::newRow("valid headers, then 64 KiB of noise")
            << test::headersThenNoise(encodeJpeg(uprightPortrait(), Encoding::Baseline), 65536)
            << u"cut off"_s;
    }
    void hostileFilesAreRefusedAndJournaledOnce()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QVERIFY(!bytes.isEmpty());
        test::ProgramFolderFixture folder;
        PhotoLoader::PhotoThreads threads(m_waits);
        QVERIFY(folder.writeNoPhoto(kNoPhoto));
        QFile out(QDir(folder.usersFolder()).filePath(u"S-9.jpg"_s));
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(bytes), bytes.size());
        out.close();

        g_displayWarnings.clear();
        g_previousHandler = qInstallMessageHandler(collectDisplayWarnings);
        const QImage first = QCoro::waitFor(
            PhotoLoader::personPhotoOrNoPhoto({folder.programFolder(), &threads}, u"S-9"_s, m_shown));
        const QImage second = QCoro::waitFor(
            PhotoLoader::personPhotoOrNoPhoto({folder.programFolder(), &threads}, u"S-9"_s, m_shown));
        qInstallMessageHandler(g_previousHandler);

        for (const QImage& shown : {first, second}) {
            QCOMPARE(shown.size(), m_shown);
            QVERIFY(test::sameColour(shown.pixelColor(m_shown.width() / 2, m_shown.height() / 4), kNoPhoto));
        }
        QCOMPARE(g_displayWarnings.size(), 1);
        QVERIFY2(g_displayWarnings.first().contains(u"S-9.jpg"_s) &&
                     g_displayWarnings.first().contains(reason),
                 qPrintable(g_displayWarnings.first()));
    }

    // A decode that outlasts its bound is given up while the window's loop keeps running; the
    // photo thread finishes it later. While two given-up decodes still run, a third photo is not even
    // started.
    void aSlowDecodeIsGivenUpWhileTheWindowRuns()
    {
        test::ProgramFolderFixture folder;
        const QString path = QDir(folder.usersFolder()).filePath(u"S-1.jpg"_s);
        {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(encodeJpeg(uprightPortrait(), Encoding::Baseline));
        }
        QSemaphore held;
        QSemaphore entered;
        // Made after the semaphores its held decodes use, so it waits for them before they go.
        PhotoLoader::PhotoThreads threads(m_waits);
        threads.setDecodeStartingHook([&] {
            entered.release();
            held.acquire();
        });
        int ticks = 0;
        QTimer ticking;
        connect(&ticking, &QTimer::timeout, this, [&] { ++ticks; });
        ticking.start(1);

        const PhotoLoader::Decoded first = QCoro::waitFor(threads.decode(path, m_shown, 200));
        QVERIFY(first.image.isNull());
        QVERIFY2(first.refusal.contains(u"longer than 200 ms"_s), qPrintable(first.refusal));
        QVERIFY(ticks > 0);
        const PhotoLoader::Decoded second = QCoro::waitFor(threads.decode(path, m_shown, 200));
        QVERIFY(second.image.isNull());
        QVERIFY(entered.tryAcquire(2));
        const PhotoLoader::Decoded third = QCoro::waitFor(threads.decode(path, m_shown, 200));
        QVERIFY2(third.refusal.contains(u"2 earlier photos are still being decoded"_s),
                 qPrintable(third.refusal));

        threads.setDecodeStartingHook({});
        held.release(2);
        PhotoLoader::Decoded later;
        QVERIFY(QTest::qWaitFor([&] {
            later = QCoro::waitFor(threads.decode(path, m_shown));
            return !later.image.isNull();
        }));
        QVERIFY(test::sameColour(later.image.pixelColor(m_shown.width() / 2, m_shown.height() / 4), kTop));
    }
};

QTEST_MAIN(TestPhotoLoader)
#include "tst_photoloader.moc"
