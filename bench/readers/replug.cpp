// corvane-bench-replug: how soon an OSDP reader whose adapter was unplugged is linked again once the
// adapter's tty is back (the emulator's pseudo-terminal, reached through a link that goes and comes as
// a /dev/serial/by-id/ name does). Prints a row in the station bench's table format and exits non-zero
// when the target is missed.
#include "../Percentile.h"
#include "eventloop/AsyncWait.h"
#include "readers/OsdpReader.h"
#include "support/OsdpSim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

// Waits for the reader's link to become `linked`; the milliseconds it took, -1 after 20 s.
double waitForLink(OsdpReader& reader, bool linked, const QElapsedTimer& since)
{
    if (reader.isLinked() == linked)
        return double(since.nsecsElapsed()) / 1e6;
    QEventLoop loop;
    QObject::connect(&reader, &GateReader::linkChanged, &loop, [&](bool now) {
        if (now == linked)
            loop.quit();
    });
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    return reader.isLinked() == linked ? double(since.nsecsElapsed()) / 1e6 : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int runs = qEnvironmentVariable("CORVANE_BENCH_QUICK") == u"1"_s ? 5 : 20;
    const QByteArray key = QByteArray::fromHex("8E1A52C03B7D49F6A1D2E3F405162738");
    QTemporaryDir folder;
    const QString link = folder.filePath(u"ttyOSDP"_s);
    test::OsdpSim sim;
    if (!sim.start({u"--link"_s, link}, key)) {
        std::fprintf(stderr, "corvane-bench-replug: the emulator did not start\n");
        return 1;
    }
    GateReaderSettings settings;
    settings.kind = GateReaderSettings::Kind::Osdp;
    settings.device = link;
    settings.secureKey = key;
    WaitsInProgress waits;
    OsdpReader reader(waits, settings, Gate::Entrance);
    if (!QCoro::waitFor(reader.open())) {
        std::fprintf(stderr, "corvane-bench-replug: the reader did not link\n");
        return 1;
    }
    std::vector<double> back;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        sim.stop();
        if (waitForLink(reader, false, clock) < 0)
            break;
        // From the moment the tty's path is back, as the folder's watch tells it.
        QFileSystemWatcher watch({folder.path()});
        QElapsedTimer sincePath;
        QObject::connect(&watch, &QFileSystemWatcher::directoryChanged, &watch, [&] {
            if (!sincePath.isValid() && QFileInfo::exists(link))
                sincePath.start();
        });
        if (!sim.start({u"--link"_s, link}, key))
            break;
        if (waitForLink(reader, true, clock) < 0 || !sincePath.isValid()) {
            back.push_back(-1);
            break;
        }
        back.push_back(double(sincePath.nsecsElapsed()) / 1e6);
    }
    const double median = bench::percentile(back, 50);
    const double worst = back.empty() ? -1 : *std::max_element(back.begin(), back.end());
    const bool met = int(back.size()) == runs && worst >= 0 && worst <= 1000;
    std::printf("%-58s %12s %12s %8s  %s\n",
                qPrintable(u"OSDP adapter replugged -> linked again (ms), median / max of %1"_s.arg(runs)),
                qPrintable(QString::number(median, 'f', 1)), qPrintable(QString::number(worst, 'f', 1)), "",
                qPrintable(u"max <= 1000 %1"_s.arg(met ? u"met"_s : u"MISSED"_s)));
    return met ? 0 : 1;
}
