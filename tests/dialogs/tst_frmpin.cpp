/*
 * Tests the operator PIN dialog and the wrong-PIN lock behind it, driving the modal dialog from a
 * callback while a fake clock stands in for the station's time. Each case sets a PIN through the
 * settings service. `attempt` then runs `frmPin::unlock` while a ModalDriver types PINs and clicks
 * OK or Cancel, and a BoxRecorder collects every message box shown. `restart` drops the settings
 * connection and the in-memory lock, so only what School.db holds carries over; this lets cases
 * prove the count and the lock are persisted. JournalRecorder captures log output so cases can
 * check the warnings written and that no typed PIN ever reaches the log.
 */
#include "DialogDriver.h"
#include "data/DBConnection.h"
#include "data/SettingsService.h"
#include "dialogs/frmPin.h"
#include "eventloop/HandlerQueue.h"
#include "support/FakeClock.h"
#include "support/ProgramFolderFixture.h"
#include "support/SettingsFixture.h"
#include "support/TestDatabases.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSqlQuery>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;
using Driver = test::ModalDriver<frmPin>;

namespace {

// One captured log message: its level, its logging category name and its text.
struct JournalLine
{
    QtMsgType type;
    QString category;
    QString text;
};
// Where recordJournal appends. It is set before the handler is installed and cleared only after
// the previous handler is back, so the handler does not see it null while a recorder lives.
QList<JournalLine>* g_journal = nullptr;

// Installed as the Qt message handler. It does not pass messages on to the previous handler, so
// nothing is printed while a recorder is active.
void recordJournal(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (g_journal)
        g_journal->append({type, QString::fromLatin1(context.category), text});
}

// Every journal line written while it lives.
class JournalRecorder
{
public:
    // Points g_journal at this recorder's lines before installing the handler, so the first
    // message caught already has a list to go into.
    JournalRecorder()
    {
        g_journal = &lines;
        m_previous = qInstallMessageHandler(recordJournal);
    }
    // Undoes the constructor in reverse order: the previous handler comes back first, then the
    // list pointer is cleared.
    ~JournalRecorder()
    {
        qInstallMessageHandler(m_previous);
        g_journal = nullptr;
    }
    // Matches only messages in the corvane.settings category with the given level whose text
    // contains the words as a substring.
    bool has(QtMsgType type, const QString& words) const
    {
        return std::any_of(lines.cbegin(), lines.cend(), [&](const JournalLine& line) {
            return line.type == type && line.category == u"corvane.settings"_s && line.text.contains(words);
        });
    }
    // Looks across every category and level. Cases use it to prove that a typed PIN never appears
    // in any logged text.
    bool mentions(const QString& text) const
    {
        return std::any_of(lines.cbegin(), lines.cend(),
                           [&](const JournalLine& line) { return line.text.contains(text); });
    }

    QList<JournalLine> lines;

private:
    // The handler that was in place before construction, restored by the destructor.
    QtMessageHandler m_previous = nullptr;
};

} // namespace

// The PIN box in front of the settings dialogs, driven as the operator answers it, with the
// station's clock set by the test.
class TestFrmPin : public QObject
{
    Q_OBJECT

    // Outlives the databases and the queue made for each case.
    WaitsInProgress m_waits;
    // Recreated in init and reset in cleanup, so every case starts from fresh databases.
    std::unique_ptr<test::TestDatabases> m_databases;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    // Recreated in init but not reset in cleanup. The next init replaces it.
    std::unique_ptr<HandlerQueue> m_queue;
    // Shared by all cases and set only once, in initTestCase, so each case continues from the time
    // the previous case left it. m_lock.clock points here.
    test::FakeClock m_clock;
    // Six digits, so a wrong PIN such as 240614 differs from it only in the last digit.
    const QString m_pin = u"240613"_s;
    // What the station's process holds of the lock, as the main window keeps it.
    OperatorPinLock m_lock;

