#pragma once

#include "display/MainForm.h"
#include "readers/LinkTimings.h"
#include "support/CentralServer.h"
#include "support/FakeClock.h"
#include "support/ProgramFolderFixture.h"
#include "support/ReaderSim.h"

#include <QColor>
#include <QStringList>
#include <memory>
#include <unistd.h>

namespace corvane {
class Startup;
class StationDatabases;
} // namespace corvane

namespace corvane::test {

// The whole station in this process (the real start-up, main window, reader links, central
// database over ODBC), a real PostgreSQL and two reader emulators on the readers' port 4370 at
// fixed loopback addresses (inside a private network namespace). The tests and the benchmarks
// share it. The station's clock runs at real speed plus an offset the caller can move, or stands
// still between moves; message boxes are answered Ok and their texts kept.
class StationRig
{
public:
    struct Readers
    {
        QString entrance;
        qint32 entranceKey;
        QString exit;
        qint32 exitKey;
    };
    static Readers testReaders()
    {
        return {QStringLiteral("127.0.0.51"), 5151, QStringLiteral("127.0.0.52"), 5252};
    }

    explicit StationRig(const Readers& readers = testReaders());
    ~StationRig();

    // The central server alone, for tests that fill it before each station start. Needs the
    // private network namespace for the fixed reader addresses.
    bool startServer(QString* error);
    // Emulators, station folder with the stored settings, the start-up; waits until the start-up
    // tick has connected both readers.
    bool startStation();
    void stopStation();

    // Everything at once for the benchmarks: the server with `persons` persons, each with a photo
    // of a colour of their own, and the station.
    bool start(int persons, QString* error);
    void stop();

    MainForm& form() const;
    // The start-up of the station started last; made afresh at each startStation.
    Startup& startup() const { return *m_startup; }
    bool hasStartup() const { return m_startup != nullptr; }
    // The connections of the station started last, while it runs.
    StationDatabases& databases() const;
    Pane& pane(Gate side) const { return side == Gate::Entrance ? form().left() : form().right(); }
    CentralServer& server() { return m_server; }
    ReaderSim& reader(Gate side) { return side == Gate::Entrance ? m_entrance : m_exit; }
    ReaderSim& entrance() { return m_entrance; }
    ReaderSim& exit() { return m_exit; }
    ProgramFolderFixture& folder() { return *m_folder; }
    QString entranceAddress() const { return m_readers.entrance; }
    QString exitAddress() const { return m_readers.exit; }

    // Verifies at a reader and waits until the station has shown the result in that pane.
    bool verify(Gate side, const QString& enrollAndTime, int timeoutMs = 15000);
    // The same for a benchmark: the milliseconds from the command to the pane, or -1 on time-out.
    // It waits without the test library's pauses between looks, which would add to the figure.
    double verifyAndWait(Gate side, int enroll, int timeoutMs = 10000);

    // Moves the station's clock and waits until a supervision tick at the new time has finished.
    bool advanceClock(qint64 seconds);
    // The clock the station runs on while it is started.
    FakeClock& stationClock() { return m_clock; }

    QColor photoColour(ImageBox* image) const { return centreColour(image->picture().toImage()); }

    static QString ssnFor(int enroll);
    static QString nameFor(int enroll);
    static QColor colourFor(int enroll);
    // The enroll number whose colour this is, or 0.
    int enrollForColour(const QColor& colour) const;

    // What a pane shows now.
    struct Shown
    {
        QString studNo;
        QString name;
        QColor photoColour;
        QString note;
    };
    Shown shown(Gate side) const;

    // Points the stored central server at another address (a silent one, say).
    bool setServerAddress(const QString& address);

    static qint64 residentKiB();

    // The station's clock stands still between advanceClock calls, so a slow machine cannot add
    // idle seconds of its own between a verification and the check that follows it.
    bool frozenClock = false;
    // The timings the station's readers are made with at the next startStation.
    reader::LinkTimings linkTimings;
    // Where the next startStation's station writes its metrics; none when empty.
    QString metricsFolder;
    // The time-outs the station's central connections carry from the next startStation on.
    int loginTimeoutSeconds = 5;
    int statementTimeoutSeconds = 5;
    QStringList boxes;
    const QColor noPhotoColour{128, 128, 128};

private:
    Readers m_readers;
    CentralServer m_server;
    ReaderSim m_entrance;
    ReaderSim m_exit;
    std::unique_ptr<ProgramFolderFixture> m_folder;
    FakeClock m_clock;
    std::unique_ptr<Startup> m_startup;
    int m_persons = 0;
};

} // namespace corvane::test

// Starts the rig's central server, or skips where the machine cannot give the station its private
// network namespace (not root), and fails where it could but the server did not start.
#define CORVANE_START_STATION_SERVER_OR_SKIP(station)                                                        \
    do {                                                                                                     \
        QString startError;                                                                                  \
        if (!(station).startServer(&startError)) {                                                           \
            if (::getuid() != 0 || qEnvironmentVariable("CORVANE_IN_NETNS") != QStringLiteral("1"))          \
                QSKIP(qPrintable(startError));                                                               \
            QFAIL(qPrintable(startError));                                                                   \
        }                                                                                                    \
    } while (false)
