/*
 * Tests a control panel session against a simulated reader, both run in memory with a virtual
 * clock, so that linking, refusals, faults, key changes and commands can be checked without a
 * serial line. `Line` carries each command from `ControlPanelSession::nextCommand` through a
 * `FrameParser` into `Device::handle`. It carries the reply back through a second parser into
 * `replyReceived`, or reports `replyMissing`, and then collects whatever `takeResults` hands over.
 * Tests move the clock with `runUntil` and judge the outcome mainly from the kinds of
 * `ControlPanelResult` gathered in `results`. A few tests drive the panel or the device by hand to
 * forge frames or to fix exact sequence numbers. The `_data` functions supply rows that the
 * matching tests read with `QFETCH`.
 */
#include "osdp/ControlPanel.h"
#include "osdp/Device.h"

#include <QtTest>
#include <functional>
#include <optional>

using namespace corvane::osdp;
using Kind = ControlPanelResult::Kind;

// Lets `std::optional<quint32>` be a `QTest` column type, as `identityIsCheckedAtEachLink_data`
// needs. Without it, `addColumn` and `QFETCH` for that type would not compile.
Q_DECLARE_METATYPE(std::optional<quint32>)

namespace {

// Two different keys. A panel and a reader given different ones cannot link, and `kOtherKey` also
// serves as the pending key in the pending-key tests.
const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QByteArray kOtherKey = QByteArray::fromHex("f0e0d0c0b0a090807060504030201000");
// Both ends are built on this address so that the device answers the panel's frames. Only the
// COM-set tests move away from it.
constexpr quint8 kAddress = 5;

// An empty `key` means the reader holds no key of its own. The identity is the same for every
// reader, and tests compare its serial number as 0x0BADCAFE.
DeviceSettings deviceWith(QByteArray key, bool secureChannel = true, bool installMode = false)
{
    DeviceSettings settings;
    settings.address = kAddress;
    settings.key = key;
    settings.secureChannel = secureChannel;
    settings.installMode = installMode;
    settings.identity = {{0xB2, 0xA1, 0x00}, 0x2A, 1, 0x0BADCAFE, 1, 2, 3};
    return settings;
}

// Mirrors `deviceWith` for the panel side. The panel is given no identity, because it learns the
// reader's identity when it links.
ControlPanelSettings panelWith(QByteArray key, bool secureChannel = true, bool installMode = false)
{
    ControlPanelSettings settings;
    settings.address = kAddress;
    settings.key = key;
    settings.secureChannel = secureChannel;
    settings.installMode = installMode;
    return settings;
}

// A control panel and a device joined in memory, the clock driven by the test. `onReply` may change
// the reply bytes on their way, as a noisy or hostile line would.
struct Line
{
    // Each end gets its own copy of the settings, so a test may change the local settings
    // afterwards without touching the running line.
    Line(const ControlPanelSettings& panelSettings, const DeviceSettings& deviceSettings)
        : panel(panelSettings), device(deviceSettings)
    {
    }

    // Runs one command and reply cycle. A cycle in which a usable reply arrives moves the clock 50
    // ms, and one in which no usable reply arrives moves it 250 ms. That extra time is what lets
    // the offline timer run out while the reader is silent.
    void exchange()
    {
        now += 50;
        const QByteArray command = panel.nextCommand(now);
        // The panel may have nothing to send at this moment. Time has still moved, so `runUntil`
        // keeps making progress.
        if (command.isEmpty())
            return;
        // The reply stays empty when the device is silent or the command bytes held no whole
        // frame. Only the device's answer to the last parsed frame is kept.
        QByteArray reply;
        for (const ParsedFrame& frame : toDevice.feed(command))
            reply = device.handle(frame);
        // The hook sees the reply before the panel does and may replace, alter or cut it, as a
        // faulty line would.
        if (onReply)
            onReply(reply);
        lastReply = reply;
        bool answered = false;
        for (const ParsedFrame& frame : toPanel.feed(reply)) {
            // Frames with a CRC or format error are skipped. Only the first good frame counts, so
            // the panel is never handed two replies to one command.
            if (frame.error == FrameError::None && !answered) {
                panel.replyReceived(frame, now);
                answered = true;
            }
        }
        // Drops any partial bytes left by a reply that was cut short, so that the leftover cannot
        // join the next reply and produce a false frame.
        toPanel.reset();
        if (!answered) {
            // Stands in for the reply timeout. `offlineAfterEightSecondsAndBack` depends on each
            // missed reply costing 250 ms in all.
            now += 200;
            panel.replyMissing(now);
        }
        // Results are taken after every cycle, so `results` holds them in the order the panel
        // produced them.
        results += panel.takeResults();
    }

    // Runs exchanges until `done` or the clock has moved on `forMs`.
    bool runUntil(const std::function<bool()>& done, qint64 forMs = 20000)
    {
        // `done` is checked before each cycle and once more at the end, so a condition that is
        // already true costs no exchange. With `done` always false, the call simply advances the
        // clock by `forMs`, which is at least 400 cycles for 20000 ms.
        const qint64 end = now + forMs;
        while (now < end) {
            if (done())
                return true;
            exchange();
        }
        return done();
    }

    // Counts across everything gathered since the last `clearResults`, not just the latest cycle.
    int count(Kind kind) const
    {
        return int(std::count_if(results.cbegin(), results.cend(),
                                 [kind](const auto& r) { return r.kind == kind; }));
    }
    bool has(Kind kind) const { return count(kind) > 0; }
    // Online alone is not enough for most tests. They also need the panel to be inside the Secure
    // Channel.
    bool onlineSecurely() const { return panel.isOnline() && panel.isSecure(); }
    void clearResults() { results.clear(); }