    // Outcome of one settings command: unlock's return value, whether the dialog was shown,
    // whether it was still open after the driver's callback, and the message box texts in the
    // order they appeared.
    struct Attempt
    {
        bool unlocked = false;
        bool asked = false;
        bool leftOpen = false;
        QStringList boxes;
    };

    // One press of a settings command: each PIN typed into the box and OK clicked while it stays
    // open, then Cancel if it still is.
    Attempt attempt(const QStringList& pins)
    {
        Attempt result;
        test::BoxRecorder recorder;
        // Typing stops as soon as the dialog closes, so a right PIN ends the list early and later
        // entries are never typed. An empty list presses Cancel at once.
        Driver driver([&](frmPin& d) {
            for (const QString& pin : pins) {
                if (!d.isVisible())
                    break;
                QTest::keyClicks(d.txtPin, pin);
                // PushButton1 is OK, as looksAsDesignedAndEnterAnswers checks.
                d.PushButton1->click();
            }
            if (d.isVisible())
                d.PushButton2->click();
        });
        // The recorder and driver are in place before unlock runs, so any dialog or box it opens
        // during the call is driven and recorded.
        result.unlocked = frmPin::unlock(*m_queue, m_databases->service, nullptr, m_lock);
        result.asked = driver.driven;
        result.leftOpen = driver.leftOpen;
        result.boxes = recorder.texts();
        return result;
    }

    // True only for PinUpdate::Saved; any other outcome, including Cleared, counts as failure.
    bool setPin(const QString& pin)
    {
        return m_databases->service.updateOperatorPin(pin, nullptr, &m_lock) ==
               SettingsService::PinUpdate::Saved;
    }

    // Raw SQL on the settings connection, used to rewrite the operatorpin table into old or broken
    // shapes. False when the statement fails.
    bool exec(const QString& sql) { return QSqlQuery(m_databases->cnSettings().database()).exec(sql); }

    // What a restarted station has: the same School.db, nothing else.
    bool restart()
    {
        // The connection is released first, so the reopen below has to read the state back from
        // the file.
        m_databases->cnSettings().release();
        // Resetting the lock throws away the in-memory count and clears the clock pointer, which
        // must then be attached again.
        m_lock = {};
        m_lock.clock = &m_clock;
        return test::openSettings(*m_databases, m_folder->programFolder());
    }

    // Keeps only the verdict's answer and drops its message text.
    SettingsService::PinAnswer answer(const QString& pin)
    {
        return m_databases->service.checkOperatorPin(m_lock, pin).answer;
    }

private slots:
    // Runs once per test run, not per case, so cases that move the clock affect the cases after
    // them.
    void initTestCase() { m_clock.set(QDateTime(QDate(2026, 3, 9), QTime(7, 30))); }

    // The databases and the queue both take m_waits. The lock is reset and its clock attached
    // again before the settings are opened from the freshly written program folder.
    void init()
    {
        m_databases = std::make_unique<test::TestDatabases>(m_waits);
        m_queue = std::make_unique<HandlerQueue>(m_waits);
        m_lock = {};
        m_lock.clock = &m_clock;
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        QVERIFY(m_folder->writeSettings(std::nullopt, std::nullopt));
        QVERIFY(test::openSettings(*m_databases, m_folder->programFolder()));
    }
    // The databases go before the folder fixture, so the connection is closed before the program
    // folder is removed.
    void cleanup()
    {
        m_databases.reset();
        m_folder.reset();
    }

