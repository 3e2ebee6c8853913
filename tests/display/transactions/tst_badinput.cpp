// Hostile values through every input the station has: central rows, photo files, reader values and
// settings rows. Each gets a clear result; nothing shown or stored is corrupted, nothing crashes.
#include "app/Startup.h"
#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "readers/ReaderDevice.h"
#include "support/HostileJpeg.h"
#include "support/StationRig.h"

#include <QBuffer>
#include <QImageWriter>
#include <QSqlQuery>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

// Each row runs against a station started fresh in init and stopped in cleanup, while people and
// the encoded photos are set up once in initTestCase and shared by all rows.
class TestBadInput : public QObject
{
    Q_OBJECT

    test::StationRig m_station;
    // The 10,000-character name given to person 201; the data row builds the same string, so the
    // pane must show the whole name, not a shortened one.
    const QString m_longName = QString(10000, u'N');
    // Holds photos that take long to encode (P-205, P-209, P-210), made once; each row copies them
    // into the station's users folder.
    QTemporaryDir m_madePhotos;

    // Gives the photo file the station looks up for a student number, e.g. "P-203" becomes
    // P-203.jpg inside the users folder.
    QString photoPath(const QString& ssn)
    {
        return QDir(m_station.folder().usersFolder()).filePath(ssn + u".jpg"_s);
    }

