// TtyPort over real pseudo-terminals: the station's end is one port, the "reader" the other.
#include "readers/TtyPort.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

// Everything one port received, in order.
struct Received
{
    explicit Received(TtyPort& port)
    {
        QObject::connect(&port, &TtyPort::received, &port, [this](const QByteArray& b) { bytes += b; });
    }
    QByteArray bytes;
};

} // namespace

class TestTtyPort : public QObject
{
    Q_OBJECT

private slots:
    void bytesBothWays()
    {
        TtyPort master;
        QString peerPath, error;
        QVERIFY2(master.openPseudoTerminal(&peerPath, &error), qPrintable(error));
        TtyPort peer;
        QVERIFY2(peer.open(peerPath, 115200, &error), qPrintable(error));
        QCOMPARE(peer.speed(), 115200);
        Received atMaster(master), atPeer(peer);

        // Raw mode: no echo, no CR/LF translation, every byte value passes.
        QByteArray all;
        for (int value = 0; value < 256; ++value)
            all.append(char(value));
        QVERIFY(master.write(all));
        QTRY_COMPARE_WITH_TIMEOUT(atPeer.bytes.size(), all.size(), 10000);
        QCOMPARE(atPeer.bytes, all);
        QVERIFY(peer.write("12345\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(atMaster.bytes, "12345\r\n"_ba, 10000);
        QCOMPARE(atPeer.bytes.size(), all.size());
    }

    void openRefused_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("speed");
        QTest::addColumn<QString>("errorPart");
        QTest::newRow("missing path") << u"missing"_s << 9600 << u"is missing"_s;
        QTest::newRow("regular file") << u"file"_s << 9600 << u"not a tty"_s;
        QTest::newRow("unsupported speed") << u"pty"_s << 4800 << u"4800 is not supported"_s;
        QTest::newRow("speed 0") << u"pty"_s << 0 << u"0 is not supported"_s;
    }
    void openRefused()
    {
        QFETCH(QString, what);
        QFETCH(int, speed);
        QFETCH(QString, errorPart);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TtyPort master;
        QString path = dir.filePath(u"ttyACM9"_s);
        QString error;
        if (what == u"file"_s) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not a reader\n");
        } else if (what == u"pty"_s) {
            QVERIFY2(master.openPseudoTerminal(&path, &error), qPrintable(error));
        }
        TtyPort port;
        error.clear();
        QVERIFY(!port.open(path, speed, &error));
        QVERIFY(!port.isOpen());
        QVERIFY2(error.contains(errorPart), qPrintable(error));
        QVERIFY(!port.write("x"));
    }

    // Closing the master is what pulling the adapter out looks like from the tty's side.
    void unplugEndsTheOtherSideOnce()
    {
        auto master = std::make_unique<TtyPort>();
        QString peerPath, error;
        QVERIFY2(master->openPseudoTerminal(&peerPath, &error), qPrintable(error));
        TtyPort peer;
        QVERIFY2(peer.open(peerPath, 9600, &error), qPrintable(error));
        QSignalSpy ended(&peer, &TtyPort::ended);
        master->close();
        QVERIFY(ended.wait(10000));
        QVERIFY(!peer.isOpen());
        QVERIFY(!ended.first().first().toString().isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(ended.size(), 1);
        QVERIFY(!peer.write("x"));
    }

    // The emulator's side may close and reopen the peer; the master must not take that for an unplug.
    void masterOutlivesThePeerReopening()
    {
        TtyPort master;
        QString peerPath, error;
        QVERIFY2(master.openPseudoTerminal(&peerPath, &error), qPrintable(error));
        QSignalSpy masterEnded(&master, &TtyPort::ended);
        {
            TtyPort first;
            QVERIFY2(first.open(peerPath, 9600, &error), qPrintable(error));
            Received atFirst(first);
            QVERIFY(master.write("one"));
            QTRY_COMPARE_WITH_TIMEOUT(atFirst.bytes, "one"_ba, 10000);
        }
        TtyPort second;
        QVERIFY2(second.open(peerPath, 9600, &error), qPrintable(error));
        Received atSecond(second), atMaster(master);
        QVERIFY(master.write("two"));
        QTRY_COMPARE_WITH_TIMEOUT(atSecond.bytes, "two"_ba, 10000);
        QVERIFY(second.write("back"));
        QTRY_COMPARE_WITH_TIMEOUT(atMaster.bytes, "back"_ba, 10000);
        QVERIFY(master.isOpen());
        QCOMPARE(masterEnded.size(), 0);
    }

    // A write larger than the tty takes at once is queued, returns at once, and all of it arrives.
    void largeWriteDoesNotBlock()
    {
        TtyPort master;
        QString peerPath, error;
        QVERIFY2(master.openPseudoTerminal(&peerPath, &error), qPrintable(error));
        TtyPort peer;
        QVERIFY2(peer.open(peerPath, 115200, &error), qPrintable(error));
        Received atPeer(peer);
        QByteArray big(4 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < big.size(); ++i)
            big[i] = char(i * 7 + i / 251);
        QVERIFY(master.write(big));
        QVERIFY(master.bytesToWrite() > 0);
        QTRY_COMPARE_WITH_TIMEOUT(atPeer.bytes.size(), big.size(), 60000);
        QVERIFY(atPeer.bytes == big);
        QCOMPARE(master.bytesToWrite(), 0);
    }

    void transmitTime_data()
    {
        QTest::addColumn<int>("speed");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("ms");
        QTest::newRow("one byte at 9600") << 9600 << 1 << 2;
        QTest::newRow("12 bytes at 9600") << 9600 << 12 << 13;
        QTest::newRow("96 bytes at 9600") << 9600 << 96 << 100;
        QTest::newRow("115 bytes at 115200") << 115200 << 115 << 10;
        QTest::newRow("nothing") << 9600 << 0 << 0;
    }
    void transmitTime()
    {
        QFETCH(int, speed);
        QFETCH(int, bytes);
        QFETCH(int, ms);
        TtyPort master;
        QString peerPath, error;
        QVERIFY2(master.openPseudoTerminal(&peerPath, &error, speed), qPrintable(error));
        QCOMPARE(master.transmitMs(bytes), ms);
    }
};

QTEST_GUILESS_MAIN(TestTtyPort)
#include "tst_ttyport.moc"
