#include "app/Startup.h"
#include "data/CentralConnection.h"
#include "data/DBConnection.h"
#include "readers/LinkTimings.h"
#include "support/SilentHost.h"
#include "support/StationRig.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

class TestSupervision : public QObject
{
    Q_OBJECT

    test::StationRig m_station;

    int linesOf(test::ReaderSim& reader, const QString& line) const { return reader.lines().count(line); }
    // The station counts a reader as connected once it has sent the enabling, a moment before the
    // reader has taken it in: a verification sent in between is one the reader does not deliver.
    bool readerTookEnablingSince(test::ReaderSim& reader, int enablingsBefore)
    {
        return QTest::qWaitFor([&] { return linesOf(reader, u"events enabled"_s) > enablingsBefore; }, 10000);
    }

    // Counts each run of the start-up procedure the station asks for, and still runs it.
    static void countRestarts(MainForm& window, int& restarts)
    {
        const auto restart = window.station().restartProcedure();
        window.station().setRestartProcedure([&restarts, restart] {
            ++restarts;
            return restart();
        });
    }

private slots:
    void initTestCase()
    {
        CORVANE_START_STATION_SERVER_OR_SKIP(m_station);
        QVERIFY(m_station.server().addPerson(u"101"_s, u"S-101"_s, u"Ann Reyes"_s, u"Grade 7"_s));
    }

    void init()
    {
        m_station.frozenClock = true;
        QVERIFY(m_station.server().restart());
        QVERIFY(m_station.server().setMarquee({u"First text"_s}));
        QVERIFY(m_station.startStation());
        QVERIFY(m_station.folder().writePhoto(u"S-101.jpg"_s, Qt::red));
    }

    void cleanup()
    {
        m_station.linkTimings = {};
        test::setAddressSilent(m_station.exitAddress(), false);
        m_station.stopStation();
    }

    void anIdlePaneMovesIntoTheHistoryAtTheTenthSecond()
    {
        QVERIFY(m_station.verify(Gate::Entrance, u"101 2026-03-09 07:45:12"_s));
        QVERIFY(m_station.verify(Gate::Exit, u"999 2026-03-09 07:45:13"_s));
        QVERIFY(m_station.advanceClock(8));
        Pane& entrance = m_station.form().left();
        Pane& exit = m_station.form().right();
        QCOMPARE(entrance.StudNo->text(), u"S-101"_s);
        QVERIFY(m_station.advanceClock(3));
        QTRY_VERIFY(entrance.StudNo->text().isEmpty());
        QVERIFY(entrance.LName->text().isEmpty());
        QVERIFY(entrance.Note->text().isEmpty());
        QVERIFY(entrance.Image->picture().isNull());
        QCOMPARE(entrance.P1->text(), u"S-101 @07:45:12 AM\r\nAnn Reyes"_s);
        QVERIFY(test::sameColour(m_station.photoColour(entrance.I1), Qt::red));
        QCOMPARE(entrance.Time->text(), u"07:45:12 AM"_s); // clearing leaves the time label
        // The placeholder of an unknown number is treated like a person.
        QTRY_VERIFY(exit.StudNo->text().isEmpty());
        QCOMPARE(exit.P1->text(), u"--- @07:45:13 AM\r\n---"_s);
        // Idle again: only the photo is blanked once more, the history does not move.
        QVERIFY(m_station.advanceClock(11));
        QCOMPARE(entrance.P1->text(), u"S-101 @07:45:12 AM\r\nAnn Reyes"_s);
        QVERIFY(entrance.P2->text().isEmpty());
    }