    // `device` is sometimes assigned a new `Device`, to simulate a power cycle, or a copy from
    // another line, to carry a reader's key and address over. The two parsers keep their own
    // buffers, one for each direction.
    ControlPanelSession panel;
    Device device;
    FrameParser toDevice;
    FrameParser toPanel;
    // Virtual milliseconds. It only moves forward, through `exchange` or directly by a test.
    qint64 now = 0;
    QList<ControlPanelResult> results;
    QByteArray lastReply;
    std::function<void(QByteArray&)> onReply;
};

// Recomputes the CRC over everything except the first byte and the two trailing CRC bytes, and
// stores it low byte first. For a 20-byte frame, bytes 1 to 17 are covered and the CRC goes in
// bytes 18 and 19. A test that alters a byte calls this so the frame still parses and the change
// reaches the checks behind the CRC.
void fixCrc(QByteArray& bytes)
{
    const quint16 crc = crc16(QByteArrayView(bytes).sliced(1, bytes.size() - 3));
    bytes[bytes.size() - 2] = char(crc & 0xFF);
    bytes[bytes.size() - 1] = char(crc >> 8);
}

} // namespace

class TestOsdpSession : public QObject
{
    Q_OBJECT

private slots:
    void linksInsideTheSecureChannel();
    void deliversCardsAndKeys();
    void refusesWhatCannotBeLinked_data();
    void refusesWhatCannotBeLinked();
    void refusesAnAnswerWithAnotherKindOfKey();
    void clearLinkWhenSecureChannelIsOff();
    void dropsCardsOutsideTheSecureChannel();
    void hostileOrDamagedReplies_data();
    void hostileOrDamagedReplies();
    void deviceFaults_data();
    void deviceFaults();
    void restartedDeviceAnswersSequenceErrorAndRelinks();
    void deviceThatStartsOverIsReported_data();
    void deviceThatStartsOverIsReported();
    void deviceAnswersOutOfSequenceWithNak();
    void offlineAfterEightSecondsAndBack();
    void lostLineIsOfflineAtOnce();
    void feedbackReachesTheDevice();
    void pairingSwitchesBothEndsToTheNewKey();
    void identityIsCheckedAtEachLink_data();
    void identityIsCheckedAtEachLink();
    void pendingKeyIsTriedAtTheLink_data();
    void pendingKeyIsTriedAtTheLink();
    void lostKeysetAnswerLeavesTheKeyPending();
    void sequenceNumbersCycleAndRepeatOnRetry();
    void textOnlyWhereTheReaderHasADisplay_data();
    void textOnlyWhereTheReaderHasADisplay();
    void comSetMovesTheReader_data();
    void comSetMovesTheReader();
    void localStatusAtEachLink_data();
    void localStatusAtEachLink();
};

// Checks one clean link: the identity reported matches what the reader was given, `Online` appears
// exactly once, and nothing is discarded. It then polls for 20 s, well beyond the 8 s offline
// time, to show that polling keeps the link up.
void TestOsdpSession::linksInsideTheSecureChannel()
{
    Line line(panelWith(kKey), deviceWith(kKey));
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    QVERIFY(line.device.isSecure());
    const auto identified = std::find_if(line.results.cbegin(), line.results.cend(),
                                         [](const auto& r) { return r.kind == Kind::Identified; });
    QVERIFY(identified != line.results.cend());
    QCOMPARE(identified->identity, deviceWith(kKey).identity);
    QCOMPARE(line.count(Kind::Online), 1);
    QVERIFY(!line.has(Kind::Discarded));
    // Polls keep it up well past the offline time.
    line.runUntil([] { return false; }, 20000);
    QVERIFY(line.onlineSecurely());
    QVERIFY(!line.has(Kind::Offline));
}

// The keypad result is expected as "1234\r" for the keys "1234#" queued at the reader, so the `#`
// key arrives as a carriage return.
void TestOsdpSession::deliversCardsAndKeys()
{
    Line line(panelWith(kKey), deviceWith(kKey));
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    line.device.queueCard(encodeWiegand26(12, 34567));
    line.device.queueKeypad("1234#");
    QVERIFY(line.runUntil([&] { return line.has(Kind::Card) && line.has(Kind::Keypad); }));
    QCOMPARE(line.count(Kind::Card), 1);
    const auto card = std::find_if(line.results.cbegin(), line.results.cend(),
                                   [](const auto& r) { return r.kind == Kind::Card; });
    QCOMPARE(card->card, encodeWiegand26(12, 34567));
    const auto keys = std::find_if(line.results.cbegin(), line.results.cend(),
                                   [](const auto& r) { return r.kind == Kind::Keypad; });
    QCOMPARE(keys->keys, QByteArray("1234\r"));
}

// Each row pairs a setup with a word that the refusal reason must contain. "not paired here" is a
// panel with no key and no install mode. "device not in install mode" is a panel in install mode
// facing a reader that already has its own key.
void TestOsdpSession::refusesWhatCannotBeLinked_data()
{
    QTest::addColumn<QByteArray>("panelKey");
    QTest::addColumn<bool>("panelInstallMode");
    QTest::addColumn<QByteArray>("deviceKey");
    QTest::addColumn<bool>("deviceSecureChannel");
    QTest::addColumn<QString>("reason");
    QTest::newRow("wrong key") << kKey << false << kOtherKey << true << QStringLiteral("wrong key");
    QTest::newRow("no Secure Channel")
        << kKey << false << QByteArray() << false << QStringLiteral("does not support the Secure Channel");
    QTest::newRow("not paired here") << QByteArray() << false << kKey << true << QStringLiteral("not paired");
    QTest::newRow("device not in install mode")
        << QByteArray() << true << kKey << true << QStringLiteral("not in install mode");
}

