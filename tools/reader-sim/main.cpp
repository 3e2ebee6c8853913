// corvane-reader-sim: a reader device on the station's own protocol, driven through stdin.
#include "ReaderSimulator.h"
#include "values/ValueRules.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

int usage(const QString& problem, const QCommandLineParser& parser)
{
    std::fprintf(stderr, "corvane-reader-sim: %s\n%s", qPrintable(problem), qPrintable(parser.helpText()));
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"A reader device on the station's own protocol, driven through stdin (docs/reader-protocol.md)."_s);
    parser.addHelpOption();
    const QCommandLineOption listenOption(u"listen"_s, u"The address and port to listen on."_s,
                                          u"ADDRESS:PORT"_s);
    const QCommandLineOption keyFileOption(u"key-file"_s,
                                           u"A file holding the communication key (default 0)."_s, u"FILE"_s);
    const QCommandLineOption failureDelayOption(
        u"failure-delay"_s, u"How long a refused handshake is answered late, in ms (0: no delay)."_s,
        u"MS"_s);
    parser.addOptions({listenOption, keyFileOption, failureDelayOption});
    if (!parser.parse(app.arguments()))
        return usage(parser.errorText(), parser);
    if (parser.isSet(u"help"_s)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usage(u"unknown argument: %1"_s.arg(parser.positionalArguments().first()), parser);
    const QString listen = parser.value(listenOption);
    const QString keyFile = parser.value(keyFileOption);
    int failureDelayMs = corvane::sim::FailureDelay::kFirstMs;
    if (parser.isSet(failureDelayOption)) {
        bool ok = false;
        failureDelayMs = parser.value(failureDelayOption).toInt(&ok);
        if (!ok || failureDelayMs < 0)
            return usage(u"--failure-delay takes milliseconds (0: no delay)"_s, parser);
    }
    const qsizetype colon = listen.lastIndexOf(u':');
    if (listen.isEmpty() || colon < 0)
        return usage(u"--listen ADDRESS:PORT is required"_s, parser);
    // Listening on the wildcard address is allowed here, unlike dialling it.
    const auto address = corvane::ValueRules::ipv4Value(listen.left(colon));
    bool portOk = false;
    const uint port = listen.mid(colon + 1).toUInt(&portOk);
    if (!address || !portOk || port > 65535)
        return usage(u"not an IPv4 address and port: %1"_s.arg(listen), parser);
    const QHostAddress host(*address);
    // The key comes from a file, never the command line, where every local user could read it.
    QString keyText = u"0"_s;
    if (!keyFile.isEmpty()) {
        QFile file(keyFile);
        if (!file.open(QIODevice::ReadOnly))
            return usage(u"cannot read the key file %1: %2"_s.arg(keyFile, file.errorString()), parser);
        keyText = QString::fromUtf8(file.readLine(64)).trimmed();
    }
    const std::optional<qint32> key = corvane::ValueRules::commKeyValue(keyText);
    if (!key)
        return usage(u"the key file %1 holds no 32-bit key"_s.arg(keyFile), parser);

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
