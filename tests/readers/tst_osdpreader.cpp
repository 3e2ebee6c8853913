#include "eventloop/AsyncWait.h"
#include "readers/LinkTimings.h"
#include "readers/OsdpBus.h"
#include "readers/OsdpReader.h"
#include "support/OsdpSim.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;
using corvane::test::OsdpSim;

Q_DECLARE_METATYPE(corvane::ReaderEvent)

namespace {

const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");
const QString kKeyHex = u"00112233445566778899aabbccddeeff"_s;
const QByteArray kOtherKey = QByteArray::fromHex("ffeeddccbbaa99887766554433221100");
// Offline after 8 s without a valid reply, with room for a loaded machine.
constexpr int kOfflineWaitMs = 20000;
constexpr int kEventWaitMs = 10000;
// A pairing whose last answer is lost waits for the reader to go offline (8 s) and links again.
constexpr int kPairingWaitMs = 40000;
// The emulator's serial number at address 0 unless given.
constexpr quint32 kSimSerial = 0x51500000;
const QByteArray kImpostorUid = QByteArray::fromHex("1122334455667788");

// Keeps what an OSDP reader hands over for School.db.
class RecordingRecords : public OsdpReaderRecords
{
public:
    struct Log
    {
        QByteArray clientUid;
        std::optional<quint32> serialNumber;
        QByteArray settledKey;
        bool taken = false;
    };
    explicit RecordingRecords(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
    bool recordIdentity(const QByteArray& clientUid, quint32 serialNumber, QString*) override
    {
        m_log->clientUid = clientUid;
        m_log->serialNumber = serialNumber;
        return true;
    }
    bool settlePendingKey(const QByteArray& pendingKey, bool taken, QString*) override
    {
        m_log->settledKey = pendingKey;
        m_log->taken = taken;
        return true;
    }

private:
    std::shared_ptr<Log> m_log;
};

GateReaderSettings osdpAt(const QString& path, int address = 0, const QByteArray& key = kKey,
                          bool secureChannel = true)
{
    GateReaderSettings settings;
    settings.kind = GateReaderSettings::Kind::Osdp;
    settings.device = path;
    settings.speed = 9600;
    settings.busAddress = address;
    settings.secureKey = key;
    settings.secureChannel = secureChannel;
    return settings;
}

QStringList g_journal;
QtMessageHandler g_previousHandler = nullptr;
void recordJournal(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (QByteArrayView(context.category) == "corvane.readers")
        g_journal << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

QStringList notLinkedLines()
{
    return g_journal.filter(u": not linked: "_s);
}

qint32 enrollNumberOf(const QSignalSpy& spy, int index)
{
    return spy.at(index).at(0).value<ReaderEvent>().enrollNumber;
}

struct AwaitedOpen
{
    bool done = false;
    bool linked = true;
    qint64 waitedMs = -1;
    QElapsedTimer clock;
};

QCoro::Task<> awaitOpen(QCoro::Task<bool> opening, AwaitedOpen* seen)
{
    seen->linked = co_await std::move(opening);
    seen->waitedMs = seen->clock.elapsed();
    seen->done = true;
}

} // namespace

class TestOsdpReader : public QObject
{
    Q_OBJECT

