/*
 * Drives a running display station end to end against a test database server: a verification line
 * sent to a reader must fill that gate's pane with the person's number, name, year, remark, time
 * and photo. The shared StationRig is brought up again for each case: the server is restarted,
 * then the station is started, then the photo files are rewritten. The people and remarks are
 * seeded once for the whole run. The cases cover remark time windows, missing and unreadable
 * photos, quoting, the history rows under a pane, losing and regaining the database, keeping or
 * replacing the connection, probes that go unanswered, and bursts at both readers.
 */
#include "app/Startup.h"
#include "data/DBConnection.h"
#include "data/SettingsStore.h"
#include "data/StationClock.h"
#include "eventloop/HandlerQueue.h"
#include "support/StationRig.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

// Every case uses the one StationRig member; init and cleanup bracket each case, so each one
// begins with a freshly started station.
class TestTransactions : public QObject
{
    Q_OBJECT

    test::StationRig m_station;

    // Empties the three tables first so that rows left from an earlier run cannot duplicate, then
    // seeds seven people and four remarks. Each person serves one data row: 103 gets no photo, 104
    // has single quotes in number, name and year, 105 leaves name and year null, 106 gets an
    // unreadable photo and 107 has a number that climbs out of the folder.
    static void addPeople(test::CentralServer& server)
    {
        QVERIFY(server.exec(u"delete from userinfo; delete from remarks; delete from bottomscroll"_s));
        QVERIFY(server.addPerson(u"101"_s, u"S-101"_s, u"Ann Reyes"_s, u"Grade 7"_s));
        QVERIFY(server.addPerson(u"102"_s, u"S-102"_s, u"Ben Cruz"_s, u"Grade 8"_s));
        QVERIFY(server.addPerson(u"103"_s, u"S-103"_s, u"Cara Lim"_s, u"Grade 9"_s)); // no photo file
        QVERIFY(server.addPerson(u"104"_s, u"O'Hara"_s, u"Dan O'Hara"_s, u"Grade 10 'A'"_s));
        QVERIFY(server.addPerson(u"105"_s, u"S-105"_s, QString(), QString())); // columns without a value
        QVERIFY(server.addPerson(u"106"_s, u"S-106"_s, u"Eve Corrupt"_s, u"Grade 7"_s));
        QVERIFY(server.addPerson(u"107"_s, u"../x"_s, u"Fay Path"_s, u"Grade 7"_s));
        // The S-101 remark starts exactly at 14:05:07, the time the first data row verifies at.
        // The S-102 remark ends at that same instant. Together they show that both ends of a
        // window count as valid.
        QVERIFY(server.addRemark(u"S-101"_s, u"2026-03-09 14:05:07"_s, u"2026-03-09 15:00:00"_s,
                                 u"Dentist at 3"_s));
        QVERIFY(server.addRemark(u"S-102"_s, u"2026-03-09 08:00:00"_s, u"2026-03-09 14:05:07"_s,
                                 u"Early pick-up"_s));
        QVERIFY(
            server.addRemark(u"S-103"_s, u"2026-03-01 00:00:00"_s, u"2026-03-31 00:00:00"_s, u"Library"_s));
        QVERIFY(server.addRemark(u"O'Hara"_s, u"2026-03-01 00:00:00"_s, u"2026-03-31 00:00:00"_s,
                                 u"Quote's ok"_s));
        QVERIFY(server.setMarquee({u"Welcome"_s}));
    }

    // Photo files are named after the number column plus .jpg, and each is filled with its own
    // colour so the test can read a colour back and tell which file a pane shows. S-103 gets no
    // file on purpose.
    void writePhotos()
    {
        QVERIFY(m_station.folder().writePhoto(u"S-101.jpg"_s, Qt::red));
        QVERIFY(m_station.folder().writePhoto(u"S-102.jpg"_s, Qt::blue));
        QVERIFY(m_station.folder().writePhoto(u"O'Hara.jpg"_s, Qt::darkGreen));
        QVERIFY(m_station.folder().writePhoto(u"S-105.jpg"_s, Qt::yellow));
        // The S-106 file exists but holds a few header bytes followed by text, so it cannot be
        // decoded as a picture.
        QFile corrupt(QDir(m_station.folder().usersFolder()).filePath(u"S-106.jpg"_s));
        QVERIFY(corrupt.open(QIODevice::WriteOnly));
        corrupt.write("\xFF\xD8\xFF\xE0 this is no picture");
        corrupt.close();
        // This file lands one folder above the users folder. The row for 107 expects grey, so a
        // number containing a parent-folder step must not reach it.
        QVERIFY(m_station.folder().writePhoto(u"../x.jpg"_s, Qt::magenta)); // must never be read
    }

private slots:
    // The macro skips the whole run when no station server can be started. The tables are seeded
    // only once, because the restarts in init keep the data that later cases read.
    void initTestCase()
    {
        CORVANE_START_STATION_SERVER_OR_SKIP(m_station);
        addPeople(m_station.server());
    }