// The card is queued before any link so that a refusal which let data through would show up as a
// `Card`. Thirty more seconds must bring at least one more attempt, each refused.
void TestOsdpSession::refusesWhatCannotBeLinked()
{
    QFETCH(QByteArray, panelKey);
    QFETCH(bool, panelInstallMode);
    QFETCH(QByteArray, deviceKey);
    QFETCH(bool, deviceSecureChannel);
    QFETCH(QString, reason);
    Line line(panelWith(panelKey, true, panelInstallMode), deviceWith(deviceKey, deviceSecureChannel));
    line.device.queueCard(encodeRawBits(99, 32));
    QVERIFY(line.runUntil([&] { return line.has(Kind::Refused); }));
    const auto refused = std::find_if(line.results.cbegin(), line.results.cend(),
                                      [](const auto& r) { return r.kind == Kind::Refused; });
    QVERIFY2(refused->reason.contains(reason), qPrintable(refused->reason));
    // It keeps trying now and then, and never links or lets a card through.
    line.runUntil([] { return false; }, 30000);
    QVERIFY(!line.panel.isOnline());
    QVERIFY(!line.has(Kind::Online));
    QVERIFY(!line.has(Kind::Card));
    QVERIFY(line.count(Kind::Refused) >= 2);
}

// The change is made only to the reply whose byte 7 equals the client cryptogram code. Requiring
// more than 9 bytes keeps bytes 7 and 8 inside the frame. Zeroing byte 8 and then fixing the CRC
// leaves a frame that parses, so only the key kind can cause the refusal.
void TestOsdpSession::refusesAnAnswerWithAnotherKindOfKey()
{
    Line line(panelWith(kKey), deviceWith(kKey));
    // The client cryptogram's security block says "install key" though the reader's own was asked for.
    line.onReply = [](QByteArray& reply) {
        if (reply.size() > 9 && quint8(reply[7]) == scs::kClientCryptogram) {
            reply[8] = 0;
            fixCrc(reply);
        }
    };
    QVERIFY(line.runUntil([&] { return line.has(Kind::Refused); }));
    QVERIFY(line.results.last().reason.contains(QStringLiteral("another kind of key")));
    QVERIFY(!line.has(Kind::Online));
}

// Both ends have Secure Channel off and no key, so the link comes up in the clear. The `Online`
// result must carry `secure == false`, and the card is still delivered.
void TestOsdpSession::clearLinkWhenSecureChannelIsOff()
{
    Line line(panelWith({}, false), deviceWith({}, false));
    line.device.queueCard(encodeRawBits(77, 32));
    QVERIFY(line.runUntil([&] { return line.has(Kind::Card) && line.panel.isOnline(); }));
    QVERIFY(!line.panel.isSecure());
    const auto online = std::find_if(line.results.cbegin(), line.results.cend(),
                                     [](const auto& r) { return r.kind == Kind::Online; });
    QVERIFY(online != line.results.cend());
    QVERIFY(!online->secure);
}

// Drives the panel by hand. Its first command, at time 0, must be a single poll. A card reply on
// the same sequence number is forged with no protection, and the panel keeps the card back,
// reporting exactly one `DroppedUnprotected` result and nothing else.
void TestOsdpSession::dropsCardsOutsideTheSecureChannel()
{
    ControlPanelSession panel(panelWith(kKey));
    FrameParser parser;
    const QList<ParsedFrame> commands = parser.feed(panel.nextCommand(0));
    QCOMPARE(commands.size(), 1);
    QCOMPARE(commands.first().frame.code, cmd::kPoll);
    Frame card;
    card.address = kAddress;
    card.isReply = true;
    card.sequence = commands.first().frame.sequence;
    card.code = reply::kRaw;
    const CardBits bits = encodeWiegand26(1, 1);
    // Four header bytes followed by the Wiegand bits. The reply is unprotected, so these values
    // never reach a card result.
    card.data = byteString({0, 1, 26, 0}) + bits.bits;
    panel.replyReceived(parser.feed(encodeFrame(card)).first(), 10);
    const QList<ControlPanelResult> results = panel.takeResults();
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().kind, Kind::DroppedUnprotected);
}

// `discarded` rows must produce a `Discarded` result. In the other rows the reply never parses, so
// the panel treats it as missing and asks again.
void TestOsdpSession::hostileOrDamagedReplies_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("discarded"); // else simply lost and asked again
    QTest::newRow("an earlier reply replayed") << QStringLiteral("replay") << true;
    QTest::newRow("encrypted data altered, CRC made right") << QStringLiteral("alter") << true;
    QTest::newRow("a wrong CRC") << QStringLiteral("crc") << false;
    QTest::newRow("cut short") << QStringLiteral("cut") << false;
}

