// corvane-bench-osdp-gaps: how long each of two OSDP readers on one line waits between the station's
// polls, measured where the reader sits (the emulator notes when each poll arrives), while cards are
// read at both and each read's feedback (LED, beep, text) takes its turns on the line. Prints rows in
// the station bench's table format and exits non-zero when a target is missed.
#include "../Percentile.h"
#include "eventloop/AsyncWait.h"
#include "readers/OsdpBus.h"
#include "readers/OsdpReader.h"
#include "support/OsdpSim.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

constexpr double kTargetP95Ms = 200;

// Runs the event loop until `done` or `ms` have passed.
bool runFor(int ms, const std::function<bool()>& done = {})
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done && done())
            loop.quit();
    });
    check.start(20);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done && done();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const bool quick = qEnvironmentVariable("CORVANE_BENCH_QUICK") == u"1"_s;
    const int windowMs = quick ? 10000 : 60000;
    const QByteArray key = QByteArray::fromHex("8E1A52C03B7D49F6A1D2E3F405162738");
    test::OsdpSim sim;
    if (!sim.start({u"--address"_s, u"0"_s, u"--address"_s, u"1"_s, u"--display"_s}, key)) {
        std::fprintf(stderr, "corvane-bench-osdp-gaps: the emulator did not start\n");
        return 1;
    }
    WaitsInProgress waits;
    std::vector<std::unique_ptr<OsdpReader>> readers;
    const auto lines = std::make_shared<OsdpBuses>();
    const struct
    {
        Gate gate;
        int address;
    } places[] = {{Gate::Entrance, 0}, {Gate::Exit, 1}};
    for (const auto& place : places) {
        GateReaderSettings settings;
        settings.kind = GateReaderSettings::Kind::Osdp;
        settings.device = sim.path();
        settings.busAddress = place.address;
        settings.secureKey = key;
        auto reader = std::make_unique<OsdpReader>(waits, settings, place.gate, lines);
        OsdpReader* self = reader.get();
        // As the station answers each read: the person found, green, a beep and the text.
        QObject::connect(self, &GateReader::event, self,
                         [self](const ReaderEvent&) { self->feedback(ReaderFeedback::PersonFound); });
        readers.push_back(std::move(reader));
    }
    for (auto& reader : readers)
        reader->open();
    if (!runFor(10000, [&] { return readers[0]->isLinked() && readers[1]->isLinked(); })) {
        std::fprintf(stderr, "corvane-bench-osdp-gaps: the readers did not link\n");
        return 1;
    }
    sim.send(u"poll-gaps"_s);
    runFor(200);
    // A card every 400 ms, at each reader in turn.
    QTimer cards;
    int card = 0;
    QObject::connect(&cards, &QTimer::timeout, &cards, [&] {
        sim.send(u"@%1 card %2"_s.arg(card % 2).arg(1001 + card));
        ++card;
    });
    cards.start(400);
    runFor(windowMs);
    cards.stop();
    const qsizetype seen = sim.lines().size();
    sim.send(u"poll-gaps"_s);
    std::map<int, std::vector<double>> gaps;
    runFor(5000, [&] {
        gaps.clear();
        for (const QString& line : sim.lines().mid(seen)) {
            if (!line.startsWith(u"poll gaps @"_s))
                continue;
            const QStringList words = line.mid(11).split(u' ', Qt::SkipEmptyParts);
            std::vector<double>& list = gaps[words.first().chopped(1).toInt()];
            for (const QString& word : words.mid(1))
                list.push_back(word.toDouble());
        }
        return gaps.size() == 2;
    });
    bool missed = gaps.size() != 2;
    for (const auto& [address, list] : gaps) {
        const double p95 = bench::percentile(list, 95);
        const double max = list.empty() ? -1 : *std::max_element(list.begin(), list.end());
        const bool met = p95 >= 0 && p95 < kTargetP95Ms;
        missed = missed || !met;
        std::printf("%-58s %12s %12s %8s  %s\n",
                    qPrintable(u"OSDP poll gap at reader %1 of 2 on one line (ms), p95 / max"_s.arg(address)),
                    qPrintable(QString::number(p95, 'f', 1)), qPrintable(QString::number(max, 'f', 1)), "",
                    qPrintable(u"p95 < %1 %2 (%3 polls, %4 cards)"_s.arg(kTargetP95Ms)
                                   .arg(met ? u"met"_s : u"MISSED"_s)
                                   .arg(list.size() + 1)
                                   .arg(card)));
    }
    std::fflush(stdout);
    return missed ? 1 : 0;
}