    // What the cases' waits belong to.
    WaitsInProgress m_waits;

private slots:
    void initTestCase();
    void readsBecomeEnrollNumbers_data();
    void readsBecomeEnrollNumbers();
    void readsThatGiveNoNumberAreAnsweredAsNotFound_data();
    void readsThatGiveNoNumberAreAnsweredAsNotFound();
    void linkLineNamesTheMakerAsItsOuiIsWritten();
    void twoReadersShareOneBus();
    void silentReaderGoesOfflineAndComesBack();
    void unpluggedAdapterAndBack_data();
    void unpluggedAdapterAndBack();
    void notLinked_data();
    void notLinked();
    void neverLinkedSaysWhatWasTriedOnce_data();
    void neverLinkedSaysWhatWasTriedOnce();
    void anOpenAwaitedEndsWhenTheReaderIsClosedOrDeleted_data();
    void anOpenAwaitedEndsWhenTheReaderIsClosedOrDeleted();
    void faultsNeverGiveAWrongEvent_data();
    void faultsNeverGiveAWrongEvent();
    void clearLinkWhenSecureChannelIsOff();
    void pairingThenACardUnderTheNewKey();
    void feedbackReachesTheReader();
    void feedbackTextWhereTheReaderHasADisplay_data();
    void feedbackTextWhereTheReaderHasADisplay();
    void tamperingIsJournaledOncePerChange();
    void aKeyOnTheCommandLineIsRefused_data();
    void aKeyOnTheCommandLineIsRefused();
    void impostorWithThePairedKeyIsRefusedUntilPairedAgain();
    void aReaderSwappedInIsNamed_data();
    void aReaderSwappedInIsNamed();
    void lostKeysetAnswerThenTheNextLinkUsesThePendingKey();
    void pendingKeyAndIdentityAreLearnedAtTheLink();
};

void TestOsdpReader::initTestCase()
{
    qRegisterMetaType<ReaderEvent>();
    if (!QFile::exists(OsdpSim::executable()))
        QSKIP("corvane-osdp-sim is not built");
}

void TestOsdpReader::readsBecomeEnrollNumbers_data()
{
    using Rule = GateReaderSettings::CardRule;
    QTest::addColumn<QString>("command");
    QTest::addColumn<Rule>("rule");
    QTest::addColumn<int>("expected");
    QTest::newRow("32-bit card") << u"card 123456"_s << Rule::Wiegand26Card << 123456;
    QTest::newRow("Wiegand 26: the card number") << u"wiegand 12 34567"_s << Rule::Wiegand26Card << 34567;
    QTest::newRow("Wiegand 26: facility and card")
        << u"wiegand 12 34567"_s << Rule::Wiegand26FacilityCard << 1234567;
    QTest::newRow("Wiegand 26: its raw bits") << u"wiegand 1 1"_s << Rule::RawBits << 0x2020002;
    QTest::newRow("keypad") << u"keypad 4321#"_s << Rule::Wiegand26Card << 4321;
}

void TestOsdpReader::readsBecomeEnrollNumbers()
{
    QFETCH(QString, command);
    QFETCH(GateReaderSettings::CardRule, rule);
    QFETCH(int, expected);
    OsdpSim sim;
    QVERIFY(sim.start({}, kKey));
    GateReaderSettings settings = osdpAt(sim.path());
    settings.cardRule = rule;
    OsdpReader reader(m_waits, settings, Gate::Entrance);
    QVERIFY(QCoro::waitFor(reader.answers()));
    QVERIFY(QCoro::waitFor(reader.open()));
    QVERIFY(reader.isLinked());
    QVERIFY(sim.waitForLine(u"secure channel established"_s));
    QSignalSpy events(&reader, &GateReader::event);
    sim.send(command);
    QVERIFY(events.wait(kEventWaitMs));
    QCOMPARE(events.size(), 1);
    QCOMPARE(enrollNumberOf(events, 0), expected);
    QCOMPARE(events.at(0).at(0).value<ReaderEvent>().year, 0);
}

// A read that could name the wrong person gives no one, and the person at the gate is told so as for a
// number not found: red, two beeps.
void TestOsdpReader::readsThatGiveNoNumberAreAnsweredAsNotFound_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("queued");
    QTest::addColumn<QString>("journaled");
    QTest::newRow("26 bits, last parity bit wrong")
        << u"raw 26 86438380"_s << u"raw 26 queued"_s
        << u"a card read gave no number: a 26-bit card read with a wrong parity bit"_s;
    QTest::newRow("keypad entry of eleven digits")
        << u"keypad 99999999999#"_s << u"keypad queued"_s
        << u"a keypad entry gave no number: a keypad entry of more than 10 digits"_s;
    QTest::newRow("empty keypad entry")
        << u"keypad #"_s << u"keypad queued"_s << u"a keypad entry gave no number: an empty keypad entry"_s;
    QTest::newRow("32-bit card above 2147483647")
        << u"card 4294967295"_s << u"card 4294967295 queued"_s
        << u"a card read gave no number: a 32-bit card whose number does not fit in 31 bits"_s;
}

void TestOsdpReader::readsThatGiveNoNumberAreAnsweredAsNotFound()
{
    QFETCH(QString, command);
    QFETCH(QString, queued);
    QFETCH(QString, journaled);
    OsdpSim sim;
    QVERIFY(sim.start({}, kKey));
    OsdpReader reader(m_waits, osdpAt(sim.path()), Gate::Exit);
    QVERIFY(QCoro::waitFor(reader.open()));
    QVERIFY(sim.waitForLine(u"secure channel established"_s));
    g_journal.clear();
    g_previousHandler = qInstallMessageHandler(recordJournal);
    const auto restoreHandler = qScopeGuard([] { qInstallMessageHandler(g_previousHandler); });
    QSignalSpy events(&reader, &GateReader::event);
    sim.send(command);
    QVERIFY(sim.waitForLine(queued));
    QVERIFY(sim.waitForLine(u"led red"_s));
    QVERIFY(sim.waitForLine(u"buzzer 2"_s));
    QCOMPARE(g_journal.filter(journaled).size(), 1);
    // The refused read came first; only the next one gives a number.
    sim.send(u"card 42"_s);
    QVERIFY(events.wait(kEventWaitMs));
    QCOMPARE(events.size(), 1);
    QCOMPARE(enrollNumberOf(events, 0), 42);
    QVERIFY(!sim.lines().contains(u"led green"_s));
}

void TestOsdpReader::linkLineNamesTheMakerAsItsOuiIsWritten()
{
    // The emulator sends 0A 1B 2C as its maker code.
    QTest::ignoreMessage(
        QtInfoMsg,
        QRegularExpression(u": linked inside the Secure Channel; maker 0A-1B-2C, model 1, version 1, "
                           u"serial number %1$"_s.arg(kSimSerial)));
    OsdpSim sim;
    QVERIFY(sim.start({}, kKey));
    OsdpReader reader(m_waits, osdpAt(sim.path()), Gate::Entrance);
    QVERIFY(QCoro::waitFor(reader.open()));
    QVERIFY(reader.isLinked());
}

void TestOsdpReader::twoReadersShareOneBus()
{
    OsdpSim sim;
    QVERIFY(sim.start({u"--address"_s, u"1"_s, u"--address"_s, u"2"_s}, kKey));
    const auto lines = std::make_shared<OsdpBuses>();
    OsdpReader entrance(m_waits, osdpAt(sim.path(), 1), Gate::Entrance, lines);
    OsdpReader exit(m_waits, osdpAt(sim.path(), 2), Gate::Exit, lines);
    QVERIFY(QCoro::waitFor(entrance.open()));
    QVERIFY(QCoro::waitFor(exit.open()));
    QSignalSpy atEntrance(&entrance, &GateReader::event);
    QSignalSpy atExit(&exit, &GateReader::event);
    sim.send(u"@2 card 22"_s);
    sim.send(u"@1 card 11"_s);
    QTRY_VERIFY_WITH_TIMEOUT(atEntrance.size() == 1 && atExit.size() == 1, kEventWaitMs);
    QCOMPARE(enrollNumberOf(atEntrance, 0), 11);
    QCOMPARE(enrollNumberOf(atExit, 0), 22);
    // One reader gone quiet leaves the other one polled.
    QSignalSpy exitLink(&exit, &GateReader::linkChanged);
    sim.send(u"@2 silent"_s);
    QVERIFY(exitLink.wait(kOfflineWaitMs));
    QCOMPARE(exitLink.first().first().toBool(), false);
    QVERIFY(entrance.isLinked());
    sim.send(u"@1 card 12"_s);
    QTRY_VERIFY_WITH_TIMEOUT(atEntrance.size() == 2, kEventWaitMs);
    QCOMPARE(enrollNumberOf(atEntrance, 1), 12);
}

void TestOsdpReader::silentReaderGoesOfflineAndComesBack()
{
    OsdpSim sim;
    QVERIFY(sim.start({}, kKey));
    OsdpReader reader(m_waits, osdpAt(sim.path()), Gate::Entrance);
    QVERIFY(QCoro::waitFor(reader.open()));
    QVERIFY(reader.reportsLinkChanges());
    QSignalSpy link(&reader, &GateReader::linkChanged);
    sim.send(u"silent"_s);
    QVERIFY(link.wait(kOfflineWaitMs));
    QCOMPARE(link.last().first().toBool(), false);
    QVERIFY(!reader.isLinked());
    QVERIFY(!QCoro::waitFor(reader.renew()));
    sim.send(u"resume"_s);
    QVERIFY(link.wait(kOfflineWaitMs));
    QCOMPARE(link.last().first().toBool(), true);
    QVERIFY(QCoro::waitFor(reader.renew()));
    QSignalSpy events(&reader, &GateReader::event);
    sim.send(u"card 5"_s);
    QVERIFY(events.wait(kEventWaitMs));
    QCOMPARE(enrollNumberOf(events, 0), 5);
}

// The adapter's tty is taken up again as soon as its path comes back, not at the next retry: with the
// retry put off for ten minutes, only the path coming back can link the reader again.
void TestOsdpReader::unpluggedAdapterAndBack_data()
{
    QTest::addColumn<bool>("folderGoesToo");
    QTest::newRow("its link comes back") << false;
    QTest::newRow("its folder and link come back (/dev/serial/by-id/)") << true;
}

void TestOsdpReader::unpluggedAdapterAndBack()
{
    QFETCH(bool, folderGoesToo);
    reader::LinkTimings timings;
    timings.ttyRetryMs = 10 * 60 * 1000;
    QTemporaryDir folder;
    const QString byId = folder.filePath(u"by-id"_s);
    QVERIFY(QDir().mkpath(byId));
    const QString link = byId + u"/ttyOSDP"_s;
    OsdpSim sim;
    QVERIFY(sim.start({u"--link"_s, link}, kKey));
    OsdpReader reader(m_waits, osdpAt(link), Gate::Entrance, {}, timings);
    QVERIFY(QCoro::waitFor(reader.open()));
    QSignalSpy linkChanges(&reader, &GateReader::linkChanged);
    // The emulator's end closes as an unplugged adapter's would: the station's tty hangs up.
    sim.stop();
    QVERIFY(linkChanges.wait(kOfflineWaitMs));
    QCOMPARE(linkChanges.last().first().toBool(), false);
    QVERIFY(!QFileInfo::exists(link));
    if (folderGoesToo) {
        QVERIFY(QDir(byId).removeRecursively());
        QVERIFY(QDir().mkpath(byId));
    }
    QVERIFY(sim.start({u"--link"_s, link}, kKey));
    QVERIFY(linkChanges.wait(kOfflineWaitMs));
    QCOMPARE(linkChanges.last().first().toBool(), true);
    QSignalSpy events(&reader, &GateReader::event);
    sim.send(u"card 17"_s);
    QVERIFY(events.wait(kEventWaitMs));
    QCOMPARE(enrollNumberOf(events, 0), 17);
}

void TestOsdpReader::notLinked_data()
{
    QTest::addColumn<QStringList>("simOptions");
    QTest::addColumn<QByteArray>("simKey");
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("another key") << QStringList() << kOtherKey << kKey;
    QTest::newRow("no Secure Channel at the reader")
        << QStringList{u"--no-secure-channel"_s} << QByteArray() << kKey;
    QTest::newRow("not paired here") << QStringList() << kKey << QByteArray();
}

void TestOsdpReader::notLinked()
{
    QFETCH(QStringList, simOptions);
    QFETCH(QByteArray, simKey);
    QFETCH(QByteArray, key);
    OsdpSim sim;
    QVERIFY(sim.start(simOptions, simKey));
    g_journal.clear();
    g_previousHandler = qInstallMessageHandler(recordJournal);
    const auto restoreHandler = qScopeGuard([] { qInstallMessageHandler(g_previousHandler); });
    OsdpReader reader(m_waits, osdpAt(sim.path(), 0, key), Gate::Entrance);
    QSignalSpy events(&reader, &GateReader::event);
    QVERIFY(!QCoro::waitFor(reader.open()));
    QVERIFY(!reader.isLinked());
    sim.send(u"card 7"_s);
    sim.send(u"card 8"_s);
    // Nothing comes; wait for the emulator to have queued both, then a while of polling.
    QVERIFY(sim.waitForLine(u"card 8 queued"_s));
    QVERIFY(!events.wait(3000));
    QVERIFY(!reader.isLinked());
    // A reader that never linked: what was tried is said with the cause, never the key.
    const QStringList told = notLinkedLines();
    QCOMPARE(told.size(), 1);
    QVERIFY2(told[0].endsWith(u"; tried %1 at 9600 bit/s, bus address 0"_s.arg(sim.path())),
             qPrintable(told[0]));
    QVERIFY(!told[0].contains(kKeyHex, Qt::CaseInsensitive));
}

// Wrong address, speed or wiring at set-up: one line with what was tried, not one per poll.
void TestOsdpReader::neverLinkedSaysWhatWasTriedOnce_data()
{
    QTest::addColumn<QString>("setUp");
    QTest::addColumn<QString>("cause");
    const QString nothingAnswers =
        u"nothing answers (no valid reply for 8 s): check the reader's bus address, its speed and the wiring"_s;
    QTest::newRow("the reader at another bus address") << u"another address"_s << nothingAnswers;
    QTest::newRow("a reader silent from the start") << u"silent"_s << nothingAnswers;
    QTest::newRow("no tty") << u"no tty"_s << u"%1 does not exist"_s;
    QTest::newRow("a file that is not a tty")
        << u"not a tty"_s << u"the tty does not open: %1 is not a tty"_s;
}

void TestOsdpReader::neverLinkedSaysWhatWasTriedOnce()
{
    QFETCH(QString, setUp);
    QFETCH(QString, cause);
    QTemporaryDir folder;
    QString path = folder.filePath(u"ttyOSDP"_s);
    OsdpSim sim;
    if (setUp == u"not a tty") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (setUp != u"no tty") {
        QVERIFY(sim.start(setUp == u"another address" ? QStringList{u"--address"_s, u"5"_s} : QStringList(),
                          kKey));
        if (setUp == u"silent") {
            sim.send(u"silent"_s);
            QVERIFY(sim.waitForLine(u"silent"_s));
        }
        path = sim.path();
    }
    g_journal.clear();
    g_previousHandler = qInstallMessageHandler(recordJournal);
    const auto restoreHandler = qScopeGuard([] { qInstallMessageHandler(g_previousHandler); });
    const auto lineFor = [&](const QString& said) {
        return u"OSDP reader at the entrance (%1 address 0): not linked: %2; tried %1 at 9600 bit/s, bus address 0"_s
            .arg(path, said.contains(u"%1"_s) ? said.arg(path) : said);
    };
    OsdpReader reader(m_waits, osdpAt(path, 0, kKey), Gate::Entrance);
    if (QCoro::waitFor(reader.answers()))
        QVERIFY(!QCoro::waitFor(reader.open()));
    QTRY_VERIFY_WITH_TIMEOUT(!notLinkedLines().isEmpty(), kOfflineWaitMs);
    const QString expected = lineFor(cause);
    QCOMPARE(notLinkedLines(), QStringList{expected});
    // Several more rounds of the station's checks or of the bus's polls say nothing more.
    if (setUp == u"no tty") {
        for (int check = 0; check < 3; ++check)
            QVERIFY(!QCoro::waitFor(reader.answers()));
    } else if (setUp == u"not a tty") {
        for (int check = 0; check < 3; ++check) {
            QVERIFY(QCoro::waitFor(reader.answers()));
            QVERIFY(!QCoro::waitFor(reader.open()));
        }
    } else {
        sim.send(u"count-commands 3"_s);
        QVERIFY(sim.waitForLine(u"3 commands seen"_s, kOfflineWaitMs));
    }
    QCOMPARE(notLinkedLines(), QStringList{expected});
    QVERIFY(!reader.isLinked());
    if (setUp != u"no tty")
        return;
    // Another cause is said once more: the tty appears, with nothing answering on it.
    QVERIFY(sim.start({u"--link"_s, path, u"--address"_s, u"5"_s}, kKey));
    QVERIFY(QCoro::waitFor(reader.answers()));
    QVERIFY(!QCoro::waitFor(reader.open()));
    const QStringList both{expected,
                           lineFor(u"nothing answers (no valid reply for 8 s): check the reader's bus "
                                   u"address, its speed and the wiring"_s)};
    QTRY_COMPARE_WITH_TIMEOUT(notLinkedLines(), both, kOfflineWaitMs);
    sim.send(u"count-commands 3"_s);
    QVERIFY(sim.waitForLine(u"3 commands seen"_s, kOfflineWaitMs));
    QCOMPARE(notLinkedLines(), both);
}

void TestOsdpReader::anOpenAwaitedEndsWhenTheReaderIsClosedOrDeleted_data()
{
    QTest::addColumn<bool>("deleted");
    QTest::newRow("closed") << false;
    QTest::newRow("deleted") << true;
}

// The awaiting coroutine outlives the wait's owner: it answers false at once and, the reader deleted,
// touches nothing of it again (the sanitizer build would see it).
void TestOsdpReader::anOpenAwaitedEndsWhenTheReaderIsClosedOrDeleted()
{
    QFETCH(bool, deleted);
    OsdpSim sim;
    QVERIFY(sim.start({u"--address"_s, u"5"_s}, kKey));
    auto reader = std::make_unique<OsdpReader>(m_waits, osdpAt(sim.path(), 0, kKey), Gate::Entrance);
    AwaitedOpen seen;
    seen.clock.start();
    awaitOpen(reader->open(), &seen);
    QVERIFY(!seen.done);
    if (deleted)
        reader.reset();
    else
        reader->close();
    QTRY_VERIFY(seen.done);
    QVERIFY(!seen.linked);
    QVERIFY2(seen.waitedMs < OsdpReader::kOpenWaitMs, qPrintable(QString::number(seen.waitedMs)));
    if (deleted)
        return;
    // Closed, it opens again as before, with a wait of its own.
    seen = {};
    seen.clock.start();
    awaitOpen(reader->open(), &seen);
    QTRY_VERIFY_WITH_TIMEOUT(seen.done, OsdpReader::kOpenWaitMs + 5000);
    QVERIFY(!seen.linked);
    // A coarse timer may end it up to 5 % early.
    QVERIFY2(seen.waitedMs >= OsdpReader::kOpenWaitMs * 95 / 100, qPrintable(QString::number(seen.waitedMs)));
}

void TestOsdpReader::faultsNeverGiveAWrongEvent_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("seen");
    QTest::newRow("bad MAC") << u"bad-mac"_s << u"bad mac sent"_s;
    QTest::newRow("NAK") << u"nak"_s << u"nak sent 6"_s;
    QTest::newRow("BUSY") << u"busy"_s << u"busy sent"_s;
}