    void looksAsDesignedAndEnterAnswers()
    {
        QVERIFY(setPin(m_pin));
        bool checked = false;
        Driver driver([&](frmPin& d) {
            QCOMPARE(d.windowTitle(), u"Operator PIN"_s);
            QVERIFY(d.windowFlags().testFlag(Qt::Tool));
            QCOMPARE(d.minimumSize(), d.maximumSize());
            // Pixels per twip, 1440 twips to the inch. At 96 dpi px is 96/1440, so the 4200 by
            // 1500 twip form must measure 280 by 100 pixels.
            const double px = d.logicalDpiX() / 1440.0;
            const double py = d.logicalDpiY() / 1440.0;
            QCOMPARE(d.size(), QSize(qRound(4200 * px), qRound(1500 * py)));
            QCOMPARE(d.txtPin->geometry(),
                     QRect(qRound(1410 * px), qRound(315 * py), qRound(2565 * px), qRound(285 * py)));
            QCOMPARE(d.PushButton1->geometry(),
                     QRect(qRound(2655 * px), qRound(1035 * py), qRound(1320 * px), qRound(330 * py)));
            QCOMPARE(d.Label1->text(), u"PIN:"_s);
            QCOMPARE(d.PushButton1->text(), u"OK"_s);
            QCOMPARE(d.PushButton2->text(), u"Cancel"_s);
            QCOMPARE(test::tabOrder(d, 2), (QList<QWidget*>{d.txtPin, d.PushButton1, d.PushButton2}));
            d.txtPin->setFocus();
            QCOMPARE(d.txtPin->echoMode(), QLineEdit::Password);
            QTest::keyClicks(d.txtPin, m_pin);
            // Password echo masks every character, so even the PIN's first character must not
            // show.
            QVERIFY(!d.txtPin->displayText().contains(m_pin.left(1)));
            checked = true;
            // Return in the line edit acts as OK. With the right PIN the dialog closes and unlock
            // returns true.
            QTest::keyClick(d.txtPin, Qt::Key_Return);
        });
        QVERIFY(frmPin::unlock(*m_queue, m_databases->service, nullptr, m_lock));
        QVERIFY(checked);
        QVERIFY(!driver.leftOpen);
    }

    void withoutAStoredPinNothingIsAsked_data()
    {
        QTest::addColumn<bool>("setAndCleared");
        QTest::newRow("never set") << false;
        QTest::newRow("set, then cleared") << true;
    }
    void withoutAStoredPinNothingIsAsked()
    {
        QFETCH(bool, setAndCleared);
        if (setAndCleared) {
            QVERIFY(setPin(m_pin));
            // An empty string clears the stored PIN, and the update reports Cleared rather than
            // Saved.
            QCOMPARE(m_databases->service.updateOperatorPin(QString()), SettingsService::PinUpdate::Cleared);
        }
        // An empty list would press Cancel if a dialog appeared. Being unlocked with nothing asked
        // and no boxes shows no dialog was shown at all.
        const Attempt opened = attempt({});
        QVERIFY(opened.unlocked);
        QVERIFY(!opened.asked);
        QVERIFY(opened.boxes.isEmpty());
    }

    void thePinBoxAnswers_data()
    {
        QTest::addColumn<QStringList>("pins");
        QTest::addColumn<bool>("unlocked");
        QTest::addColumn<QStringList>("boxes");
        const QString two =
            u"Wrong PIN. 2 more wrong PINs lock the settings and Exit commands for 1 minute."_s;
        const QString one =
            u"Wrong PIN. One more wrong PIN locks the settings and Exit commands for 1 minute."_s;
        QTest::newRow("the PIN") << QStringList{m_pin} << true << QStringList{};
        QTest::newRow("Cancel") << QStringList{} << false << QStringList{};
        QTest::newRow("a wrong PIN, then Cancel") << QStringList{u"240614"_s} << false << QStringList{two};
        // Each wrong PIN shows its own box counting down the tries left. The right PIN on the
        // third try still unlocks, with no box.
        QTest::newRow("two wrong, then the PIN")
            << QStringList{u"0000"_s, u"abcd"_s, m_pin} << true << QStringList{two, one};
        // An empty field is still submitted with OK, and it counts as a wrong answer.
        QTest::newRow("nothing typed counts as wrong") << QStringList{QString()} << false << QStringList{two};
    }
    void thePinBoxAnswers()
    {
        QFETCH(QStringList, pins);
        QFETCH(bool, unlocked);
        QFETCH(QStringList, boxes);
        QVERIFY(setPin(m_pin));
        JournalRecorder journal;
        const Attempt answered = attempt(pins);
        QVERIFY(answered.asked);
        QVERIFY(!answered.leftOpen);
        QCOMPARE(answered.unlocked, unlocked);
        QCOMPARE(answered.boxes, boxes);
        // Empty entries are skipped because QString::contains with an empty string is always true.
        for (const QString& pin : pins) {
            if (!pin.isEmpty())
                QVERIFY2(!journal.mentions(pin), qPrintable(pin));
        }
    }

