// corvane-osdp-sim: OSDP readers on a tty or a pseudo-terminal it makes, driven through stdin.
#include "OsdpSimulator.h"
#include "readers/TtyPort.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>
#include <cstdio>
#include <optional>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

int usage(const QString& problem)
{
    std::fprintf(
        stderr,
        "corvane-osdp-sim: %s\nusage: corvane-osdp-sim (--pty [--link PATH] | --tty PATH) [--speed N] "
        "[--address N]... [--key-file FILE | --install-mode | --no-secure-channel] "
        "[--uid HEX16] [--serial N] [--lose-keyset-answer] [--silent] [--display]\n",
        qPrintable(problem));
    return 2;
}

void printLine(const QString& line)
{
    std::fprintf(stdout, "%s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    bool makePty = false;
    QString link;
    QString tty;
    int speed = 9600;
    QList<int> addresses;
    QByteArray key;
    bool installMode = false;
    bool secureChannel = true;
    QByteArray clientUid;
    std::optional<quint32> serial;
    bool loseKeysetAnswer = false;
    bool silent = false;
    bool display = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == u"--pty") {
            makePty = true;
        } else if (arg == u"--link" && hasValue) {
            link = args[++i];
        } else if (arg == u"--tty" && hasValue) {
            tty = args[++i];
        } else if (arg == u"--speed" && hasValue) {
            bool ok = false;
            speed = args[++i].toInt(&ok);
            if (!ok || !corvane::TtyPort::supportedSpeed(speed))
                return usage(u"unsupported speed: %1"_s.arg(args[i]));
        } else if (arg == u"--address" && hasValue) {
            bool ok = false;
            const int address = args[++i].toInt(&ok);
            if (!ok || address < 0 || address > 126 || addresses.contains(address))
                return usage(u"an address is 0 to 126, each once: %1"_s.arg(args[i]));
            addresses.append(address);
        } else if (arg == u"--key" || arg.startsWith(u"--key=")) {
            // The command line is in the process list, where every local user reads it.
            return usage(u"the key is read from a file only: --key-file FILE (32 hexadecimal digits)"_s);
        } else if (arg == u"--key-file" && hasValue) {
            QFile file(args[++i]);
            if (!file.open(QIODevice::ReadOnly))
                return usage(u"cannot read the key file %1"_s.arg(args[i]));
            const QByteArray hex = file.readLine(64).trimmed();
            key = QByteArray::fromHex(hex);
            if (key.size() != corvane::osdp::kKeySize || hex.size() != 2 * corvane::osdp::kKeySize)
                return usage(u"the key file holds 32 hexadecimal digits"_s);
        } else if (arg == u"--uid" && hasValue) {
            clientUid = QByteArray::fromHex(args[++i].toLatin1());
            if (clientUid.size() != 8 || args[i].size() != 16)
                return usage(u"--uid takes 16 hexadecimal digits"_s);
        } else if (arg == u"--serial" && hasValue) {
            bool ok = false;
            serial = args[++i].toUInt(&ok);
            if (!ok)
                return usage(u"--serial takes a whole number from 0 to 4294967295"_s);
        } else if (arg == u"--silent") {
            silent = true;
        } else if (arg == u"--display") {
            display = true;
        } else if (arg == u"--lose-keyset-answer") {
            loseKeysetAnswer = true;
        } else if (arg == u"--install-mode") {
            installMode = true;
        } else if (arg == u"--no-secure-channel") {
            secureChannel = false;
        } else {
            return usage(u"unknown argument: %1"_s.arg(arg));
        }
    }
    if (makePty == !tty.isEmpty())
        return usage(u"either --pty or --tty PATH"_s);
    if (!link.isEmpty() && !makePty)
        return usage(u"--link goes with --pty"_s);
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
    QObject::connect(&port, &corvane::TtyPort::ended, &app, [](const QString& reason) {
        printLine(u"tty ended: "_s + reason);
        QCoreApplication::exit(1);
    });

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
    corvane::sim::OsdpSimulator simulator(&port, devices);
    QObject::connect(&simulator, &corvane::sim::OsdpSimulator::said, &app, &printLine);
    if (loseKeysetAnswer)
        simulator.command(u"lose-keyset-answer"_s);
    // Powered, wired and at the right address, and not answering from the start.
    if (silent)
        for (int address : std::as_const(addresses))
            simulator.command(u"@%1 silent"_s.arg(address));

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, got);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.first(end));
            pending.remove(0, end + 1);
            if (!simulator.command(line)) {
                QCoreApplication::quit();
                return;
            }
        }
    });
    const int status = app.exec();
    if (!link.isEmpty())
        QFile::remove(link);
    return status;
}