void TestOsdpReader::faultsNeverGiveAWrongEvent()
{
    QFETCH(QString, fault);
    QFETCH(QString, seen);
    OsdpSim sim;
    QVERIFY(sim.start({}, kKey));
    OsdpReader reader(m_waits, osdpAt(sim.path()), Gate::Entrance);
    QVERIFY(QCoro::waitFor(reader.open()));
    QSignalSpy events(&reader, &GateReader::event);
    QSignalSpy link(&reader, &GateReader::linkChanged);
    sim.send(fault);
    sim.send(u"card 31"_s);
    QVERIFY(sim.waitForLine(seen));
    sim.send(u"card 32"_s);
    QTRY_VERIFY_WITH_TIMEOUT(!events.isEmpty() && enrollNumberOf(events, events.size() - 1) == 32,
                             kEventWaitMs);
    for (int i = 0; i < events.size(); ++i)
        QVERIFY(enrollNumberOf(events, i) == 31 || enrollNumberOf(events, i) == 32);
    QVERIFY(events.size() <= 2);
    // A fault costs a new handshake at most, never the link.
    QVERIFY(reader.isLinked());
    QVERIFY(link.isEmpty());
}

void TestOsdpReader::clearLinkWhenSecureChannelIsOff()
{
    OsdpSim sim;
    QVERIFY(sim.start({u"--no-secure-channel"_s}));
    OsdpReader reader(m_waits, osdpAt(sim.path(), 0, {}, false), Gate::Entrance);
    QVERIFY(QCoro::waitFor(reader.open()));
    QSignalSpy events(&reader, &GateReader::event);
    sim.send(u"wiegand 3 300"_s);
    QVERIFY(events.wait(kEventWaitMs));
    QCOMPARE(enrollNumberOf(events, 0), 300);
}

