// corvane-bench-link: what opening a reader link costs since the key exchange replaced the stretched
// key. Prints rows in the station bench's table format and exits non-zero when a target is missed.
#include "../Percentile.h"
#include "readers/ReaderLink.h"
#include "readers/ReaderProtocol.h"
#include "support/ReaderSim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

bool g_missed = false;

using bench::percentile;

void row(const QString& what, double median, double p99, double target)
{
    const bool met = median >= 0 && median <= target;
    g_missed = g_missed || !met;
    std::printf("%-58s %12s %12s %8s  %s\n", qPrintable(what), qPrintable(QString::number(median, 'f', 3)),
                qPrintable(QString::number(p99, 'f', 3)), "",
                qPrintable(u"median <= %1 %2"_s.arg(target).arg(met ? u"met"_s : u"MISSED"_s)));
    std::fflush(stdout);
}

reader::Frame decodeOne(const QByteArray& bytes)
{
    reader::Frame frame;
    qsizetype consumed = 0;
    reader::decodeFrame(bytes, &frame, &consumed);
    return frame;
}

// Both ends' whole handshake in memory: generator, shares, K, ISK, confirmations, twice each.
double handshakeMs()
{
    QElapsedTimer clock;
    clock.start();
    const reader::DeviceAddress at{0x7f000031, 4370};
    reader::StationEnd station(123456789, at);
    reader::DeviceEnd device(123456789, at);
    const QByteArray challenge = device.receive(decodeOne(station.hello())).send;
    const QByteArray auth = station.receive(decodeOne(challenge)).send;
    const reader::Outcome opened = device.receive(decodeOne(auth));
    const bool open = station.receive(decodeOne(opened.send)).opened;
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    return open ? ms : -1;
}

// One link over TCP from connect to the verified OPENED, as the station opens it.
double linkMs(const QString& address, quint16 port, qint32 key)
{
    QElapsedTimer clock;
    clock.start();
    ReaderLink link(QHostAddress(address), port, key);
    QEventLoop loop;
    QObject::connect(&link, &ReaderLink::opened, &loop, &QEventLoop::quit);
    QObject::connect(&link, &ReaderLink::failed, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    link.start();
    loop.exec();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    const bool open = link.isOpen();
    link.close();
    return open ? ms : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int runs = qEnvironmentVariable("CORVANE_BENCH_QUICK") == u"1"_s ? 200 : 1000;

    std::vector<double> handshakes;
    for (int i = 0; i < runs; ++i)
        handshakes.push_back(handshakeMs());
    row(u"reader handshake, both ends in memory (ms), median / p99"_s, percentile(handshakes, 50),
        percentile(handshakes, 99), 2);

    test::ReaderSim sim;
    if (!sim.start(u"127.0.0.31"_s, 0, 123456789)) {
        std::fprintf(stderr, "corvane-bench-link: the emulator did not start\n");
        return 1;
    }
    std::vector<double> links;
    for (int i = 0; i < runs / 4; ++i) {
        links.push_back(linkMs(sim.address(), sim.port(), 123456789));
        if (links.back() < 0)
            break;
    }
    // Every link is a first link now: nothing is derived once and kept.
    row(u"reader link over TCP, connect -> open (ms), median / p99"_s, percentile(links, 50),
        percentile(links, 99), 20);
    return g_missed ? 1 : 0;
}