    void theThreeMinuteCheckConnectsRenewsAndMarksSilentReaders()
    {
        MainForm& form = m_station.form();
        QVERIFY(!form.station().Reader1Stat());
        QVERIFY(!form.station().Reader2Stat());
        const int entranceClosed = linesOf(m_station.entrance(), u"link closed"_s);
        QVERIFY(m_station.server().setMarquee({u"Second text"_s}));

        // First check: both flags are False, so both readers are connected again.
        QVERIFY(m_station.advanceClock(180));
        QTRY_VERIFY_WITH_TIMEOUT(form.station().Reader1Stat() && form.station().Reader2Stat(), 15000);
        QCOMPARE(form.Label1()->text(), u"Second text"_s);
        QVERIFY(form.Reader1()->isHidden());
        QCOMPARE(form.Reader1()->text(), u"Reader 1: Connected..."_s);
        // Opening again what is already open keeps the working link: no verification is lost.
        QCOMPARE(linesOf(m_station.entrance(), u"link closed"_s), entranceClosed);
        QCOMPARE(m_station.entrance().status(), u"links 1 enabled 1"_s);

        // The exit reader falls silent: marked down at the next check, the entrance only renewed.
        QVERIFY(test::setAddressSilent(m_station.exitAddress(), true));
        const int linksBefore = linesOf(m_station.entrance(), u"link opened"_s);
        const int enabledBefore = linesOf(m_station.entrance(), u"events enabled"_s);
        QVERIFY(m_station.server().setMarquee({}));
        QVERIFY(m_station.advanceClock(180));
        QTRY_VERIFY_WITH_TIMEOUT(!form.station().Reader2Stat(), 15000);
        QTRY_COMPARE(form.Reader2()->text(), u"Reader 2: Not Connected..."_s);
        QVERIFY(form.Reader2()->isVisible());
        QCOMPARE(form.Reader2()->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        QVERIFY(form.station().Reader1Stat());
        QTRY_VERIFY(linesOf(m_station.entrance(), u"events enabled"_s) > enabledBefore);
        QCOMPARE(linesOf(m_station.entrance(), u"link opened"_s), linksBefore);
        QCOMPARE(form.Label1()->text(), u"Second text"_s); // an empty table keeps the marquee

        // It answers again: connected anew at the next check.
        const int exitEnablings = linesOf(m_station.exit(), u"events enabled"_s);
        QVERIFY(test::setAddressSilent(m_station.exitAddress(), false));
        QVERIFY(m_station.advanceClock(180));
        QTRY_VERIFY_WITH_TIMEOUT(form.station().Reader2Stat(), 20000);
        QVERIFY(form.Reader2()->isHidden());
        QVERIFY(readerTookEnablingSince(m_station.exit(), exitEnablings));
        QVERIFY(m_station.verify(Gate::Exit, u"101"_s));
        QCOMPARE(form.right().StudNo->text(), u"S-101"_s);
    }

    // A reader that still answers the probe but whose link is gone and cannot be made again: the
    // check must not call it connected, and must call it connected again once it is back.
    void aReaderWhoseEventsCannotBeRenewedShowsRed_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("link dropped, reader refuses") << u"refuse"_s;
        QTest::newRow("reader now wants another key") << u"key"_s;
    }
    void aReaderWhoseEventsCannotBeRenewedShowsRed()
    {
        QFETCH(QString, fault);
        // The checks come by the test's clock; the wait after a refused key is kept short so that
        // the reader, given its key back, is linked again by the next one. The station starts again
        // to make its readers with those timings.
        reader::LinkTimings timings;
        timings.firstRetryMs = 20;
        timings.longestRetryMs = 100;
        timings.longestBackOffMs = 200;
        m_station.stopStation();
        m_station.linkTimings = timings;
        QVERIFY(m_station.startStation());
        QVERIFY(m_station.folder().writePhoto(u"S-101.jpg"_s, Qt::red));
        MainForm& form = m_station.form();
        test::ReaderSim& entrance = m_station.entrance();
        QVERIFY(m_station.advanceClock(180));
        QTRY_VERIFY_WITH_TIMEOUT(form.station().Reader1Stat() && form.station().Reader2Stat(), 15000);

        if (fault == u"refuse"_s) {
            entrance.send(u"refuse on"_s);
            entrance.send(u"drop"_s);
            QVERIFY(entrance.waitForLine(u"link closed"_s));
        } else {
            QVERIFY(entrance.start(m_station.entranceAddress(), 4370, 6161));
        }
        QVERIFY(m_station.advanceClock(180));
        QTRY_COMPARE_WITH_TIMEOUT(form.Reader1()->text(), u"Reader 1: Not Connected..."_s, 15000);
        QVERIFY(form.Reader1()->isVisible());
        QCOMPARE(form.Reader1()->textColour(), QColor(255, 0, 0));
        QVERIFY(!form.station().Reader1Stat());
        QVERIFY(form.Reader2()->isHidden()); // the other reader is untouched

        const int enablings = linesOf(entrance, u"events enabled"_s);
        if (fault == u"refuse"_s)
            entrance.send(u"refuse off"_s);
        else
            QVERIFY(entrance.start(m_station.entranceAddress(), 4370, 5151));
        // The station keeps re-opening the dropped link by itself: back before the check comes.
        QVERIFY(entrance.waitForLine(u"link opened"_s, 15000));
        QVERIFY(m_station.advanceClock(180));
        QTRY_VERIFY_WITH_TIMEOUT(form.station().Reader1Stat(), 15000);
        QVERIFY(form.Reader1()->isHidden());
        QCOMPARE(form.Reader1()->text(), u"Reader 1: Connected..."_s);
        QCOMPARE(form.Reader1()->textColour(), QColor(0, 255, 0));
        QVERIFY(readerTookEnablingSince(entrance, enablings));
        QVERIFY(m_station.verify(Gate::Entrance, u"101"_s));
        QCOMPARE(form.left().StudNo->text(), u"S-101"_s);
    }