void TestOsdpReader::pairingThenACardUnderTheNewKey()
{
    OsdpSim sim;
    QVERIFY(sim.start({u"--install-mode"_s}));
    const OsdpPairing pairing = QCoro::waitFor(pairOsdpReader(m_waits, sim.path(), 9600, 0));
    QVERIFY2(pairing.error.isEmpty(), qPrintable(pairing.error));
    QCOMPARE(pairing.key.size(), GateReaderSettings::kSecureKeySize);
    QVERIFY(sim.waitForLine(u"keyset: a new key was set"_s));
    QVERIFY(!sim.lines().join(u'\n').contains(QString::fromLatin1(pairing.key.toHex())));

    OsdpReader reader(m_waits, osdpAt(sim.path(), 0, pairing.key), Gate::Entrance);
    QVERIFY(QCoro::waitFor(reader.open()));
    QSignalSpy events(&reader, &GateReader::event);
    sim.send(u"card 9"_s);
    QVERIFY(events.wait(kEventWaitMs));
    QCOMPARE(enrollNumberOf(events, 0), 9);
    reader.close();

    // The install key no longer links it.
    const OsdpPairing again = QCoro::waitFor(pairOsdpReader(m_waits, sim.path(), 9600, 0, 5000));
    QVERIFY(!again.error.isEmpty());
    QVERIFY(again.key.isEmpty());
}