    // Creates or overwrites the file; an empty array leaves a zero-byte file, which is how P-203
    // gets its empty photo.
    void writeBytes(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

private slots:
    // The server-start macro skips the whole test case when no server can be started; the student
    // numbers below double as photo file names and as values the station passes to its queries.
    void initTestCase()
    {
        CORVANE_START_STATION_SERVER_OR_SKIP(m_station);
        auto& server = m_station.server();
        QVERIFY(server.addPerson(u"201"_s, u"P-201"_s, m_longName, u"Grade 7"_s));
        QVERIFY(server.addPerson(u"202"_s, u"P-202"_s, u"Zoë Ñúñez 林 😀"_s, u"Grade\t8\r\n"_s));
        QVERIFY(server.addPerson(u"203"_s, u"P-203"_s, u"Empty Photo"_s, u"x"_s));
        QVERIFY(server.addPerson(u"204"_s, u"P-204"_s, u"Cut Photo"_s, u"x"_s));
        QVERIFY(server.addPerson(u"205"_s, u"P-205"_s, u"Huge Photo"_s, u"x"_s));
        QVERIFY(server.addPerson(u"206"_s, u"P-206"_s, u"Folder Photo"_s, u"x"_s));
        QVERIFY(server.addPerson(u"-5"_s, u"P-NEG"_s, u"Negative Badge"_s, u"x"_s));
        QVERIFY(server.addPerson(u"207"_s, u"/etc/passwd"_s, u"Absolute"_s, u"x"_s));
        QVERIFY(server.addPerson(u"208"_s, u"P-208' or '1'='1"_s, u"Injected"_s, u"x"_s));
        // This remark belongs only to the number built to break a statement; that row expects
        // exactly "only mine", so the quote must not widen the lookup to other rows.
        QVERIFY(server.addRemark(u"P-208' or '1'='1"_s, u"2000-01-01 00:00:00"_s, u"2100-01-01 00:00:00"_s,
                                 u"only mine"_s));
        // The validity range 2000–2100 keeps the remark current whatever the test date.
        QVERIFY(server.addRemark(u"P-201"_s, u"2000-01-01 00:00:00"_s, u"2100-01-01 00:00:00"_s,
                                 QString(1900, u'R')));
        QVERIFY(server.setMarquee({u"Marquee"_s}));
        QVERIFY(server.addPerson(u"209"_s, u"P-209"_s, u"Many Scans"_s, u"x"_s));
        QVERIFY(server.addPerson(u"210"_s, u"P-210"_s, u"Huge Progressive"_s, u"x"_s));

        // Encoded before any station runs (the test's own encoding must not stall the station's
        // loop) and copied into each run's folder.
        QVERIFY(m_madePhotos.isValid());
        // 10,000 × 10,000 is 100 megapixels; in grayscale the fill takes darkCyan's HSV value, so
        // the decoded photo is a grey of that brightness, which is what the check for P-205
        // expects.
        QImage huge(10000, 10000, QImage::Format_Grayscale8);
        huge.fill(QColor(Qt::darkCyan).value());
        QImageWriter writer(m_madePhotos.filePath(u"P-205.jpg"_s), "jpeg");
        writer.setQuality(50);
        QVERIFY(
            writer.write(huge.convertToFormat(QImage::Format_RGB32).convertToFormat(QImage::Format_RGB888)));
        QImage portrait(480, 600, QImage::Format_RGB32);
        portrait.fill(Qt::darkCyan);
        // Both progressive files start from this one small portrait; their rows expect the
        // no-photo picture rather than a decoded image.
        const QByteArray progressive = test::progressiveJpeg(portrait);
        writeBytes(m_madePhotos.filePath(u"P-209.jpg"_s), test::withScans(progressive, 20000));
        writeBytes(m_madePhotos.filePath(u"P-210.jpg"_s), test::announcing(progressive, 12000, 10000));
    }

    // A new station for each row, so a photo or failure left by one row cannot affect the next.
    void init()
    {
        QVERIFY(m_station.startStation());
        m_station.form().Timer2()->stop();
    }

    void cleanup() { m_station.stopStation(); }

    // ownPhoto true expects the photo's own colour, false the no-photo picture; an enroll number
    // with no person shows "---" and a note naming the number.
    void hostileCentralRowsAndPhotoFiles_data()
    {
        QTest::addColumn<QString>("enroll");
        QTest::addColumn<QString>("studNo");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("note");
        QTest::addColumn<bool>("ownPhoto"); // false: the no-photo picture
        QTest::newRow("10,000-character name, 1,900-character remark")
            << u"201"_s << u"P-201"_s << QString(10000, u'N') << QString(1900, u'R') << true;
        QTest::newRow("non-Latin text, control characters")
            << u"202"_s << u"P-202"_s << u"Zoë Ñúñez 林 😀"_s << QString() << true;
        QTest::newRow("zero-byte photo") << u"203"_s << u"P-203"_s << u"Empty Photo"_s << QString() << false;
        QTest::newRow("truncated photo") << u"204"_s << u"P-204"_s << u"Cut Photo"_s << QString() << false;
        QTest::newRow("100-megapixel photo")
            << u"205"_s << u"P-205"_s << u"Huge Photo"_s << QString() << true;
        QTest::newRow("20,000-scan progressive photo")
            << u"209"_s << u"P-209"_s << u"Many Scans"_s << QString() << false;
        QTest::newRow("progressive photo asking for 344 MB")
            << u"210"_s << u"P-210"_s << u"Huge Progressive"_s << QString() << false;
        QTest::newRow("a folder where the photo should be")
            << u"206"_s << u"P-206"_s << u"Folder Photo"_s << QString() << false;
        QTest::newRow("absolute path as number")
            << u"207"_s << u"/etc/passwd"_s << u"Absolute"_s << QString() << false;
        QTest::newRow("number written to break a statement")
            << u"208"_s << u"P-208' or '1'='1"_s << u"Injected"_s << u"only mine"_s << false;
        QTest::newRow("negative enroll number")
            << u"-5"_s << u"P-NEG"_s << u"Negative Badge"_s << QString() << false;
        // The two ends of the signed 32-bit range, 2147483647 and -2147483648, must be reported as
        // typed, without wrapping or clipping.
        QTest::newRow("largest enroll number, not enrolled")
            << u"2147483647"_s << u"---"_s << u"---"_s << u"AC Number - 2147483647.  Not Encoded."_s << false;
        QTest::newRow("smallest enroll number, not enrolled")
            << u"-2147483648"_s << u"---"_s << u"---"_s << u"AC Number - -2147483648.  Not Encoded."_s
            << false;
    }
    void hostileCentralRowsAndPhotoFiles()
    {
        QFETCH(QString, enroll);
        QFETCH(QString, studNo);
        QFETCH(QString, name);
        QFETCH(QString, note);
        QFETCH(bool, ownPhoto);
        const QColor own(Qt::darkCyan);
        // Photos are written again on every row, just before the verification that reads them.
        QVERIFY(m_station.folder().writePhoto(u"P-201.jpg"_s, own));
        QVERIFY(m_station.folder().writePhoto(u"P-202.jpg"_s, own));
        writeBytes(photoPath(u"P-203"_s), {});
        {
            QByteArray jpeg;
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            QImage image(400, 500, QImage::Format_RGB32);
            image.fill(own);
            image.save(&buffer, "JPG");
            // A valid JPEG cut to its first half: of a file of n bytes, n/2 remain, so decoding
            // runs out of data.
            writeBytes(photoPath(u"P-204"_s), jpeg.left(jpeg.size() / 2));
        }
        // A directory sits at the photo's path, so opening it as a file must fail cleanly.
        QDir(m_station.folder().usersFolder()).mkdir(u"P-206.jpg"_s);
        // completeBaseName drops ".jpg" because photoPath adds it back.
        for (const QString& made : QDir(m_madePhotos.path()).entryList(QDir::Files))
            QVERIFY(QFile::copy(m_madePhotos.filePath(made), photoPath(QFileInfo(made).completeBaseName())));

        // However long a photo takes, the links never fall silent meanwhile.
        QTest::failOnWarning(QRegularExpression(u"link closed"_s));
        // The verification comes in at the entrance, so the result is read from the left pane.
        QVERIFY(m_station.verify(Gate::Entrance, enroll));
        Pane& pane = m_station.form().left();
        QCOMPARE(pane.StudNo->text(), studNo);
        QCOMPARE(pane.LName->text(), name);
        QCOMPARE(pane.Note->text(), note);
        QVERIFY(!pane.Image->picture().isNull());
        // Whatever the source size, the picture is scaled to exactly the widget's size.
        QCOMPARE(pane.Image->picture().size(), pane.Image->size());
        const QColor shown = m_station.photoColour(pane.Image);
        // P-205 was written in grayscale, so its expected colour has no hue or saturation, only
        // darkCyan's brightness.
        if (studNo == u"P-205"_s)
            QVERIFY2(test::sameColour(shown, QColor::fromHsv(0, 0, QColor(own).value())),
                     qPrintable(shown.name()));
        else
            QVERIFY2(test::sameColour(shown, ownPhoto ? own : m_station.noPhotoColour),
                     qPrintable(shown.name()));
        // A hidden SQL label means no database failure was shown for any of these rows, and the
        // rig records no boxes.
        QVERIFY(m_station.form().lblSql()->isHidden());
        QVERIFY(m_station.boxes.isEmpty());
    }

    // Six values in the order the handler takes them: year, month, day, hour, minute, second; none
    // of the rows is a real moment.
    void readerClocksThatNameNoMomentStillShowThePerson_data()
    {
        QTest::addColumn<QList<int>>("when");
        QTest::newRow("month 13") << QList<int>{2026, 13, 1, 8, 0, 0};
        QTest::newRow("31 February") << QList<int>{2026, 2, 31, 8, 0, 0};
        QTest::newRow("hour 24") << QList<int>{2026, 2, 1, 24, 0, 0};
        QTest::newRow("all zero") << QList<int>{0, 0, 0, 0, 0, 0};
        QTest::newRow("all negative") << QList<int>{-1, -1, -1, -1, -1, -1};
    }
    // Enroll 202 arrives at the exit reader, so the right pane is checked, and the shown time must
    // come from the station's clock (09:41:07 AM), not from the reader's values.
    void readerClocksThatNameNoMomentStillShowThePerson()
    {
        QFETCH(QList<int>, when);
        const QDateTime stationNow(QDate(2026, 12, 12), QTime(9, 41, 7));
        m_station.stationClock().set(stationNow);
        bool shown = false;
        connect(&m_station.form().station(), &Station::paneShown, this, [&] { shown = true; });
        // The values as a device could send them, through the station's own handler.
        emit m_station.form().DevExit()->AttendanceTransaction(202, 0, 0, 0, when[0], when[1], when[2],
                                                               when[3], when[4], when[5]);
        QTRY_VERIFY(shown);
        Pane& pane = m_station.form().right();
        QCOMPARE(pane.StudNo->text(), u"P-202"_s);
        QCOMPARE(pane.Time->text(), u"09:41:07 AM"_s); // the station's clock stands in
    }

    // The address is stored as raw bytes and the key as text, so each row can put values into the
    // settings table that the settings screen would not accept.
    void hostileSettingsRowsReachNoReaderAndCorruptNothing_data()
    {
        QTest::addColumn<QByteArray>("entranceAddress");
        QTest::addColumn<QString>("entranceKey");
        QTest::newRow("bytes that are no text") << QByteArray("\xFF\xFE\x80 127.0.0.51") << u"5151"_s;
        QTest::newRow("10,000-character address") << QByteArray(10000, '1') << u"5151"_s;
        QTest::newRow("key that is no number") << QByteArray("127.0.0.51") << u"51'51"_s;
        // 99,999,999,999 is beyond 4,294,967,295, the largest unsigned 32-bit value, so no 32-bit
        // key can hold it.
        QTest::newRow("key beyond 32 bits") << QByteArray("127.0.0.51") << u"99999999999"_s;
        QTest::newRow("address with a statement in it")
            << QByteArray("127.0.0.51'; drop table readers; --") << u"5151"_s;
    }
    void hostileSettingsRowsReachNoReaderAndCorruptNothing()
    {
        QFETCH(QByteArray, entranceAddress);
        QFETCH(QString, entranceKey);
        QSqlQuery update(m_station.databases().cnSettings().database());
        // The update has no filter, so it rewrites every readers row; cast as text stores the
        // bytes unchanged even when they are not valid UTF-8.
        update.prepare(u"update readers set IPaddressentrance = cast(? as text), commkeyentrance = ?"_s);
        update.addBindValue(entranceAddress);
        update.addBindValue(entranceKey);
        QVERIFY(update.exec());
        // The entrance must be linked and enabled first, so that its later "links 0 enabled 0"
        // shows the refresh closed it.
        QVERIFY(
            QTest::qWaitFor([&] { return m_station.entrance().status() == u"links 1 enabled 1"_s; }, 5000));
        // "&Refresh": both links close, the hostile entrance row opens nothing, the exit reader comes back.
        QTest::keyClick(&m_station.form(), Qt::Key_R, Qt::AltModifier);
        // The exit reader reopening proves the refresh went on past the hostile entrance row.
        QVERIFY(m_station.exit().waitForLine(u"events enabled"_s, 20000));
        // Waits until the loading dialog has closed before the links are checked.
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 20000);
        QTRY_COMPARE(m_station.entrance().status(), u"links 0 enabled 0"_s);
        QVERIFY(!m_station.form().DevEntrance()->isLinked());
        QVERIFY(m_station.form().DevExit()->isLinked());
        // The exit reader still serves; the stored row is exactly what was put there.
        QVERIFY(m_station.verify(Gate::Exit, u"202"_s));
        QSqlQuery read(m_station.databases().cnSettings().database());
        // Read back as a blob so the comparison is byte for byte, with no text conversion in
        // between.
        QVERIFY(read.exec(u"select cast(IPaddressentrance as blob), commkeyentrance from readers"_s));
        QVERIFY(read.next());
        QCOMPARE(read.value(0).toByteArray(), entranceAddress);
        QCOMPARE(read.value(1).toString(), entranceKey);
        // Only one readers row exists; the statement text in the address did not add or drop any.
        QVERIFY(!read.next());
    }
};

// Creates the application and runs every private slot of TestBadInput, each data row in turn.
QTEST_MAIN(TestBadInput)
#include "tst_badinput.moc"