// First links and reads card 3333, keeping the first long reply that passes as `earlierCard`. Then
// exactly one long reply in the 4444 phase is damaged. The session must stay secure and online
// throughout, and any card it reports must be 4444, never the replayed 3333.
void TestOsdpSession::hostileOrDamagedReplies()
{
    QFETCH(QString, damage);
    QFETCH(bool, discarded);
    Line line(panelWith(kKey), deviceWith(kKey));
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    // Card replies are the long ones: an encrypted block where an ACK has none.
    constexpr int kLeastCardReply = 20;
    QByteArray earlierCard;
    line.onReply = [&](QByteArray& reply) {
        if (earlierCard.isEmpty() && reply.size() >= kLeastCardReply)
            earlierCard = reply;
    };
    line.device.queueCard(encodeRawBits(3333, 32));
    QVERIFY(line.runUntil([&] { return line.has(Kind::Card); }));
    line.clearResults();

    bool damaged = false;
    // `damaged` limits the damage to the first long reply. Later replies, including the answer to
    // a retried command, arrive intact.
    line.onReply = [&](QByteArray& reply) {
        if (damaged || reply.size() < kLeastCardReply)
            return;
        damaged = true;
        if (damage == u"replay") {
            reply = earlierCard;
        } else if (damage == u"alter") {
            // Flips one bit inside the frame and then repairs the CRC, so the frame parses and
            // only the panel's own check can catch the change.
            reply[12] = char(reply[12] ^ 0x01);
            fixCrc(reply);
        } else if (damage == u"crc") {
            reply[reply.size() - 1] = char(reply[reply.size() - 1] ^ 0x01);
        } else {
            // With five bytes gone, the parser finds no whole frame. `exchange` then resets the
            // parser and counts the reply as missing.
            reply.chop(5);
        }
    };
    line.device.queueCard(encodeRawBits(4444, 32));
    line.runUntil([] { return false; }, 5000);
    QVERIFY(damaged);
    QVERIFY(line.onlineSecurely());
    QCOMPARE(line.has(Kind::Discarded), discarded);
    QVERIFY(!line.has(Kind::Offline));
    for (const ControlPanelResult& result : std::as_const(line.results))
        if (result.kind == Kind::Card)
            QCOMPARE(result.card, encodeRawBits(4444, 32));
    // A reply lost on the line is asked for again and its card comes once.
    if (!discarded)
        QCOMPARE(line.count(Kind::Card), 1);
}

// `restarts` marks the faults after which the panel is expected to run a new handshake, which
// shows up as a fresh `Online` result.
void TestOsdpSession::deviceFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("restarts");
    QTest::newRow("NAK 6 (Secure Channel condition)") << QStringLiteral("nak6") << true;
    QTest::newRow("NAK 4 (sequence)") << QStringLiteral("nak4") << true;
    QTest::newRow("NAK 3 (unknown command)") << QStringLiteral("nak3") << false;
    QTest::newRow("BUSY") << QStringLiteral("busy") << false;
    QTest::newRow("a bad MAC") << QStringLiteral("badmac") << true;
}

// Each fault affects the next reply only, and a card is queued right after. Within 3 s the session
// must be secure again without ever going offline. The card must never be duplicated or altered,
// and a bad MAC must be reported as `Discarded`.
void TestOsdpSession::deviceFaults()
{
    QFETCH(QString, fault);
    QFETCH(bool, restarts);
    Line line(panelWith(kKey), deviceWith(kKey));
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    line.clearResults();
    if (fault == u"nak6")
        line.device.nakNext(nak::kSecureChannelRequired);
    else if (fault == u"nak4")
        line.device.nakNext(nak::kSequence);
    else if (fault == u"nak3")
        line.device.nakNext(nak::kUnknownCommand);
    else if (fault == u"busy")
        line.device.busyNext();
    else
        line.device.badMacNext();
    line.device.queueCard(encodeRawBits(5555, 32));
    line.runUntil([] { return false; }, 3000);
    QVERIFY(line.onlineSecurely());
    QCOMPARE(line.has(Kind::Online), restarts); // a new handshake ends online again
    QVERIFY(!line.has(Kind::Offline));
    for (const ControlPanelResult& result : std::as_const(line.results))
        if (result.kind == Kind::Card)
            QCOMPARE(result.card, encodeRawBits(5555, 32));
    QVERIFY(line.count(Kind::Card) <= 1);
    if (fault == u"badmac")
        QVERIFY(line.has(Kind::Discarded));
}

void TestOsdpSession::restartedDeviceAnswersSequenceErrorAndRelinks()
{
    Line line(panelWith(kKey), deviceWith(kKey));
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    line.clearResults();
    // Power-cycled: a device that has not seen sequence 0 since.
    line.device = Device(deviceWith(kKey));
    line.runUntil([] { return false; }, 3000);
    QVERIFY(line.onlineSecurely());
    QVERIFY(line.has(Kind::Online));
    QVERIFY(!line.has(Kind::Offline));
    line.device.queueCard(encodeRawBits(6, 32));
    QVERIFY(line.runUntil([&] { return line.has(Kind::Card); }));
}

// A device that starts over by itself (a sequence error, or a reply on sequence 0) is said to have
// done so, and the session identifies it again before it links.
void TestOsdpSession::deviceThatStartsOverIsReported_data()
{
    // "replaced" swaps in another identity with serial 4242. "sequence 0" forges one plain ACK on
    // sequence 0 in place of a real reply.
    QTest::addColumn<QString>("how");
    QTest::newRow("another device in its place (NAK 4)") << QStringLiteral("replaced");
    QTest::newRow("a reply on sequence 0") << QStringLiteral("sequence 0");
}