void TestOsdpReader::feedbackReachesTheReader()
{
    OsdpSim sim;
    QVERIFY(sim.start({}, kKey));
    OsdpReader reader(m_waits, osdpAt(sim.path()), Gate::Entrance);
    QVERIFY(QCoro::waitFor(reader.open()));
    reader.feedback(ReaderFeedback::PersonFound);
    QVERIFY(sim.waitForLine(u"led green"_s));
    QVERIFY(sim.waitForLine(u"buzzer 1"_s));
    reader.feedback(ReaderFeedback::Refused);
    QVERIFY(sim.waitForLine(u"led red"_s));
    QVERIFY(sim.waitForLine(u"buzzer 2"_s));
}

void TestOsdpReader::feedbackTextWhereTheReaderHasADisplay_data()
{
    QTest::addColumn<bool>("display");
    QTest::newRow("a display") << true;
    QTest::newRow("none") << false;
}

// The display says what the LED says, never who was read.
void TestOsdpReader::feedbackTextWhereTheReaderHasADisplay()
{
    QFETCH(bool, display);
    OsdpSim sim;
    QVERIFY(sim.start(display ? QStringList{u"--display"_s} : QStringList(), kKey));
    OsdpReader reader(m_waits, osdpAt(sim.path()), Gate::Entrance);
    QVERIFY(QCoro::waitFor(reader.open()));
    reader.feedback(ReaderFeedback::PersonFound);
    reader.feedback(ReaderFeedback::Refused);
    QVERIFY(sim.waitForLine(u"buzzer 2"_s));
    if (display) {
        QVERIFY(sim.waitForLine(u"text: Not found"_s));
        QCOMPARE(sim.lines().filter(u"text: "_s), (QStringList{u"text: Found"_s, u"text: Not found"_s}));
    } else {
        // Nothing the reader would refuse was sent: no text command, no NAK once linked.
        sim.send(u"count-commands 3"_s);
        QVERIFY(sim.waitForLine(u"3 commands seen"_s));
        QVERIFY(sim.lines().filter(u"text: "_s).isEmpty());
        const QStringList lines = sim.lines();
        const QStringList linked = lines.mid(lines.indexOf(u"secure channel established"_s));
        QVERIFY2(linked.filter(u"nak sent"_s).isEmpty(), qPrintable(lines.join(u" / "_s)));
    }
}

