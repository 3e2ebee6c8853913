// Makes the demo's pictures and central data, and takes screenshots of the demo's screen.
//   corvane-demo-assets station DIR        header.jpg, Users/nophoto.jpg and the persons' photos
//   corvane-demo-assets sql                the central tables' demo rows, as SQL, on stdout
//   corvane-demo-assets screenshot FILE    the whole screen as PNG (needs a display)
//   corvane-demo-assets screenshot-marquee FILE   the same, once the marquee text is wholly in view
//   corvane-demo-assets photo FILE RRGGBB  a plain photo of one colour (JPEG), easy to find on screen
// Photos are drawn: initials on a coloured background, never a real face.
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTextStream>
#include <QThread>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// One person of the demo. The enroll number is what the SQL rows and the photo file names are
// built from, title holds the grade and section, and hasPhoto says whether station draws a
// portrait for the person.
struct Person
{
    int enroll;
    QString name;
    QString title;
    bool hasPhoto;
};

// Builds the same 40 persons on every call, so the photos from station and the rows from sql
// agree. Enroll numbers run from 1001 to 1040 in list order, and the sections repeat every six
// persons.
QList<Person> people()
{
    const QStringList names = {
        u"Amelia Santos"_s,  u"Benjamin Cruz"_s,  u"Chloe Reyes"_s,      u"Daniel Garcia"_s,
        u"Elena Bautista"_s, u"Felix Mendoza"_s,  u"Grace Villanueva"_s, u"Henry Ramos"_s,
        u"Isabel Navarro"_s, u"Jacob Torres"_s,   u"Katherine Flores"_s, u"Liam Aquino"_s,
        u"Mia Castillo"_s,   u"Noah Fernandez"_s, u"Olivia Domingo"_s,   u"Patrick O'Neil"_s,
        u"Quinn Salazar"_s,  u"Rachel Morales"_s, u"Samuel Gutierrez"_s, u"Tessa Lim"_s,
        u"Ulysses Tan"_s,    u"Valerie Ocampo"_s, u"William Soriano"_s,  u"Ximena Dela Cruz"_s,
        u"Yusuf Rahman"_s,   u"Zoe Manalo"_s,     u"Adrian Pascual"_s,   u"Bianca Lopez"_s,
        u"Carlos Medina"_s,  u"Diana Perez"_s,    u"Ethan Rivera"_s,     u"Fiona Gomez"_s,
        u"Gabriel Sison"_s,  u"Hannah Yap"_s,     u"Ivan Castro"_s,      u"Julia Marquez"_s,
        u"Kevin Aguilar"_s,  u"Lara Jimenez"_s,   u"Marco Velasco"_s,    u"Nina Cortez"_s};
    const QStringList sections = {u"Grade 7 - Rizal"_s, u"Grade 8 - Mabini"_s, u"Grade 9 - Bonifacio"_s,
                                  u"Grade 10 - Luna"_s, u"Grade 11 - STEM"_s,  u"Grade 12 - HUMSS"_s};
    QList<Person> list;
    // i % 13 != 5 leaves out a photo for indices 5, 18 and 31, which are enrolls 1006, 1019 and
    // 1032, so the demo also has persons with no photo file.
    for (int i = 0; i < names.size(); ++i)
        list.append({1001 + i, names[i], sections[i % sections.size()], i % 13 != 5});
    return list;
}

QString ssnOf(int enroll)
{
    // Pads the enroll to four digits after a fixed prefix: 1001 gives "2026-1001" and 7 would give
    // "2026-0007". The same string keys the userinfo and remarks rows and names the photo file,
    // and that is what ties them together.
    return u"2026-%1"_s.arg(enroll, 4, 10, QLatin1Char('0'));
}

QString initials(const QString& name)
{
    // Takes the upper-cased first letter of each space-separated word and keeps at most three, so
    // "ab cd ef gh" gives "ABC". Repeated spaces make no empty word, so front() never sees an
    // empty part.
    QString letters;
    for (const QString& part : name.split(u' ', Qt::SkipEmptyParts))
        letters += part.front().toUpper();
    return letters.left(3);
}

