/*
 * Keeps one process-wide record of stage time stamps, plus a trace buffer and database and clock
 * counters, behind the functions the stage macros call. mark stores the first time each stage is
 * reached since reset, and FramePainted counts only once the pane texts are set. markPainted keeps
 * only paints of the watched widget, then calls mark and the painted callback. Between startTrace
 * and stopTrace, every mark and paint is also appended to the trace. Only the trace buffer is
 * locked and only the database counters are atomic; the record itself has no lock.
 */
#include "stages/BenchStages.h"

#include <QStringList>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

using namespace Qt::StringLiterals;

namespace corvane::BenchStages {
namespace {

struct Record
{
    // Indexed by Stage, so it holds one slot for every verification stage and every start-up
    // stage; -1 means not reached.
    std::array<std::int64_t, static_cast<int>(Stage::Count)> at{};
    std::int64_t origin = 0;
    const void* watched = nullptr;
    std::function<void()> painted;
    // Zero means no tick has been seen since resetClockGap, so the first tick only sets the time
    // and measures no gap.
    std::int64_t lastClockTick = 0;
    std::int64_t longestClockGap = 0;

    // Every slot starts at -1; reset later clears only the verification slots.
    Record() { at.fill(-1); }
};

std::mutex g_traceMutex;
bool g_tracing = false;
std::vector<TracePoint> g_trace;

void trace(Stage stage, const void* widget)
{
    const std::lock_guard lock(g_traceMutex);
    // Outside a trace, points are dropped rather than kept.
    if (g_tracing)
        g_trace.push_back({stage, nowNs(), widget});
}

std::atomic<std::int64_t> g_databaseWork{0};
std::atomic<int> g_databaseTrips{0};

Record& record()
{
    // Built on first use and shared by every caller for the life of the process.
    static Record r;
    return r;
}

int index(Stage stage)
{
    return static_cast<int>(stage);
}

} // namespace

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void mark(Stage stage)
{
    // markPainted already traced this paint together with its widget, so it is not traced a second
    // time here.
    if (stage != Stage::FramePainted)
        trace(stage, nullptr);
    Record& r = record();
    std::int64_t& slot = r.at[std::size_t(index(stage))];
    // Only the first mark since reset counts; any later mark of the same stage leaves the time
    // alone.
    if (slot >= 0)
        return;
    // The pane's stages belong to the verification whose frame came in; a frame painted before the
    // texts were set is an earlier one.
    if (stage == Stage::FramePainted && r.at[std::size_t(index(Stage::PaneTextsSet))] < 0)
        return;
    slot = nowNs();
    // Only the program itself tells its start-up (a test or a bench may run the station inside).
    if (stage == Stage::StartupDone && r.at[std::size_t(index(Stage::MainEntered))] >= 0) {
        std::fprintf(stderr, "corvane-bench-stages startup %s\n", qPrintable(startupLine()));
        std::fflush(stderr);
    }
}

void markPainted(const void* widget)
{
    trace(Stage::FramePainted, widget);
    Record& r = record();
    // Paints of other widgets, and paints after FramePainted is set, are only traced.
    if (!widget || widget != r.watched || r.at[std::size_t(index(Stage::FramePainted))] >= 0)
        return;
    mark(Stage::FramePainted);
    // mark may still refuse the paint when the pane texts are not set yet, so the slot is checked
    // again before the callback runs.
    if (r.at[std::size_t(index(Stage::FramePainted))] >= 0 && r.painted)
        r.painted();
}

void startTrace()
{
    const std::lock_guard lock(g_traceMutex);
    g_trace.clear();
    // Room for 65536 points up front, so a burst rarely grows the buffer while the lock is held.
    g_trace.reserve(1 << 16);
    g_tracing = true;
}

std::vector<TracePoint> stopTrace()
{
    const std::lock_guard lock(g_traceMutex);
    g_tracing = false;
    // Hands the points to the caller and leaves an empty buffer behind.
    return std::exchange(g_trace, {});
}

void reset(std::int64_t originNs)
{
    Record& r = record();
    // Stops at VerificationStages, so MainEntered and the later start-up slots keep their times
    // across verifications.
    for (int i = 0; i < index(Stage::VerificationStages); ++i)
        r.at[std::size_t(i)] = -1;
    r.origin = originNs;
    g_databaseWork = 0;
    g_databaseTrips = 0;
}

void addDatabaseWork(std::int64_t ns)
{
    g_databaseWork += ns;
    ++g_databaseTrips;
}

std::int64_t databaseWorkNs()
{
    return g_databaseWork;
}

int databaseTrips()
{
    return g_databaseTrips;
}

void watchPainting(const void* widget)
{
    record().watched = widget;
}

void setPaintedCallback(std::function<void()> callback)
{
    record().painted = std::move(callback);
}

std::int64_t origin()
{
    return record().origin;
}

std::int64_t at(Stage stage)
{
    return record().at[std::size_t(index(stage))];
}

void markClockTick()
{
    Record& r = record();
    const std::int64_t now = nowNs();
    // Ticks at 100 ns and 350 ns give a gap of 250 ns; the longest gap so far is kept.
    if (r.lastClockTick > 0)
        r.longestClockGap = std::max(r.longestClockGap, now - r.lastClockTick);
    r.lastClockTick = now;
}

void resetClockGap()
{
    Record& r = record();
    r.lastClockTick = 0;
    r.longestClockGap = 0;
}

std::int64_t longestClockGapNs()
{
    return record().longestClockGap;
}

QString stageName(Stage stage)
{
    switch (stage) {
    case Stage::FrameReceived:
        return u"frame received"_s;
    case Stage::HandlerStarted:
        return u"handler started"_s;
    case Stage::SettingsRead:
        return u"settings read"_s;
    case Stage::ProbeDone:
        return u"probe"_s;
    case Stage::LoginDone:
        return u"login"_s;
    case Stage::LookupSent:
        return u"lookup sent"_s;
    case Stage::LookupAnswered:
        return u"lookup query"_s;
    case Stage::PhotoDecoded:
        return u"photo decode"_s;
    case Stage::PaneTextsSet:
        return u"pane texts set"_s;
    case Stage::FramePainted:
        return u"next frame painted"_s;
    case Stage::MainEntered:
        return u"main"_s;
    case Stage::CentralOpened:
        return u"central-opened"_s;
    case Stage::ReaderDialogOpened:
        return u"reader-dialog-opened"_s;
    case Stage::WindowShown:
        return u"window-shown"_s;
    case Stage::StartupTickStarted:
        return u"startup-tick"_s;
    case Stage::StartupCentralChecked:
        return u"central-checked"_s;
    case Stage::ReaderDialogWorking:
        return u"reader-dialog-timer"_s;
    case Stage::ReadersLinked:
        return u"readers-linked"_s;
    case Stage::StartupDone:
        return u"full-screen"_s;
    case Stage::Count:
        break;
    }
    // Count, or any value outside the enum, gets an empty name.
    return {};
}

QString startupLine()
{
    const Record& r = record();
    const std::int64_t start = r.at[std::size_t(index(Stage::MainEntered))];
    QStringList fields;
    // Only the start-up slots, from MainEntered up to Count, in enum order.
    for (int i = index(Stage::MainEntered); i < index(Stage::Count); ++i) {
        const std::int64_t t = r.at[std::size_t(i)];
        // A stage 12 500 000 ns after main reads "12.50"; a stage not reached, or a main not
        // marked, reads "-1.00".
        fields << u"%1=%2"_s.arg(stageName(Stage(i)))
                      .arg(t < 0 || start < 0 ? -1.0 : double(t - start) / 1e6, 0, 'f', 2);
    }
    // The monotonic clock is the same in every process: a bench that started this one can tell how
    // long the process took to reach main.
    fields << u"main-at-ns=%1"_s.arg(start);
    return fields.join(u' ');
}

} // namespace corvane::BenchStages