// Either way, exactly one `DeviceRestarted` must be reported, with no `Discarded` and no
// `Offline`. The `Identified` search starts at the restart, so it must find the identity read
// afterwards, with the serial of whichever reader now answers.
void TestOsdpSession::deviceThatStartsOverIsReported()
{
    QFETCH(QString, how);
    Line line(panelWith(kKey), deviceWith(kKey));
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    line.clearResults();
    DeviceIdentity other = deviceWith(kKey).identity;
    other.serialNumber = 4242;
    bool restartSent = false;
    if (how == u"replaced") {
        line.device.replace(other, {});
    } else {
        line.onReply = [&](QByteArray& reply) {
            // `std::exchange` returns the old flag, so only the first reply after the hook is set
            // is replaced. Every reply after that arrives as sent.
            if (std::exchange(restartSent, true))
                return;
            Frame ack;
            ack.address = kAddress;
            ack.isReply = true;
            ack.sequence = 0;
            ack.code = reply::kAck;
            reply = encodeFrame(ack);
        };
    }
    QVERIFY(line.runUntil([&] { return line.has(Kind::Online); }));
    QVERIFY(line.onlineSecurely());
    QCOMPARE(line.count(Kind::DeviceRestarted), 1);
    QVERIFY(!line.has(Kind::Discarded));
    QVERIFY(!line.has(Kind::Offline));
    const auto restarted = std::find_if(line.results.cbegin(), line.results.cend(),
                                        [](const auto& r) { return r.kind == Kind::DeviceRestarted; });
    const auto identified = std::find_if(restarted, line.results.cend(),
                                         [](const auto& r) { return r.kind == Kind::Identified; });
    QVERIFY(identified != line.results.cend());
    QCOMPARE(identified->identity.serialNumber, how == u"replaced" ? 4242u : 0x0BADCAFEu);
}

// Sends bare polls with chosen sequence numbers to a reader with Secure Channel off and returns
// the NAK code, or 0 for any other reply. Sequence 2 first is refused because nothing has come on
// 0. Then 0 and 1 pass and 3 is refused. Since the refused 3 did not advance the count, 2 follows
// 1. Then 3 passes, and 1 follows 3 as the count wraps.
void TestOsdpSession::deviceAnswersOutOfSequenceWithNak()
{
    Device device(deviceWith({}, false));
    FrameParser parser;
    auto send = [&](quint8 sequence) {
        Frame poll;
        poll.address = kAddress;
        poll.sequence = sequence;
        poll.code = cmd::kPoll;
        const ParsedFrame reply = parser.feed(device.handle(parser.feed(encodeFrame(poll)).first())).first();
        return reply.frame.code == reply::kNak ? int(quint8(reply.frame.data[0])) : 0;
    };
    QCOMPARE(send(2), int(nak::kSequence)); // nothing before sequence 0
    QCOMPARE(send(0), 0);
    QCOMPARE(send(1), 0);
    QCOMPARE(send(3), int(nak::kSequence));
    QCOMPARE(send(2), 0);
    QCOMPARE(send(3), 0);
    QCOMPARE(send(1), 0);
}

void TestOsdpSession::offlineAfterEightSecondsAndBack()
{
    Line line(panelWith(kKey), deviceWith(kKey));
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    line.clearResults();
    // From here every cycle is a missed reply and costs 250 ms, so the 8 s limit is crossed within
    // one cycle, hence the 8250 upper bound.
    line.device.setSilent(true);
    const qint64 silentFrom = line.now;
    QVERIFY(line.runUntil([&] { return line.has(Kind::Offline); }, 12000));
    QVERIFY(line.now - silentFrom >= 8000);
    // Within one missed reply of the 8 s.
    QVERIFY(line.now - silentFrom <= 8000 + 250);
    QVERIFY(!line.panel.isOnline());
    QCOMPARE(line.count(Kind::Offline), 1);
    // Twenty more silent seconds must not report `Offline` a second time.
    line.runUntil([] { return false; }, 20000);
    QCOMPARE(line.count(Kind::Offline), 1);
    line.device.setSilent(false);
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    line.device.queueCard(encodeRawBits(8, 32));
    QVERIFY(line.runUntil([&] { return line.has(Kind::Card); }));
}

void TestOsdpSession::lostLineIsOfflineAtOnce()
{
    Line line(panelWith(kKey), deviceWith(kKey));
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    line.clearResults();
    // `lineLost` is called outside `exchange`, so its results are collected here by hand.
    line.panel.lineLost(QStringLiteral("unplugged"), line.now);
    line.results += line.panel.takeResults();
    QCOMPARE(line.count(Kind::Offline), 1);
    QVERIFY(!line.panel.isOnline());
    QVERIFY(!line.panel.isSecure());
    // Lost again while still down: said once.
    line.panel.lineLost(QStringLiteral("unplugged"), line.now);
    line.results += line.panel.takeResults();
    QCOMPARE(line.count(Kind::Offline), 1);
    // The line was never really cut, so polling resumes and the panel links again.
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
}

void TestOsdpSession::feedbackReachesTheDevice()
{
    Line line(panelWith(kKey), deviceWith(kKey));
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    // Drains the notices produced while linking, so that the first two collected are the LED and
    // the buzzer, in the order queued.
    line.device.takeNotices();
    line.panel.queueLed(LedColour::Red, 1000);
    line.panel.queueBuzzer(2);
    QList<DeviceNotice> notices;
    QVERIFY(line.runUntil([&] {
        notices += line.device.takeNotices();
        return notices.size() >= 2;
    }));
    QCOMPARE(notices.at(0).kind, DeviceNotice::Kind::Led);
    QCOMPARE(notices.at(0).value, int(LedColour::Red));
    QCOMPARE(notices.at(1).kind, DeviceNotice::Kind::Buzzer);
    QCOMPARE(notices.at(1).value, 2);
    QVERIFY(line.onlineSecurely());
}

