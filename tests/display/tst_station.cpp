#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "data/StationClock.h"
#include "display/PersonView.h"
#include "display/Station.h"
#include "eventloop/HandlerQueue.h"
#include "readers/ReaderDevice.h"
#include "support/CentralServer.h"
#include "support/ProgramFolderFixture.h"
#include "support/ReaderSim.h"
#include "support/SilentHost.h"

#include <QtTest>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

const QString kEntrance = u"127.0.0.61"_s;
const QString kExit = u"127.0.0.62"_s;

// Stands in for the window: keeps what a pane shows as text and notes every request in order.
class RecordingView : public StationView
{
public:
    struct Shown
    {
        QString studNo, name, year, note, time, history1, history2;
        bool photo = false;
    };

    QStringList calls;
    QString marquee;
    Shown panes[2];

    void setReaderStatus(Reader reader, bool connected) override
    {
        calls << u"reader %1 %2"_s.arg(int(reader)).arg(connected ? u"up"_s : u"down"_s);
    }
    void setDatabaseStatus(bool connected) override
    {
        calls << (connected ? u"database up"_s : u"database down"_s);
    }
    void setMarquee(const QString& text) override
    {
        marquee = text;
        calls << u"marquee "_s + text;
    }
    bool paneHasPerson(Reader side) const override { return !pane(side).studNo.isEmpty(); }
    void movePaneToHistory(Reader side) override
    {
        Shown& p = pane(side);
        p.history2 = p.history1;
        p.history1 = p.studNo + u" @"_s + p.time + u"\r\n"_s + p.name;
        calls << u"history %1"_s.arg(int(side));
    }
    void clearPane(Reader side) override
    {
        Shown& p = pane(side);
        p.studNo = p.name = p.year = p.note = QString();
        p.photo = false;
        calls << u"clear %1"_s.arg(int(side));
    }
    void clearPanePhoto(Reader side) override
    {
        pane(side).photo = false;
        calls << u"photo off %1"_s.arg(int(side));
    }
    void setPaneTime(Reader side, const QString& time) override
    {
        pane(side).time = time;
        calls << u"time %1 %2"_s.arg(int(side)).arg(time);
    }
    QSize panePhotoSize(Reader) const override { return {265, 277}; }
    void showPane(Reader side, const PaneContent& content) override
    {
        Shown& p = pane(side);
        p.studNo = content.studNo;
        p.name = content.name;
        p.year = content.year;
        p.note = content.note;
        p.photo = !content.photo.isNull();
        calls << u"show %1 %2"_s.arg(int(side)).arg(content.studNo);
    }

    Shown& pane(Reader side) { return panes[side == Reader::Entrance ? 0 : 1]; }
    const Shown& pane(Reader side) const { return panes[side == Reader::Entrance ? 0 : 1]; }
};

} // namespace

// The station's logic with no window at all: a recording view, the real central database, two
// reader emulators, and a clock the test sets. The supervision tick is called directly, so each
// step is one tick at a known moment.
class TestStation : public QObject
{
    Q_OBJECT

    test::CentralServer m_server;
    test::ReaderSim m_entrance;
    test::ReaderSim m_exit;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    std::unique_ptr<RecordingView> m_view;
    std::unique_ptr<Station> m_station;
    QDateTime m_now;

    bool verify(Reader side, const QString& command)
    {
        int shown = 0;
        const auto counting =
            connect(m_station.get(), &Station::paneShown, this, [&](Reader s) { shown += s == side; });
        (side == Reader::Entrance ? m_entrance : m_exit).send(u"verify "_s + command);
        const bool ok = QTest::qWaitFor([&] { return shown > 0; }, 15000);
        disconnect(counting);
        return ok;
    }

    QStringList tickAt(qint64 secondsFromStart, const QDateTime& start)
    {
        m_now = start.addSecs(secondsFromStart);
        m_view->calls.clear();
        m_station->Timer2Tick();
        return m_view->calls;
    }

private slots:
    void initTestCase()
    {
        if (::getuid() != 0 || test::silentHost().isEmpty())
            QSKIP("needs root and the private network namespace (run through ctest)");
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        QVERIFY(m_server.addPerson(u"101"_s, u"S-101"_s, u"Ann Reyes"_s, u"Grade 7"_s));
        QVERIFY(m_entrance.start(kEntrance, 4370, 7161));
        QVERIFY(m_exit.start(kExit, 4370, 7262));
        StationClock::setForTesting([this] { return m_now; });
    }

    void cleanupTestCase() { StationClock::setForTesting({}); }

    void init()
    {
        m_now = QDateTime(QDate(2026, 3, 9), QTime(7, 45, 0));
        HandlerQueue::instance().resetForTesting();
        QVERIFY(m_server.setMarquee({u"First text"_s}));
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        QVERIFY(m_folder->writeNoPhoto());
        QVERIFY(m_folder->writePhoto(u"S-101.jpg"_s, Qt::red));
        QVERIFY(m_folder->writeSettings(m_server.settings(),
                                        ReaderSettings{kEntrance, u"7161"_s, kExit, u"7262"_s}));
        QString error;
        QVERIFY2(DBConnection::cnSettings().open(ProgramFolder::settingsFile(), &error), qPrintable(error));
        DBConnection::dtLastCheck = DBConnection::dtLastEntrance = DBConnection::dtLastExit = m_now;
        m_view = std::make_unique<RecordingView>();
        m_station = std::make_unique<Station>(*m_view);

        QStringList progress;
        m_station->loadReaders([&](const QString& text) { progress << text; });
        QCOMPARE(progress, (QStringList{u"Connecting Reader 1..."_s, u"Reader 1 Connected..."_s,
                                        u"Connecting Reader 2..."_s, u"Reader 2 Connected..."_s}));
        QCOMPARE(m_view->calls, (QStringList{u"reader 1 up"_s, u"reader 2 up"_s}));
        QCOMPARE(m_station->StrReader1, kEntrance);
        QCOMPARE(m_station->strCommkey2, u"7262"_s);
        // The dialog links the readers but leaves the flags to the three-minute check.
        QVERIFY(!m_station->Reader1Stat && !m_station->Reader2Stat);
        QVERIFY(m_entrance.waitForLine(u"events enabled"_s, 10000));
        QVERIFY(m_exit.waitForLine(u"events enabled"_s, 10000));
        m_view->calls.clear();
    }

