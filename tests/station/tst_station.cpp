#include "journal/Journal.h"
#include "station/PersonView.h"
#include "station/Station.h"
#include "support/JournalSocket.h"
#include "support/ProgramFolderFixture.h"
#include "support/StationFakes.h"

#include <QtTest>
#include <map>

using namespace Qt::StringLiterals;
using namespace corvane;
using namespace corvane::test;

namespace {

// Stands in for the window: keeps what a pane shows as text and notes every request in order.
class RecordingView : public StationView
{
public:
    struct Shown
    {
        QString studNo, name, time, history1, history2;
        bool photo = false;
    };

    QStringList calls;
    QString marquee;
    Shown panes[2];

    void setReaderStatus(Gate reader, bool connected) override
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
    bool paneHasPerson(Gate side) const override { return !pane(side).studNo.isEmpty(); }
    void movePaneToHistory(Gate side) override
    {
        Shown& p = pane(side);
        p.history2 = p.history1;
        p.history1 = p.studNo + u" @"_s + p.time;
        calls << u"history %1"_s.arg(int(side));
    }
    void clearPane(Gate side) override
    {
        pane(side).studNo = pane(side).name = QString();
        pane(side).photo = false;
        calls << u"clear %1"_s.arg(int(side));
    }
    void clearPanePhoto(Gate side) override
    {
        pane(side).photo = false;
        calls << u"photo off %1"_s.arg(int(side));
    }
    void setPaneTime(Gate side, const QString& time) override
    {
        pane(side).time = time;
        calls << u"time %1 %2"_s.arg(int(side)).arg(time);
    }
    QSize panePhotoSize(Gate) const override { return {265, 277}; }
    void showPane(Gate side, const PaneContent& content) override
    {
        pane(side).studNo = content.studNo;
        pane(side).name = content.name;
        pane(side).photo = !content.photo.isNull();
        calls << u"show %1 %2 %3"_s.arg(int(side)).arg(content.studNo, content.name);
    }

    Shown& pane(Gate side) { return panes[side == Gate::Entrance ? 0 : 1]; }
    const Shown& pane(Gate side) const { return panes[side == Gate::Entrance ? 0 : 1]; }
};

} // namespace

// The station's rules against fakes: no window, no database, no reader. Each supervision tick is
// called directly at a moment the test sets.
class TestStation : public QObject
{
    Q_OBJECT

    // Shared by the queue and the photo threads, as the live services share theirs.
    WaitsInProgress m_waits;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    RecordingView m_view;
    FakeCentral m_central;
    FakeSettings m_settings;
    FakeFactory m_factory;
    std::unique_ptr<HandlerQueue> m_queue;
    PhotoLoader::PhotoThreads m_photoThreads{m_waits};
    std::unique_ptr<Station> m_station;
    FakeClock m_clock;
    int m_restarts = 0;

    FakeReader& reader(Gate gate) { return *m_factory.made[gate == Gate::Entrance ? 0 : 1]; }

    void load()
    {
        QCoro::waitFor(m_station->loadReaders([](const QString&) {}));
    }

    QStringList verify(Gate side, qint32 enrollNumber)
    {
        m_view.calls.clear();
        reader(Gate::Entrance).calls.clear();
        reader(Gate::Exit).calls.clear();
        QSignalSpy shown(m_station.get(), &Station::paneShown);
        reader(side).read(enrollNumber);
        if (shown.isEmpty() && !shown.wait(5000))
            return {u"nothing shown"_s};
        return m_view.calls;
    }

    QStringList tickAt(qint64 secondsFromStart, const QDateTime& start)
    {
        m_clock.set(start.addSecs(secondsFromStart));
        m_view.calls.clear();
        QCoro::waitFor(m_station->Timer2Tick());
        return m_view.calls;
    }

private slots:
    void init()
    {
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        QVERIFY(m_folder->writeNoPhoto());
        m_clock.set(QDateTime(QDate(2026, 3, 2), QTime(7, 59, 30)));
        m_view = RecordingView();
        m_central = FakeCentral();
        m_central.persons = {{101, u"Ann Reyes"_s}, {102, u"Ben Ocampo"_s}};
        m_settings = FakeSettings();
        m_factory.configure[0] = m_factory.configure[1] = nullptr;
        m_restarts = 0;
        m_queue = std::make_unique<HandlerQueue>(m_waits);
        m_station = std::make_unique<Station>(
            m_view, StationServices{m_central, m_settings, m_factory, m_clock, *m_queue,
                                    m_folder->programFolder(), m_photoThreads});
        m_station->setRestartProcedure(test::procedureOf([this] { ++m_restarts; }));
        load();
    }