    // The server restart comes first, so a case that stopped the server, such as the
    // unreachable-database case, still leaves a working server for the next case.
    void init()
    {
        QVERIFY(m_station.server().restart());
        QVERIFY(m_station.startStation());
        writePhotos();
        // Idle clearing would race the checks below; each test moves the clock itself when it wants it.
        m_station.form().Timer2()->stop();
    }

    void cleanup() { m_station.stopStation(); }

    // Each row gives the gate, the text the reader sends (enrolment number, then timestamp), and
    // what the pane must show. The time column is the reader's own clock in 12-hour form: 14:05:07
    // becomes 02:05:07 PM and 00:00:05 becomes 12:00:05 AM.
    void showsThePersonWithPhotoAndTheRemarkValidAtTheReadersTime_data()
    {
        QTest::addColumn<int>("side");
        QTest::addColumn<QString>("verify");
        QTest::addColumn<QString>("studNo");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("year");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QColor>("photo");
        // Plain mid grey is expected wherever no usable photo exists: no file, an unreadable file,
        // an escaping path, or an unknown person.
        const QColor noPhoto(128, 128, 128);
        QTest::newRow("remark starting at the transaction")
            << int(Gate::Entrance) << u"101 2026-03-09 14:05:07"_s << u"S-101"_s << u"Ann Reyes"_s
            << u"Grade 7"_s << u"Dentist at 3"_s << u"02:05:07 PM"_s << QColor(Qt::red);
        // One second before the S-101 window opens, so the note stays empty even though the person
        // and the photo are found.
        QTest::newRow("a second before the remark")
            << int(Gate::Exit) << u"101 2026-03-09 14:05:06"_s << u"S-101"_s << u"Ann Reyes"_s << u"Grade 7"_s
            << QString() << u"02:05:06 PM"_s << QColor(Qt::red);
        QTest::newRow("remark ending at the transaction")
            << int(Gate::Exit) << u"102 2026-03-09 14:05:07"_s << u"S-102"_s << u"Ben Cruz"_s << u"Grade 8"_s
            << u"Early pick-up"_s << u"02:05:07 PM"_s << QColor(Qt::blue);
        QTest::newRow("no photo file, remark still looked up")
            << int(Gate::Entrance) << u"103 2026-03-09 00:00:05"_s << u"S-103"_s << u"Cara Lim"_s
            << u"Grade 9"_s << u"Library"_s << u"12:00:05 AM"_s << noPhoto;
        QTest::newRow("quotes in number, name and remark")
            << int(Gate::Entrance) << u"104 2026-03-09 12:00:05"_s << u"O'Hara"_s << u"Dan O'Hara"_s
            << u"Grade 10 'A'"_s << u"Quote's ok"_s << u"12:00:05 PM"_s << QColor(Qt::darkGreen);
        // Null columns come back as empty texts, not as the dashes used for an unknown person, and
        // the photo still loads.
        QTest::newRow("columns without a value")
            << int(Gate::Exit) << u"105 2026-03-09 09:00:00"_s << u"S-105"_s << QString() << QString()
            << QString() << u"09:00:00 AM"_s << QColor(Qt::yellow);
        QTest::newRow("corrupt photo file")
            << int(Gate::Entrance) << u"106 2026-03-09 09:00:00"_s << u"S-106"_s << u"Eve Corrupt"_s
            << u"Grade 7"_s << QString() << u"09:00:00 AM"_s << noPhoto;
        QTest::newRow("number with a path in it")
            << int(Gate::Exit) << u"107 2026-03-09 09:00:00"_s << u"../x"_s << u"Fay Path"_s << u"Grade 7"_s
            << QString() << u"09:00:00 AM"_s << noPhoto;
        // An unknown number fills every field with dashes and names the number in the note, but
        // the pane still shows the reader's time.
        QTest::newRow("not enrolled")
            << int(Gate::Entrance) << u"777 2026-03-09 09:00:00"_s << u"---"_s << u"---"_s << u"---"_s
            << u"AC Number - 777.  Not Encoded."_s << u"09:00:00 AM"_s << noPhoto;
    }
    void showsThePersonWithPhotoAndTheRemarkValidAtTheReadersTime()
    {
        QFETCH(int, side);
        QFETCH(QString, verify);
        QFETCH(QString, studNo);
        QFETCH(QString, name);
        QFETCH(QString, year);
        QFETCH(QString, note);
        QFETCH(QString, time);
        QFETCH(QColor, photo);
        // The side travels through the data table as an int and is cast back to Gate here.
        const auto where = Gate(side);
        const int lookupsBefore = m_station.server().statementsMentioning(u"userinfo"_s);
        QVERIFY(m_station.verify(where, verify));
        Pane& pane = m_station.pane(where);
        QCOMPARE(pane.StudNo->text(), studNo);
        QCOMPARE(pane.LName->text(), name);
        QCOMPARE(pane.Year->text(), year);
        QCOMPARE(pane.Note->text(), note);
        QCOMPARE(pane.Time->text(), time);
        // The failure message prints the colour actually sampled, so a mismatch shows which
        // picture was drawn.
        QVERIFY2(test::sameColour(m_station.photoColour(pane.Image), photo),
                 qPrintable(m_station.photoColour(pane.Image).name()));
        QCOMPARE(m_station.form().lblSql()->text(), u"Connected to Database."_s);
        QVERIFY(m_station.form().lblSql()->isHidden());
        // The person and the remark come in one statement, one round trip to a distant server.
        QCOMPARE(m_station.server().statementsMentioning(u"userinfo"_s) - lookupsBefore, 1);
        // The other pane was never written.
        Pane& other = m_station.pane(where == Gate::Entrance ? Gate::Exit : Gate::Entrance);
        // Both the text and the picture of the opposite pane must stay empty. No message box may
        // have opened either.
        QVERIFY(other.StudNo->text().isEmpty());
        QVERIFY(other.Image->picture().isNull());
        QVERIFY(m_station.boxes.isEmpty());
    }