void TestOsdpReader::tamperingIsJournaledOncePerChange()
{
    OsdpSim sim;
    QVERIFY(sim.start({}, kKey));
    g_journal.clear();
    g_previousHandler = qInstallMessageHandler(recordJournal);
    const auto restoreHandler = qScopeGuard([] { qInstallMessageHandler(g_previousHandler); });
    OsdpReader reader(m_waits, osdpAt(sim.path()), Gate::Entrance);
    QVERIFY(QCoro::waitFor(reader.open()));
    sim.send(u"tamper on"_s);
    QTRY_COMPARE_WITH_TIMEOUT(g_journal.filter(u"reports tampering"_s).size(), 1, kEventWaitMs);
    sim.send(u"tamper off"_s);
    QTRY_COMPARE_WITH_TIMEOUT(g_journal.filter(u"no longer reports tampering"_s).size(), 1, kEventWaitMs);
    // A reader tampered with before the link says so at the link (the station asks each time).
    sim.send(u"tamper on"_s);
    QTRY_COMPARE_WITH_TIMEOUT(g_journal.filter(u": the reader reports tampering"_s).size(), 2, kEventWaitMs);
    reader.close();
    g_journal.clear();
    OsdpReader again(m_waits, osdpAt(sim.path()), Gate::Entrance);
    QVERIFY(QCoro::waitFor(again.open()));
    QTRY_COMPARE_WITH_TIMEOUT(g_journal.filter(u": the reader reports tampering"_s).size(), 1, kEventWaitMs);
    QVERIFY(g_journal.filter(u"no longer"_s).isEmpty());
}

