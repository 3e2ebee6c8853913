// corvane-bench: the station's speed, stalls and memory, each beside a reference from the same run.
// Run through scripts/bench (it provides the private network namespace with a silent host).
#include "../Percentile.h"
#include "BenchRow.h"
#include "StationRig.h"
#include "app/Startup.h"
#include "data/CentralQueries.h"
#include "data/DBConnection.h"
#include "data/SettingsStore.h"
#include "display/Controls.h"
#include "eventloop/HandlerQueue.h"
#include "monitoring/MetricsWriter.h"
#include "net/modPing.h"
#include "readers/ReaderLink.h"
#include "stages/BenchStages.h"
#include "station/PersonView.h"
#include "station/PhotoLoader.h"
#include "support/HostileJpeg.h"
#include "support/OsdpSim.h"
#include "support/SilentHost.h"

#include <QApplication>
#include <QDir>
#include <QHostAddress>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlResult>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <qpa/qwindowsysteminterface.h>
#include <sql.h>
#include <sqlext.h>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

using bench::ms;
using bench::percentile;
using bench::row;

QString difference(double value)
{
    return QString::number(value, 'f', 2);
}

bool g_missed = false;

QString verdict(bool met, const QString& target)
{
    g_missed = g_missed || !met;
    return target + (met ? u" met"_s : u" MISSED"_s);
}

// The station's own time beyond the bare work it does. With the central connection kept, the bare work
// of a verification is a couple of milliseconds, so a ratio alone would judge scheduling noise: each
// ratio target is met as well when the station adds no more than these.
constexpr double kOwnMedianMs = 2;
constexpr double kOwnP99Ms = 5;

// The bare work's steps, in milliseconds.
enum BareStep
{
    BareProbe,
    BareLookup,
    BareDecode,
    BareSteps
};

struct BareTiming
{
    double total = 0;
    std::array<double, BareSteps> step{};
};

// Every statement of the station carries the query time-out; PostgreSQL's driver sets it at the
// server before each statement (SQL Server's driver keeps it on the client), so the bare work pays
// for it as well.
void withStatementTimeout(const QSqlQuery& query)
{
    const QVariant handle = query.result() ? query.result()->handle() : QVariant();
    if (!handle.isValid() || handle.metaType() != QMetaType::fromType<SQLHANDLE>())
        return;
    SQLSetStmtAttr(
        handle.value<SQLHANDLE>(), SQL_ATTR_QUERY_TIMEOUT,
        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(DatabaseThreads::kDefaultStatementTimeoutSeconds)),
        0);
}

// The bare work's own connection, kept across its verifications.
constexpr char16_t kBareConnection[] = u"bare";

// The same work the station does for one verification, written as plainly as possible: a probe, the
// lookup's statement with the station's time-out on a connection kept open (logged in once, at the
// first call), and the photo decoded at the size it is shown.
BareTiming bareWork(test::CentralServer& server, const QString& usersFolder, int enroll, const QSize& shown)
{
    WaitsInProgress waits;
    const QString bare = QString::fromUtf16(kBareConnection);
    if (!QSqlDatabase::contains(bare)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QODBC"_s, bare);
        db.setDatabaseName(DBConnection::centralConnectionString(server.settings(), {}));
        db.setConnectOptions(
            u"SQL_ATTR_LOGIN_TIMEOUT=%1"_s.arg(DatabaseThreads::kDefaultLoginTimeoutSeconds));
        db.open();
    }
    BareTiming timing;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    const auto lap = [&](BareStep step) {
        const qint64 now = clock.nsecsElapsed();
        timing.step[step] = double(now - last) / 1e6;
        last = now;
    };
    QCoro::waitFor(modPing::PingHost(waits, server.address()));
    lap(BareProbe);
    QString ssn;
    {
        QSqlQuery person(QSqlDatabase::database(bare, false));
        person.setForwardOnly(true);
        person.prepare(QString::fromUtf16(CentralQueries::kPersonLookupSql));
        withStatementTimeout(person);
        const QDateTime now = QDateTime::currentDateTime();
        person.addBindValue(now);
        person.addBindValue(now);
        person.addBindValue(QString::number(enroll));
        person.exec();
        if (person.next())
            ssn = person.value(0).toString();
        person.finish();
        lap(BareLookup);
    }
    QImageReader reader(QDir(usersFolder).filePath(ssn + u".jpg"_s));
    reader.setScaledSize(shown);
    const QImage photo = reader.read();
    Q_UNUSED(photo);
    lap(BareDecode);
    timing.total = double(clock.nsecsElapsed()) / 1e6;
    return timing;
}

// Ends the bare work's kept connection before the server goes.
void endBareWork()
{
    const QString bare = QString::fromUtf16(kBareConnection);
    if (!QSqlDatabase::contains(bare))
        return;
    QSqlDatabase::database(bare, false).close();
    QSqlDatabase::removeDatabase(bare);
}

// One verification's stages as the station recorded them, in milliseconds from the stage before.
struct StationTiming
{
    double emulator = -1; // command -> frame received: the emulator and the loopback, not the station
    double own = -1;      // frame received -> next frame painted
    double handOver = -1; // login and lookup: the waits beyond the database thread's own work
    int trips = 0;
    std::array<double, int(BenchStages::Stage::VerificationStages)> step{};
};

StationTiming stationTiming()
{
    using BenchStages::Stage;
    StationTiming timing;
    timing.step.fill(-1);
    const std::int64_t received = BenchStages::at(Stage::FrameReceived);
    const std::int64_t painted = BenchStages::at(Stage::FramePainted);
    if (received < 0 || painted < 0)
        return timing;
    timing.emulator = double(received - BenchStages::origin()) / 1e6;
    timing.own = double(painted - received) / 1e6;
    const std::int64_t probed = BenchStages::at(Stage::ProbeDone);
    const std::int64_t answered = BenchStages::at(Stage::LookupAnswered);
    const std::int64_t loggedIn = BenchStages::at(Stage::LoginDone);
    const std::int64_t sent = BenchStages::at(Stage::LookupSent);
    // A kept connection has no login stage: its lookup is the only call on the database thread.
    const std::int64_t login = probed >= 0 && loggedIn >= 0 ? loggedIn - probed : 0;
    if (answered >= 0 && sent >= 0)
        timing.handOver = double(answered - sent + login - BenchStages::databaseWorkNs()) / 1e6;
    timing.trips = BenchStages::databaseTrips();
    std::int64_t last = received;
    for (int i = int(Stage::HandlerStarted); i < int(Stage::VerificationStages); ++i) {
        const std::int64_t t = BenchStages::at(Stage(i));
        if (t < 0)
            continue;
        timing.step[std::size_t(i)] = double(t - last) / 1e6;
        last = t;
    }
    return timing;
}