    // Three exits 8 and 10 seconds apart. Each new verification pushes the pane's previous person
    // into P1 and P1 down into P2, and every row keeps its own time rather than the latest one.
    // With 777 on top as dashes, P1 holds S-102 at 07:45:20 and P2 holds S-101 at 07:45:12. Each
    // history row is the number, @ and the time, then CR LF and the name.
    void twoPersonsWithinTenSecondsFillTheHistoryWithTheirOwnTimes()
    {
        QVERIFY(m_station.verify(Gate::Exit, u"101 2026-03-09 07:45:12"_s));
        QVERIFY(m_station.verify(Gate::Exit, u"102 2026-03-09 07:45:20"_s));
        QVERIFY(m_station.verify(Gate::Exit, u"777 2026-03-09 07:45:30"_s));
        Pane& exit = m_station.form().right();
        QCOMPARE(exit.StudNo->text(), u"---"_s);
        QCOMPARE(exit.Time->text(), u"07:45:30 AM"_s);
        QCOMPARE(exit.P1->text(), u"S-102 @07:45:20 AM\r\nBen Cruz"_s);
        QCOMPARE(exit.P2->text(), u"S-101 @07:45:12 AM\r\nAnn Reyes"_s);
        QVERIFY(test::sameColour(m_station.photoColour(exit.I1), Qt::blue));
        QVERIFY(test::sameColour(m_station.photoColour(exit.I2), Qt::red));
        Pane& entrance = m_station.form().left();
        // The history of the entrance pane is untouched by exits.
        QVERIFY(entrance.P1->text().isEmpty());
        QVERIFY(entrance.I1->picture().isNull());
    }