// Every local user reads a process's command line: the emulator takes its key from a file only.
void TestOsdpReader::aKeyOnTheCommandLineIsRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("--key HEX") << QStringList{u"--key"_s, kKeyHex};
    QTest::newRow("--key=HEX") << QStringList{u"--key="_s + kKeyHex};
    QTest::newRow("--key alone") << QStringList{u"--key"_s};
}

void TestOsdpReader::aKeyOnTheCommandLineIsRefused()
{
    QFETCH(QStringList, arguments);
    QProcess process;
    process.start(OsdpSim::executable(), QStringList{u"--pty"_s} + arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    const QString said = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(said.contains(u"--key-file FILE"_s), qPrintable(said));
    QVERIFY2(!said.contains(kKeyHex), qPrintable(said));
    QVERIFY(process.readAllStandardOutput().isEmpty());
}

void TestOsdpReader::impostorWithThePairedKeyIsRefusedUntilPairedAgain()
{
    // A reader with the paired key (heard on the line at pairing, say) but not the paired reader's UID.
    OsdpSim sim;
    QVERIFY(sim.start({u"--uid"_s, QString::fromLatin1(kImpostorUid.toHex())}, kKey));
    GateReaderSettings settings = osdpAt(sim.path());
    settings.readerUid = QByteArray::fromHex("0102030405060708");
    settings.readerSerial = kSimSerial;
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(u"not the reader paired here \\(paired: client UID 0102030405060708, "
                           u"serial number %1; this one: client UID 1122334455667788, serial "
                           u"number %1\\).*corvane-settings pair-reader exit"_s.arg(kSimSerial)));
    {
        OsdpReader reader(m_waits, settings, Gate::Exit);
        QSignalSpy events(&reader, &GateReader::event);
        QVERIFY(!QCoro::waitFor(reader.open()));
        sim.send(u"card 7"_s);
        QVERIFY(sim.waitForLine(u"card 7 queued"_s));
        QVERIFY(!events.wait(3000));
        QVERIFY(!reader.isLinked());
    }

    // Pairing again accepts it: linked with the key it holds, it gets a fresh one, and its identity is
    // the one recorded.
    const OsdpPairing again = QCoro::waitFor(pairOsdpReader(m_waits, settings));
    QVERIFY2(again.error.isEmpty(), qPrintable(again.error));
    QCOMPARE(again.key.size(), GateReaderSettings::kSecureKeySize);
    QVERIFY(again.key != kKey);
    QCOMPARE(again.clientUid, kImpostorUid);
    QCOMPARE(again.serialNumber, std::optional<quint32>(kSimSerial));
    settings.secureKey = again.key;
    settings.readerUid = again.clientUid;
    OsdpReader reader(m_waits, settings, Gate::Exit);
    QVERIFY(QCoro::waitFor(reader.open()));
    QSignalSpy events(&reader, &GateReader::event);
    sim.send(u"card 9"_s);
    QTRY_VERIFY_WITH_TIMEOUT(!events.isEmpty() && enrollNumberOf(events, events.size() - 1) == 9,
                             kEventWaitMs);
}

// Another reader put in the place of a linked one, quicker than the 8 s that would show it offline: the
// journal names it, and a gate paired with a recorded identity refuses it.
void TestOsdpReader::aReaderSwappedInIsNamed_data()
{
    QTest::addColumn<bool>("secureChannel");
    QTest::addColumn<bool>("refused");
    QTest::newRow("paired, its identity recorded: refused") << true << true;
    QTest::newRow("Secure Channel off, nothing recorded: named") << false << false;
}