    void anUnreachableDatabaseAtTheCheckStillChecksTheReaders()
    {
        MainForm& form = m_station.form();
        m_station.server().stop();
        QVERIFY(m_station.advanceClock(180));
        QTRY_VERIFY_WITH_TIMEOUT(form.station().Reader1Stat() && form.station().Reader2Stat(), 15000);
        QCOMPARE(form.lblSql()->text(), u"No Database Connection."_s);
        QVERIFY(form.lblSql()->isVisible());
        QCOMPARE(form.Label1()->text(), u"First text"_s);
        QVERIFY(m_station.boxes.isEmpty());
    }

    // A server that keeps the station's connection but stops answering counts at the check as the
    // database unreachable, as a login to it would: red, the readers still checked, and no start-up
    // run again for it.
    void aServerThatStopsAnsweringAtTheCheckShowsRedWithoutStartingOver_data()
    {
        QTest::addColumn<bool>("frozen");
        QTest::newRow("the marquee's table locked by another session") << false;
        QTest::newRow("the server frozen with SIGSTOP") << true;
    }
    void aServerThatStopsAnsweringAtTheCheckShowsRedWithoutStartingOver()
    {
        QFETCH(bool, frozen);
        MainForm* window = &m_station.form();
        int restarts = 0;
        countRestarts(*window, restarts);
        QVERIFY(m_station.verify(Gate::Entrance, u"101"_s));
        m_station.databases().threads().setStatementTimeoutSeconds(1);
        QVERIFY(frozen ? m_station.server().pause() : m_station.server().holdLock(u"bottomscroll"_s));
        const bool checked = m_station.advanceClock(180);
        if (frozen)
            QVERIFY(m_station.server().resume());
        else
            m_station.server().releaseLock();
        m_station.databases().threads().setStatementTimeoutSeconds(5);
        QVERIFY(checked);
        QCOMPARE(window->lblSql()->text(), u"No Database Connection."_s);
        QVERIFY(window->lblSql()->isVisible());
        QVERIFY(window->station().Reader1Stat() && window->station().Reader2Stat());
        QCOMPARE(restarts, 0);
        QVERIFY(m_station.verify(Gate::Entrance, u"101"_s));
        QCOMPARE(window->left().StudNo->text(), u"S-101"_s);
        QVERIFY(window->lblSql()->isHidden());
    }

    void aFailingMarqueeQueryRunsTheStartUpOnceAndKeepsTheWindow()
    {
        MainForm* window = &m_station.form();
        int restarts = 0;
        countRestarts(*window, restarts);
        QVERIFY(m_station.server().exec(u"alter table bottomscroll rename to bottomscroll_gone"_s));
        QVERIFY(m_station.advanceClock(180));
        QTRY_COMPARE_WITH_TIMEOUT(restarts, 1, 15000);
        QVERIFY(m_station.server().exec(u"alter table bottomscroll_gone rename to bottomscroll"_s));
        // The start-up procedure renewed the check's stamp, so the readers wait for the next one.
        QVERIFY(!window->station().Reader1Stat());
        QCOMPARE(m_station.startup().mainForm(), window);
        QVERIFY(window->isVisible());
        QVERIFY(qAbs(window->station().lastCheck().secsTo(m_station.stationClock().now())) < 10);
        QVERIFY(m_station.advanceClock(5));
        QCOMPARE(restarts, 1);
        QVERIFY(m_station.verify(Gate::Entrance, u"101"_s));
        QCOMPARE(window->left().StudNo->text(), u"S-101"_s);
    }
};

QTEST_MAIN(TestSupervision)
#include "tst_supervision.moc"
