// The reader emulator's command interface, as demos, tests and benchmarks drive it.
#include "eventloop/AsyncWait.h"
#include "readers/ReaderDevice.h"
#include "support/ReaderSim.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;
using corvane::test::ReaderSim;

class TestReaderSim : public QObject
{
    Q_OBJECT

    // What the cases' waits belong to.
    WaitsInProgress m_waits;

private slots:

    void eventsWithoutAnEnabledLinkAreDropped()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.11"_s, 0, 10));
        QVERIFY(sim.port() != 0);
        QCOMPARE(sim.status(), u"links 0 enabled 0"_s);
        // No station is linked yet, so the emulator reports the event as dropped instead of
        // sending it anywhere.
        sim.send(u"verify 100"_s);
        QVERIFY(sim.waitForLine(u"event 100 dropped"_s));

        ReaderDevice device(m_waits);
        QSignalSpy spy(&device, &ReaderDevice::AttendanceTransaction);
        device.SetCommKey(10);
        // QCoro::waitFor runs the event loop until the coroutine ends, so the link is open, or has
        // failed, when it returns.
        QVERIFY(QCoro::waitFor(device.OpenLink(sim.address(), sim.port())));
        QVERIFY(sim.waitForLine(u"link opened"_s));
        sim.send(u"verify 101"_s); // linked, but events not enabled yet
        QVERIFY(sim.waitForLine(u"event 101 dropped"_s));
        QCoro::waitFor(device.EnableEvents(1, 32767));
        QVERIFY(sim.waitForLine(u"events enabled"_s));
        QCOMPARE(sim.status(), u"links 1 enabled 1"_s);
        sim.send(u"verify 102"_s);
        QVERIFY(sim.waitForLine(u"event 102"_s));
        // The signal comes from the device reading the socket, after the emulator has printed its
        // line, so the count is polled rather than checked at once.
        QTRY_COMPARE(spy.count(), 1);
        // The first signal argument is the enroll number given to verify.
        QCOMPARE(spy[0][0].toInt(), 102);
    }

    // A reader that lost power replays its records as soon as it is back, before the station has
    // linked again: that replay reaches nobody, and the emulator's answer must say so. Once the
    // station has relinked and enabled events, a replay arrives whole and in order.
    void aReplayReachesOnlyALinkWithEventsEnabled()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.13"_s, 0, 13));
        ReaderDevice device(m_waits);
        QSignalSpy spy(&device, &ReaderDevice::AttendanceTransaction);
        device.SetCommKey(13);
        QVERIFY(QCoro::waitFor(device.OpenLink(sim.address(), sim.port())));
        QVERIFY(QCoro::waitFor(device.EnableEvents(1, 32767)));
        QVERIFY(sim.waitForLine(u"events enabled"_s));

        // Killing the process leaves the device with a lost link; restart() brings the emulator
        // back with a new salt, and the device relinks on its own, since the test never calls
        // OpenLink again.
        sim.kill();
        QTRY_VERIFY(!device.isLinked());
        QVERIFY(sim.restart());
        // The new link needs the station to derive the key for the restarted reader's new salt
        // first, so this burst is read long before any link can have events enabled.
        sim.send(u"burst 300 1"_s);
        // With no link, or no link with events enabled yet, the emulator sends none of the 300
        // records and says so as sent 0.
        QVERIFY(sim.waitForLine(u"burst 300 sent 0"_s));

        // Up to 30 s for the device's own background relink and event enabling, which this test
        // never asks for again.
        QVERIFY(sim.waitForLine(u"events enabled"_s, 30000));
        sim.send(u"burst 300 1000"_s);
        // The second burst numbers its records from 1000, so 300 of them run from 1000 to 1299,
        // which the first and last spy entries check to confirm order.
        QVERIFY(sim.waitForLine(u"burst 300 sent 300"_s));
        QTRY_COMPARE(spy.count(), 300);
        QCOMPARE(spy.first()[0].toInt(), 1000);
        QCOMPARE(spy.last()[0].toInt(), 1299);
    }

    void refuseOnAndOff()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.12"_s, 0, 12));
        sim.send(u"refuse on"_s);
        // status() is answered only after the emulator has read every earlier command, so refuse
        // is in effect before OpenLink starts; without it the link could open first.
        QCOMPARE(sim.status(), u"links 0 enabled 0"_s); // the command has been read
        ReaderDevice device(m_waits);
        device.SetCommKey(12);
        // A refused link makes OpenLink yield false while the emulator logs the refusal.
        QVERIFY(!QCoro::waitFor(device.OpenLink(sim.address(), sim.port())));
        QVERIFY(sim.waitForLine(u"link refused"_s));
        sim.send(u"refuse off"_s);
        QCOMPARE(sim.status(), u"links 0 enabled 0"_s);
        // The same device object can open a link again after a refusal.
        QVERIFY(QCoro::waitFor(device.OpenLink(sim.address(), sim.port())));
        QVERIFY(sim.waitForLine(u"link opened"_s));
    }

    void severalLinksEachGetEveryEvent()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.13"_s, 0, 6));
        ReaderDevice first(m_waits);
        ReaderDevice second(m_waits);
        ReaderDevice notEnabled(m_waits);
        QSignalSpy firstSpy(&first, &ReaderDevice::AttendanceTransaction);
        QSignalSpy secondSpy(&second, &ReaderDevice::AttendanceTransaction);
        QSignalSpy notEnabledSpy(&notEnabled, &ReaderDevice::AttendanceTransaction);
        // All three devices share key 6 and link, but only two enable events below.
        for (ReaderDevice* device : {&first, &second, &notEnabled}) {
            device->SetCommKey(6);
            QVERIFY(QCoro::waitFor(device->OpenLink(sim.address(), sim.port())));
        }
        QCoro::waitFor(first.EnableEvents(1, 32767));
        QCoro::waitFor(second.EnableEvents(1, 32767));
        // Each EnableEvents draws its own line, so two waits are needed, one for each of the first
        // two links.
        QVERIFY(sim.waitForLine(u"events enabled"_s));
        QVERIFY(sim.waitForLine(u"events enabled"_s));
        // Three links open and two with events enabled, counted by the emulator itself.
        QCOMPARE(sim.status(), u"links 3 enabled 2"_s);
        sim.send(u"verify 5 2020-02-02 20:20:20"_s);
        QVERIFY(sim.waitForLine(u"event 5"_s));
        QTRY_COMPARE(firstSpy.count(), 1);
        QTRY_COMPARE(secondSpy.count(), 1);
        // Both devices get the same argument list, enroll number and the given date and time
        // alike.
        QCOMPARE(firstSpy[0], secondSpy[0]);
        // Once enabled, the third link's first event is the next one: event 5 never went its way
        // (one connection keeps its order, so 5 would have come first).
        QCoro::waitFor(notEnabled.EnableEvents(1, 32767));
        QVERIFY(sim.waitForLine(u"events enabled"_s));
        sim.send(u"verify 6 2020-02-02 20:20:21"_s);
        QVERIFY(sim.waitForLine(u"event 6"_s));
        QTRY_COMPARE(notEnabledSpy.count(), 1);
        QCOMPARE(notEnabledSpy[0][0].toInt(), 6);

        // drop closes every open link at the emulator's side, one link closed line each.
        sim.send(u"drop"_s);
        for (int i = 0; i < 3; ++i)
            QVERIFY(sim.waitForLine(u"link closed"_s));
        // Only the first eight characters are compared, so just the link count must be zero; the
        // enabled count is left out because the devices may start to relink at any moment.
        QCOMPARE(sim.status().left(8), u"links 0 "_s.left(8)); // before the devices come back
    }

    void badCommandsAreReportedAndIgnored_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("unknown") << u"fly away"_s;
        QTest::newRow("no enroll number") << u"verify"_s;
        QTest::newRow("enroll not a number") << u"verify abc"_s;
        // The number is beyond the range of a 32-bit integer.
        QTest::newRow("enroll too large") << u"verify 99999999999"_s;
        // 2023 is no leap year, so it has no 29 February.
        QTest::newRow("date not valid") << u"verify 5 2023-02-29 10:00:00"_s;
        QTest::newRow("time not valid") << u"verify 5 2024-01-01 25:00:00"_s;
        // A date without its time is refused rather than given a default time.
        QTest::newRow("date without time") << u"verify 5 2024-01-01"_s;
        QTest::newRow("refuse what") << u"refuse maybe"_s;
        QTest::newRow("drop with argument") << u"drop all"_s;
        // A burst must send at least one record.
        QTest::newRow("burst of nothing") << u"burst 0"_s;
        QTest::newRow("burst count not a number") << u"burst many"_s;
        QTest::newRow("burst first not a number") << u"burst 5 x"_s;
    }

    void badCommandsAreReportedAndIgnored()
    {
        QFETCH(QString, command);
        ReaderSim sim;
        // Each row gets its own emulator, so one bad command cannot affect the next row.
        QVERIFY(sim.start(u"127.0.0.14"_s, 0, 0));
        sim.send(command);
        // Answering status shows that the emulator read the bad command and kept working; the
        // command changed neither count.
        QCOMPARE(sim.status(), u"links 0 enabled 0"_s);
        const QStringList lines = sim.lines();
        // Exactly three lines, with the error reply second, show that the bad command drew one
        // error line and nothing else.
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[1].startsWith(u"error "_s), qPrintable(lines[1]));
        QVERIFY(sim.isRunning());
    }

    void quitAndEndOfInputEndTheEmulator_data()
    {
        QTest::addColumn<bool>("closeInput");
        QTest::newRow("quit") << false;
        QTest::newRow("end of input") << true;
    }

    // A device that shuts down says CLOSE on its open links: the station knows the reader closed
    // the link rather than losing it, and re-opens it in the background.
    void quitAndEndOfInputEndTheEmulator()
    {
        QFETCH(bool, closeInput);
        QProcess process;
        // The process is run directly rather than through ReaderSim so the test can end its input
        // or send quit itself and then read its exit status and whole output.
        process.start(ReaderSim::executable(), {u"--listen"_s, u"127.0.0.15:0"_s});
        QVERIFY(process.waitForReadyRead(5000));
        const QByteArray listening = process.readLine().trimmed();
        // The first output line names the address and the port the system picked for port 0.
        QVERIFY(listening.startsWith("listening 127.0.0.15:"));
        qputenv(ReaderDevice::kAllowKeyZeroVariable, "1");
        // The scope guard unsets the variable on every exit from this function, a failed QVERIFY's
        // early return included, so later cases do not see it.
        const auto restore = qScopeGuard([] { qunsetenv(ReaderDevice::kAllowKeyZeroVariable); });
        ReaderDevice device(m_waits);
        device.SetCommKey(0);
        QVERIFY(QCoro::waitFor(
            device.OpenLink(u"127.0.0.15"_s, listening.mid(listening.lastIndexOf(':') + 1).toInt())));
        // Closing the emulator's standard input ends it just as the quit command does; both rows
        // expect the same clean exit.
        if (closeInput)
            process.closeWriteChannel();
        else
            process.write("quit\n");
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(process.readAllStandardOutput().contains("link closed\n"));
        // The device notices the CLOSE only when it reads the socket, so the cause is polled.
        QTRY_COMPARE(device.lastFailureCause(), reader::EndCause::ClosedByReader);
        QCOMPARE(device.lastFailure(), u"the reader closed the link"_s);
        QVERIFY(device.isReconnecting());
    }

    // After a failed handshake the peer's address waits; a success from it ends the wait.
    void aFailedHandshakeDelaysThePeerUntilOneSucceeds()
    {
        ReaderSim sim;
        // The failure delay is set to 1 s so the test can wait it out quickly.
        sim.setOptions({u"--failure-delay"_s, u"1"_s});
        QVERIFY(sim.start(u"127.0.0.17"_s, 0, 17));
        ReaderDevice wrong(m_waits);
        wrong.SetCommKey(18);
        QVERIFY(!QCoro::waitFor(wrong.OpenLink(sim.address(), sim.port())));
        // The wrong key shows up at the station as its own failure cause, separate from a refused
        // or lost link.
        QCOMPARE(wrong.lastFailureCause(), reader::EndCause::WrongKey);
        QTRY_VERIFY(!sim.lines()
                         .filter(QRegularExpression(u"^handshake failed from [0-9.]+, next in 1 s$"_s))
                         .isEmpty());
        ReaderDevice right(m_waits);
        right.SetCommKey(17);
        // While the 1 s delay lasts, attempts from this address fail, so qWaitFor keeps calling
        // OpenLink until one opens the link, giving up after 20 s.
        QVERIFY(QTest::qWaitFor([&] { return QCoro::waitFor(right.OpenLink(sim.address(), sim.port())); },
                                20000));
        // The emulator logs that a successful handshake cleared the delay for this address.
        QTRY_VERIFY(!sim.lines().filter(QRegularExpression(u"^delay for [0-9.]+ reset$"_s)).isEmpty());
    }

    // A version-2 peer is refused by name at either end, and the link never opens.
    void aVersion2PeerIsRefusedByName()
    {
        ReaderSim sim;
        QVERIFY(sim.start(u"127.0.0.18"_s, 0, 19));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(sim.address()), sim.port());
        QVERIFY(socket.waitForConnected(3000));
        socket.write(QByteArray::fromHex(
            "43565244020100201111111111111111111111111111111111111111111111111111111111111111"));
        // Waiting for the emulator to close the socket means its whole answer has arrived before
        // readAll.
        QVERIFY(QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000));
        QCOMPARE(socket.readAll().toHex(), QByteArray("43565244030f00020002")); // ERROR 2, version 3's form
        // The emulator logs the refusal with the peer's address.
        QTRY_VERIFY(!sim.lines().filter(QRegularExpression(u"^version 2 refused from [0-9.]+$"_s)).isEmpty());

        // The station side: a version-2 device answers its HELLO with a version-2 ERROR.
        QTcpServer oldReader;
        // A plain server on another loopback address stands in for an old reader.
        QVERIFY(oldReader.listen(QHostAddress(u"127.0.0.19"_s), 0));
        // The lambda holds oldReader by reference, which stays valid because the server lives to
        // the end of this function, past the OpenLink that uses it.
        connect(&oldReader, &QTcpServer::newConnection, this, [&oldReader] {
            QTcpSocket* peer = oldReader.nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, peer, [peer] {
                peer->readAll();
                // Whatever the station sent, the fake reader answers with the same fixed bytes and
                // closes the link.
                peer->write(QByteArray::fromHex("43565244020f00020002"));
                peer->disconnectFromHost();
            });
        });
        ReaderDevice device(m_waits);
        device.SetCommKey(19);
        // The device must log this warning; QtTest fails the case if it is not logged, and hides
        // it from the output if it is.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(u"link not opened: the reader speaks version 2 of "
                                             u"the reader protocol; this station speaks only version 3"_s));
        QVERIFY(!QCoro::waitFor(device.OpenLink(u"127.0.0.19"_s, oldReader.serverPort())));
        QCOMPARE(device.lastFailureCause(), reader::EndCause::OtherVersion);
    }

    // KEYFILE in the arguments stands for a file holding `keyFileText`.
    void badArgumentsAreRefused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("keyFileText");
        const QString listen = u"127.0.0.1:0"_s;
        // The key file holds a valid key here, so the missing --listen is the only fault.
        QTest::newRow("no listen") << QStringList{u"--key-file"_s, u"KEYFILE"_s} << u"1"_s;
        QTest::newRow("host name") << QStringList{u"--listen"_s, u"localhost:4370"_s} << QString();
        QTest::newRow("no port") << QStringList{u"--listen"_s, u"127.0.0.1"_s} << QString();
        QTest::newRow("port too large") << QStringList{u"--listen"_s, u"127.0.0.1:70000"_s} << QString();
        QTest::newRow("key on the command line")
            << QStringList{u"--listen"_s, listen, u"--key"_s, u"12"_s} << QString();
        QTest::newRow("no key file") << QStringList{u"--listen"_s, listen, u"--key-file"_s,
                                                    u"/nonexistent/key"_s}
                                     << QString();
        QTest::newRow("key not a number")
            << QStringList{u"--listen"_s, listen, u"--key-file"_s, u"KEYFILE"_s} << u"x"_s;
        QTest::newRow("negative failure delay")
            << QStringList{u"--listen"_s, listen, u"--failure-delay"_s, u"-1"_s} << QString();
        QTest::newRow("failure delay not a number")
            << QStringList{u"--listen"_s, listen, u"--failure-delay"_s, u"1s"_s} << QString();
        QTest::newRow("key too large")
            << QStringList{u"--listen"_s, listen, u"--key-file"_s, u"KEYFILE"_s} << u"4294967296"_s;
    }

    void badArgumentsAreRefused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, keyFileText);
        QTemporaryDir folder;
        QFile keyFile(folder.filePath(u"key"_s));
        // Rows with a null text use no key file; only for the others is the file written and
        // KEYFILE replaced by its path.
        if (!keyFileText.isNull()) {
            QVERIFY(keyFile.open(QIODevice::WriteOnly));
            // The key is written followed by a newline, as a text file usually ends.
            keyFile.write(keyFileText.toUtf8() + '\n');
            keyFile.close();
            arguments.replaceInStrings(u"KEYFILE"_s, keyFile.fileName());
        }
        QProcess process;
        process.start(ReaderSim::executable(), arguments);
        QVERIFY(process.waitForFinished(5000));
        // Exit code 2 marks refused arguments.
        QCOMPARE(process.exitCode(), 2);
        // Nothing on standard output means the emulator never started listening.
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }

    void theKeyComesFromItsFile()
    {
        QTemporaryDir folder;
        QFile keyFile(folder.filePath(u"key"_s));
        QVERIFY(keyFile.open(QIODevice::WriteOnly));
        // The blank before the number and the newline after it are allowed around the key.
        keyFile.write(" 4242\n");
        keyFile.close();
        QProcess process;
        process.start(ReaderSim::executable(),
                      {u"--listen"_s, u"127.0.0.16:0"_s, u"--key-file"_s, keyFile.fileName()});
        // Up to 20 s, longer than the other starts here, for the process to print its listening
        // line.
        QVERIFY(process.waitForReadyRead(20000));
        const QByteArray line = process.readLine().trimmed();
        QVERIFY2(line.startsWith("listening 127.0.0.16:"), line.constData());
        ReaderDevice device(m_waits);
        device.SetCommKey(4242);
        QVERIFY(
            QCoro::waitFor(device.OpenLink(u"127.0.0.16"_s, line.mid(line.lastIndexOf(':') + 1).toInt())));
        // The quit command ends the emulator so the process does not outlive the test.
        process.write("quit\n");
        QVERIFY(process.waitForFinished(5000));
    }
};

QTEST_GUILESS_MAIN(TestReaderSim)
#include "tst_readersim.moc"
