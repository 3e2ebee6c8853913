// SerialLineReader over real pseudo-terminals: the test holds the master side and plays the card
// reader; the station's reader opens the other side through a symbolic link, as it would a
// /dev/serial/by-id/ name.
#include "readers/SerialLineReader.h"
#include "readers/TtyPort.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

// Ends every row: once it has arrived, everything written before it has been read.
constexpr qint32 kLastCard = 77777;

// Builds settings for a serial-line reader on the given device path at 9600 baud; only kind,
// device and speed are set.
GateReaderSettings serialAt(const QString& device)
{
    GateReaderSettings settings;
    settings.kind = GateReaderSettings::Kind::SerialLine;
    settings.device = device;
    settings.speed = 9600;
    return settings;
}

// A card reader plugged in under a stable name: a pty whose other side the link names.
struct PluggedReader
{
    QTemporaryDir dir;
    // The link path is built from dir, which works only because dir is declared before link and so
    // is set up first.
    QString link = dir.filePath(u"usb-Reader_0001-if00"_s);
    std::unique_ptr<TtyPort> tty;

    // Opens a fresh pty pair, whose other side is named by peer, and points the link at it;
    // returns false if either step fails.
    bool plugIn()
    {
        tty = std::make_unique<TtyPort>();
        QString peer, error;
        if (!tty->openPseudoTerminal(&peer, &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        // The old link is removed first because QFile::link does not overwrite an existing name.
        QFile::remove(link);
        return QFile::link(peer, link);
    }
    void unplug()
    {
        // Dropping the TtyPort closes the test's side of the pty and the link is removed, as when
        // a device is pulled out.
        tty.reset();
        QFile::remove(link);
    }
};

// Collects the enroll number of each signalled event, in the order the signals came.
QList<qint32> cards(const QSignalSpy& events)
{
    QList<qint32> out;
    for (const QList<QVariant>& arguments : events)
        out << arguments.first().value<ReaderEvent>().enrollNumber;
    return out;
}

} // namespace

// Lets QVariant hold a ReaderEvent, so cards() and the tests can read it back with
// value<ReaderEvent>().
Q_DECLARE_METATYPE(corvane::ReaderEvent)

class TestSerialLineReader : public QObject
{
    Q_OBJECT

private slots:
    // Registered at run time so QSignalSpy can record the event signal's ReaderEvent argument.
    void initTestCase() { qRegisterMetaType<ReaderEvent>(); }