    void threeWrongPinsInARowLockTheCommandsForAMinute()
    {
        QVERIFY(setPin(m_pin));
        JournalRecorder journal;
        // Cancel is no wrong answer, and the right PIN starts the count again.
        QVERIFY(!attempt({u"1111"_s, u"2222"_s}).unlocked);
        // Cancel alone, which must not advance the count of two wrong PINs left by the previous
        // attempt.
        QVERIFY(!attempt({}).unlocked);
        QVERIFY(attempt({m_pin}).unlocked);
        // Had the count not restarted after the right PIN, this second pair would already have
        // caused a lock.
        QVERIFY(!attempt({u"1111"_s, u"2222"_s}).unlocked);
        QVERIFY(!journal.has(QtWarningMsg, u"locked"_s));

        // The third in a row, in a box of its own.
        const Attempt third = attempt({u"3333"_s});
        QVERIFY(!third.unlocked);
        QCOMPARE(third.boxes, QStringList{u"Wrong PIN. After three wrong PINs in a row the settings and Exit "
                                          u"commands are locked for 1 minute."_s});
        QVERIFY(
            journal.has(QtWarningMsg,
                        u"the settings and Exit commands are locked for 1 minute after three wrong PINs"_s));

        // Locked: the box is not even shown, and the message says for how long.
        const struct
        {
            qint64 msecs;
            QString left;
        } moments[] = {{0, u"60 seconds"_s}, {30'000, u"30 seconds"_s}, {59'500, u"1 second"_s}};
        const QDateTime lockedAt = m_clock.now();
        for (const auto& moment : moments) {
            m_clock.set(lockedAt.addMSecs(moment.msecs));
            // Offering the right PIN while locked proves that not even it is taken: no dialog is
            // shown, only the locked box.
            const Attempt locked = attempt({m_pin});
            QVERIFY(!locked.unlocked);
            QVERIFY(!locked.asked);
            QCOMPARE(locked.boxes, QStringList{u"The settings and Exit commands are locked after three wrong "
                                               u"PINs. Try again in %1."_s.arg(moment.left)});
        }

        // A minute later the PIN is asked again, and the count starts afresh.
        m_clock.set(lockedAt.addSecs(60));
        // Exactly 60 seconds after the lock the dialog returns. A single wrong PIN then only
        // counts toward a new lock before the right PIN opens.
        const Attempt after = attempt({u"4444"_s, m_pin});
        QVERIFY(after.asked);
        QVERIFY(after.unlocked);
        for (const QString& pin : {m_pin, u"1111"_s, u"3333"_s, u"4444"_s})
            QVERIFY2(!journal.mentions(pin), qPrintable(pin));
    }

    // A restart gives no fresh guesses: the count and the lock are read back from School.db.
    void theCountAndTheLockSurviveARestart()
    {
        QVERIFY(setPin(m_pin));
        // Two wrong PINs before a restart and one after still make three in a row, so the count
        // was stored in School.db.
        QVERIFY(!attempt({u"111111"_s, u"222222"_s}).unlocked);
        QVERIFY(restart());
        QCOMPARE(attempt({u"333333"_s}).boxes,
                 QStringList{u"Wrong PIN. After three wrong PINs in a row the settings and Exit commands are "
                             u"locked for 1 minute."_s});
        QVERIFY(restart());
        // Thirty seconds into the lock and after a second restart, the remaining time is read back
        // as 30 seconds.
        m_clock.set(m_clock.now().addSecs(30));
        const Attempt locked = attempt({m_pin});
        QVERIFY(!locked.asked);
        QCOMPARE(locked.boxes,
                 QStringList{u"The settings and Exit commands are locked after three wrong PINs. "
                             u"Try again in 30 seconds."_s});
        // A full minute after the lock, even across a restart, the right PIN opens again.
        m_clock.set(m_clock.now().addSecs(30));
        QVERIFY(restart());
        QVERIFY(attempt({m_pin}).unlocked);
    }