QString msPair(const std::vector<double>& values)
{
    if (values.empty())
        return u"-"_s;
    return u"%1 / %2"_s.arg(ms(percentile(values, 50)), ms(percentile(values, 99)));
}

QStringList g_breakdown;

void breakdownLine(const QString& what, const QString& station, const QString& bare)
{
    g_breakdown << QString::asprintf("  %-56s %19s %19s", qPrintable(what), qPrintable(station),
                                     qPrintable(bare));
}

// The start-up steps written plainly: the settings read from a connection of its own, the probe, a
// login, the first tick's check (probe, login, marquee), and both reader links made one after the
// other, each with its full key exchange as a freshly started station does.
double bareStartup(const QString& settingsFile, test::CentralServer& server,
                   const std::array<std::pair<QString, qint32>, 2>& readers)
{
    WaitsInProgress waits;
    QElapsedTimer clock;
    clock.start();
    {
        QSqlDatabase settings = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"bare-settings"_s);
        settings.setDatabaseName(settingsFile);
        settings.open();
        QSqlQuery read(settings);
        read.exec(u"select * from MSServer"_s);
        read.next();
        read.exec(u"select * from readers"_s);
        read.next();
        read.finish();
        settings.close();
    }
    QSqlDatabase::removeDatabase(u"bare-settings"_s);
    QCoro::waitFor(modPing::PingHost(waits, server.address()));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QODBC"_s, u"bare-login"_s);
        db.setDatabaseName(DBConnection::centralConnectionString(server.settings(), {}));
        db.open();
        db.close();
    }
    QSqlDatabase::removeDatabase(u"bare-login"_s);
    // The first tick checks the database once more and reads the marquee.
    QCoro::waitFor(modPing::PingHost(waits, server.address()));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QODBC"_s, u"bare-check"_s);
        db.setDatabaseName(DBConnection::centralConnectionString(server.settings(), {}));
        db.open();
        QSqlQuery marquee(db);
        marquee.exec(u"select * from bottomscroll"_s);
        marquee.next();
        marquee.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(u"bare-check"_s);
    for (const auto& [address, key] : readers) {
        QCoro::waitFor(modPing::PingHost(waits, address));
        ReaderLink link(QHostAddress(address), 4370, key);
        QEventLoop loop;
        QObject::connect(&link, &ReaderLink::opened, &loop, &QEventLoop::quit);
        QObject::connect(&link, &ReaderLink::failed, &loop, &QEventLoop::quit);
        link.start();
        loop.exec();
        if (!link.isOpen())
            return -1;
        link.close();
    }
    return clock.nsecsElapsed() / 1e6;
}

// A bare Qt program from process start to its first full-screen frame and its end.
double bareGuiProcess()
{
    QProcess bare;
    bare.setProgram(qEnvironmentVariable("CORVANE_BINARY_DIR") + u"/bench/station/corvane-bench-bare-gui"_s);
    bare.setStandardOutputFile(QProcess::nullDevice());
    bare.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    bare.start();
    if (!bare.waitForFinished(30000) || bare.exitStatus() != QProcess::NormalExit || bare.exitCode() != 0)
        return -1;
    return clock.nsecsElapsed() / 1e6;
}

// Starts the real program as a station that has just got its power back and waits for its
// start-up to end (the window full screen, the readers linked, the database tried). Answers the
// milliseconds from the start of the process, or -1.
// A "name=value" field of the start-up line, or -1.
double startupField(const QString& line, const QString& name)
{
    for (const QString& field : line.split(u' ', Qt::SkipEmptyParts)) {
        if (field.startsWith(name + u'='))
            return field.mid(name.size() + 1).toDouble();
    }
    return -1;
}

struct StartupTiming
{
    double total = -1;         // process start -> full screen, by the station's own clock marks
    double processToMain = -1; // process start -> main
};