void TestOsdpReader::aReaderSwappedInIsNamed()
{
    QFETCH(bool, secureChannel);
    QFETCH(bool, refused);
    OsdpSim sim;
    QVERIFY(secureChannel ? sim.start({}, kKey) : sim.start({u"--no-secure-channel"_s}));
    GateReaderSettings settings = osdpAt(sim.path(), 0, secureChannel ? kKey : QByteArray(), secureChannel);
    if (secureChannel) {
        // As pairing recorded it: the emulator's client UID is its identity report's first 8 bytes.
        settings.readerUid = QByteArray::fromHex("0A1B2C0101000050");
        settings.readerSerial = kSimSerial;
    }
    OsdpReader reader(m_waits, settings, Gate::Exit);
    QVERIFY(QCoro::waitFor(reader.open()));
    g_journal.clear();
    g_previousHandler = qInstallMessageHandler(recordJournal);
    const auto restoreHandler = qScopeGuard([] { qInstallMessageHandler(g_previousHandler); });
    QSignalSpy link(&reader, &GateReader::linkChanged);
    QSignalSpy events(&reader, &GateReader::event);
    sim.send(u"replace 4242"_s);
    QVERIFY(sim.waitForLine(u"replaced: serial number 4242"_s));
    const QString named =
        u"OSDP reader at the exit (%1 address 0): another reader answers here now: maker "
        u"0A-1B-2C, model 1, version 1, serial number 4242 (before: maker 0A-1B-2C, model 1, "
        u"version 1, serial number %2)"_s.arg(sim.path())
            .arg(kSimSerial);
    QTRY_VERIFY_WITH_TIMEOUT(!g_journal.filter(u"another reader answers here now"_s).isEmpty(),
                             kOfflineWaitMs);
    QCOMPARE(g_journal.filter(u"another reader answers here now"_s),
             QStringList{refused
                             ? named + u"; it is not the reader paired here (serial number %1) and is "
                                       u"refused: if it is meant to be here, pair it with corvane-settings "
                                       u"pair-reader exit"_s.arg(kSimSerial)
                             : named});
    if (refused) {
        // The refusal may already have come with the identity line.
        QTRY_VERIFY_WITH_TIMEOUT(!link.isEmpty(), kOfflineWaitMs);
        QCOMPARE(link.last().first().toBool(), false);
        QVERIFY(!g_journal.filter(u"refused: this is not the reader paired here"_s).isEmpty());
        sim.send(u"card 7"_s);
        QVERIFY(sim.waitForLine(u"card 7 queued"_s));
        QVERIFY(!events.wait(3000));
        QVERIFY(!reader.isLinked());
        return;
    }
    sim.send(u"card 7"_s);
    QVERIFY(events.wait(kEventWaitMs));
    QCOMPARE(enrollNumberOf(events, 0), 7);
    QVERIFY(reader.isLinked());
    QVERIFY(link.isEmpty());
}

void TestOsdpReader::lostKeysetAnswerThenTheNextLinkUsesThePendingKey()
{
    OsdpSim sim;
    QVERIFY(sim.start({u"--install-mode"_s, u"--lose-keyset-answer"_s}));
    const OsdpPairing pairing = QCoro::waitFor(pairOsdpReader(m_waits, sim.path(), 9600, 0, kPairingWaitMs));
    QVERIFY(sim.waitForLine(u"keyset: a new key was set, its answer lost"_s));
    QVERIFY2(pairing.error.isEmpty(), qPrintable(pairing.error));
    QCOMPARE(pairing.key.size(), GateReaderSettings::kSecureKeySize);
    QVERIFY(pairing.pendingKey.isEmpty());
    QVERIFY(!sim.lines().join(u'\n').contains(QString::fromLatin1(pairing.key.toHex()), Qt::CaseInsensitive));

    OsdpReader reader(m_waits, osdpAt(sim.path(), 0, pairing.key), Gate::Entrance);
    QVERIFY(QCoro::waitFor(reader.open()));
    QSignalSpy events(&reader, &GateReader::event);
    sim.send(u"card 19"_s);
    QVERIFY(events.wait(kEventWaitMs));
    QCOMPARE(enrollNumberOf(events, 0), 19);
}

void TestOsdpReader::pendingKeyAndIdentityAreLearnedAtTheLink()
{
    // Paired with its answer lost (the key left pending), and before identities were recorded.
    OsdpSim sim;
    QVERIFY(
        sim.start({u"--uid"_s, QString::fromLatin1(kImpostorUid.toHex()), u"--serial"_s, u"4242"_s}, kKey));
    GateReaderSettings settings = osdpAt(sim.path(), 0, kOtherKey);
    settings.pendingSecureKey = kKey;
    auto log = std::make_shared<RecordingRecords::Log>();
    OsdpReader reader(m_waits, settings, Gate::Entrance);
    reader.setRecords(std::make_unique<RecordingRecords>(log));
    QVERIFY(QCoro::waitFor(reader.open()));
    QCOMPARE(log->settledKey, kKey);
    QVERIFY(log->taken);
    QCOMPARE(log->clientUid, kImpostorUid);
    QCOMPARE(log->serialNumber, std::optional<quint32>(4242));
    QSignalSpy events(&reader, &GateReader::event);
    sim.send(u"card 21"_s);
    QVERIFY(events.wait(kEventWaitMs));
    QCOMPARE(enrollNumberOf(events, 0), 21);
}

QTEST_GUILESS_MAIN(TestOsdpReader)
#include "tst_osdpreader.moc"
