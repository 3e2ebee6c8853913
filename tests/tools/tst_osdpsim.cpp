// corvane-osdp-sim's command line: what it refuses, with what exit code and message, and that what it
// takes starts the readers.

#include "support/OsdpSim.h"

#include <QProcess>
#include <QtTest>

using namespace Qt::StringLiterals;
using corvane::test::OsdpSim;

class TestOsdpSim : public QObject
{
    Q_OBJECT

private slots:
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        const auto row = [](const char* name, const QStringList& arguments, int exitCode, const QString& out,
                            const QString& err) {
            QTest::newRow(name) << arguments << exitCode << out << err;
        };
        row("help", {u"--help"_s}, 0, u"--key-file <FILE>"_s, QString());
        row("two readers on a pty",
            {u"--pty"_s, u"--address"_s, u"3"_s, u"--address"_s, u"5"_s, u"--speed"_s, u"19200"_s}, 0,
            u"pty /dev/"_s, QString());
        row("neither a pty nor a tty", {}, 2, QString(), u"either --pty or --tty PATH"_s);
        row("both a pty and a tty", {u"--pty"_s, u"--tty"_s, u"/dev/null"_s}, 2, QString(),
            u"either --pty or --tty PATH"_s);
        row("a link without a pty", {u"--tty"_s, u"/dev/null"_s, u"--link"_s, u"/tmp/x"_s}, 2, QString(),
            u"--link goes with --pty"_s);
        row("an option without its value", {u"--pty"_s, u"--speed"_s}, 2, QString(), u"--speed"_s);
        row("an unknown option", {u"--pty"_s, u"--colour"_s}, 2, QString(), u"colour"_s);
        row("a stray argument", {u"--pty"_s, u"extra"_s}, 2, QString(), u"unknown argument: extra"_s);
        row("an address twice", {u"--pty"_s, u"--address"_s, u"3"_s, u"--address"_s, u"3"_s}, 2, QString(),
            u"each once: 3"_s);
        row("address 127", {u"--pty"_s, u"--address"_s, u"127"_s}, 2, QString(), u"0 to 126"_s);
        row("speed 4800", {u"--pty"_s, u"--speed"_s, u"4800"_s}, 2, QString(), u"unsupported speed: 4800"_s);
        row("a short client UID", {u"--pty"_s, u"--uid"_s, u"0102"_s}, 2, QString(), u"16 hexadecimal"_s);
        row("a serial number that is none", {u"--pty"_s, u"--serial"_s, u"-1"_s}, 2, QString(),
            u"--serial takes a whole number"_s);
        row("a key file that is not there", {u"--pty"_s, u"--key-file"_s, u"/nonexistent/key"_s}, 2,
            QString(), u"cannot read the key file /nonexistent/key"_s);
    }
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QProcess process;
        process.start(OsdpSim::executable(), arguments);
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
        // The readers run until standard input ends.
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(10000));
        const QString said = QString::fromUtf8(process.readAllStandardOutput());
        const QString complained = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == exitCode, qPrintable(said + complained));
        QVERIFY2(said.contains(out), qPrintable(said));
        QVERIFY2(complained.contains(err), qPrintable(complained));
        // A refusal shows the options, and nothing starts.
        if (exitCode == 2) {
            QVERIFY2(complained.contains(u"--key-file <FILE>"_s), qPrintable(complained));
            QVERIFY(said.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestOsdpSim)
#include "tst_osdpsim.moc"