bool drawPortrait(const QString& file, const QString& text, const QColor& colour)
{
    // Draws a 480 by 600 portrait: a vertical gradient from a lighter to a darker shade of colour,
    // with the text centred in bold white. Three letters get a 150 pixel font instead of 190.
    // Returns whether the JPEG, at quality 88, was written.
    QImage image(480, 600, QImage::Format_RGB32);
    QLinearGradient fill(0, 0, 0, image.height());
    fill.setColorAt(0, colour.lighter(130));
    fill.setColorAt(1, colour.darker(130));
    QPainter painter(&image);
    painter.fillRect(image.rect(), fill);
    painter.setPen(Qt::white);
    QFont font(u"Liberation Sans"_s);
    font.setBold(true);
    font.setPixelSize(text.size() > 2 ? 150 : 190);
    painter.setFont(font);
    painter.drawText(image.rect(), Qt::AlignCenter, text);
    painter.end();
    return image.save(file, "JPG", 88);
}

bool drawBanner(const QString& file)
{
    // Draws a 2000 by 143 banner with a green gradient from left to right. A gold circle with
    // letters centred in it sits at the left; the school's name in white and a smaller subtitle
    // below it start to the right of the circle. Returns whether the JPEG was saved.
    QImage image(2000, 143, QImage::Format_RGB32);
    QLinearGradient fill(0, 0, image.width(), 0);
    fill.setColorAt(0, QColor(0x00, 0x40, 0x00));
    fill.setColorAt(1, QColor(0x30, 0x70, 0x30));
    QPainter painter(&image);
    painter.fillRect(image.rect(), fill);
    painter.setPen(QColor(0xFF, 0xD7, 0x00));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRect(24, 12, 118, 118));
    QFont font(u"Liberation Serif"_s);
    font.setBold(true);
    font.setPixelSize(56);
    painter.setFont(font);
    painter.drawText(QRect(24, 12, 118, 118), Qt::AlignCenter, u"SA"_s);
    painter.setPen(Qt::white);
    painter.drawText(QRect(170, 10, 1800, 80), Qt::AlignVCenter | Qt::AlignLeft, u"SAINT AGNES ACADEMY"_s);
    font.setPixelSize(30);
    font.setBold(false);
    painter.setFont(font);
    painter.drawText(QRect(172, 84, 1800, 44), Qt::AlignVCenter | Qt::AlignLeft,
                     u"Gate Monitoring Station"_s);
    painter.end();
    return image.save(file, "JPG", 90);
}

int station(const QString& folder)
{
    // mkpath creates DIR and DIR/Users together and also succeeds when they already exist. A
    // failure here returns 1 before any picture is drawn.
    QDir dir(folder);
    if (!dir.mkpath(u"Users"_s))
        return 1;
    bool ok = drawBanner(dir.filePath(u"header.jpg"_s));
    // Each draw comes before "&& ok", so a failed picture does not stop the later ones from being
    // tried. The result is 1 if any of them failed.
    ok = drawPortrait(dir.filePath(u"Users/nophoto.jpg"_s), u"?"_s, QColor(0x70, 0x70, 0x70)) && ok;
    int hue = 0;
    for (const Person& person : people()) {
        // The hue steps by 47 degrees per person, photo or not, modulo 360: 47, 94, 141 and so on,
        // and the eighth person gets 376 - 360 = 16. Neighbours in the list therefore get clearly
        // different colours.
        hue = (hue + 47) % 360;
        if (person.hasPhoto)
            ok = drawPortrait(dir.filePath(u"Users/"_s + ssnOf(person.enroll) + u".jpg"_s),
                              initials(person.name), QColor::fromHsv(hue, 150, 190)) &&
                 ok;
    }
    return ok ? 0 : 1;
}

// Wraps the text in single quotes for SQL and doubles each quote inside it, so it's becomes
// 'it''s'.
QString literal(const QString& text)
{
    QString escaped = text;
    escaped.replace(u"'"_s, u"''"_s);
    return u'\'' + escaped + u'\'';
}