    void everyFurtherThreeWrongPinsDoubleTheLockUpToAnHour()
    {
        QVERIFY(setPin(m_pin));
        using PinAnswer = SettingsService::PinAnswer;
        // One lock after another, each waited out across a restart; the right PIN starts again at a
        // minute.
        const struct
        {
            bool rightPinFirst;
            int minutes;
        } locks[] = {{false, 1},  {false, 2},  {false, 4},  {false, 8}, {false, 16},
                     {false, 32}, {false, 60}, {false, 60}, {true, 1},  {false, 2}};
        for (const auto& lock : locks) {
            const QString length = lock.minutes == 1 ? u"1 minute"_s : u"%1 minutes"_s.arg(lock.minutes);
            JournalRecorder journal;
            if (lock.rightPinFirst)
                QCOMPARE(answer(m_pin), PinAnswer::Right);
            const SettingsService::PinVerdict first =
                m_databases->service.checkOperatorPin(m_lock, u"000000"_s);
            QCOMPARE(first.answer, PinAnswer::Wrong);
            // The first wrong PIN's message already names the length of the lock that a third
            // wrong PIN would bring.
            QVERIFY2(first.text.endsWith(u"for %1."_s.arg(length)), qPrintable(first.text));
            QVERIFY(restart());
            QCOMPARE(answer(u"000000"_s), PinAnswer::Wrong);
            const SettingsService::PinVerdict third =
                m_databases->service.checkOperatorPin(m_lock, u"000000"_s);
            QCOMPARE(third.answer, PinAnswer::LockedNow);
            QVERIFY2(third.text.endsWith(u"locked for %1."_s.arg(length)), qPrintable(third.text));
            QVERIFY2(journal.has(QtWarningMsg, u"locked for %1 after three wrong PINs"_s.arg(length)),
                     qPrintable(length));
            QVERIFY(restart());
            // One second before the end, for example 1919 seconds into a 32-minute lock, access is
            // still Locked and even the right PIN answers Locked.
            m_clock.set(m_clock.now().addSecs(lock.minutes * 60 - 1));
            QCOMPARE(m_databases->service.settingsAccess(m_lock).state,
                     SettingsService::SettingsAccess::State::Locked);
            QCOMPARE(answer(m_pin), PinAnswer::Locked);
            // At exactly the lock's length the state turns to PinNeeded, so the lock ends on the
            // second and not later.
            m_clock.set(m_clock.now().addSecs(1));
            QCOMPARE(m_databases->service.settingsAccess(m_lock).state,
                     SettingsService::SettingsAccess::State::PinNeeded);
        }
    }

