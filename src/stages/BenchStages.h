#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

// Where one verification's time goes inside the station, and how start-up spends its time. Benchmark
// builds (CMake option CORVANE_BENCH_STAGES) record a monotonic time stamp at each point; every other
// build compiles the points to nothing.
namespace corvane::BenchStages {

enum class Stage : int
{
    // One verification, in the order the station passes them.
    FrameReceived,  // the reader's attendance frame decoded on the link
    HandlerStarted, // the station's handler begins (after the handler queue and the event loop)
    SettingsRead,   // the stored central settings read afresh
    ProbeDone,      // the central server answered the ICMP echo
    LoginDone,      // a fresh central connection is open
    LookupSent,     // the lookup's statement handed to the database thread
    LookupAnswered, // the person and the remark answered
    PhotoDecoded,   // the photo decoded at the size it is shown
    PaneTextsSet,   // number, name, grade/year, remark and photo are on the pane
    FramePainted,   // the pane's photo painted in the next frame
    VerificationStages,
    // Start-up, once per process.
    MainEntered = VerificationStages, // main() runs
    CentralOpened,                    // the start-up procedure has opened the central connection
    WindowShown,                      // the start-up procedure has shown the main window
    StartupTickStarted,               // the window's start-up tick begins
    StartupCentralChecked,            // the start-up tick has connected the database and read the marquee
    ReaderDialogOpened,               // the reader dialog is made and its timer runs
    ReaderDialogWorking,              // the reader dialog's timer fired: the links are being made
    ReadersLinked,                    // the reader dialog is done
    StartupDone,                      // full screen, readers linked, the database tried
    Count
};

constexpr bool enabled()
{
#ifdef CORVANE_BENCH_STAGES
    return true;
#else
    return false;
#endif
}

// Monotonic nanoseconds.
std::int64_t nowNs();

// Records the stage's time once per verification (the first mark after the last reset counts).
void mark(Stage stage);
// The photo painted: counts only for the widget the bench watches.
void markPainted(const void* widget);

// Forgets the verification stages and starts a new record; `origin` is the command's time.
void reset(std::int64_t originNs);
void watchPainting(const void* widget);
// Called once the watched widget has painted after the pane's texts were set.
void setPaintedCallback(std::function<void()> callback);
std::int64_t origin();
// The recorded time of a stage, or -1 when it was not passed since the last reset.
std::int64_t at(Stage stage);

// Time the database thread spent on the station's calls since the last reset, and how many trips
// to it there were: the rest of the station's waits is the hand-over between the threads.
void addDatabaseWork(std::int64_t ns);
std::int64_t databaseWorkNs();
int databaseTrips();

// Every mark in order, for a stretch where verifications overlap (a burst): while a trace runs,
// each mark is kept, not only the first one after a reset, and every pane photo's paint with it.
struct TracePoint
{
    Stage stage;
    std::int64_t ns;
    const void* widget; // the painted widget, for FramePainted
};
void startTrace();
std::vector<TracePoint> stopTrace();

// The longest gap between two clock ticks since the last resetClockGap(), in nanoseconds.
void markClockTick();
void resetClockGap();
std::int64_t longestClockGapNs();

QString stageName(Stage stage);

// Start-up stage times relative to MainEntered, as one "name=ms" list, and MainEntered's own
// monotonic time as "main-at-ns=N" (printed at StartupDone).
QString startupLine();

} // namespace corvane::BenchStages

#ifdef CORVANE_BENCH_STAGES
#define CORVANE_STAGE(stage) ::corvane::BenchStages::mark(::corvane::BenchStages::Stage::stage)
#define CORVANE_STAGE_PAINTED(widget) ::corvane::BenchStages::markPainted(widget)
#define CORVANE_STAGE_CLOCK_TICK() ::corvane::BenchStages::markClockTick()
#define CORVANE_STAGE_DATABASE_WORK(ns) ::corvane::BenchStages::addDatabaseWork(ns)
#else
#define CORVANE_STAGE(stage) static_cast<void>(0)
#define CORVANE_STAGE_PAINTED(widget) static_cast<void>(0)
#define CORVANE_STAGE_CLOCK_TICK() static_cast<void>(0)
#define CORVANE_STAGE_DATABASE_WORK(ns) static_cast<void>(0)
#endif
