// corvane-bench-wan: verify -> pane painted with the central server across a 25 ms link, beside the
// same on loopback, and the round trips a verification, the start-up and the three-minute check pay.
// Run through scripts/bench (it provides the private network namespace the link lives in).
//
// The kernel here has no netem, so the link is bench/wan-link.py: a TCP relay that holds each chunk
// half a round trip each way (and the handshake's round trip before a connection's first bytes),
// and ICMP echoes to its address answered after a round trip from a raw socket. It counts what
// crosses it: TCP connections, request/response exchanges and echoes, each one round trip.
#include "../Percentile.h"
#include "BenchRow.h"
#include "StationRig.h"
#include "stages/BenchStages.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <optional>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

using bench::ms;
using bench::percentile;
using bench::row;

// What crossed the link, each a round trip: TCP handshakes, request/response exchanges, ICMP echoes.
struct Trips
{
    double connections = 0;
    double exchanges = 0;
    double echoes = 0;
    double total() const { return connections + exchanges + echoes; }
    Trips operator-(const Trips& other) const
    {
        return {connections - other.connections, exchanges - other.exchanges, echoes - other.echoes};
    }
    QString text() const
    {
        return u"%1 (%2 TCP, %3 exch., %4 ICMP)"_s.arg(total()).arg(connections).arg(exchanges).arg(echoes);
    }
};

// bench/wan-link.py as a child process, asked over its standard input.
class SlowLink
{
public:
    ~SlowLink() { stop(); }

    bool start(const QString& listen, const QString& server, double rttMs)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(u"python3"_s, {qEnvironmentVariable("CORVANE_SOURCE_DIR") + u"/bench/wan-link.py"_s,
                                       u"--listen"_s, listen + u":1433"_s, u"--server"_s, server + u":1433"_s,
                                       u"--rtt"_s, QString::number(rttMs)});
        return m_process.waitForStarted() && !answer(u"listening"_s).isNull();
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // Its standard input closed, it puts the namespace's echo setting back and ends.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }
    bool setRtt(double rttMs)
    {
        m_process.write(u"rtt %1\n"_s.arg(rttMs).toUtf8());
        return !answer(u"rtt "_s).isNull();
    }
    std::optional<Trips> count()
    {
        m_process.write("count\n");
        static const QRegularExpression fields(u"connections=(\\d+) exchanges=(\\d+) echoes=(\\d+)"_s);
        const QRegularExpressionMatch match = fields.match(answer(u"count "_s));
        if (!match.hasMatch())
            return std::nullopt;
        return Trips{match.captured(1).toDouble(), match.captured(2).toDouble(),
                     match.captured(3).toDouble()};
    }

private:
    // The next line starting with `prefix`, or a null string when none came.
    QString answer(const QString& prefix)
    {
        for (;;) {
            while (!m_process.canReadLine()) {
                if (!m_process.waitForReadyRead(10000))
                    return {};
            }
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            if (line.startsWith(prefix))
                return line;
        }
    }

    QProcess m_process;
};

// Command at the reader -> the pane's photo painted, in milliseconds, or -1.
double verifyPainted(bench::StationRig& rig, int i, int persons)
{
    const double shown = rig.verifyAndWait(i % 2 ? Gate::Exit : Gate::Entrance, 1 + i % persons);
    if (shown < 0 || !BenchStages::enabled())
        return shown;
    const std::int64_t painted = BenchStages::at(BenchStages::Stage::FramePainted);
    return painted < 0 ? -1 : double(painted - BenchStages::origin()) / 1e6;
}

struct Run
{
    std::vector<double> painted;
    std::vector<double> connections, exchanges, echoes;
    int lost = 0;
    int logins = 0;       // at the server, over the whole run
    int mostSessions = 0; // the station's sessions at the server, at their highest
    Trips medianTrips() const
    {
        return {percentile(connections, 50), percentile(exchanges, 50), percentile(echoes, 50)};
    }
};