    void lines_data()
    {
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QList<qint32>>("expected");
        QTest::addColumn<bool>("journalsTooLarge");
        const auto row = [](const char* name, const QList<QByteArray>& writes, const QList<qint32>& expected,
                            bool tooLarge = false) { QTest::newRow(name) << writes << expected << tooLarge; };
        row("LF", {"123\n"}, {123});
        row("CR", {"123\r"}, {123});
        row("CRLF", {"123\r\n"}, {123});
        row("several in one write", {"1\r\n2\n3\r4\r\n"}, {1, 2, 3, 4});
        row("leading zeros", {"0000042\r\n"}, {42});
        row("zero", {"0\r\n"}, {0});
        // A line with a letter in it is dropped whole, and the next line is read as usual.
        row("letters", {"12a4\r\n", "5\r\n"}, {5});
        row("hex", {"0x1F\r\n"}, {});
        row("blanks around", {" 12\r\n", "12 \r\n"}, {});
        row("signs", {"-5\r\n", "+5\r\n"}, {});
        row("empty lines", {"\n\r\n\r\r\n\n"}, {});
        row("a NUL inside",
            {QByteArray("1\0"
                        "2\r\n",
                        5)},
            {});
        // Digits outside ASCII are not taken as a number.
        row("Arabic-Indic digits", {"\xd9\xa1\xd9\xa2\r\n"}, {});
        // 62 zeros and 42 make 64 bytes before the line end, the longest line still read.
        row("64 bytes", {QByteArray(62, '0') + "42\r\n"}, {42});
        // At 65 bytes the line is dropped, and the following 7 still comes through.
        row("65 bytes", {QByteArray(63, '0') + "42\r\n", "7\r\n"}, {7});
        row("a long line is dropped up to its end", {QByteArray(100, '1') + "\r\n8\r\n"}, {8});
        // 81 digits across three writes are dropped as one line up to its end; 9 then arrives
        // alone.
        row("a long line across writes", {QByteArray(40, '1'), QByteArray(40, '2'), "3\r\n9\r\n"}, {9});
        row("largest", {"2147483647\r\n"}, {2147483647});
        row("one above the largest", {"2147483648\r\n", "6\r\n"}, {6}, true);
        row("far above", {"99999999999999999999\r\n"}, {}, true);
        // Leading zeros do not hide that the value is above the 32-bit limit.
        row("above after leading zeros", {"0000002147483648\r\n"}, {}, true);
        row("split across writes", {"12", "34", "\r", "\n56\n"}, {1234, 56});
        // A CR ending one write and an LF starting the next give no extra event between 12 and 34.
        row("CR and LF in separate writes", {"12\r", "\n34\r\n"}, {12, 34});
    }
    void lines()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QList<qint32>, expected);
        QFETCH(bool, journalsTooLarge);
        PluggedReader plugged;
        QVERIFY(plugged.plugIn());
        SerialLineReader reader(serialAt(plugged.link), Gate::Entrance);
        QCOMPARE(reader.kind(), GateReaderSettings::Kind::SerialLine);
        QVERIFY(QCoro::waitFor(reader.answers()));
        QVERIFY(QCoro::waitFor(reader.open()));
        QVERIFY(reader.isLinked());
        QVERIFY(QCoro::waitFor(reader.renew()));
        // The spy starts after opening, so only events from the writes below are recorded.
        QSignalSpy events(&reader, &GateReader::event);
        if (journalsTooLarge)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"above 2147483647 dropped"_s));
        for (const QByteArray& bytes : writes) {
            QVERIFY(plugged.tty->write(bytes));
            // Gives the reader the chance to read each write on its own.
            QCoreApplication::processEvents();
        }
        // Every row ends with kLastCard, so its arrival shows that all earlier writes have been
        // read.
        QVERIFY(plugged.tty->write(QByteArray::number(kLastCard) + "\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!events.isEmpty() && cards(events).last() == kLastCard, 10000);
        // The expected list of each row leaves out the final card, so it is appended here.
        expected << kLastCard;
        QCOMPARE(cards(events), expected);
        const ReaderEvent last = events.last().first().value<ReaderEvent>();
        // No clock on the reader: the station stamps the time.
        QCOMPARE(last.year, 0);
    }

    // Pulled out and plugged in again under the same name: the tty hangs up, or the name comes to
    // point to another tty before the old one is noticed gone.
    void unplugAndPlugBack_data()
    {
        QTest::addColumn<bool>("oldTtyHangsUp");
        QTest::newRow("hang-up") << true;
        QTest::newRow("the name points to another tty") << false;
    }
    void unplugAndPlugBack()
    {
        QFETCH(bool, oldTtyHangsUp);
        PluggedReader plugged;
        QVERIFY(plugged.plugIn());
        SerialLineReader reader(serialAt(plugged.link), Gate::Exit);
        QVERIFY(reader.reportsLinkChanges());
        QVERIFY(QCoro::waitFor(reader.open()));
        QSignalSpy links(&reader, &GateReader::linkChanged);
        QSignalSpy events(&reader, &GateReader::event);
        QVERIFY(plugged.tty->write("5\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(cards(events), QList<qint32>{5}, 10000);

        // In the second row the old pty side is kept open in old, so the old tty does not hang up
        // while the name moves to a new one.
        std::unique_ptr<TtyPort> old;
        if (oldTtyHangsUp) {
            plugged.unplug();
            QTRY_COMPARE_WITH_TIMEOUT(links.size(), 1, 10000);
            QCOMPARE(links.first().first().toBool(), false);
            QVERIFY(!reader.isLinked());
            // While nothing is plugged in under the name, answers() yields false.
            QVERIFY(!QCoro::waitFor(reader.answers()));
        } else {
            old = std::move(plugged.tty);
        }
        QVERIFY(plugged.plugIn());
        QTRY_VERIFY_WITH_TIMEOUT(!links.isEmpty() && links.last().first().toBool(), 10000);
        // In both rows exactly two link changes come, first down and then up, even when the old
        // tty never hung up.
        QCOMPARE(links.size(), 2);
        QCOMPARE(links.first().first().toBool(), false);
        QVERIFY(reader.isLinked());
        QVERIFY(plugged.tty->write("6\r\n"));
        // The reader keeps working after the change, and the earlier 5 stays the first event.
        QTRY_COMPARE_WITH_TIMEOUT(cards(events), (QList<qint32>{5, 6}), 10000);
    }

    // A reader not plugged in when the station starts is linked as soon as it is.
    void pluggedInAfterOpening()
    {
        PluggedReader plugged;
        SerialLineReader reader(serialAt(plugged.link), Gate::Entrance);
        QVERIFY(!QCoro::waitFor(reader.answers()));
        QSignalSpy links(&reader, &GateReader::linkChanged);
        // open() fails while the name points nowhere, but the reader keeps watching for it.
        QVERIFY(!QCoro::waitFor(reader.open()));
        QVERIFY(!reader.isLinked());
        QVERIFY(plugged.plugIn());
        QVERIFY(QCoro::waitFor(reader.answers()));
        // The link comes up without another open() call.
        QTRY_COMPARE_WITH_TIMEOUT(links.size(), 1, 10000);
        QCOMPARE(links.first().first().toBool(), true);
        QSignalSpy events(&reader, &GateReader::event);
        QVERIFY(plugged.tty->write("31\n"));
        QTRY_COMPARE_WITH_TIMEOUT(cards(events), QList<qint32>{31}, 10000);
    }

    void aRegularFileIsNoReader()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"ttyACM0"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        SerialLineReader reader(serialAt(path), Gate::Entrance);
        QVERIFY(!QCoro::waitFor(reader.answers()));
        // A file that is no terminal is refused just as a missing device is.
        QVERIFY(!QCoro::waitFor(reader.open()));
        // location() gives the configured path even though opening failed.
        QCOMPARE(reader.location(), path);
    }
};

QTEST_GUILESS_MAIN(TestSerialLineReader)
#include "tst_seriallinereader.moc"