// Both ends start without a key and in install mode, so the first link uses the install key. After
// the keyset the reader holds the new key, and the session must come back online with it.
void TestOsdpSession::pairingSwitchesBothEndsToTheNewKey()
{
    Line line(panelWith({}, true, true), deviceWith({}, true, true));
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    const QByteArray newKey = randomBytes(kKeySize);
    line.panel.requestKeyset(newKey);
    QVERIFY(line.runUntil([&] { return line.has(Kind::KeysetDone); }));
    QCOMPARE(line.device.keyForTests(), newKey);
    line.clearResults();
    QVERIFY(line.runUntil([&] { return line.has(Kind::Online) && line.onlineSecurely(); }));

    // A control panel that knows only the new key links; the install key no longer works.
    Line withNewKey(panelWith(newKey), deviceWith(newKey));
    withNewKey.device = line.device;
    QVERIFY(withNewKey.runUntil([&] { return withNewKey.onlineSecurely(); }));
    Line withInstallKey(panelWith({}, true, true), deviceWith({}));
    withInstallKey.device = line.device;
    QVERIFY(withInstallKey.runUntil([&] { return withInstallKey.has(Kind::Refused); }));
}

void TestOsdpSession::identityIsCheckedAtEachLink_data()
{
    // The device's client UID is the first 8 bytes of its identity report unless set.
    const QByteArray ownUid = encodeIdentity(deviceWith({}).identity).first(8);
    const QByteArray otherUid = QByteArray::fromHex("0102030405060708");
    QTest::addColumn<QByteArray>("expectedUid");
    QTest::addColumn<std::optional<quint32>>("expectedSerial");
    QTest::addColumn<QByteArray>("deviceUid");
    QTest::addColumn<bool>("links");
    // Empty expectations accept any reader. In every rejecting row, either the UID or the serial
    // number differs from what the panel expects. A recorded UID with no serial still has to
    // match.
    QTest::newRow("nothing recorded") << QByteArray() << std::optional<quint32>() << QByteArray() << true;
    QTest::newRow("the same reader") << ownUid << std::optional<quint32>(0x0BADCAFE) << QByteArray() << true;
    QTest::newRow("the same UID set on purpose")
        << otherUid << std::optional<quint32>(0x0BADCAFE) << otherUid << true;
    QTest::newRow("another client UID") << ownUid << std::optional<quint32>(0x0BADCAFE) << otherUid << false;
    QTest::newRow("another serial number")
        << ownUid << std::optional<quint32>(0x0BADCAFF) << QByteArray() << false;
    QTest::newRow("only the UID recorded, another one")
        << otherUid << std::optional<quint32>() << QByteArray() << false;
}

// The expected values go into the panel settings and the device's own UID into its settings. The
// card queued before the link shows whether data ever gets through.
void TestOsdpSession::identityIsCheckedAtEachLink()
{
    QFETCH(QByteArray, expectedUid);
    QFETCH(std::optional<quint32>, expectedSerial);
    QFETCH(QByteArray, deviceUid);
    QFETCH(bool, links);
    ControlPanelSettings panel = panelWith(kKey);
    panel.expectedClientUid = expectedUid;
    panel.expectedSerialNumber = expectedSerial;
    DeviceSettings device = deviceWith(kKey);
    device.clientUid = deviceUid;
    Line line(panel, device);
    line.device.queueCard(encodeRawBits(99, 32));
    if (links) {
        QVERIFY(line.runUntil([&] { return line.onlineSecurely() && line.has(Kind::Card); }));
        // The card must be the last result, so nothing such as a refusal followed it.
        QCOMPARE(line.results.last().kind, Kind::Card);
        return;
    }
    QVERIFY(line.runUntil([&] { return line.has(Kind::IdentityChanged); }));
    const auto changed = std::find_if(line.results.cbegin(), line.results.cend(),
                                      [](const auto& r) { return r.kind == Kind::IdentityChanged; });
    // The result carries the UID the reader actually presented: the one set on purpose, or else
    // the first eight bytes of its encoded identity.
    QCOMPARE(changed->clientUid, deviceUid.isEmpty() ? encodeIdentity(device.identity).first(8) : deviceUid);
    QCOMPARE(changed->identity.serialNumber, 0x0BADCAFEu);
    // It has the key, and still never links nor lets a card through.
    line.runUntil([] { return false; }, 30000);
    QVERIFY(!line.has(Kind::Online));
    QVERIFY(!line.has(Kind::Card));
    QVERIFY(line.count(Kind::IdentityChanged) >= 2);
}

// The panel always has `kOtherKey` pending. `taken` says whether the link should settle on it,
// which happens when the reader holds it.
void TestOsdpSession::pendingKeyIsTriedAtTheLink_data()
{
    QTest::addColumn<QByteArray>("panelKey");
    QTest::addColumn<bool>("panelInstallMode");
    QTest::addColumn<QByteArray>("deviceKey");
    QTest::addColumn<bool>("deviceInstallMode");
    QTest::addColumn<bool>("taken");
    QTest::newRow("the reader holds the pending key") << kKey << false << kOtherKey << false << true;
    QTest::newRow("the reader kept its key") << kKey << false << kKey << false << false;
    QTest::newRow("only a pending key here") << QByteArray() << false << kOtherKey << false << true;
    QTest::newRow("pairing: the reader holds the pending key")
        << QByteArray() << true << kOtherKey << false << true;
    QTest::newRow("pairing: still in install mode") << QByteArray() << true << QByteArray() << true << false;
}