    void cleanup()
    {
        m_station.reset();
        m_queue.reset();
    }

    void verificationShowsTheWholeResultAndTellsTheReader_data()
    {
        QTest::addColumn<qint32>("enrollNumber");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<bool>("breaksOff");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("feedback");

        QTest::newRow("enrolled") << 101 << true << false
                                  << QStringList{u"time 1 07:59:30 AM"_s, u"database up"_s,
                                                 u"show 1 S-101 Ann Reyes"_s}
                                  << u"feedback found"_s;
        QTest::newRow("nobody carries it")
            << 555 << true << false
            << QStringList{u"time 1 07:59:30 AM"_s, u"database up"_s, u"show 1 --- ---"_s}
            << u"feedback refused"_s;
        QTest::newRow("database unreachable")
            << 101 << false << false
            << QStringList{u"time 1 07:59:30 AM"_s, u"database down"_s, u"show 1 --- ---"_s}
            << u"feedback refused"_s;
        QTest::newRow("lookup broke off")
            << 101 << true << true
            << QStringList{u"time 1 07:59:30 AM"_s, u"database up"_s, u"database down"_s, u"show 1 --- ---"_s}
            << u"feedback refused"_s;
    }
    void verificationShowsTheWholeResultAndTellsTheReader()
    {
        QFETCH(qint32, enrollNumber);
        QFETCH(bool, reachable);
        QFETCH(bool, breaksOff);
        QFETCH(QStringList, expected);
        QFETCH(QString, feedback);
        m_central.reachable = reachable;
        m_central.lookupBreaksOff = breaksOff;

        QCOMPARE(verify(Gate::Entrance, enrollNumber), expected);
        QCOMPARE(reader(Gate::Entrance).calls, QStringList{feedback});
        QVERIFY(reader(Gate::Exit).calls.isEmpty());
        QCOMPARE(m_station->lastShown(Gate::Entrance), m_clock.now());

        // A second verification shifts the first into the history before anything else changes.
        m_clock.set(m_clock.now().addSecs(5));
        const QStringList second = verify(Gate::Entrance, 102);
        QCOMPARE(second.first(), u"history 1"_s);
        const QString shownNumber = expected.last().section(u' ', 2, 2);
        QCOMPARE(m_view.pane(Gate::Entrance).history1, u"%1 @07:59:30 AM"_s.arg(shownNumber));
    }

    void eachGateShowsItsOwnReader()
    {
        QCOMPARE(verify(Gate::Exit, 102).last(), u"show 2 S-102 Ben Ocampo"_s);
        QVERIFY(!m_view.paneHasPerson(Gate::Entrance));
        QCOMPARE(reader(Gate::Exit).calls, QStringList{u"feedback found"_s});
    }

    void theTickClearsIdlePanesAndChecksEveryThreeMinutes()
    {
        // The check counts minute boundaries: start on one.
        const QDateTime start = m_clock.now().addSecs(30);
        m_clock.set(start);
        m_station->markChecked();
        QCOMPARE(verify(Gate::Entrance, 101).last(), u"show 1 S-101 Ann Reyes"_s);

        // The exit pane has shown nothing yet: its photo goes at the first tick.
        QCOMPARE(tickAt(9, start), QStringList{u"photo off 2"_s});
        QCOMPARE(tickAt(10, start), (QStringList{u"history 1"_s, u"clear 1"_s, u"photo off 1"_s}));
        QCOMPARE(m_view.pane(Gate::Entrance).history1, u"S-101 @08:00:00 AM"_s);
        // An empty pane only loses its photo again ten seconds later.
        QCOMPARE(tickAt(20, start), (QStringList{u"photo off 1"_s, u"photo off 2"_s}));

        // Before the third minute boundary nothing is checked.
        m_central.calls.clear();
        QVERIFY(!tickAt(150, start).contains(u"database up"_s));
        QVERIFY(m_central.calls.isEmpty());

        // The loading linked both readers but left the flags down: the check connects both anew.
        reader(Gate::Entrance).calls.clear();
        reader(Gate::Exit).calls.clear();
        reader(Gate::Exit).placeAnswers = false;
        const QStringList check = tickAt(180, start);
        QVERIFY2(check.contains(u"marquee Welcome"_s), qPrintable(check.join(u", ")));
        QVERIFY(check.contains(u"reader 1 up"_s) && check.contains(u"reader 2 down"_s));
        QCOMPARE(reader(Gate::Entrance).calls, (QStringList{u"answers"_s, u"open"_s}));
        QCOMPARE(reader(Gate::Exit).calls, QStringList{u"answers"_s});
        QVERIFY(m_station->Reader1Stat() && !m_station->Reader2Stat());
        QCOMPARE(m_station->lastCheck(), start.addSecs(180));

        // A connected reader is only asked to renew its events; one whose renewal fails goes down.
        reader(Gate::Entrance).calls.clear();
        reader(Gate::Entrance).renews = false;
        QVERIFY(tickAt(360, start).contains(u"reader 1 down"_s));
        QCOMPARE(reader(Gate::Entrance).calls, (QStringList{u"answers"_s, u"renew"_s}));
        QVERIFY(!m_station->Reader1Stat());
        QCOMPARE(m_restarts, 0);
    }

