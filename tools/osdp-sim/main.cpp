// corvane-osdp-sim: OSDP readers on a tty or a pseudo-terminal it makes, driven through stdin.
#include "OsdpSimulator.h"
#include "readers/TtyPort.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Prints the problem and the full help on stderr and returns 2, which is the status for every
// argument error.
int usage(const QString& problem, const QCommandLineParser& parser)
{
    std::fprintf(stderr, "corvane-osdp-sim: %s\n%s", qPrintable(problem), qPrintable(parser.helpText()));
    return 2;
}

void printLine(const QString& line)
{
    // Each line is flushed, so a process reading stdout through a pipe sees "pty PATH" and every
    // event at once rather than when a buffer fills.
    std::fprintf(stdout, "%s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

// The command line is in the process list, where every local user reads it: a key given there is
// refused, whether or not a value follows, and never repeated back.
bool keyOnTheCommandLine(const QStringList& arguments)
{
    return std::any_of(arguments.begin(), arguments.end(), [](const QString& argument) {
        return argument == u"--key"_s || argument.startsWith(u"--key="_s);
    });
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"OSDP readers on a tty or a pseudo-terminal it makes, driven through stdin (docs/readers.md). "
        u"Give either --pty or --tty."_s);
    parser.addHelpOption();
    const QCommandLineOption ptyOption(u"pty"_s, u"Make a pseudo-terminal and print \"pty PATH\"."_s);
    const QCommandLineOption linkOption(u"link"_s, u"With --pty: a symbolic link to it at PATH."_s,
                                        u"PATH"_s);
    const QCommandLineOption ttyOption(u"tty"_s, u"Answer on the tty PATH."_s, u"PATH"_s);
    const QCommandLineOption speedOption(u"speed"_s, u"The line speed in bit/s (default 9600)."_s, u"N"_s);
    const QCommandLineOption addressOption(
        u"address"_s, u"A reader at bus address N, 0 to 126; once per reader (default one, at 0)."_s, u"N"_s);
    const QCommandLineOption keyFileOption(
        u"key-file"_s, u"The Secure Channel key: a file holding 32 hexadecimal digits."_s, u"FILE"_s);
    const QCommandLineOption installModeOption(u"install-mode"_s,
                                               u"The readers take the install key (for pairing)."_s);
    const QCommandLineOption noSecureChannelOption(u"no-secure-channel"_s,
                                                   u"The readers have no Secure Channel."_s);
    const QCommandLineOption uidOption(u"uid"_s, u"The readers' client UID: 16 hexadecimal digits."_s,
                                       u"HEX16"_s);
    const QCommandLineOption serialOption(u"serial"_s, u"The readers' serial number."_s, u"N"_s);
    const QCommandLineOption loseKeysetAnswerOption(
        u"lose-keyset-answer"_s, u"The answer to the first key change is lost on the line."_s);
    const QCommandLineOption silentOption(u"silent"_s, u"The readers answer nothing from the start."_s);
    const QCommandLineOption displayOption(u"display"_s,
                                           u"The readers have a one-row display and print what it shows."_s);
    parser.addOptions({ptyOption, linkOption, ttyOption, speedOption, addressOption, keyFileOption,
                       installModeOption, noSecureChannelOption, uidOption, serialOption,
                       loseKeysetAnswerOption, silentOption, displayOption});
    const bool parsed = parser.parse(app.arguments());
    // The key check comes before the parse result, because --key is not a known option and would
    // otherwise get the parser's error text. mid(1) leaves out the program name.
    if (keyOnTheCommandLine(app.arguments().mid(1)))
        return usage(u"the key is read from a file only: --key-file FILE (32 hexadecimal digits)"_s, parser);
    if (!parsed)
        return usage(parser.errorText(), parser);
    // Help is checked only after a successful parse, so --help together with a bad option reports
    // the error instead.
    if (parser.isSet(u"help"_s)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usage(u"unknown argument: %1"_s.arg(parser.positionalArguments().first()), parser);
    const bool makePty = parser.isSet(ptyOption);
    const QString link = parser.value(linkOption);
    const QString tty = parser.value(ttyOption);
    int speed = 9600;
    if (parser.isSet(speedOption)) {
        bool ok = false;
        speed = parser.value(speedOption).toInt(&ok);
        // Any speed that TtyPort does not support is refused here, before a port is opened.
        if (!ok || !corvane::TtyPort::supportedSpeed(speed))
            return usage(u"unsupported speed: %1"_s.arg(parser.value(speedOption)), parser);
    }
    QList<int> addresses;
    for (const QString& text : parser.values(addressOption)) {
        bool ok = false;
        const int address = text.toInt(&ok);
        // Each --address is checked as it is read: the first one that is outside 0 to 126 or
        // repeated stops the program.
        if (!ok || address < 0 || address > 126 || addresses.contains(address))
            return usage(u"an address is 0 to 126, each once: %1"_s.arg(text), parser);
        addresses.append(address);
    }
    QByteArray key;
    if (parser.isSet(keyFileOption)) {
        QFile file(parser.value(keyFileOption));
        if (!file.open(QIODevice::ReadOnly))
            return usage(u"cannot read the key file %1"_s.arg(file.fileName()), parser);
        // Only the first line of the file counts; it is read with a length bound and trimmed of
        // surrounding whitespace.
        const QByteArray hex = file.readLine(64).trimmed();
        key = QByteArray::fromHex(hex);
        // The digit count is checked as well as the byte count, so a file with an odd digit or
        // with non-hex characters, which fromHex skips, is refused.
        if (key.size() != corvane::osdp::kKeySize || hex.size() != 2 * corvane::osdp::kKeySize)
            return usage(u"the key file holds 32 hexadecimal digits"_s, parser);
    }
    QByteArray clientUid;
    if (parser.isSet(uidOption)) {
        const QString text = parser.value(uidOption);
        clientUid = QByteArray::fromHex(text.toLatin1());
        // The same rule as for the key: 8 bytes from exactly 16 characters.
        if (clientUid.size() != 8 || text.size() != 16)
            return usage(u"--uid takes 16 hexadecimal digits"_s, parser);
    }
    std::optional<quint32> serial;
    if (parser.isSet(serialOption)) {
        bool ok = false;
        // toUInt fails on numbers past 4294967295. When --serial is given, the same serial goes to
        // every reader.
        serial = parser.value(serialOption).toUInt(&ok);
        if (!ok)
            return usage(u"--serial takes a whole number from 0 to 4294967295"_s, parser);
    }
    const bool installMode = parser.isSet(installModeOption);
    const bool secureChannel = !parser.isSet(noSecureChannelOption);
    const bool loseKeysetAnswer = parser.isSet(loseKeysetAnswerOption);
    const bool silent = parser.isSet(silentOption);
    const bool display = parser.isSet(displayOption);
    // This is true when both --pty and --tty are given, or neither is.
    if (makePty == !tty.isEmpty())
        return usage(u"either --pty or --tty PATH"_s, parser);
    if (!link.isEmpty() && !makePty)
        return usage(u"--link goes with --pty"_s, parser);
    // With no --address, there is one reader at 0.
    if (addresses.isEmpty())
        addresses.append(0);

    corvane::TtyPort port;
    QString error;
    if (makePty) {
        QString peer;
        if (!port.openPseudoTerminal(&peer, &error, speed)) {
            std::fprintf(stderr, "corvane-osdp-sim: %s\n", qUtf8Printable(error));
            return 1;
        }
        printLine(u"pty "_s + peer);
        if (!link.isEmpty()) {
            // Any existing file at the link path is removed first, so a link left by an earlier
            // run does not make QFile::link fail.
            QFile::remove(link);
            if (!QFile::link(peer, link)) {
                std::fprintf(stderr, "corvane-osdp-sim: cannot make the link %s\n", qUtf8Printable(link));
                return 1;
            }
        }
    } else if (!port.open(tty, speed, &error)) {
        std::fprintf(stderr, "corvane-osdp-sim: %s\n", qUtf8Printable(error));
        return 1;
    }
    // If the tty ends, the reason is printed and the event loop stops with status 1.
    QObject::connect(&port, &corvane::TtyPort::ended, &app, [](const QString& reason) {
        printLine(u"tty ended: "_s + reason);
        QCoreApplication::exit(1);
    });

    // One DeviceSettings per address; all of them share the key, install mode, Secure Channel
    // choice, UID and display option.
    QList<corvane::osdp::DeviceSettings> devices;
    for (int address : std::as_const(addresses)) {
        corvane::osdp::DeviceSettings device;
        device.address = quint8(address);
        device.secureChannel = secureChannel;
        device.key = key;
        device.installMode = installMode;
        // A made-up maker code and serial number per address, so the journal tells readers apart.
        device.identity = {{0x0A, 0x1B, 0x2C}, 1, 1, serial.value_or(quint32(0x51500000 + address)), 1, 0, 0};
        device.clientUid = clientUid;
        device.textOutput = display;
        devices.append(device);
    }
    // From here on the simulator answers bytes on the port; its said lines go to stdout through
    // printLine.
    corvane::sim::OsdpSimulator simulator(&port, devices);
    QObject::connect(&simulator, &corvane::sim::OsdpSimulator::said, &app, &printLine);
    // Given without @ADDR, this affects only the reader at the lowest address.
    if (loseKeysetAnswer)
        simulator.command(u"lose-keyset-answer"_s);
    // Powered, wired and at the right address, and not answering from the start.
    if (silent)
        for (int address : std::as_const(addresses))
            simulator.command(u"@%1 silent"_s.arg(address));

    QByteArray pending;
    // stdin is read through the event loop, so port bytes and typed commands are handled in one
    // thread, one after the other.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        // A read of 0 bytes, which is the end of input, or a read error disables the notifier and
        // quits.
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, got);
        qsizetype end;
        // Only complete lines are run. A line split across reads waits in pending until its
        // newline arrives, and the newline is not part of the line.
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.first(end));
            pending.remove(0, end + 1);
            // quit stops at once: any later lines already read into pending are not run.
            if (!simulator.command(line)) {
                QCoreApplication::quit();
                return;
            }
        }
    });
    const int status = app.exec();
    // The link made with --pty is removed on every exit through the event loop, including the one
    // after the tty ends.
    if (!link.isEmpty())
        QFile::remove(link);
    // The status is 0 after quit or end of input, and 1 after the tty ended.
    return status;
}