// Exactly one of taken or dropped must be reported, without any refusal. A forced sequence NAK
// then starts a new handshake, which must use the settled key and not try the other key again.
void TestOsdpSession::pendingKeyIsTriedAtTheLink()
{
    QFETCH(QByteArray, panelKey);
    QFETCH(bool, panelInstallMode);
    QFETCH(QByteArray, deviceKey);
    QFETCH(bool, deviceInstallMode);
    QFETCH(bool, taken);
    ControlPanelSettings panel = panelWith(panelKey, true, panelInstallMode);
    panel.pendingKey = kOtherKey;
    Line line(panel, deviceWith(deviceKey, true, deviceInstallMode));
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    QCOMPARE(line.count(Kind::PendingKeyTaken), taken ? 1 : 0);
    QCOMPARE(line.count(Kind::PendingKeyDropped), taken ? 0 : 1);
    QVERIFY(!line.has(Kind::Refused));
    // The next handshake uses the key settled on, without trying the other one again.
    line.clearResults();
    line.device.nakNext(nak::kSequence);
    QVERIFY(line.runUntil([&] { return line.has(Kind::Online); }));
    line.device.queueCard(encodeRawBits(7, 32));
    QVERIFY(line.runUntil([&] { return line.has(Kind::Card); }));
    QVERIFY(!line.has(Kind::PendingKeyTaken) && !line.has(Kind::PendingKeyDropped) &&
            !line.has(Kind::Refused));
}

void TestOsdpSession::lostKeysetAnswerLeavesTheKeyPending()
{
    Line line(panelWith({}, true, true), deviceWith({}, true, true));
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    const QByteArray newKey = randomBytes(kKeySize);
    // The reader applies the new key, but its answer to the keyset is dropped. The panel therefore
    // reports `KeysetUnconfirmed`, neither done nor failed.
    line.device.loseKeysetAnswer();
    line.panel.requestKeyset(newKey);
    QVERIFY(line.runUntil([&] { return line.has(Kind::KeysetUnconfirmed); }));
    QCOMPARE(line.device.keyForTests(), newKey);
    QVERIFY(!line.has(Kind::KeysetDone) && !line.has(Kind::KeysetFailed));
    // The next link tries the key that may have been taken before the install key, and keeps it.
    line.clearResults();
    // At the next link the pending key is tried and taken. A panel that knows only the new key can
    // then link with the same reader.
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    QVERIFY(line.has(Kind::PendingKeyTaken));
    QVERIFY(!line.has(Kind::Refused));
    Line withNewKey(panelWith(newKey), deviceWith(newKey));
    withNewKey.device = line.device;
    QVERIFY(withNewKey.runUntil([&] { return withNewKey.onlineSecurely(); }));
}

// The first command after a start goes on sequence 0, the rest cycle 1, 2, 3 (0 never again); a command
// whose reply was lost goes again byte for byte, on its own number.
void TestOsdpSession::sequenceNumbersCycleAndRepeatOnRetry()
{
    // Runs 40 cycles by hand so that the sequence number of every command is recorded. At cycle 25
    // the reply is withheld and the panel is told it is missing. Cycle 26 must then send the same
    // bytes again.
    ControlPanelSession panel(panelWith(kKey));
    Device device(deviceWith(kKey));
    FrameParser toDevice;
    FrameParser toPanel;
    QList<int> sequences;
    qint64 now = 0;
    QByteArray lost;
    for (int i = 0; i < 40; ++i) {
        now += 50;
        const QByteArray command = panel.nextCommand(now);
        QVERIFY(!command.isEmpty());
        const QList<ParsedFrame> frames = toDevice.feed(command);
        QCOMPARE(frames.size(), 1);
        sequences.append(frames.first().frame.sequence);
        if (!lost.isEmpty()) {
            QCOMPARE(command, lost);
            lost.clear();
        }
        const QByteArray reply = device.handle(frames.first());
        if (i == 25) {
            lost = command;
            // The loop's clock is not moved by these 200 ms. The next command still comes 50 ms
            // later.
            panel.replyMissing(now + 200);
            continue;
        }
        for (const ParsedFrame& frame : toPanel.feed(reply))
            panel.replyReceived(frame, now);
    }
    QVERIFY(panel.isOnline() && panel.isSecure());
    QCOMPARE(sequences.first(), 0);
    for (qsizetype i = 1; i < sequences.size(); ++i) {
        if (i == 26) {
            QCOMPARE(sequences[i], sequences[i - 1]);
            continue;
        }
        // Each number follows from the one before: 0→1, 1→2, 2→3 and 3→1, so 0 appears only at the
        // start. Index 26 is the retry and repeats index 25.
        QCOMPARE(sequences[i], sequences[i - 1] % 3 + 1);
    }
}

void TestOsdpSession::textOnlyWhereTheReaderHasADisplay_data()
{
    QTest::addColumn<bool>("display");
    QTest::addColumn<QByteArray>("asked");
    QTest::addColumn<QByteArray>("shown");
    // A row on the reader's display holds 16 characters, so the 26 letters are cut to the first
    // 16. A reader without a display shows nothing.
    QTest::newRow("display") << true << QByteArray("Found") << QByteArray("Found");
    QTest::newRow("longer than its row")
        << true << QByteArray("abcdefghijklmnopqrstuvwxyz") << QByteArray("abcdefghijklmnop");
    QTest::newRow("no display") << false << QByteArray("Found") << QByteArray();
}