Run verifications(bench::StationRig& rig, SlowLink* link, int samples, int persons)
{
    Run run;
    const int loginsBefore = rig.server().stationLogins();
    for (int i = 0; i < samples; ++i) {
        // Counted outside the measured verification, every tenth, so the count costs no sample.
        if (i % 10 == 9)
            run.mostSessions = std::max(run.mostSessions, rig.server().stationSessions());
        const std::optional<Trips> before = link ? link->count() : std::nullopt;
        const double took = verifyPainted(rig, i, persons);
        if (took < 0) {
            ++run.lost;
            continue;
        }
        run.painted.push_back(took);
        const std::optional<Trips> after = link ? link->count() : std::nullopt;
        if (before && after) {
            const Trips trips = *after - *before;
            run.connections.push_back(trips.connections);
            run.exchanges.push_back(trips.exchanges);
            run.echoes.push_back(trips.echoes);
        }
    }
    run.logins = rig.server().stationLogins() - loginsBefore;
    return run;
}

// The real program started on the rig's folder, as after a power loss: milliseconds from the start
// of the process until the station's own mark of the start-up's end (full screen, the readers
// linked, the database tried), or -1.
double startup(const QString& folder)
{
    QProcess station;
    station.setProgram(qEnvironmentVariable("CORVANE_BINARY_DIR") + u"/src/app/corvane"_s);
    station.setArguments({u"--folder"_s, folder});
    station.setStandardOutputFile(QProcess::nullDevice());
    QEventLoop loop;
    QByteArray seen;
    double took = -1;
    QElapsedTimer clock;
    QObject::connect(&station, &QProcess::readyReadStandardError, &loop, [&] {
        seen += station.readAllStandardError();
        if (took < 0 && seen.contains("corvane-bench-stages startup")) {
            took = clock.nsecsElapsed() / 1e6;
            loop.quit();
        }
    });
    QObject::connect(&station, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    clock.start();
    station.start();
    loop.exec();
    station.kill();
    station.waitForFinished(5000);
    return took;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const bool quick = qEnvironmentVariable("CORVANE_BENCH_QUICK") == u"1"_s;
    const QString over = test::CentralServer::overTds() ? u"FreeTDS: "_s : u"psqlODBC: "_s;
    const int samples = quick ? 50 : 200;
    const int persons = 50;
    const double rttMs = 25;
    const QString linkAddress = u"127.0.0.61"_s;

    bench::StationRig rig;
    QString error;
    if (!rig.start(persons, &error)) {
        std::fprintf(stderr, "corvane-bench-wan: %s\n", qPrintable(error));
        return 1;
    }
    // The station's clock stands still, so no three-minute check falls inside another measurement.
    rig.frozenClock = true;
    SlowLink link;
    if (!link.start(linkAddress, rig.server().address(), 0)) {
        std::fprintf(stderr, "corvane-bench-wan: the slow link did not start\n");
        return 1;
    }
    for (int i = 0; i < 20; ++i) // warm-up
        verifyPainted(rig, i, persons);

    // Loopback, as today's rows; then the relay at 0 ms (its own cost); then the relay at 25 ms.
    const Run direct = verifications(rig, nullptr, samples, persons);
    rig.setServerAddress(linkAddress);
    const Run relayed = verifications(rig, &link, samples, persons);
    link.setRtt(rttMs);
    for (int i = 0; i < 3; ++i)
        verifyPainted(rig, i, persons);
    const Run slow = verifications(rig, &link, samples, persons);

    // The server restarted between two verifications: the next one logs in once and shows the person.
    rig.server().stop();
    const bool restarted = rig.server().restart();
    const int loginsBeforeRestart = rig.server().stationLogins();
    const bool shownAfterRestart = restarted && verifyPainted(rig, 0, persons) >= 0;
    const int loginsAfterRestart = rig.server().stationLogins() - loginsBeforeRestart;

    // The three-minute check across the link.
    std::vector<double> checkTrips;
    Trips check;
    for (int i = 0; i < 3; ++i) {
        const std::optional<Trips> before = link.count();
        const bool ticked = rig.advanceClock(180);
        const std::optional<Trips> after = link.count();
        if (ticked && before && after) {
            check = *after - *before;
            checkTrips.push_back(check.total());
        }
    }

    // The start-up across the link, and on loopback beside it.
    std::vector<double> startSlow, startDirect;
    Trips startTrips;
    for (int i = 0; i < 3; ++i) {
        const std::optional<Trips> before = link.count();
        startSlow.push_back(startup(rig.folder().path()));
        const std::optional<Trips> after = link.count();
        if (before && after)
            startTrips = *after - *before;
    }
    rig.setServerAddress(rig.server().address());
    for (int i = 0; i < 3; ++i)
        startDirect.push_back(startup(rig.folder().path()));
    link.stop();

    const double d50 = percentile(direct.painted, 50), d99 = percentile(direct.painted, 99);
    const double r50 = percentile(relayed.painted, 50), r99 = percentile(relayed.painted, 99);
    const double s50 = percentile(slow.painted, 50), s99 = percentile(slow.painted, 99);
    const Trips perVerification = slow.medianTrips();
    const QString rtt = u"%1 ms RTT"_s.arg(rttMs);
    bool missed = false;
    const auto target = [&missed](bool met, const QString& what) -> QString {
        missed = missed || !met;
        return what + (met ? u" met"_s : u" MISSED"_s);
    };
    row(over + u"0 ms (loopback): verify -> pane painted, median (ms)"_s, ms(d50), u""_s, u""_s,
        u"%1 verifications, as today"_s.arg(samples));
    row(over + u"0 ms (loopback): verify -> pane painted, 99th pct (ms)"_s, ms(d99), u""_s, u""_s, u""_s);
    row(over + u"0 ms via the relay: verify -> painted, median / 99th"_s, ms(r50), ms(r99), u""_s,
        u"the relay's own cost"_s);
    row(over + u"%1: verify -> pane painted, median (ms)"_s.arg(rtt), ms(s50), ms(2 * rttMs + d50),
        QString::number(s50 / (2 * rttMs + d50), 'f', 2),
        target(s50 >= 0 && s50 <= 2 * rttMs + d50, u"<= 2 RTT + 0 ms median"_s));
    row(over + u"%1: verify -> pane painted, 99th pct (ms)"_s.arg(rtt), ms(s99), ms(2 * rttMs + d99), u""_s,
        u"reference: 2 RTT + 0 ms 99th"_s);
    row(over + u"%1: logins over %2 verifications"_s.arg(rtt).arg(samples), QString::number(slow.logins),
        u"0"_s, u""_s, target(slow.logins == 0, u"0: the connection is kept"_s));
    const int mostSessions = std::max({direct.mostSessions, relayed.mostSessions, slow.mostSessions});
    row(over + u"central sessions at their highest"_s, QString::number(mostSessions), u"2"_s, u""_s,
        target(mostSessions <= 2, u"<= 2"_s));
    row(over + u"%1: logins at the first verification after a server restart"_s.arg(rtt),
        shownAfterRestart ? QString::number(loginsAfterRestart) : u"not shown"_s, u"1"_s, u""_s,
        target(shownAfterRestart && loginsAfterRestart == 1, u"1, the person shown"_s));
    // What the gate waits for: the time over loopback in round trips. The relay's count beside it is
    // every turn of direction it saw, also those no one waited for (a driver that sends a message
    // before the answer to the last one, the echo that goes out beside the lookup).
    const double waited = (s50 - d50) / rttMs;
    row(over + u"%1: round trips waited per verification, median"_s.arg(rtt), QString::number(waited, 'f', 1),
        u"2"_s, u""_s, target(waited <= 2, u"<= 2"_s) + u"; the relay counted "_s + perVerification.text());
    row(over + u"%1: round trips per three-minute check"_s.arg(rtt),
        checkTrips.empty() ? u"n/a"_s : QString::number(percentile(checkTrips, 50)), u""_s, u""_s,
        check.text());
    row(over + u"%1: start-up, process -> full screen (ms)"_s.arg(rtt), ms(percentile(startSlow, 50)),
        ms(percentile(startDirect, 50)), u""_s, u"reference: loopback; median of 3"_s);
    row(over + u"%1: round trips per start-up"_s.arg(rtt), QString::number(startTrips.total()), u""_s, u""_s,
        startTrips.text());
    row(over + u"%1: verifications not shown within 10 s"_s.arg(rtt),
        QString::number(direct.lost + relayed.lost + slow.lost), u"0"_s, u""_s, u""_s);
    row(over + u"link: how the %1 was made"_s.arg(rtt), u""_s, u""_s, u""_s,
        u"no netem here: TCP relay (bench/wan-link.py) holds each chunk RTT/2 each way, +1 RTT before a "
        u"connection's first bytes (its handshake); ICMP echoes answered after 1 RTT from a raw socket, "
        u"kernel echo off in the bench's namespace"_s);
    rig.stop();
    return missed ? 3 : 0;
}
