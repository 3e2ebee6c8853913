// corvane-reader-sim: a reader device on the station's own protocol, driven through stdin.
#include "ReaderSimulator.h"
#include "values/ValueRules.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

int usage(const QString& problem)
{
    std::fprintf(stderr,
                 "corvane-reader-sim: %s\nusage: corvane-reader-sim --listen ADDRESS:PORT [--key-file FILE] "
                 "[--failure-delay MS]\n",
                 qPrintable(problem));
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QString listen;
    QString keyFile;
    int failureDelayMs = corvane::sim::FailureDelay::kFirstMs;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == u"--listen" && i + 1 < args.size())
            listen = args[++i];
        else if (args[i] == u"--key-file" && i + 1 < args.size())
            keyFile = args[++i];
        else if (args[i] == u"--failure-delay" && i + 1 < args.size()) {
            bool ok = false;
            failureDelayMs = args[++i].toInt(&ok);
            if (!ok || failureDelayMs < 0)
                return usage(u"--failure-delay takes milliseconds (0: no delay)"_s);
        } else
            return usage(u"unknown argument: %1"_s.arg(args[i]));
    }
    const qsizetype colon = listen.lastIndexOf(u':');
    if (listen.isEmpty() || colon < 0)
        return usage(u"--listen ADDRESS:PORT is required"_s);
    // Listening on the wildcard address is allowed here, unlike dialling it.
    const auto address = corvane::ValueRules::ipv4Value(listen.left(colon));
    bool portOk = false;
    const uint port = listen.mid(colon + 1).toUInt(&portOk);
    if (!address || !portOk || port > 65535)
        return usage(u"not an IPv4 address and port: %1"_s.arg(listen));
    const QHostAddress host(*address);
    // The key comes from a file, never the command line, where every local user could read it.
    QString keyText = u"0"_s;
    if (!keyFile.isEmpty()) {
        QFile file(keyFile);
        if (!file.open(QIODevice::ReadOnly))
            return usage(u"cannot read the key file %1: %2"_s.arg(keyFile, file.errorString()));
        keyText = QString::fromUtf8(file.readLine(64)).trimmed();
    }
    const std::optional<qint32> key = corvane::ValueRules::commKeyValue(keyText);
    if (!key)
        return usage(u"the key file %1 holds no 32-bit key"_s.arg(keyFile));

    corvane::sim::ReaderSimulator simulator(*key, failureDelayMs);
    if (!simulator.listen(host, quint16(port))) {
        std::fprintf(stderr, "corvane-reader-sim: cannot listen on %s: %s\n", qPrintable(listen),
                     qPrintable(simulator.listenError()));
        return 1;
    }
    // A device that shuts down says CLOSE on its open links first.
    QObject::connect(
        &simulator, &corvane::sim::ReaderSimulator::quitRequested, &app,
        [&simulator] {
            simulator.shutDown();
            QCoreApplication::quit();
        },
        Qt::QueuedConnection);
    corvane::sim::say(u"listening %1:%2"_s.arg(host.toString()).arg(simulator.port()));

    // Blocking reads on a thread of their own; each line is handed to the event loop in order.
    std::thread([&simulator] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString text = QString::fromUtf8(line);
            QMetaObject::invokeMethod(
                &simulator, [&simulator, text] { simulator.command(text); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(
            &simulator, [&simulator] { emit simulator.quitRequested(); }, Qt::QueuedConnection);
    }).detach();

    const int code = app.exec();
    std::fflush(stdout);
    // The reader thread may still sit in a blocking read; end without waiting for it.
    std::_Exit(code);
}