    void aFailingCheckRunsTheStartUpAndLeavesTheReadersAlone_data()
    {
        QTest::addColumn<bool>("marqueeFails");
        QTest::addColumn<bool>("entranceKeyValid");
        QTest::newRow("marquee query fails") << true << true;
        QTest::newRow("stored key unusable") << false << false;
    }
    void aFailingCheckRunsTheStartUpAndLeavesTheReadersAlone()
    {
        QFETCH(bool, marqueeFails);
        QFETCH(bool, entranceKeyValid);
        const QDateTime start = m_clock.now();
        m_station->markChecked();
        m_central.marqueeFails = marqueeFails;
        reader(Gate::Entrance).valid = entranceKeyValid;
        reader(Gate::Entrance).calls.clear();
        reader(Gate::Exit).calls.clear();

        tickAt(180, start);
        QCOMPARE(m_restarts, 1);
        QVERIFY(!reader(Gate::Entrance).calls.contains(u"open"_s));
        QVERIFY(reader(Gate::Exit).calls.isEmpty());
        // The stand-in start-up did not renew the stamp, so the next tick checks again.
        QCOMPARE(m_station->lastCheck(), start);
        tickAt(181, start);
        QCOMPARE(m_restarts, 2);
    }

    void loadingMakesTheStoredKindOfReaderAtEachGate()
    {
        m_settings.kinds.state = SettingsRead<GateReaderKinds>::State::Row;
        m_settings.kinds.values.exit.kind = GateReaderSettings::Kind::Osdp;
        m_factory.requests.clear();
        QStringList progress;
        m_factory.configure[0] = [](FakeReader& r) { r.placeAnswers = false; };
        m_view.calls.clear();
        QCoro::waitFor(m_station->loadReaders([&](const QString& text) { progress << text; }));

        QCOMPARE(m_factory.requests, (QStringList{u"1 0 127.0.0.61 7161"_s, u"2 1 127.0.0.62 7262"_s}));
        QCOMPARE(m_station->StrReader2(), u"127.0.0.62"_s);
        QCOMPARE(m_station->strCommkey1(), u"7161"_s);
        // A reader whose place does not answer is not opened and keeps its label.
        QCOMPARE(reader(Gate::Entrance).calls, QStringList{u"answers"_s});
        QCOMPARE(reader(Gate::Exit).calls, (QStringList{u"answers"_s, u"open"_s}));
        QCOMPARE(m_view.calls, QStringList{u"reader 2 up"_s});
        QCOMPARE(progress, (QStringList{u"Connecting Reader 1..."_s, u"Connecting Reader 2..."_s,
                                        u"Reader 2 Connected..."_s}));
        QVERIFY(!m_station->DevExit());
    }