// The buzzer is queued after the text and serves as a marker. Once its notice arrives, any text
// notice would already have come. No `NakSent` notice may appear, so the panel must not have sent
// a command the reader rejects.
void TestOsdpSession::textOnlyWhereTheReaderHasADisplay()
{
    QFETCH(bool, display);
    QFETCH(QByteArray, asked);
    QFETCH(QByteArray, shown);
    DeviceSettings device = deviceWith(kKey);
    device.textOutput = display;
    Line line(panelWith(kKey), device);
    QVERIFY(line.runUntil([&] { return line.onlineSecurely(); }));
    QCOMPARE(line.panel.hasTextOutput(), display);
    line.device.takeNotices();
    line.panel.queueText(asked, 2);
    line.panel.queueBuzzer(1);
    QList<DeviceNotice> notices;
    QVERIFY(line.runUntil([&] {
        notices += line.device.takeNotices();
        return std::any_of(notices.cbegin(), notices.cend(),
                           [](const DeviceNotice& n) { return n.kind == DeviceNotice::Kind::Buzzer; });
    }));
    QList<QByteArray> texts;
    for (const DeviceNotice& notice : std::as_const(notices)) {
        QVERIFY(notice.kind != DeviceNotice::Kind::NakSent);
        if (notice.kind == DeviceNotice::Kind::Text)
            texts.append(notice.text);
    }
    QCOMPARE(texts, shown.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{shown});
}

void TestOsdpSession::comSetMovesTheReader_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("askedAt");
    QTest::addColumn<int>("newAddress");
    QTest::addColumn<int>("newSpeed");
    QTest::addColumn<bool>("moved");
    // A keyless reader in install mode can be moved in the clear from the broadcast address. A
    // speed the reader does not support, or a move to address 127, must be refused.
    QTest::newRow("inside the Secure Channel") << kKey << int(kAddress) << 9 << 38400 << true;
    QTest::newRow("a new reader, in the clear, at any address")
        << QByteArray() << int(kBroadcastAddress) << 1 << 19200 << true;
    QTest::newRow("a speed the reader lacks") << kKey << int(kAddress) << 9 << 12345 << false;
    QTest::newRow("the configuration address") << kKey << int(kAddress) << 127 << 9600 << false;
}

// The panel uses Secure Channel only when it has a key, and the reader is put in install mode only
// when it has none. Once the request ends, as done or failed, the reader's address, its `ComSet`
// notice and the result's address and speed must agree with `moved`.
void TestOsdpSession::comSetMovesTheReader()
{
    QFETCH(QByteArray, key);
    QFETCH(int, askedAt);
    QFETCH(int, newAddress);
    QFETCH(int, newSpeed);
    QFETCH(bool, moved);
    ControlPanelSettings panel = panelWith(key, !key.isEmpty());
    panel.address = quint8(askedAt);
    Line line(panel, deviceWith(key, true, key.isEmpty()));
    QVERIFY(line.runUntil([&] { return line.panel.isOnline(); }));
    QCOMPARE(line.panel.isSecure(), !key.isEmpty());
    line.device.takeNotices();
    line.panel.requestComSet(quint8(newAddress), quint32(newSpeed));
    QVERIFY(line.runUntil([&] { return line.has(Kind::ComSetDone) || line.has(Kind::ComSetFailed); }));
    QCOMPARE(line.has(Kind::ComSetDone), moved);
    QCOMPARE(line.device.address(), moved ? quint8(newAddress) : kAddress);
    const QList<DeviceNotice> notices = line.device.takeNotices();
    const auto comSet = std::find_if(notices.cbegin(), notices.cend(), [](const DeviceNotice& n) {
        return n.kind == DeviceNotice::Kind::ComSet;
    });
    QCOMPARE(comSet != notices.cend(), moved);
    if (!moved)
        return;
    const auto done = std::find_if(line.results.cbegin(), line.results.cend(),
                                   [](const ControlPanelResult& r) { return r.kind == Kind::ComSetDone; });
    QCOMPARE(int(done->comAddress), newAddress);
    QCOMPARE(done->comSpeed, quint32(newSpeed));
    QCOMPARE(comSet->speed, quint32(newSpeed));
    // A control panel at the new address links with it from the start.
    ControlPanelSettings there = panelWith(key, !key.isEmpty());
    there.address = quint8(newAddress);
    Line after(there, deviceWith(key));
    // The moved reader is copied into a fresh line whose panel uses the new address, and the two
    // must link from the start.
    after.device = line.device;
    QVERIFY(after.runUntil([&] { return after.panel.isOnline(); }));
}

void TestOsdpSession::localStatusAtEachLink_data()
{
    QTest::addColumn<bool>("tamper");
    QTest::newRow("closed") << false;
    QTest::newRow("tampered with") << true;
}

// The tamper flag given to the reader must come back in the `LocalStatus` result. Two more seconds
// of polling must not bring a second one.
void TestOsdpSession::localStatusAtEachLink()
{
    QFETCH(bool, tamper);
    DeviceSettings device = deviceWith(kKey);
    device.tamper = tamper;
    Line line(panelWith(kKey), device);
    QVERIFY(line.runUntil([&] { return line.has(Kind::LocalStatus); }));
    QVERIFY(line.onlineSecurely());
    const auto status = std::find_if(line.results.cbegin(), line.results.cend(),
                                     [](const ControlPanelResult& r) { return r.kind == Kind::LocalStatus; });
    QCOMPARE(status->tamper, tamper);
    QVERIFY(!status->powerFailure);
    // Asked once a link, not at every poll.
    line.runUntil([] { return false; }, 2000);
    QCOMPARE(line.count(Kind::LocalStatus), 1);
}

// Runs the tests without a GUI application. The `.moc` include is needed because the `Q_OBJECT`
// class is declared in this source file.
QTEST_GUILESS_MAIN(TestOsdpSession)
#include "tst_osdpsession.moc"