StartupTiming stationStartup(const QString& folder, QString* stages, const std::function<bool()>& linked,
                             bool* wasLinked)
{
    QProcess station;
    station.setProgram(qEnvironmentVariable("CORVANE_BINARY_DIR") + u"/src/app/corvane"_s);
    station.setArguments({u"--folder"_s, folder});
    station.setProcessChannelMode(QProcess::SeparateChannels);
    station.setStandardOutputFile(QProcess::nullDevice());
    QEventLoop loop;
    QByteArray seen;
    QObject::connect(&station, &QProcess::readyReadStandardError, &loop, [&] {
        seen += station.readAllStandardError();
        if (seen.contains("corvane-bench-stages startup"))
            loop.quit();
    });
    QObject::connect(&station, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    const std::int64_t startedNs = BenchStages::nowNs();
    station.start();
    loop.exec();
    const qsizetype at = seen.indexOf("corvane-bench-stages startup ");
    const bool done = at >= 0;
    StartupTiming timing;
    if (done) {
        const qsizetype end = seen.indexOf('\n', at);
        const QString line = QString::fromUtf8(seen.mid(at + 29, end < 0 ? -1 : end - at - 29));
        if (stages)
            *stages = line;
        // Ends at the station's own full-screen mark: the time this bench takes to read the line
        // from the pipe is not the station's.
        const double mainAtNs = startupField(line, u"main-at-ns"_s);
        const double fullScreen = startupField(line, u"full-screen"_s);
        if (mainAtNs > 0 && fullScreen >= 0) {
            timing.processToMain = (mainAtNs - double(startedNs)) / 1e6;
            timing.total = timing.processToMain + fullScreen;
        }
    }
    *wasLinked = done && linked();
    station.kill();
    station.waitForFinished(5000);
    return timing;
}

struct BurstResult
{
    int shown = 0;
    quint64 dropped = 0;
    int wrong = 0;
    int outOfOrder = 0;
    bool complete = false;
    double perShownMs = -1; // first frame at the station -> newest panes painted, per shown person
    double emulatorMs = -1; // command -> first frame at the station
    double stallMs = -1;
    std::vector<std::pair<QString, double>> breakdown;
};

// Where a burst's time went: the handlers' own stages (summed over all shown verifications), the
// time between one handler's end and the next one's start, and the frames taken in.
std::vector<std::pair<QString, double>> burstBreakdown(const std::vector<BenchStages::TracePoint>& trace,
                                                       std::int64_t from, std::int64_t to)
{
    using BenchStages::Stage;
    std::array<double, int(Stage::VerificationStages)> inStage{};
    double between = 0;
    int frames = 0, framesInHandlers = 0, paints = 0, paintsInHandlers = 0;
    bool inHandler = false;
    std::int64_t last = from;
    std::int64_t handlerEnded = from;
    for (const BenchStages::TracePoint& point : trace) {
        if (point.ns < from || point.ns > to)
            continue;
        switch (point.stage) {
        case Stage::FrameReceived:
            ++frames;
            framesInHandlers += inHandler ? 1 : 0;
            continue;
        case Stage::FramePainted:
            ++paints;
            paintsInHandlers += inHandler ? 1 : 0;
            continue;
        case Stage::HandlerStarted:
            between += double(point.ns - handlerEnded) / 1e6;
            inHandler = true;
            last = point.ns;
            continue;
        default:
            break;
        }
        if (!inHandler || int(point.stage) >= int(Stage::VerificationStages))
            continue;
        inStage[std::size_t(point.stage)] += double(point.ns - last) / 1e6;
        last = point.ns;
        if (point.stage == Stage::PaneTextsSet) {
            inHandler = false;
            handlerEnded = point.ns;
        }
    }
    std::vector<std::pair<QString, double>> lines;
    const auto add = [&](const QString& what, Stage stage) {
        lines.emplace_back(what, inStage[std::size_t(stage)]);
    };
    add(u"handler: settings read"_s, Stage::SettingsRead);
    add(u"handler: probe"_s, Stage::ProbeDone);
    add(u"handler: login"_s, Stage::LoginDone);
    add(u"handler: lookup handed over"_s, Stage::LookupSent);
    add(u"handler: lookup query"_s, Stage::LookupAnswered);
    add(u"handler: photo decode"_s, Stage::PhotoDecoded);
    add(u"handler: pane texts set"_s, Stage::PaneTextsSet);
    lines.emplace_back(u"between handlers (event loop: frames, drops, paints)"_s, between);
    lines.emplace_back(u"after the last handler, until its pane painted"_s, double(to - handlerEnded) / 1e6);
    lines.emplace_back(u"whole: first frame received -> newest panes painted"_s, double(to - from) / 1e6);
    lines.emplace_back(
        u"frames received: %1, of them during a handler's waits: %2"_s.arg(frames).arg(framesInHandlers), -1);
    lines.emplace_back(
        u"pane photo paints: %1, of them during a handler's waits: %2"_s.arg(paints).arg(paintsInHandlers),
        -1);
    return lines;
}

BurstResult runBurst(bench::StationRig& rig, int perReader)
{
    BurstResult result;
    struct ShownEvent
    {
        Gate side;
        QString studNo;
        QString name;
        QPixmap photo;
    };
    std::vector<ShownEvent> seen;
    seen.reserve(std::size_t(2 * perReader));
    bool entranceNewest = false, exitNewest = false;
    std::int64_t newestShown[2] = {-1, -1};
    const void* photoWidget[2] = {rig.form().LImage(), rig.form().RImage()};
    const auto watch =
        QObject::connect(&rig.form().station(), &Station::paneShown, &rig.form(), [&](Gate side) {
            const Pane& pane = side == Gate::Entrance ? rig.form().left() : rig.form().right();
            seen.push_back({side, pane.StudNo->text(), pane.LName->text(), pane.Image->picture()});
            if (pane.LName->text() == bench::StationRig::nameFor(perReader)) {
                (side == Gate::Entrance ? entranceNewest : exitNewest) = true;
                newestShown[side == Gate::Entrance ? 0 : 1] = BenchStages::nowNs();
            }
        });
    const quint64 dropped1 = rig.form().handlerQueue().dropped(u"Reader 1"_s);
    const quint64 dropped2 = rig.form().handlerQueue().dropped(u"Reader 2"_s);
    // Every verification's pane from before has painted and the clock has ticked a few times.
    QEventLoop settle;
    QTimer::singleShot(1200, &settle, &QEventLoop::quit);
    settle.exec();
    BenchStages::resetClockGap();
    BenchStages::startTrace();
    const std::int64_t sent = BenchStages::nowNs();
    rig.reader(Gate::Entrance).send(u"burst %1 1"_s.arg(perReader));
    rig.reader(Gate::Exit).send(u"burst %1 1"_s.arg(perReader));
    {
        // Done once both newest persons are shown and their photos have painted after that.
        QEventLoop loop;
        QTimer poll;
        QElapsedTimer clock;
        clock.start();
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if ((entranceNewest && exitNewest) || clock.elapsed() > 120000)
                loop.quit();
        });
        poll.start(10);
        loop.exec();
        QTimer::singleShot(300, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const std::vector<BenchStages::TracePoint> trace = BenchStages::stopTrace();
    result.stallMs = double(BenchStages::longestClockGapNs()) / 1e6;
    QObject::disconnect(watch);
    result.dropped = rig.form().handlerQueue().dropped(u"Reader 1"_s) - dropped1 +
                     rig.form().handlerQueue().dropped(u"Reader 2"_s) - dropped2;
    int lastEnroll[2] = {0, 0};
    for (const ShownEvent& event : seen) {
        const int enroll = event.name.section(u' ', 1).toInt();
        const bool right =
            enroll >= 1 && enroll <= perReader && event.name == bench::StationRig::nameFor(enroll) &&
            event.studNo == bench::StationRig::ssnFor(enroll) &&
            test::sameColour(test::centreColour(event.photo.toImage()), bench::StationRig::colourFor(enroll));
        result.wrong += right ? 0 : 1;
        int& last = lastEnroll[event.side == Gate::Entrance ? 0 : 1];
        result.outOfOrder += enroll > last ? 0 : 1;
        last = enroll;
    }
    result.shown = int(seen.size());
    result.complete =
        entranceNewest && exitNewest && quint64(result.shown) + result.dropped == quint64(2 * perReader);

    std::int64_t firstFrame = -1;
    std::int64_t end = std::max(newestShown[0], newestShown[1]);
    for (int side = 0; side < 2; ++side) {
        for (const BenchStages::TracePoint& point : trace) {
            if (point.stage == BenchStages::Stage::FramePainted && point.widget == photoWidget[side] &&
                newestShown[side] >= 0 && point.ns > newestShown[side]) {
                end = std::max(end, point.ns);
                break;
            }
        }
    }
    for (const BenchStages::TracePoint& point : trace) {
        if (point.stage == BenchStages::Stage::FrameReceived) {
            firstFrame = point.ns;
            break;
        }
    }
    if (!BenchStages::enabled())
        firstFrame = sent;
    if (firstFrame >= 0 && result.complete && result.shown > 0) {
        result.emulatorMs = double(firstFrame - sent) / 1e6;
        result.perShownMs = double(end - firstFrame) / 1e6 / result.shown;
        result.breakdown = burstBreakdown(trace, firstFrame, end);
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const bool quick = qEnvironmentVariable("CORVANE_BENCH_QUICK") == u"1"_s;
    // The school's driver path (FreeTDS to the TDS test server) is measured by a second run of the
    // verification rows alone; its rows say so.
    const bool verifyOnly = qEnvironmentVariable("CORVANE_BENCH_VERIFY_ONLY") == u"1"_s;
    const QString over = test::CentralServer::overTds() ? u"FreeTDS: "_s : QString();
    const int samples = quick ? 100 : 500;
    const int memoryRun = quick ? 1000 : 10000;
    const int persons = 200;

    bench::StationRig rig;
    QString error;
    if (!rig.start(persons, &error)) {
        std::fprintf(stderr, "corvane-bench: %s\n", qPrintable(error));
        return 1;
    }
    if (!verifyOnly)
        row(u"measure"_s, u"station"_s, u"reference"_s, u"ratio"_s, u"target"_s);

    int maxSessions = rig.server().stationSessions();
    const QSize shown = rig.form().LImage()->size();
    for (int i = 0; i < 20; ++i) // warm-up
        rig.verifyAndWait(i % 2 ? Gate::Exit : Gate::Entrance, 1 + i);

    // 1. One verification inside the station (frame received -> pane painted), beside the bare work;
    // the emulator's own delay (command -> frame received) is shown apart, outside the station's figure.
    std::vector<double> station;
    std::vector<double> commandToShown;
    std::vector<double> emulator;
    std::vector<double> handOver;
    int trips = 0;
    std::vector<double> bare;
    std::vector<std::vector<double>> stationSteps(std::size_t(BenchStages::Stage::VerificationStages));
    std::vector<std::vector<double>> bareSteps(BareSteps);
    for (int i = 0; i < samples; ++i) {
        const int enroll = 1 + i % persons;
        commandToShown.push_back(rig.verifyAndWait(i % 2 ? Gate::Exit : Gate::Entrance, enroll));
        const StationTiming timing = stationTiming();
        station.push_back(timing.own);
        emulator.push_back(timing.emulator);
        if (timing.handOver >= 0)
            handOver.push_back(timing.handOver);
        trips = std::max(trips, timing.trips);
        for (std::size_t s = 0; s < timing.step.size(); ++s) {
            if (timing.step[s] >= 0)
                stationSteps[s].push_back(timing.step[s]);
        }
        const BareTiming bareTiming = bareWork(rig.server(), rig.folder().usersFolder(), enroll, shown);
        bare.push_back(bareTiming.total);
        for (int s = 0; s < BareSteps; ++s)
            bareSteps[std::size_t(s)].push_back(bareTiming.step[std::size_t(s)]);
    }
    endBareWork();
    maxSessions = std::max(maxSessions, rig.server().stationSessions());
    const double c50 = percentile(commandToShown, 50), c99 = percentile(commandToShown, 99);
    const double p50 = percentile(station, 50), p99 = percentile(station, 99);
    const double b50 = percentile(bare, 50), b99 = percentile(bare, 99);
    row(over + u"verify -> pane shown, median (ms, %1 verifications)"_s.arg(samples), ms(c50), ms(b50),
        QString::number(c50 / b50, 'f', 2), u"with the emulator"_s);
    row(over + u"verify -> pane shown, 99th percentile (ms)"_s, ms(c99), ms(b99),
        QString::number(c99 / b99, 'f', 2), u"with the emulator"_s);
    if (!verifyOnly) {
        // The metrics file: the window's thread only takes the snapshot and its text (the file is
        // written on a thread of its own), once every 15 s and never on the way of a verification.
        QTemporaryDir folder;
        monitoring::MetricsWriter writer(folder.path(),
                                         [&rig] { return rig.form().station().metricsSnapshot(); });
        std::vector<double> onWindow;
        std::vector<double> writes;
        for (int i = 0; i < 200; ++i) {
            QElapsedTimer took;
            took.start();
            const QByteArray text = monitoring::exposition(rig.form().station().metricsSnapshot());
            onWindow.push_back(double(took.nsecsElapsed()) / 1e6);
            took.restart();
            writer.writeNow();
            writes.push_back(double(took.nsecsElapsed()) / 1e6);
        }
        const double w99 = percentile(onWindow, 99);
        row(u"metrics file: the window's part, median / 99th of 200 (ms)"_s,
            ms(percentile(onWindow, 50)) + u" / "_s + ms(w99), ms(c50), u""_s,
            verdict(w99 < 1, u"99th < 1"_s));
        row(u"metrics file: writing it (its own thread), median / 99th (ms)"_s,
            ms(percentile(writes, 50)) + u" / "_s + ms(percentile(writes, 99)), u""_s, u""_s, u""_s);
    }
    row(u"emulator: command -> frame at the station, median / 99th (ms)"_s, ms(percentile(emulator, 50)),
        ms(percentile(emulator, 99)), u""_s, u"not the station's"_s);
    if (BenchStages::enabled()) {
        row(over + u"station: frame received -> pane painted, median (ms)"_s, ms(p50), ms(b50),
            QString::number(p50 / b50, 'f', 2), u""_s);
        row(over + u"station: frame received -> pane painted, 99th percentile (ms)"_s, ms(p99), ms(b99),
            QString::number(p99 / b99, 'f', 2),
            verdict(p99 / b99 <= 1.15 || p99 - b99 <= kOwnP99Ms, u"<= 1.15, or own time <= 5"_s));
        if (verifyOnly) {
            // Ended here like the full run ends, before the application object goes: left to the
            // destructors, the station's database thread outlived the event loop and crashed the exit.
            rig.stop();
            return g_missed ? 3 : 0;
        }
        row(u"station's own time (station - bare), median (ms)"_s, difference(p50 - b50), u"2"_s, u""_s,
            verdict(p50 - b50 <= kOwnMedianMs, u"<= 2"_s));
        row(u"station's own time (station - bare), 99th percentile (ms)"_s, difference(p99 - b99), u"5"_s,
            u""_s, verdict(p99 - b99 <= kOwnP99Ms, u"<= 5"_s));
    } else {
        row(u"station: frame received -> pane painted"_s, u"n/a"_s, u""_s, u""_s,
            u"needs CORVANE_BENCH_STAGES=ON"_s);
    }
    if (BenchStages::enabled()) {
        using BenchStages::Stage;
        const auto steps = [&](Stage stage) { return stationSteps[std::size_t(stage)]; };
        const auto bareOf = [&](std::initializer_list<BareStep> parts) {
            std::vector<double> sums(bare.size(), 0.0);
            for (BareStep part : parts)
                for (std::size_t i = 0; i < sums.size(); ++i)
                    sums[i] += bareSteps[std::size_t(part)][i];
            return msPair(sums);
        };
        g_breakdown << u"Breakdown of one verification (ms, %1 verifications)"_s.arg(samples);
        breakdownLine(u"stage"_s, u"station median / 99th"_s, u"bare median / 99th"_s);
        breakdownLine(u"command -> frame received (the emulator, not counted)"_s, msPair(emulator), u"-"_s);
        breakdownLine(u"frame received -> handler started (queue, event loop)"_s,
                      msPair(steps(Stage::HandlerStarted)), u"-"_s);
        breakdownLine(u"settings read (stored server, afresh each time)"_s,
                      msPair(steps(Stage::SettingsRead)), u"-"_s);
        // On the kept connection the probe runs beside the lookup and no login is made: those two
        // lines are empty then, and the bare probe shows beside the lookup.
        breakdownLine(u"probe (before a fresh login only)"_s, msPair(steps(Stage::ProbeDone)),
                      bareOf({BareProbe}));
        breakdownLine(u"login (fresh connections only)"_s, msPair(steps(Stage::LoginDone)), u"-"_s);
        breakdownLine(u"lookup handed over"_s, msPair(steps(Stage::LookupSent)), u"-"_s);
        breakdownLine(u"lookup query (station: with the probe beside it)"_s,
                      msPair(steps(Stage::LookupAnswered)), bareOf({BareLookup}));
        breakdownLine(u"  login and lookup: hand-overs to the database thread (%1 trips)"_s.arg(trips),
                      msPair(handOver), u"-"_s);
        breakdownLine(u"photo decode"_s, msPair(steps(Stage::PhotoDecoded)), bareOf({BareDecode}));
        breakdownLine(u"pane texts set"_s, msPair(steps(Stage::PaneTextsSet)), u"-"_s);
        breakdownLine(u"next frame painted"_s, msPair(steps(Stage::FramePainted)), u"-"_s);
        breakdownLine(u"frame received -> pane painted (whole)"_s, msPair(station), msPair(bare));
    }

    // Bursts: 200 verifications sent at once to each reader. At most 20 wait per reader (the rest are
    // dropped, oldest first, so the gate never falls minutes behind): every event is either shown or
    // dropped, each side shows its persons in order and never the wrong one. The station's time runs
    // from the first frame it receives to the newest person's pane painted on both sides; the
    // emulator's time to seal and send 400 frames is shown apart. Several bursts, the median counted.
    {
        constexpr int perReader = 200;
        const int bursts = quick ? 3 : 5;
        std::vector<BurstResult> results;
        for (int i = 0; i < bursts; ++i)
            results.push_back(runBurst(rig, perReader));
        std::vector<double> perShown, emulatorTimes, stalls;
        int shownTotal = 0, droppedTotal = 0, wrong = 0, outOfOrder = 0;
        bool complete = true;
        for (const BurstResult& result : results) {
            perShown.push_back(result.perShownMs);
            emulatorTimes.push_back(result.emulatorMs);
            stalls.push_back(result.stallMs);
            shownTotal += result.shown;
            droppedTotal += int(result.dropped);
            wrong += result.wrong;
            outOfOrder += result.outOfOrder;
            complete = complete && result.complete;
        }
        const double perShownMedian = percentile(perShown, 50);
        const double stall = *std::max_element(stalls.begin(), stalls.end());
        row(u"burst of 2 x %1: shown + dropped (of %2, %3 bursts)"_s.arg(perReader)
                .arg(2 * perReader)
                .arg(bursts),
            u"%1 + %2"_s.arg(double(shownTotal) / bursts).arg(double(droppedTotal) / bursts),
            QString::number(2 * perReader), u""_s,
            verdict(complete && wrong == 0 && outOfOrder == 0, u"all, in order, right person"_s));
        row(u"burst: time per shown verification vs bare, median (ms)"_s, ms(perShownMedian), ms(b50),
            QString::number(perShownMedian / b50, 'f', 2),
            verdict(perShownMedian > 0 &&
                        (perShownMedian / b50 <= 1.2 || perShownMedian - b50 <= kOwnMedianMs),
                    u"<= 1.2, or own time <= 2"_s));
        row(u"burst: emulator, command -> first frame at the station (ms)"_s,
            ms(percentile(emulatorTimes, 50)), u""_s, u""_s, u"not the station's"_s);
        row(u"burst: longest time the clock did not move, worst burst (ms)"_s,
            BenchStages::enabled() ? ms(stall) : u"n/a"_s, u"50"_s, u""_s,
            verdict(BenchStages::enabled() && stall <= 50, u"<= 50"_s));
        if (wrong > 0 || outOfOrder > 0)
            std::fprintf(stderr, "corvane-bench: burst: %d wrong person(s), %d out of order\n", wrong,
                         outOfOrder);
        if (BenchStages::enabled()) {
            // The burst nearest the median, stage by stage.
            std::vector<std::pair<double, std::size_t>> byTime;
            for (std::size_t i = 0; i < results.size(); ++i)
                byTime.emplace_back(results[i].perShownMs, i);
            std::sort(byTime.begin(), byTime.end());
            const BurstResult& median = results[byTime[byTime.size() / 2].second];
            g_breakdown << u"Breakdown of the median burst (ms, summed over its %1 shown verifications; "
                           u"per shown in brackets)"_s.arg(median.shown);
            for (const auto& [what, total] : median.breakdown) {
                if (total < 0)
                    g_breakdown << u"  "_s + what;
                else
                    g_breakdown << QString::asprintf("  %-66s %10.2f  (%6.2f)", qPrintable(what), total,
                                                     median.shown > 0 ? total / median.shown : -1.0);
            }
        }
    }

    // Start-up after a power loss: the real program from its process start to the window full screen
    // with both readers linked and the database connected, beside the same steps done bare.
    {
        const int runs = quick ? 3 : 5;
        std::vector<double> started;
        std::vector<double> bareStart;
        std::vector<double> bareGuiStart;
        std::vector<double> toMain;
        QString stages;
        bool linked = true;
        for (int i = 0; i < runs; ++i) {
            // This process's station holds one link and one session; the new one must add its own
            // (its enabling frames may still be on their way).
            const auto enabledLinks = [&](Gate side) {
                return rig.reader(side).status().section(u' ', 3).toInt();
            };
            const auto linkedNow = [&] {
                for (int look = 0; look < 50; ++look) {
                    if (enabledLinks(Gate::Entrance) >= 2 && enabledLinks(Gate::Exit) >= 2 &&
                        rig.server().stationSessions() >= 2)
                        return true;
                    QEventLoop pause;
                    QTimer::singleShot(100, &pause, &QEventLoop::quit);
                    pause.exec();
                }
                std::fprintf(stderr, "corvane-bench: start-up: readers %s / %s, %d sessions\n",
                             qPrintable(rig.reader(Gate::Entrance).status()),
                             qPrintable(rig.reader(Gate::Exit).status()), rig.server().stationSessions());
                return false;
            };
            bool wasLinked = false;
            const StartupTiming timing = stationStartup(rig.folder().path(), &stages, linkedNow, &wasLinked);
            started.push_back(timing.total);
            toMain.push_back(timing.processToMain);
            linked = linked && wasLinked;
            // The bare steps, plus what any Qt program pays to show its first full-screen frame.
            const double steps =
                bareStartup(QDir(rig.folder().path()).filePath(u"School.db"_s), rig.server(),
                            {std::pair{u"127.0.0.41"_s, 4141}, std::pair{u"127.0.0.42"_s, 4242}});
            const double gui = bareGuiProcess();
            bareGuiStart.push_back(gui);
            bareStart.push_back(steps < 0 || gui < 0 ? -1 : steps + gui);
        }
        const double s50 = percentile(started, 50), bs50 = percentile(bareStart, 50);
        const bool allStarted = std::none_of(started.begin(), started.end(), [](double v) { return v < 0; });
        if (!allStarted)
            std::fprintf(stderr, "corvane-bench: a station did not start up within 30 s\n");
        const double allowed = 1.5 * bs50 + 1000;
        row(u"start-up: process -> full screen, linked, median of %1 (ms)"_s.arg(runs), ms(s50), ms(bs50),
            QString::number(s50 / bs50, 'f', 2),
            verdict(allStarted && linked && s50 <= allowed,
                    u"<= 1.5 x bare + 1000 = %1"_s.arg(allowed, 0, 'f', 0)));
        g_breakdown << u"Start-up stages of the last run (ms from main): %1"_s.arg(stages);
        g_breakdown
            << u"  bare reference: a Qt program's start to its first full-screen frame, median %1 ms"_s.arg(
                   ms(percentile(bareGuiStart, 50)));
        g_breakdown << u"  process start -> main, median %1 ms; worst run %2 ms"_s.arg(
            ms(percentile(toMain, 50)), ms(*std::max_element(started.begin(), started.end())));
    }

    // 1b. The exit gate's reader becomes an OSDP reader inside the Secure Channel (the emulator on a
    // pseudo-terminal): its card read -> pane painted beside the network reader's row above. On a
    // real bus the reply's time on the line comes before the station sees it, so it is shown apart.
    if (BenchStages::enabled()) {
        test::OsdpSim sim;
        const QByteArray key = QByteArray::fromHex("8E1A52C03B7D49F6A1D2E3F405162738");
        GateReaderSettings osdp;
        osdp.kind = GateReaderSettings::Kind::Osdp;
        osdp.busAddress = 0;
        osdp.secureKey = key;
        QString problem;
        bool linked = sim.start({u"--address"_s, u"0"_s}, key);
        if (linked) {
            osdp.device = sim.path();
            linked = SettingsStore::writeGateReader(rig.databases().cnSettings(), Gate::Exit, osdp, &problem);
        }
        if (linked) {
            QCoro::waitFor(rig.form().station().loadReaders([](const QString&) {}));
            linked = rig.form().station().reader(Gate::Exit).isLinked();
        }
        std::vector<double> own;
        for (int i = 0; linked && i < samples; ++i) {
            QEventLoop loop;
            BenchStages::watchPainting(rig.form().RImage());
            BenchStages::setPaintedCallback([&] { loop.quit(); });
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            BenchStages::reset(BenchStages::nowNs());
            sim.send(u"card %1"_s.arg(1 + i % persons));
            loop.exec();
            const StationTiming timing = stationTiming();
            if (timing.own >= 0)
                own.push_back(timing.own);
        }
        BenchStages::setPaintedCallback({});
        // A card read's reply under the Secure Channel (16 bytes of data, MAC, CRC: 36 bytes) at 9600
        // baud, 10 bits a byte.
        const double busMs = 36 * 10 * 1000.0 / 9600;
        if (own.size() < std::size_t(samples) * 9 / 10) {
            row(u"OSDP card read -> pane painted"_s, u"n/a"_s, u""_s, u""_s,
                verdict(false, u"the OSDP reader did not link or read"_s));
        } else {
            const double o50 = percentile(own, 50);
            row(u"OSDP (Secure Channel): card read -> pane painted, median (ms)"_s, ms(o50), ms(p50),
                QString::number(o50 / p50, 'f', 2),
                verdict(o50 / p50 <= 1.1 || o50 - p50 <= kOwnMedianMs, u"<= 1.1 x network, or + <= 2"_s));
            row(u"OSDP: + the card reply's time on the bus at 9600 baud (ms)"_s, ms(o50 + busMs), ms(p50),
                QString::number((o50 + busMs) / p50, 'f', 2), u"bus time %1 ms"_s.arg(busMs, 0, 'f', 1));
        }
        sim.stop();
        // Back to the network reader the later rows use.
        SettingsStore::writeGateReader(rig.databases().cnSettings(), Gate::Exit, GateReaderSettings{},
                                       &problem);
        QCoro::waitFor(rig.form().station().loadReaders([](const QString&) {}));
    }

    // 2. Database host silent: the placeholder, and the window's longest stall meanwhile.
    const QString silent = test::silentHost();
    if (silent.isEmpty()) {
        row(u"silent database host"_s, u"n/a"_s, u""_s, u""_s, u"needs the network namespace (root)"_s);
    } else {
        rig.setServerAddress(silent);
        QElapsedTimer sinceTick;
        sinceTick.start();
        qint64 longestGap = 0;
        QTimer heartbeat;
        QObject::connect(&heartbeat, &QTimer::timeout, &application, [&] {
            longestGap = std::max(longestGap, sinceTick.elapsed());
            sinceTick.restart();
        });
        heartbeat.start(5);
        const QString clockBefore = rig.form().lblTime()->text();
        std::vector<double> placeholder;
        for (int i = 0; i < 10; ++i)
            placeholder.push_back(rig.verifyAndWait(i % 2 ? Gate::Exit : Gate::Entrance, 1 + i));
        heartbeat.stop();
        const bool clockMoved = rig.form().lblTime()->text() != clockBefore;
        rig.setServerAddress(rig.server().address());
        row(u"silent database host: verify -> placeholder, median (ms)"_s, ms(percentile(placeholder, 50)),
            QString::number(modPing::kEchoTimeoutMs), u""_s, u"probe wait"_s);
        row(u"silent database host: longest event-loop stall (ms)"_s, QString::number(longestGap), u"50"_s,
            u""_s, verdict(longestGap <= 50 && clockMoved, u"<= 50, clock ticking"_s));
    }

    // 3. A 12-megapixel photo: what it adds to a whole verification, and the station's own showing
    // of it (pane content built from the lookup, put on the pane, painted) beside a bare decode.
    {
        const int big = persons; // the last person gets a camera-sized photo
        const int usual = persons - 1;
        const QString bigPhoto =
            QDir(rig.folder().usersFolder()).filePath(bench::StationRig::ssnFor(big) + u".jpg"_s);
        rig.folder().writePhoto(bench::StationRig::ssnFor(big) + u".jpg"_s, bench::StationRig::colourFor(big),
                                4000, 3000);
        PersonLookup lookup;
        lookup.outcome = PersonLookup::Outcome::Found;
        lookup.ssn = bench::StationRig::ssnFor(big);
        lookup.name = u"Twelve Megapixel"_s;
        std::vector<double> verifyBig;
        std::vector<double> verifyUsual;
        std::vector<double> show;
        std::vector<double> decode;
        ImageBox* image = rig.form().LImage();
        WaitsInProgress waits;
        PhotoLoader::PhotoThreads photoThreads(waits);
        const PhotoLoader::PhotoSource photos{rig.folder().programFolder(), &photoThreads};
        for (int i = 0; i < 20; ++i) {
            verifyUsual.push_back(rig.verifyAndWait(Gate::Entrance, usual));
            verifyBig.push_back(rig.verifyAndWait(Gate::Entrance, big));
            image->clearPicture();
            image->repaint();
            QElapsedTimer clock;
            clock.start();
            const PaneContent content = QCoro::waitFor(PersonView::forLookup(photos, lookup, big, shown));
            image->setPicture(QPixmap::fromImage(content.photo));
            image->repaint();
            show.push_back(clock.nsecsElapsed() / 1e6);
            clock.restart();
            PhotoLoader::loadForDisplay(bigPhoto, shown);
            decode.push_back(clock.nsecsElapsed() / 1e6);
        }
        const double vb = percentile(verifyBig, 50), vu = percentile(verifyUsual, 50);
        row(u"12-megapixel photo: verify -> shown vs a 480x600 photo (ms)"_s, ms(vb), ms(vu),
            QString::number(vb / vu, 'f', 2), u""_s);
        const double s = percentile(show, 50), d = percentile(decode, 50);
        row(u"12-megapixel photo: shown on the pane vs decode alone (ms)"_s, ms(s), ms(d),
            QString::number(s / d, 'f', 2), verdict(s / d <= 2, u"<= 2"_s));
    }

    // 3b. Photos made to stall a decoder (thousands of scans, a header asking for hundreds of
    // megabytes, noise after valid headers, a 49-megapixel file of 100 scans that decodes past its
    // time bound): the window's longest stall while each is shown, and the time to the no-photo
    // picture.
    {
        QImage portrait(480, 600, QImage::Format_RGB32);
        portrait.fill(Qt::darkCyan);
        QImage large(7000, 7000, QImage::Format_RGB32);
        large.fill(Qt::darkCyan);
        {
            QPainter painter(&large);
            for (int y = 0; y < large.height(); y += 50)
                painter.drawLine(0, y, large.width(), large.height() - y);
        }
        const QByteArray progressive = test::progressiveJpeg(portrait);
        const std::array<std::pair<QString, QByteArray>, 4> hostile{{
            {u"20,000 scans"_s, test::withScans(progressive, 20000)},
            {u"header asking for 344 MB"_s, test::announcing(progressive, 12000, 10000)},
            {u"noise after valid headers"_s, test::headersThenNoise(test::progressiveJpeg(large), 4 << 20)},
            {u"49 MP, 100 scans"_s, test::withScans(test::progressiveJpeg(large), 100)},
        }};
        large = QImage();
        qint64 longestGap = 0;
        double slowest = 0;
        QStringList perFile;
        for (std::size_t i = 0; i < hostile.size(); ++i) {
            const int enroll = persons - 2 - int(i);
            QFile photo(
                QDir(rig.folder().usersFolder()).filePath(bench::StationRig::ssnFor(enroll) + u".jpg"_s));
            photo.open(QIODevice::ReadOnly);
            const QByteArray original = photo.readAll();
            photo.close();
            photo.open(QIODevice::WriteOnly | QIODevice::Truncate);
            photo.write(hostile[i].second);
            photo.close();
            QElapsedTimer sinceTick;
            sinceTick.start();
            qint64 gap = 0;
            QTimer heartbeat;
            QObject::connect(&heartbeat, &QTimer::timeout, &application, [&] {
                gap = std::max(gap, sinceTick.elapsed());
                sinceTick.restart();
            });
            heartbeat.start(5);
            const double took = rig.verifyAndWait(Gate::Entrance, enroll);
            heartbeat.stop();
            longestGap = std::max(longestGap, gap);
            slowest = std::max(slowest, took);
            perFile << u"%1: %2 ms, stall %3 ms"_s.arg(hostile[i].first, ms(took)).arg(gap);
            photo.open(QIODevice::WriteOnly | QIODevice::Truncate);
            photo.write(original);
        }
        row(u"hostile photos: longest event-loop stall while shown (ms)"_s, QString::number(longestGap),
            u"50"_s, u""_s, verdict(longestGap <= 50, u"<= 50"_s));
        row(u"hostile photos: verify -> no-photo picture, slowest (ms)"_s, ms(slowest),
            QString::number(PhotoLoader::kDecodeBoundMs), u""_s,
            verdict(slowest >= 0 && slowest <= PhotoLoader::kDecodeBoundMs + 1000,
                    u"<= decode bound + 1 s"_s));
        g_breakdown << u"  hostile photos: "_s + perFile.join(u"; "_s);
    }

    // 4. Memory and central sessions over many verifications.
    qint64 after100 = 0;
    int lost = 0;
    for (int i = 1; i <= memoryRun; ++i) {
        if (rig.verifyAndWait(i % 2 ? Gate::Exit : Gate::Entrance, 1 + i % (persons - 1)) < 0)
            ++lost;
        if (i == 100)
            after100 = bench::StationRig::residentKiB();
        if (i % 250 == 0)
            maxSessions = std::max(maxSessions, rig.server().stationSessions());
    }
    const qint64 afterAll = bench::StationRig::residentKiB();
    const double growth = after100 > 0 ? 100.0 * double(afterAll - after100) / double(after100) : -1;
    row(u"resident memory after 100 / %1 verifications (KiB)"_s.arg(memoryRun), QString::number(afterAll),
        QString::number(after100), u"%1%"_s.arg(growth, 0, 'f', 1),
        verdict(growth >= 0 && growth <= 10, u"growth <= 10%"_s));
    row(u"central sessions at their highest (pg_stat_activity)"_s, QString::number(maxSessions), u"2"_s,
        u""_s, verdict(maxSessions <= 2, u"<= 2"_s));
    row(u"verifications not shown within 10 s"_s, QString::number(lost), u"0"_s, u""_s,
        verdict(lost == 0, u"none"_s));

    // 5. A reader replaying 5,000 stored events at once: memory against the idle station.
    {
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const qint64 idle = bench::StationRig::residentKiB();
        const quint64 droppedBefore = rig.form().handlerQueue().dropped(u"Reader 1"_s);
        QString lastNote;
        const auto watch =
            QObject::connect(&rig.form().station(), &Station::paneShown, &application, [&](Gate side) {
                if (side == Gate::Entrance)
                    lastNote = rig.form().LNote()->text();
            });
        QElapsedTimer flood;
        flood.start();
        rig.reader(Gate::Entrance).send(u"burst 5000 100000"_s);
        const QString newest = u"AC Number - 104999.  Not Encoded."_s;
        while (lastNote != newest && flood.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double current = lastNote == newest ? flood.nsecsElapsed() / 1e6 : -1;
        QObject::disconnect(watch);
        const qint64 afterFlood = bench::StationRig::residentKiB();
        const double change = idle > 0 ? 100.0 * double(afterFlood - idle) / double(idle) : -1;
        row(u"resident memory after a 5,000-event flood vs idle (KiB)"_s, QString::number(afterFlood),
            QString::number(idle), u"%1%"_s.arg(change, 0, 'f', 1), verdict(change <= 10, u"within 10%"_s));
        row(u"5,000-event flood: burst -> newest event shown (ms)"_s, ms(current),
            QString::number(rig.form().handlerQueue().dropped(u"Reader 1"_s) - droppedBefore), u""_s,
            u"reference: events dropped"_s);
    }

    // 6. A statement that never answers (userinfo locked by another session): verify -> placeholder.
    {
        const double timeoutMs = DatabaseThreads::kDefaultStatementTimeoutSeconds * 1000.0;
        rig.server().holdLock(u"userinfo"_s);
        std::vector<double> hung;
        for (int i = 0; i < 3; ++i)
            hung.push_back(rig.verifyAndWait(i % 2 ? Gate::Exit : Gate::Entrance, 1 + i, 20000));
        rig.server().releaseLock();
        const double h = percentile(hung, 50);
        row(u"statement hangs: verify -> placeholder, median of 3 (ms)"_s, ms(h), QString::number(timeoutMs),
            u"+%1"_s.arg(h - timeoutMs, 0, 'f', 0),
            verdict(h >= 0 && h <= timeoutMs + 100, u"time-out + <= 100"_s));
    }

    // 7. Exit (its access key, as the window system delivers it) while a statement hangs: from the
    // key to the end of the event loop and of every connection. Last: it ends the station.
    {
        MainForm& form = rig.form();
        form.activateWindow();
        rig.server().holdLock(u"userinfo"_s);
        QElapsedTimer sinceKey;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &application, [&] {
            if (sinceKey.isValid() || rig.server().stationStatementsWaitingOnLock() < 1)
                return;
            poll.stop();
            sinceKey.start();
            for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
                QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                    form.windowHandle(), type, Qt::Key_X, Qt::AltModifier, u"x"_s);
        });
        poll.start(20);
        rig.reader(Gate::Entrance).send(u"verify 1"_s);
        QTimer::singleShot(60000, &application, [] { QCoreApplication::exit(1); });
        const int status = QApplication::exec();
        rig.startup().shutdown();
        const double took = sinceKey.isValid() && status == 0 ? sinceKey.nsecsElapsed() / 1e6 : -1;
        rig.stop();
        row(u"statement hangs: Exit -> loop and connections ended (ms)"_s, ms(took), u"2000"_s, u""_s,
            verdict(took >= 0 && took <= 2000, u"<= 2000"_s));
    }
    std::printf("\n%s\n", qPrintable(g_breakdown.join(u'\n')));
    std::fflush(stdout);
    return g_missed ? 3 : 0;
}