    void cleanup()
    {
        test::setAddressSilent(kExit, false);
        m_station.reset();
        m_view.reset();
        DBConnection::shutdown();
        m_folder.reset();
        QVERIFY(m_server.isRunning() || m_server.restart());
        QTRY_COMPARE(m_entrance.status(), u"links 0 enabled 0"_s);
        QTRY_COMPARE(m_exit.status(), u"links 0 enabled 0"_s);
    }

    // The person shown moves into the history before the pane takes the new time and content, so
    // the history keeps the time it was shown with; an unknown number is shown like a person.
    void eachVerificationShiftsThePaneThenShowsTheWholeResult()
    {
        QVERIFY(verify(Reader::Entrance, u"101 2026-03-09 07:45:12"_s));
        QCOMPARE(m_view->calls, (QStringList{u"time 1 07:45:12 AM"_s, u"database up"_s, u"show 1 S-101"_s}));
        const RecordingView::Shown& entrance = m_view->pane(Reader::Entrance);
        QCOMPARE(entrance.name, u"Ann Reyes"_s);
        QCOMPARE(entrance.year, u"Grade 7"_s);
        QVERIFY(entrance.photo);

        m_view->calls.clear();
        QVERIFY(verify(Reader::Entrance, u"999 2026-03-09 07:45:20"_s));
        QCOMPARE(m_view->calls,
                 (QStringList{u"history 1"_s, u"time 1 07:45:20 AM"_s, u"database up"_s, u"show 1 ---"_s}));
        QCOMPARE(entrance.history1, u"S-101 @07:45:12 AM\r\nAnn Reyes"_s);
        QVERIFY(entrance.photo); // the no-photo picture
        QVERIFY(m_view->pane(Reader::Exit).studNo.isEmpty());

        // With the database gone the placeholder is shown at once, never a half-found person.
        m_server.stop();
        m_view->calls.clear();
        QVERIFY(verify(Reader::Exit, u"101 2026-03-09 07:45:30"_s));
        QCOMPARE(m_view->calls, (QStringList{u"time 2 07:45:30 AM"_s, u"database down"_s, u"show 2 ---"_s}));
    }

    void theTickClearsIdlePanesAndChecksEveryThreeMinutes()
    {
        const QDateTime start = m_now;
        QVERIFY(verify(Reader::Entrance, u"101 2026-03-09 07:45:12"_s));
        QVERIFY(m_server.setMarquee({u"Second text"_s}));

        QCOMPARE(tickAt(9, start), QStringList());
        QCOMPARE(tickAt(10, start),
                 (QStringList{u"history 1"_s, u"clear 1"_s, u"photo off 1"_s, u"photo off 2"_s}));
        QCOMPARE(m_view->pane(Reader::Entrance).history1, u"S-101 @07:45:12 AM\r\nAnn Reyes"_s);
        // Idle again: only the photos are blanked once more, the history stays.
        QCOMPARE(tickAt(20, start), (QStringList{u"photo off 1"_s, u"photo off 2"_s}));
        QCOMPARE(m_view->pane(Reader::Entrance).history2, QString());

        // The check: database and marquee, then both readers, whose flags were down: linked anew.
        QStringList check = tickAt(180, start);
        check.removeAll(u"photo off 1"_s);
        check.removeAll(u"photo off 2"_s);
        QCOMPARE(check, (QStringList{u"database up"_s, u"marquee Second text"_s, u"reader 1 up"_s,
                                     u"reader 2 up"_s}));
        QVERIFY(m_station->Reader1Stat && m_station->Reader2Stat);
        QCOMPARE(DBConnection::dtLastCheck, start.addSecs(180));

        // A silent exit reader is marked down; the entrance's events are only renewed.
        QVERIFY(test::setAddressSilent(kExit, true));
        const int opened = int(m_entrance.lines().count(u"link opened"_s));
        check = tickAt(360, start);
        QVERIFY(check.contains(u"reader 1 up"_s));
        QVERIFY(check.contains(u"reader 2 down"_s));
        QVERIFY(m_station->Reader1Stat && !m_station->Reader2Stat);
        QCOMPARE(int(m_entrance.lines().count(u"link opened"_s)), opened);
        QCOMPARE(tickAt(361, start), QStringList()); // not due again for another three minutes
    }

    void aFailingMarqueeQueryRunsTheStartUpAndLeavesTheReadersAlone()
    {
        const QDateTime start = m_now;
        int restarts = 0;
        m_station->setRestartProcedure([&] { ++restarts; });
        QVERIFY(m_server.exec(u"alter table bottomscroll rename to bottomscroll_gone"_s));
        const QStringList calls = tickAt(180, start);
        QVERIFY(m_server.exec(u"alter table bottomscroll_gone rename to bottomscroll"_s));
        QCOMPARE(restarts, 1);
        QVERIFY(!calls.contains(u"reader 1 up"_s));
        QVERIFY(!m_station->Reader1Stat);
        QCOMPARE(DBConnection::dtLastCheck, start); // the next tick checks again
    }
};

QTEST_GUILESS_MAIN(TestStation)
#include "tst_station.moc"
