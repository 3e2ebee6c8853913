/*
 * Prepares the station for the benches and drives it. `start` loads the persons into the central
 * server, writes one photo per person in a colour of its own, starts both reader emulators, writes
 * the settings and starts the station, then waits until both readers are linked. `verifyAndWait`
 * sends a verification through an emulator and times it. `shown` and `enrollForColour` read a pane
 * back so the bench can check the right person appeared. `stop` undoes `start`.
 */
#include "StationRig.h"

#include "app/Startup.h"
#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "net/BenchStages.h"
#include "net/modPing.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace corvane::bench {
namespace {

// Sleeps in the event loop between looks: a loop that polls without sleeping would take a core
// from the station, its database thread and the server on a two-core machine, and its cost would
// be counted against the station.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    // processEvents blocks until an event arrives; this 10 ms timer wakes it so `done` is checked
    // at least that often, and the time-out may overrun by about one wake.
    wake.start(10);
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace

QString StationRig::ssnFor(int enroll)
{
    // Zero-padded to six digits: enroll 42 gives "S000042".
    return u"S%1"_s.arg(enroll, 6, 10, QLatin1Char('0'));
}

QString StationRig::nameFor(int enroll)
{
    return u"Person %1"_s.arg(enroll);
}

// Hue steps 37 degrees, which shares no factor with 360, so hues repeat only every 360 persons;
// value cycles 70, 130, 190, 250 by enroll mod 4. Enroll 10 gives hue 10, value 190.
QColor StationRig::colourFor(int enroll)
{
    // Hues far enough apart that JPEG rounding never turns one person into another.
    return QColor::fromHsv((enroll * 37) % 360, 255, 70 + (enroll % 4) * 60);
}

// First match from enroll 1 upward wins; 0 means no person's colour, since enrolls start at 1.
int StationRig::enrollForColour(const QColor& colour) const
{
    for (int enroll = 1; enroll <= m_persons; ++enroll) {
        if (test::sameColour(colour, colourFor(enroll)))
            return enroll;
    }
    return 0;
}

bool StationRig::start(int persons, QString* error)
{
    // Set first so `enrollForColour` knows the range even when a later step fails.
    m_persons = persons;
    if (!m_server.start(error))
        return false;
    QString sql;
    // One batch of inserts; the grade runs 7..12, so enroll 5 gets Grade 12.
    for (int enroll = 1; enroll <= persons; ++enroll)
        sql += u"insert into userinfo values ('%1', '%2', '%3', 'Grade %4');"_s.arg(enroll)
                   .arg(ssnFor(enroll), nameFor(enroll))
                   .arg(7 + enroll % 6);
    sql += u"insert into bottomscroll values ('Benchmark');"_s;
    if (!m_server.exec(sql)) {
        *error = u"cannot load the persons"_s;
        return false;
    }
    m_folder = std::make_unique<test::ProgramFolderFixture>();
    m_folder->writeNoPhoto(QColor(128, 128, 128));
    for (int enroll = 1; enroll <= persons; ++enroll) {
        // Photos are named by SSN, the same name the lookup's answer leads to.
        if (!m_folder->writePhoto(ssnFor(enroll) + u".jpg"_s, colourFor(enroll), 480, 600)) {
            *error = u"cannot write the photos"_s;
            return false;
        }
    }
    if (!m_entrance.start(u"127.0.0.41"_s, 4370, 4141) || !m_exit.start(u"127.0.0.42"_s, 4370, 4242)) {
        *error = u"the reader emulators did not start"_s;
        return false;
    }
    // Must be written before `Startup::Main`, which reads these settings to find the server and
    // both readers.
    m_folder->writeSettings(ServerSettings{m_server.address(), test::CentralServer::database(),
                                           test::CentralServer::login(), test::CentralServer::password()},
                            ReaderSettings{u"127.0.0.41"_s, u"4141"_s, u"127.0.0.42"_s, u"4242"_s});
    if (!Startup::instance().Main()) {
        *error = u"the station did not start"_s;
        return false;
    }
    // Waits up to 30 s for the first tick, then up to 20 s for each emulator to report events
    // enabled.
    if (!waitUntil([this] { return form().startupTickDone(); }, 30000) ||
        !m_entrance.waitForLine(u"events enabled"_s, 20000) ||
        !m_exit.waitForLine(u"events enabled"_s, 20000)) {
        *error = u"the station did not connect both readers"_s;
        return false;
    }
    return true;
}

// The station goes first, so it no longer talks to the emulators or the server when they are
// stopped.
void StationRig::stop()
{
    Startup::instance().shutdown();
    m_entrance.kill();
    m_exit.kill();
    m_server.stop();
    m_folder.reset();
}

MainForm& StationRig::form() const
{
    return *Startup::instance().mainForm();
}

double StationRig::verifyAndWait(Side side, int enroll, int timeoutMs)
{
    QEventLoop loop;
    bool shown = false;
    double ms = -1;
    QElapsedTimer clock;
    // Only the first `paneShown` for this side counts; later ones and the other side are ignored.
    const auto connection = QObject::connect(&form(), &MainForm::paneShown, &loop, [&](Side shownSide) {
        if (shownSide != side || shown)
            return;
        shown = true;
        ms = clock.nsecsElapsed() / 1e6;
        if (!BenchStages::enabled())
            loop.quit();
    });
    // With the stages compiled in, the wait goes on to the frame that paints the pane, so the next
    // verification never starts while this one is still being drawn.
    BenchStages::watchPainting(side == Side::Entrance ? form().LImage() : form().RImage());
    // The callback uses the local loop, so it is cleared again before returning.
    BenchStages::setPaintedCallback([&] { loop.quit(); });
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(timeoutMs);
    // Resets the stage origin right before the command, so `stationTiming` measures from the send.
    BenchStages::reset(BenchStages::nowNs());
    clock.start();
    reader(side).send(u"verify %1"_s.arg(enroll));
    loop.exec();
    BenchStages::setPaintedCallback({});
    QObject::disconnect(connection);
    // -1 when the pane did not show before the time-out.
    return shown ? ms : -1;
}

StationRig::Shown StationRig::shown(Side side) const
{
    const Pane& pane = side == Side::Entrance ? form().left() : form().right();
    return {pane.StudNo->text(), pane.LName->text(), test::centreColour(pane.Image->picture().toImage())};
}

bool StationRig::setServerAddress(const QString& address)
{
    auto stored = SettingsStore::readServer(DBConnection::cnSettings());
    // With no stored server row, nothing is written and the call fails; otherwise only the server
    // name changes.
    if (!stored.hasRow())
        return false;
    stored.values.servername = address;
    QString error;
    return SettingsStore::writeServer(DBConnection::cnSettings(), stored.values, &error);
}

qint64 StationRig::residentKiB()
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

} // namespace corvane::bench