int sql()
{
    // The SQL script goes to stdout; the stream is flushed when it goes out of scope at the
    // return.
    QTextStream out(stdout);
    const QDateTime now = QDateTime::currentDateTime();
    const auto stamp = [](const QDateTime& t) { return literal(t.toString(u"yyyy-MM-dd HH:mm:ss"_s)); };
    // The three tables are emptied first, so running the script twice leaves one set of demo rows
    // instead of duplicates.
    out << "delete from userinfo; delete from remarks; delete from bottomscroll;\n";
    for (const Person& person : people())
        out << "insert into userinfo values (" << literal(QString::number(person.enroll)) << ", "
            << literal(ssnOf(person.enroll)) << ", " << literal(person.name) << ", " << literal(person.title)
            << ");\n";
    // A remarks row holds the ssn, a start, an end and the text. These rows run from yesterday to
    // two days ahead, so they are current when the script runs; the expired ones below ended three
    // days ago. Times are local, written as yyyy-MM-dd HH:mm:ss.
    const QList<std::pair<int, QString>> current = {
        {1003, u"Fetched by her mother at 11:30 AM today."_s},
        {1007, u"Library books overdue: please see the librarian."_s},
        {1016, u"Excused from P.E. this week."_s}};
    for (const auto& [enroll, text] : current)
        out << "insert into remarks values (" << literal(ssnOf(enroll)) << ", " << stamp(now.addDays(-1))
            << ", " << stamp(now.addDays(2)) << ", " << literal(text) << ");\n";
    const QList<std::pair<int, QString>> expired = {{1001, u"Field trip permit missing."_s},
                                                    {1002, u"Uniform reminder."_s}};
    for (const auto& [enroll, text] : expired)
        out << "insert into remarks values (" << literal(ssnOf(enroll)) << ", " << stamp(now.addDays(-10))
            << ", " << stamp(now.addDays(-3)) << ", " << literal(text) << ");\n";
    out << "insert into bottomscroll values ("
        << literal(u"Welcome to Saint Agnes Academy!"_s) // short, as schools' marquee texts usually are
        << ");\n";
    return 0;
}

int plainPhoto(const QString& file, const QString& colour)
{
    // colour is six hex digits without the hash, such as FF0000 for red. Anything QColor cannot
    // parse returns 2, the same status as a usage error, and a failed save returns 1.
    const QColor fill(u'#' + colour);
    if (!fill.isValid())
        return 2;
    QImage image(300, 400, QImage::Format_RGB32);
    image.fill(fill);
    return image.save(file, "JPEG", 95) ? 0 : 1;
}

int screenshot(const QString& file)
{
    // grabWindow(0) grabs the whole primary screen. With no screen, or when the PNG cannot be
    // written, the status is 1.
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 1;
    return screen->grabWindow(0).save(file, "PNG") ? 0 : 1;
}

// True when the marquee's green text lies wholly inside the bottom rows of the screen.
bool marqueeWhole(const QImage& shot)
{
    // left and right start outside the image, so right stays -1 when no pixel matches.
    int left = shot.width();
    int right = -1;
    // Only the bottom 40 rows are scanned, or all of them if the image is shorter. A pixel counts
    // as marquee text when its green is above 150 and its red and blue are below 80.
    for (int y = qMax(0, shot.height() - 40); y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QRgb p = shot.pixel(x, y);
            if (qGreen(p) > 150 && qRed(p) < 80 && qBlue(p) < 80) {
                left = qMin(left, x);
                right = qMax(right, x);
            }
        }
    }
    // The text must be present and stay more than 10 pixels from both edges. On a shot 1920 pixels
    // wide, a leftmost x of 11 and a rightmost x of 1909 still pass; an x of 10 or 1910 does not.
    return right >= 0 && left > 10 && right < shot.width() - 10;
}

// The screen at a moment when the whole marquee text is in view (at most 30 s of waiting).
int screenshotWholeMarquee(const QString& file)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 1;
    // Grabs the screen again every 100 ms until the text is whole or 30 s have passed. After a
    // timeout the last shot is saved anyway, so a file is still written.
    QDeadlineTimer deadline(30000);
    QImage shot = screen->grabWindow(0).toImage();
    while (!marqueeWhole(shot) && !deadline.hasExpired()) {
        QThread::msleep(100);
        shot = screen->grabWindow(0).toImage();
    }
    return shot.save(file, "PNG") ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // The screenshot commands create their application before QT_QPA_PLATFORM is touched, so they
    // use the real display. The other commands only draw into images, and they are put on the
    // offscreen platform unless a platform is already set. That lets them run without a display
    // while QPainter text still gets the QGuiApplication it needs.
    const QString command = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (command == u"screenshot"_s && argc == 3) {
        QGuiApplication application(argc, argv);
        return screenshot(QString::fromLocal8Bit(argv[2]));
    }
    if (command == u"screenshot-marquee"_s && argc == 3) {
        QGuiApplication application(argc, argv);
        return screenshotWholeMarquee(QString::fromLocal8Bit(argv[2]));
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    if (command == u"station"_s && argc == 3)
        return station(QString::fromLocal8Bit(argv[2]));
    if (command == u"sql"_s && argc == 2)
        return sql();
    if (command == u"photo"_s && argc == 4)
        return plainPhoto(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    // Any other command or argument count prints the usage and returns 2.
    std::fputs("usage: corvane-demo-assets station DIR | sql | screenshot FILE | screenshot-marquee FILE"
               " | photo FILE RRGGBB\n",
               stderr);
    return 2;
}