    // A clock set back neither ends the lock nor makes it last for as long as the clock moved.
    void aClockSetBackKeepsTheLockForItsLength_data()
    {
        QTest::addColumn<int>("lock");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("writable"); // whether School.db takes the shortened lock
        QTest::newRow("the first lock") << 1 << 60 << true;
        // The third lock follows one-minute and two-minute locks, so it lasts four minutes, 240
        // seconds.
        QTest::newRow("the third lock") << 3 << 240 << true;
        QTest::newRow("the first lock, School.db not writable") << 1 << 60 << false;
    }
    void aClockSetBackKeepsTheLockForItsLength()
    {
        QFETCH(int, lock);
        QFETCH(int, seconds);
        QFETCH(bool, writable);
        QVERIFY(setPin(m_pin));
        for (int i = 0; i < lock; ++i) {
            if (i > 0)
                m_clock.set(m_clock.now().addSecs(2 * 3600));
            QVERIFY(!attempt({u"111111"_s, u"222222"_s, u"333333"_s}).unlocked);
        }
        if (!writable)
            QVERIFY(test::lockTable(*m_databases, u"operatorpin"_s));
        // A year back is far longer than any lock, yet the dialog must still stay hidden.
        m_clock.set(m_clock.now().addDays(-365));
        QVERIFY(!attempt({m_pin}).asked);
        // A restart is made only when School.db takes the write, so there the lock measured from
        // the set-back clock must come back from the file.
        if (writable)
            QVERIFY(restart());
        // Counted from the set-back time: for the first lock it is still locked at 59 seconds and
        // opens at 60.
        m_clock.set(m_clock.now().addSecs(seconds - 1));
        QVERIFY(!attempt({m_pin}).asked);
        m_clock.set(m_clock.now().addSecs(1));
        QVERIFY(attempt({m_pin}).unlocked);
    }

    // When the count cannot be written the wrong PIN locks at once, instead of going uncounted.
    void aCountThatCannotBeWrittenLocksAtOnce()
    {
        QVERIFY(setPin(m_pin));
        // With the table locked, writing the wrong-PIN count fails.
        QVERIFY(test::lockTable(*m_databases, u"operatorpin"_s));
        JournalRecorder journal;
        // The first wrong PIN closes the dialog with a lock, so the right PIN after it is never
        // typed.
        const Attempt first = attempt({u"111111"_s, m_pin});
        QVERIFY(!first.unlocked);
        QCOMPARE(first.boxes,
                 QStringList{u"Wrong PIN. The station could not keep count of wrong PINs, so the "
                             u"settings and Exit commands are locked for 1 minute."_s});
        QVERIFY(journal.has(QtWarningMsg, u"could not be written (the count of wrong operator PINs)"_s));
        QVERIFY(journal.has(QtWarningMsg, u"locked for 1 minute instead"_s));
        // The fallback lock lasts a minute: still locked at 59 seconds, open at 60.
        m_clock.set(m_clock.now().addSecs(59));
        QVERIFY(!attempt({m_pin}).asked);
        m_clock.set(m_clock.now().addSecs(1));
        QVERIFY(attempt({m_pin}).unlocked);
        QVERIFY(!journal.mentions(m_pin));
    }

    // School.db as an older station left it: no columns for the count, and a four-digit PIN, which
    // still opens; the count is kept from the first wrong PIN on.
    void aFileFromBeforeTheCountWasKept()
    {
        QVERIFY(exec(u"drop table if exists operatorpin"_s));
        QVERIFY(exec(u"create table operatorpin (pinhash text)"_s));
        // A single hash in the older layout, which the case expects a four-digit PIN to match.
        QVERIFY(exec(u"insert into operatorpin values ('scrypt$1024$1$1$AAECAwQFBgcICQoLDA0ODw==$"
                     u"aElQ5wyHYKK9xrbkm9ESiSoiP07PLjE/cT5fTNShqJY=')"_s));
        // Whether the stored PIN is short is unknown before any PIN has been checked, and known to
        // be short once a four-digit PIN has opened.
        QCOMPARE(m_databases->service.storedPinIsShort(), std::nullopt);
        QVERIFY(attempt({u"4711"_s}).unlocked);
        QCOMPARE(m_databases->service.storedPinIsShort(), std::optional<bool>(true));
        // Wrong PINs split across a restart still lock, so the count is kept in the older file
        // too, from the first wrong PIN on.
        QVERIFY(!attempt({u"1111"_s, u"2222"_s}).unlocked);
        QVERIFY(restart());
        QVERIFY(!attempt({u"3333"_s}).unlocked);
        QVERIFY(restart());
        QVERIFY(!attempt({u"4711"_s}).asked);
        m_clock.set(m_clock.now().addSecs(60));
        QVERIFY(attempt({u"4711"_s}).unlocked);
    }