    void unreadableKindsShowBothReadersDownAndOpenNothing()
    {
        m_settings.kinds.state = SettingsRead<GateReaderKinds>::State::Failed;
        m_settings.kinds.error = u"unknown reader kind"_s;
        FakeReader* before = m_factory.made[0];
        m_view.calls.clear();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"unknown reader kind"_s));
        load();
        QCOMPARE(m_view.calls, (QStringList{u"reader 1 down"_s, u"reader 2 down"_s}));
        QCOMPARE(m_factory.made[0], before);
        QVERIFY(!before->isLinked());
    }

    void readersThatNoticeTheirLinkShowItAtOnce_data()
    {
        QTest::addColumn<GateReaderSettings::Kind>("kind");
        QTest::addColumn<bool>("shownAtOnce");
        QTest::newRow("network") << GateReaderSettings::Kind::Network << false;
        QTest::newRow("osdp") << GateReaderSettings::Kind::Osdp << true;
        QTest::newRow("serial line") << GateReaderSettings::Kind::SerialLine << true;
    }
    void readersThatNoticeTheirLinkShowItAtOnce()
    {
        QFETCH(GateReaderSettings::Kind, kind);
        QFETCH(bool, shownAtOnce);
        m_settings.kinds.state = SettingsRead<GateReaderKinds>::State::Row;
        m_settings.kinds.values.entrance.kind = kind;
        load();
        m_view.calls.clear();
        emit reader(Gate::Entrance).linkChanged(false);
        QCOMPARE(m_view.calls, shownAtOnce ? QStringList{u"reader 1 down"_s} : QStringList{});
        emit reader(Gate::Entrance).linkChanged(true);
        QCOMPARE(m_station->Reader1Stat(), shownAtOnce);
    }

    // What the school's monitoring reads: each gate's status line and counts and the database's, and
    // one journal entry per change of a reader's status carrying its gate and reason.
    void theMetricsAndTheJournalFollowTheStatusLine()
    {
        test::JournalSocket journalSocket;
        QVERIFY(journalSocket.isOpen());
        journal::setNativeSocketForTesting(journalSocket.path());
        m_settings.kinds.state = SettingsRead<GateReaderKinds>::State::Row;
        m_settings.kinds.values.exit.kind = GateReaderSettings::Kind::Osdp;
        m_factory.configure[1] = [](FakeReader& exit) { exit.opens = false; };
        load();

        verify(Gate::Entrance, 101);
        verify(Gate::Entrance, 555); // nobody carries it: a result, not a placeholder
        m_central.reachable = false;
        verify(Gate::Entrance, 101);
        m_central.reachable = true;
        m_central.lookupBreaksOff = true;
        verify(Gate::Exit, 102);
        emit reader(Gate::Exit).linkChanged(true);
        emit reader(Gate::Exit).linkChanged(false);
        // The same status again is no change.
        emit reader(Gate::Exit).linkChanged(false);

        const monitoring::Snapshot snapshot = m_station->metricsSnapshot();
        QCOMPARE(snapshot.started, QDateTime(QDate(2026, 3, 2), QTime(7, 59, 30)));
        QCOMPARE(snapshot.version, monitoring::version());
        QCOMPARE(snapshot.gates.size(), 2);
        const monitoring::GateSnapshot& entrance = snapshot.gates[0];
        const monitoring::GateSnapshot& exit = snapshot.gates[1];
        QCOMPARE(entrance.gate, u"entrance"_s);
        QCOMPARE(entrance.kind, u"network"_s);
        QVERIFY(entrance.linked);
        QCOMPARE(entrance.linkChanges, 0u);
        QCOMPARE(entrance.verificationsShown, 3u);
        QCOMPARE(entrance.placeholdersShown, 1u);
        QCOMPARE(exit.gate, u"exit"_s);
        QCOMPARE(exit.kind, u"osdp"_s);
        QVERIFY(!exit.linked);
        QCOMPARE(exit.linkChanges, 3u); // down at the loading, up, down
        QCOMPARE(exit.verificationsShown, 1u);
        QCOMPARE(exit.placeholdersShown, 1u);
        QVERIFY(!snapshot.central.connected); // the last lookup broke off
        QVERIFY(snapshot.central.lastLookupSeconds.has_value());
        QVERIFY(*snapshot.central.lastLookupSeconds >= 0);

        QStringList changes;
        for (const test::JournalSocket::Entry& entry : journalSocket.take()) {
            const QByteArray id = entry.value("MESSAGE_ID");
            if (id != journal::MessageId::kReaderLinked && id != journal::MessageId::kReaderNotLinked)
                continue;
            changes << QString::fromUtf8(entry.value("CORVANE_GATE") + ' ' + entry.value("CORVANE_REASON") +
                                         ' ' + entry.value("PRIORITY"));
        }
        journal::setNativeSocketForTesting({});
        QCOMPARE(changes, (QStringList{u"exit open-failed 4"_s, u"exit linked 6"_s, u"exit link-lost 4"_s}));
    }

    void aReplacedReaderIsClosedAndHeardNoMore()
    {
        FakeReader* old = m_factory.made[0];
        QPointer<FakeReader> watched(old);
        load();
        QVERIFY(old->calls.contains(u"close"_s));
        QSignalSpy shown(m_station.get(), &Station::paneShown);
        emit old->event(ReaderEvent{101});
        QVERIFY(shown.isEmpty());
        QTRY_VERIFY(watched.isNull());
    }
};

QTEST_MAIN(TestStation)
#include "tst_station.moc"
