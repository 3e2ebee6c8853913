#include "eventloop/AsyncWait.h"
#include "station/PersonView.h"
#include "station/PhotoLoader.h"
#include "support/ProgramFolderFixture.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

class TestPersonView : public QObject
{
    Q_OBJECT

    // What the cases' waits belong to.
    WaitsInProgress m_waits;
    const QSize m_shown{265, 277};

private slots:
    void onlyPlainFileNamesReachTheFileSystem_data()
    {
        QTest::addColumn<QString>("ssn");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("plain") << u"2026-0001"_s << true;
        QTest::newRow("quote and blank") << u"O'Neil 2"_s << true;
        QTest::newRow("dots inside a name") << u"a..b"_s << true;
        QTest::newRow("parent folder") << u"../x"_s << false;
        QTest::newRow("dot dot alone") << u".."_s << false;
        QTest::newRow("dot alone") << u"."_s << false;
        QTest::newRow("absolute") << u"/etc/passwd"_s << false;
        QTest::newRow("backslash") << u"..\\x"_s << false;
        QTest::newRow("newline") << u"x\ny"_s << false;
        QTest::newRow("nul") << u"x\0y"_s << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("very long") << QString(5000, u'x') << false;
    }
    void onlyPlainFileNamesReachTheFileSystem()
    {
        QFETCH(QString, ssn);
        QFETCH(bool, allowed);
        test::ProgramFolderFixture folder;
        const auto path = PhotoLoader::personPhotoPath(folder.programFolder(), ssn);
        QCOMPARE(path.has_value(), allowed);
        if (allowed)
            QCOMPARE(*path, QDir(folder.usersFolder()).filePath(ssn + u".jpg"_s));
    }

    void photosAreDecodedAtTheSizeShown()
    {
        test::ProgramFolderFixture folder;
        QVERIFY(folder.writePhoto(u"big.jpg"_s, Qt::darkCyan, 4000, 3000));
        const QImage photo =
            PhotoLoader::loadForDisplay(QDir(folder.usersFolder()).filePath(u"big.jpg"_s), m_shown);
        QCOMPARE(photo.size(), m_shown);
        QVERIFY(test::sameColour(test::centreColour(photo), QColor(Qt::darkCyan)));
    }

    void whatAPaneShows_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("ssn");
        QTest::addColumn<QByteArray>("photoFile"); // "" none, "jpeg" a real photo, else raw bytes
        QTest::addColumn<QString>("studNo");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QColor>("colour");
        const int found = int(PersonLookup::Outcome::Found);
        const int notEnrolled = int(PersonLookup::Outcome::NotEnrolled);
        const int failed = int(PersonLookup::Outcome::Failed);
        const QColor photo(Qt::red);
        const QColor noPhoto(Qt::gray);
        QTest::newRow("found with photo")
            << found << u"S1"_s << QByteArray("jpeg") << u"S1"_s << u"Dentist"_s << photo;
        QTest::newRow("found without photo file")
            << found << u"S1"_s << QByteArray() << u"S1"_s << u"Dentist"_s << noPhoto;
        QTest::newRow("corrupt photo file")
            << found << u"S1"_s << QByteArray("\xFF\xD8 not really a jpeg", 20) << u"S1"_s << u"Dentist"_s
            << noPhoto;
        QTest::newRow("empty photo file")
            << found << u"S1"_s << QByteArray("\0", 1).left(0) << u"S1"_s << u"Dentist"_s << noPhoto;
        QTest::newRow("number that names no file")
            << found << u"../x"_s << QByteArray() << u"../x"_s << u"Dentist"_s << noPhoto;
        QTest::newRow("not enrolled") << notEnrolled << QString() << QByteArray() << u"---"_s
                                      << u"AC Number - 42.  Not Encoded."_s << noPhoto;
        QTest::newRow("lookup failed half-way") << failed << u"S1"_s << QByteArray("jpeg") << u"---"_s
                                                << u"AC Number - 42.  Not Encoded."_s << noPhoto;
    }
    void whatAPaneShows()
    {
        QFETCH(int, outcome);
        QFETCH(QString, ssn);
        QFETCH(QByteArray, photoFile);
        QFETCH(QString, studNo);
        QFETCH(QString, note);
        QFETCH(QColor, colour);
        test::ProgramFolderFixture folder;
        PhotoLoader::PhotoThreads threads(m_waits);
        QVERIFY(folder.writeNoPhoto(Qt::gray));
        if (photoFile == "jpeg") {
            QVERIFY(folder.writePhoto(u"S1.jpg"_s, Qt::red));
        } else if (!photoFile.isNull() && !ssn.contains(u'/')) {
            QFile file(QDir(folder.usersFolder()).filePath(ssn + u".jpg"_s));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(photoFile);
        }
        // A file where a hostile number would lead must never be read.
        QVERIFY(folder.writePhoto(u"../x.jpg"_s, Qt::blue));

        PersonLookup lookup;
        lookup.outcome = PersonLookup::Outcome(outcome);
        lookup.ssn = ssn;
        lookup.name = u"Ann"_s;
        lookup.title = u"Grade 7"_s;
        lookup.remark = u"Dentist"_s;
        const PaneContent content =
            QCoro::waitFor(PersonView::forLookup({folder.programFolder(), &threads}, lookup, 42, m_shown));
        QCOMPARE(content.studNo, studNo);
        QCOMPARE(content.note, note);
        QCOMPARE(content.name, studNo == u"---"_s ? u"---"_s : u"Ann"_s);
        QCOMPARE(content.photo.size(), m_shown);
        QVERIFY2(test::sameColour(test::centreColour(content.photo), colour),
                 qPrintable(test::centreColour(content.photo).name()));
    }

    void aMissingNoPhotoPictureLeavesThePhotoEmpty()
    {
        test::ProgramFolderFixture folder;
        PhotoLoader::PhotoThreads threads(m_waits);
        const PaneContent content =
            QCoro::waitFor(PersonView::placeholder({folder.programFolder(), &threads}, 7, m_shown));
        QCOMPARE(content.studNo, u"---"_s);
        QVERIFY(content.photo.isNull());
    }
};

QTEST_MAIN(TestPersonView)
#include "tst_personview.moc"