    // Whatever cannot be read as a PIN hash keeps both commands shut until it is reset or cleared.
    void anUnreadableStoredPinKeepsTheCommandsShut_data()
    {
        QTest::addColumn<QStringList>("statements");
        QTest::newRow("garbled text") << QStringList{u"update operatorpin set pinhash = 'scrypt$$'"_s};
        QTest::newRow("a null hash") << QStringList{u"update operatorpin set pinhash = null"_s};
        QTest::newRow("an enormous cost")
            << QStringList{u"update operatorpin set pinhash = replace(pinhash, '$32768$', '$1073741824$')"_s};
        QTest::newRow("the PIN in clear") << QStringList{u"update operatorpin set pinhash = '240613'"_s};
        QTest::newRow("no pinhash column")
            << QStringList{u"drop table operatorpin"_s, u"create table operatorpin (pin text)"_s,
                           u"insert into operatorpin values ('240613')"_s};
        // No statements here: the settings connection is released instead, leaving nothing to
        // read.
        QTest::newRow("the settings file unreadable") << QStringList{};
    }
    void anUnreadableStoredPinKeepsTheCommandsShut()
    {
        QFETCH(QStringList, statements);
        QVERIFY(setPin(m_pin));
        for (const QString& statement : statements)
            QVERIFY(exec(statement));
        if (statements.isEmpty())
            m_databases->cnSettings().release();
        JournalRecorder journal;
        const Attempt shut = attempt({m_pin});
        QVERIFY(!shut.unlocked);
        QVERIFY(!shut.asked);
        // A single box that names the set-pin route out, shown instead of the dialog even though
        // the right PIN is offered.
        QCOMPARE(shut.boxes.size(), 1);
        QVERIFY2(shut.boxes[0].contains(u"cannot be read"_s) && shut.boxes[0].contains(u"set-pin"_s),
                 qPrintable(shut.boxes[0]));
        QVERIFY(journal.has(QtWarningMsg, u"stored operator PIN cannot be read"_s));
        QVERIFY(!journal.mentions(m_pin));

        // The connection released for the unreadable-file row is opened again so the PIN can be
        // cleared.
        if (statements.isEmpty())
            QVERIFY(test::openSettings(*m_databases, m_folder->programFolder()));
        // Clearing is the way out: afterwards unlock opens without asking.
        QCOMPARE(m_databases->service.updateOperatorPin(QString()), SettingsService::PinUpdate::Cleared);
        QVERIFY(attempt({}).unlocked);
    }

    void readerEventsAreHandledWhileTheBoxIsOpen()
    {
        QVERIFY(setPin(m_pin));
        // Opened from a handler (the gate closed), as the main window's commands are.
        bool handled = false;
        bool handledWhileOpen = false;
        // The outer run makes unlock happen from inside a handler, as it does for the main
        // window's commands.
        m_queue->run(qApp, [&] {
            Driver driver([&](frmPin& d) {
                // Becomes null if the dialog is destroyed, so the queued handler never touches a
                // deleted box.
                const QPointer<frmPin> box(&d);
                // Queued while the box is open. The final checks require it to have run while the
                // box was still visible, even though it was queued from inside another handler.
                m_queue->run(qApp, [&handled, &handledWhileOpen, box] {
                    handled = true;
                    handledWhileOpen = box && box->isVisible();
                });
                // Cancel closes the box, so unlock below returns false.
                d.PushButton2->click();
            });
            QVERIFY(!frmPin::unlock(*m_queue, m_databases->service, nullptr, m_lock));
        });
        QVERIFY(handled);
        QVERIFY(handledWhileOpen);
    }
};

// Creates the application object and runs every private slot in order, calling init before each
// case and cleanup after it.
QTEST_MAIN(TestFrmPin)
#include "tst_frmpin.moc"
