/*
 * Drives a whole station for tests and benchmarks. start fills the central server with numbered
 * persons and their coloured photos, then startStation brings up both reader emulators, the
 * program folder and the real start-up. verify and verifyAndWait send a verification through an
 * emulator and wait on the station's paneShown signal. advanceClock moves the FakeClock the
 * station runs on and waits for a supervision tick; stopStation tears the station down again.
 */
#include "support/StationRig.h"

#include "app/Startup.h"
#include "data/DBConnection.h"
#include "dialogs/MessageBox.h"
#include "net/modPing.h"
#include "stages/BenchStages.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace corvane::test {
namespace {

// Sleeps in the event loop between looks: a loop that polls without sleeping would take a core
// from the station, its database thread and the server on a two-core machine, and its cost would
// be counted against the station.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The 10 ms timer wakes processEvents out of WaitForMoreEvents, so done() and the elapsed time
    // are checked again at least that often.
    QTimer wake;
    wake.start(10);
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace

StationRig::StationRig(const Readers& readers) : m_readers(readers) {}

StationRig::~StationRig() = default;

QString StationRig::ssnFor(int enroll)
{
    // Zero-padded to six digits: enroll 42 gives S000042, which also names that person's photo
    // file.
    return u"S%1"_s.arg(enroll, 6, 10, QLatin1Char('0'));
}

QString StationRig::nameFor(int enroll)
{
    return u"Person %1"_s.arg(enroll);
}

// Hue steps by 37 degrees and value cycles through 70, 130, 190, 250. Enroll 1 gives hue 37 and
// value 130; enroll 10 gives hue 10 and value 190. Since 37 and 360 share no factor, the colour
// first repeats at enroll 361.
QColor StationRig::colourFor(int enroll)
{
    // Hues far enough apart that JPEG rounding never turns one person into another.
    return QColor::fromHsv((enroll * 37) % 360, 255, 70 + (enroll % 4) * 60);
}

int StationRig::enrollForColour(const QColor& colour) const
{
    // Tries enroll numbers in ascending order, so when colours repeat (enroll 1 and 361) the lower
    // number wins. 0 means no loaded person matched.
    for (int enroll = 1; enroll <= m_persons; ++enroll) {
        if (sameColour(colour, colourFor(enroll)))
            return enroll;
    }
    return 0;
}

bool StationRig::startServer(QString* error)
{
    if (qEnvironmentVariable("CORVANE_IN_NETNS") != u"1"_s) {
        *error = u"needs the private network namespace (root) for its fixed reader addresses"_s;
        return false;
    }
    return m_server.start(error);
}

bool StationRig::startStation()
{
    // With frozenClock the cleared clock is set to the current wall time, so it stands still until
    // advanceClock moves it.
    m_clock.reset();
    if (frozenClock)
        m_clock.set(QDateTime::currentDateTime());
    if (!m_startup)
        m_startup = std::make_unique<Startup>();
    m_startup->services().clock = &m_clock;
    m_startup->services().databases.threads().setLoginTimeoutSeconds(loginTimeoutSeconds);
    m_startup->services().databases.threads().setStatementTimeoutSeconds(statementTimeoutSeconds);
    // Each message box is answered Ok and its text is appended to boxes, so a test can check what
    // was asked.
    MessageBox::setAnswerHook([this](QMessageBox& box) {
        boxes << box.text();
        return QMessageBox::Ok;
    });
    // A folder that start made, with its photos, is kept; only a bare station start makes one
    // holding just the no-photo image.
    if (!m_folder) {
        m_folder = std::make_unique<ProgramFolderFixture>();
        m_folder->writeNoPhoto(noPhotoColour);
    }
    m_startup->services().folder = m_folder->programFolder();
    m_startup->setMetricsFolder(metricsFolder);
    // Both emulators listen on port 4370 at their own addresses. The stored settings written next
    // carry the same addresses, with the keys as decimal text, for example 5151.
    if (!m_entrance.start(m_readers.entrance, 4370, m_readers.entranceKey) ||
        !m_exit.start(m_readers.exit, 4370, m_readers.exitKey))
        return false;
    m_folder->writeSettings(m_server.settings(),
                            ReaderSettings{m_readers.entrance, QString::number(m_readers.entranceKey),
                                           m_readers.exit, QString::number(m_readers.exitKey)});
    m_startup->services().readers = LiveGateReaderFactory(m_startup->services().waits,
                                                          m_startup->services().settingsService, linkTimings);
    if (!QCoro::waitFor(m_startup->Main()))
        return false;
    // Succeeds only when the start-up tick is done within 30 s and then each emulator prints
    // events enabled within 20 s of its own wait.
    return waitUntil([this] { return form().startupTickDone(); }, 30000) &&
           m_entrance.waitForLine(u"events enabled"_s, 20000) &&
           m_exit.waitForLine(u"events enabled"_s, 20000);
}

void StationRig::stopStation()
{
    // The station is shut down before the emulators are killed. The hook and the box texts are
    // cleared last.
    if (m_startup)
        m_startup->shutdown();
    m_entrance.kill();
    m_exit.kill();
    m_folder.reset();
    m_startup.reset();
    m_clock.reset();
    MessageBox::setAnswerHook({});
    boxes.clear();
}

bool StationRig::start(int persons, QString* error)
{
    m_persons = persons;
    if (!m_server.start(error))
        return false;
    QString sql;
    // All persons go in one SQL batch. The grade runs from 7 to 12: enroll 5 gives Grade 12 and
    // enroll 6 gives Grade 7.
    for (int enroll = 1; enroll <= persons; ++enroll)
        sql += u"insert into userinfo values ('%1', '%2', '%3', 'Grade %4');"_s.arg(enroll)
                   .arg(ssnFor(enroll), nameFor(enroll))
                   .arg(7 + enroll % 6);
    sql += u"insert into bottomscroll values ('Benchmark');"_s;
    if (!m_server.exec(sql)) {
        *error = u"cannot load the persons"_s;
        return false;
    }
    m_folder = std::make_unique<ProgramFolderFixture>();
    m_folder->writeNoPhoto(noPhotoColour);
    // Each photo is 480 by 600 and named after the person's SSN, so enroll 1's photo is
    // S000001.jpg.
    for (int enroll = 1; enroll <= persons; ++enroll) {
        if (!m_folder->writePhoto(ssnFor(enroll) + u".jpg"_s, colourFor(enroll), 480, 600)) {
            *error = u"cannot write the photos"_s;
            return false;
        }
    }
    if (!startStation()) {
        *error = u"the station did not start and connect both readers"_s;
        return false;
    }
    return true;
}

void StationRig::stop()
{
    stopStation();
    m_server.stop();
}

MainForm& StationRig::form() const
{
    return *m_startup->mainForm();
}

bool StationRig::verify(Gate side, const QString& enrollAndTime, int timeoutMs)
{
    int shown = 0;
    // Connected before the command is sent, so a pane shown quickly is still counted. Panes shown
    // for the other gate are ignored.
    const auto connection = QObject::connect(&form().station(), &Station::paneShown, &form(), [&](Gate s) {
        if (s == side)
            ++shown;
    });
    reader(side).send(u"verify "_s + enrollAndTime);
    const bool ok = QTest::qWaitFor([&] { return shown > 0; }, timeoutMs);
    QObject::disconnect(connection);
    return ok;
}

double StationRig::verifyAndWait(Gate side, int enroll, int timeoutMs)
{
    QEventLoop loop;
    bool shown = false;
    double ms = -1;
    QElapsedTimer clock;
    // Only the first paneShown for this side records the time. With bench stages off it also ends
    // the wait; otherwise the painted callback ends it.
    const auto connection =
        QObject::connect(&form().station(), &Station::paneShown, &loop, [&](Gate shownSide) {
            if (shownSide != side || shown)
                return;
            shown = true;
            ms = clock.nsecsElapsed() / 1e6;
            if (!BenchStages::enabled())
                loop.quit();
        });
    // With the stages compiled in, the wait goes on to the frame that paints the pane, so the next
    // verification never starts while this one is still being drawn.
    BenchStages::watchPainting(side == Gate::Entrance ? form().LImage() : form().RImage());
    BenchStages::setPaintedCallback([&] { loop.quit(); });
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(timeoutMs);
    BenchStages::reset(BenchStages::nowNs());
    clock.start();
    reader(side).send(u"verify %1"_s.arg(enroll));
    loop.exec();
    BenchStages::setPaintedCallback({});
    QObject::disconnect(connection);
    // A time-out quits the loop with shown still false, which gives -1.
    return shown ? ms : -1;
}

bool StationRig::advanceClock(qint64 seconds)
{
    m_clock.offsetSecs += seconds;
    // Done when a tick that saw the new time has finished its checks (one already in progress saw
    // the old time).
    const QDateTime advanced = m_clock.now();
    bool handled = false;
    const auto counting =
        QObject::connect(&form().station(), &Station::supervisionTickHandled, &form(),
                         [&](const QDateTime& started) { handled = handled || started >= advanced; });
    // Gives up after 30 s if no tick has started at or after the new time.
    const bool ticked = QTest::qWaitFor([&handled] { return handled; }, 30000);
    QObject::disconnect(counting);
    return ticked;
}

StationRig::Shown StationRig::shown(Gate side) const
{
    const Pane& shownPane = pane(side);
    return {shownPane.StudNo->text(), shownPane.LName->text(),
            centreColour(shownPane.Image->picture().toImage()), shownPane.Note->text()};
}

StationDatabases& StationRig::databases() const
{
    return m_startup->services().databases;
}

bool StationRig::setServerAddress(const QString& address)
{
    auto stored = SettingsStore::readServer(databases().cnSettings());
    // Fails when no server row is stored. The write's error text is discarded.
    if (!stored.hasRow())
        return false;
    stored.values.servername = address;
    QString error;
    return SettingsStore::writeServer(databases().cnSettings(), stored.values, &error);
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

} // namespace corvane::test