    // The first lookup succeeds so that S-101 can later be seen in history. With the server
    // stopped, 102 is shown exactly like an unknown number, and the status label turns visible and
    // red instead of raising a box at the gate.
    void unreachableDatabaseShowsThePlaceholderAndRecovers()
    {
        QVERIFY(m_station.verify(Gate::Entrance, u"101 2026-03-09 08:00:00"_s));
        m_station.server().stop();
        QVERIFY(m_station.verify(Gate::Entrance, u"102 2026-03-09 08:00:05"_s));
        Pane& entrance = m_station.form().left();
        QCOMPARE(entrance.StudNo->text(), u"---"_s);
        QCOMPARE(entrance.LName->text(), u"---"_s);
        QCOMPARE(entrance.Year->text(), u"---"_s);
        QCOMPARE(entrance.Note->text(), u"AC Number - 102.  Not Encoded."_s);
        QCOMPARE(entrance.Time->text(), u"08:00:05 AM"_s);
        QVERIFY(test::sameColour(m_station.photoColour(entrance.Image), m_station.noPhotoColour));
        QCOMPARE(entrance.P1->text(), u"S-101 @08:00:00 AM\r\nAnn Reyes"_s);
        PackLabel* status = m_station.form().lblSql();
        QCOMPARE(status->text(), u"No Database Connection."_s);
        QVERIFY(status->isVisible());
        QCOMPARE(status->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        QVERIFY(m_station.boxes.isEmpty()); // no modal box at the gate

        // After the restart the next verification works again. It pushes the placeholder row down
        // into history with its own time, 08:00:05, and the status label hides and turns green
        // again.
        QVERIFY(m_station.server().restart());
        QVERIFY(m_station.verify(Gate::Entrance, u"101 2026-03-09 08:00:09"_s));
        QCOMPARE(entrance.StudNo->text(), u"S-101"_s);
        QCOMPARE(entrance.P1->text(), u"--- @08:00:05 AM\r\n---"_s);
        QVERIFY(status->isHidden());
        QCOMPARE(status->palette().color(QPalette::WindowText), QColor(0, 255, 0));
    }

    // A verification costs no login while the connection works. A server restarted between two
    // verifications costs exactly one, and the person is still shown; changed server settings are
    // used at the very next verification, never the connection made from the old ones.
    void theConnectionIsKeptWhileItWorksAndReplacedWhenItCannotServe()
    {
        Pane& entrance = m_station.form().left();
        QVERIFY(m_station.verify(Gate::Entrance, u"101 2026-03-09 08:00:00"_s));
        // Logins are counted after the first verification, so whatever startup and the first
        // lookup cost becomes the baseline.
        const int logins = m_station.server().stationLogins();
        QVERIFY(logins >= 1);
        // Two more lookups alternate between people while the login count must not move, which
        // shows the connection is reused.
        for (const QString& verify : {u"102 2026-03-09 08:00:01"_s, u"101 2026-03-09 08:00:02"_s}) {
            QVERIFY(m_station.verify(Gate::Entrance, verify));
            QCOMPARE(entrance.LName->text(), verify.startsWith(u"101"_s) ? u"Ann Reyes"_s : u"Ben Cruz"_s);
        }
        QCOMPARE(m_station.server().stationLogins(), logins);

        m_station.server().stop();
        // Stop and restart drop the session the station holds. The next verification must log in
        // exactly once more and still show S-102 rather than dashes. At most one station session
        // may remain.
        QVERIFY(m_station.server().restart());
        QVERIFY(m_station.verify(Gate::Entrance, u"102 2026-03-09 08:00:03"_s));
        QCOMPARE(entrance.StudNo->text(), u"S-102"_s);
        QVERIFY(m_station.form().lblSql()->isHidden());
        QCOMPARE(m_station.server().stationLogins(), logins + 1);
        QVERIFY(m_station.server().stationSessionsAtMost(1));

        // A wrong password is written into the stored settings. The old connection would still
        // work, so the dashes prove the new settings were used at once.
        ServerSettings wrong = m_station.server().settings();
        wrong.serverpwd = u"not the password"_s;
        QString error;
        QVERIFY(SettingsStore::writeServer(m_station.databases().cnSettings(), wrong, &error));
        QVERIFY(m_station.verify(Gate::Entrance, u"101 2026-03-09 08:00:04"_s));
        QCOMPARE(entrance.StudNo->text(), u"---"_s);
        QCOMPARE(m_station.form().lblSql()->text(), u"No Database Connection."_s);
        // The real settings are put back; the next lookup must log in with them and show the
        // person again.
        QVERIFY(SettingsStore::writeServer(m_station.databases().cnSettings(), m_station.server().settings(),
                                           &error));
        QVERIFY(m_station.verify(Gate::Entrance, u"101 2026-03-09 08:00:05"_s));
        QCOMPARE(entrance.LName->text(), u"Ann Reyes"_s);
        QVERIFY(m_station.form().lblSql()->isHidden());
    }

    // Writes to the Linux switch that makes the host ignore every ICMP echo request: 0 answers
    // them, 1 ignores them. It returns false when the file cannot be opened or both bytes are not
    // written.
    static bool setEchoAnswered(bool answered)
    {
        QFile setting(u"/proc/sys/net/ipv4/icmp_echo_ignore_all"_s);
        return setting.open(QIODevice::WriteOnly) && setting.write(answered ? "0\n" : "1\n") == 2;
    }

    // The probe goes out beside the lookup on the kept connection: when it goes unanswered, nothing
    // of the lookup is shown, whether the lookup answered first or is still waiting at the server
    // (then the gate does not wait for it, and the connection it holds is given up).
    void aSilentProbeShowsNothingOfTheLookupBesideIt_data()
    {
        QTest::addColumn<bool>("lookupWaiting");
        QTest::newRow("lookup answered before the probe gave up") << false;
        QTest::newRow("lookup still waiting for a lock") << true;
    }
    void aSilentProbeShowsNothingOfTheLookupBesideIt()
    {
        QFETCH(bool, lookupWaiting);
        // Silencing echo affects the whole network stack, so the case runs only where
        // CORVANE_IN_NETNS is exactly 1.
        if (qEnvironmentVariable("CORVANE_IN_NETNS") != u"1"_s)
            QSKIP("needs the test's own network namespace to silence the echo");
        Pane& entrance = m_station.form().left();
        QVERIFY(m_station.verify(Gate::Entrance, u"101 2026-03-09 08:00:00"_s));
        QCOMPARE(entrance.LName->text(), u"Ann Reyes"_s);
        const int logins = m_station.server().stationLogins();
        // Holding a lock on userinfo keeps the lookup waiting at the server, so the probe gives up
        // before any answer arrives.
        if (lookupWaiting)
            QVERIFY(m_station.server().holdLock(u"userinfo"_s));
        QVERIFY(setEchoAnswered(false));
        // The waiting count is read while echo is still silenced and the lock is still held: 1
        // when the lookup was left blocked, 0 when it had already answered.
        const bool shown = m_station.verify(Gate::Entrance, u"102 2026-03-09 08:00:01"_s);
        const int waiting = m_station.server().stationStatementsWaitingOnLock();
        // Echo and the lock are restored before any check, so a failing check cannot leave the
        // namespace silent or the table locked.
        QVERIFY(setEchoAnswered(true));
        m_station.server().releaseLock();
        QVERIFY(shown);
        QCOMPARE(entrance.StudNo->text(), u"---"_s);
        QCOMPARE(entrance.Note->text(), u"AC Number - 102.  Not Encoded."_s);
        QCOMPARE(m_station.form().lblSql()->text(), u"No Database Connection."_s);
        QCOMPARE(waiting, lookupWaiting ? 1 : 0);

        QVERIFY(m_station.verify(Gate::Entrance, u"102 2026-03-09 08:00:02"_s));
        QCOMPARE(entrance.LName->text(), u"Ben Cruz"_s);
        QVERIFY(m_station.form().lblSql()->isHidden());
        // The connection that was still asked is never asked again; one that had answered is kept.
        if (lookupWaiting)
            QCOMPARE(m_station.server().stationLogins(), logins + 1);
    }

    // Renaming the remarks table lets the person query succeed while the remark query fails. The
    // pane must then show the whole placeholder, never the new person together with leftovers. The
    // rename is undone before the checks, so a failure cannot leave the table missing for later
    // cases.
    void aLookupThatBreaksOffNeverMixesTwoPersons()
    {
        QVERIFY(m_station.verify(Gate::Entrance, u"101 2026-03-09 08:00:00"_s));
        // The remarks table disappears: the person query works, the remark query fails.
        QVERIFY(m_station.server().exec(u"alter table remarks rename to remarks_gone"_s));
        QVERIFY(m_station.verify(Gate::Entrance, u"102 2026-03-09 08:00:01"_s));
        QVERIFY(m_station.server().exec(u"alter table remarks_gone rename to remarks"_s));
        Pane& entrance = m_station.form().left();
        QCOMPARE(entrance.StudNo->text(), u"---"_s);
        QCOMPARE(entrance.LName->text(), u"---"_s);
        QVERIFY(test::sameColour(m_station.photoColour(entrance.Image), m_station.noPhotoColour));
        QVERIFY(m_station.form().lblSql()->isVisible());
        QVERIFY(m_station.boxes.isEmpty());
        // The next transaction is served normally.
        QVERIFY(m_station.verify(Gate::Entrance, u"102 2026-03-09 08:00:02"_s));
        QCOMPARE(entrance.LName->text(), u"Ben Cruz"_s);
        QVERIFY(test::sameColour(m_station.photoColour(entrance.Image), Qt::blue));
        QVERIFY(m_station.form().lblSql()->isHidden());
    }

    // As many as may wait at each reader: every one is shown, in order (beyond it see the flood test).
    void aBurstAtBothReadersIsHandledInOrderWithNothingLost()
    {
        int shown = 0;
        // paneShown is counted so the wait ends only when every sent line has produced a pane.
        connect(&m_station.form().station(), &Station::paneShown, this, [&] { ++shown; });
        const QStringList people = {u"101"_s, u"102"_s, u"104"_s, u"105"_s};
        // Even values of i go to the entrance and odd values to the exit. The person is people[(i
        // / 2) % 4], the minutes field is i / 60 and the seconds field is i % 60, so i = 38 sends
        // 105 at 10:00:38.
        const int burst = 2 * int(Station::kPendingEventsPerReader);
        for (int i = 0; i < burst; ++i) {
            const Gate side = i % 2 ? Gate::Exit : Gate::Entrance;
            m_station.reader(side).send(u"verify %1 2026-03-09 10:%2:%3"_s.arg(people[(i / 2) % 4])
                                            .arg(i / 60, 2, 10, QLatin1Char('0'))
                                            .arg(i % 60, 2, 10, QLatin1Char('0')));
        }
        // Up to two minutes are allowed, since every line costs its own database round trip.
        QTRY_COMPARE_WITH_TIMEOUT(shown, burst, 120000);
        // The handler queue names its two readers Reader 1 and Reader 2; neither of them may have
        // dropped an event.
        QCOMPARE(m_station.form().handlerQueue().dropped(u"Reader 1"_s), quint64(0));
        QCOMPARE(m_station.form().handlerQueue().dropped(u"Reader 2"_s), quint64(0));
        // The last entrance verification was i = 38 (person index 19 % 4 = 3), the exit's i = 39.
        Pane& entrance = m_station.form().left();
        Pane& exit = m_station.form().right();
        QCOMPARE(entrance.StudNo->text(), u"S-105"_s);
        QCOMPARE(entrance.Time->text(), u"10:00:38 AM"_s);
        // A gate's history holds its own earlier verifications, which are two seconds apart
        // because the gates alternate: i = 36 and 34 at the entrance.
        QCOMPARE(entrance.P1->text(), u"O'Hara @10:00:36 AM\r\nDan O'Hara"_s);
        QCOMPARE(entrance.P2->text(), u"S-102 @10:00:34 AM\r\nBen Cruz"_s);
        QCOMPARE(exit.StudNo->text(), u"S-105"_s);
        QCOMPARE(exit.Time->text(), u"10:00:39 AM"_s);
        QCOMPARE(exit.P1->text(), u"O'Hara @10:00:37 AM\r\nDan O'Hara"_s);
        QCOMPARE(exit.P2->text(), u"S-102 @10:00:35 AM\r\nBen Cruz"_s);
        QVERIFY(test::sameColour(m_station.photoColour(exit.I1), Qt::darkGreen));
        QVERIFY(test::sameColour(m_station.photoColour(exit.I2), Qt::blue));
        // The emulators' logs must not report a dropped line either.
        QVERIFY(!m_station.entrance().lines().join(u'\n').contains(u"dropped"_s));
        QVERIFY(!m_station.exit().lines().join(u'\n').contains(u"dropped"_s));
        // Waits up to five seconds for the station to hold no more than two server sessions after
        // the burst.
        QTRY_VERIFY_WITH_TIMEOUT(m_station.server().stationSessionsAtMost(2), 5000);
    }
};

QTEST_MAIN(TestTransactions)
#include "tst_transactions.moc"
