/*
 * Checks each of the two gates' readers as the station would link them, printing one line per gate
 * and, for a failed gate, the reason on the error stream. The stored kind picks the test: an OSDP
 * reader is probed on its bus and, when silent, at each other speed; a serial card reader only has
 * its tty opened; any other kind is treated as a network reader. A network reader has its stored
 * address and key checked and is pinged, then a real link is opened and closed. linkProblem and
 * testOsdpReader turn failure causes into cause-first advice. Before returning, the command waits
 * up to a second for lingering links.
 */
#include "Verbs.h"
#include "data/DBConnection.h"
#include "data/SettingsService.h"
#include "data/SettingsStore.h"
#include "net/modPing.h"
#include "readers/OsdpReader.h"
#include "readers/ReaderDevice.h"
#include "readers/ReaderLink.h"
#include "readers/ReaderProtocol.h"
#include "readers/TtyPort.h"
#include "values/ValueRules.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace corvane::SettingsTool {
namespace {

// What the operator reads when a reader's link did not open: the cause first, then what to check.
QString linkProblem(const QString& address, const ReaderDevice& device)
{
    // The text names only the default port because this test dials nothing else.
    const int port = reader::kDefaultPort;
    // Causes with advice of their own return here; the four listed last fall through to the
    // generic text after the switch.
    switch (device.lastFailureCause()) {
    case reader::EndCause::WrongKey:
        return u"key refused: %1 answered on port %2 but the communication key stored here does not match "
               u"the "
               u"one set on the reader."_s.arg(address)
                   .arg(port);
    case reader::EndCause::Busy:
        return u"busy: %1 refused the link (it takes no more links now; another station or tool may hold "
               u"its link). Try again when that link is closed."_s.arg(address);
    case reader::EndCause::Delayed:
        return u"delayed: %1 makes this address wait after a failed handshake (a wrong key was tried from "
               u"here). Check the key, then try again in a minute."_s.arg(address);
    case reader::EndCause::Timeout:
        // Shown in whole seconds, truncated by the integer division.
        return u"time-out: %1 did not complete the link within %2 s (%3)."_s.arg(address)
            .arg(ReaderDevice::kOpenTimeoutMs / 1000)
            .arg(device.lastFailure());
    case reader::EndCause::ClosedByReader:
        return u"closed by the reader: %1 accepted the connection on port %2 and closed it before the link "
               u"opened (%3)."_s.arg(address)
                   .arg(port)
                   .arg(device.lastFailure());
    case reader::EndCause::NothingListening:
        return u"nothing listening: on %1, port %2 is closed (connection refused); the device is up but no "
               u"reader service listens there."_s.arg(address)
                   .arg(port);
    case reader::EndCause::OtherVersion:
        // For another protocol version, the device's failure text stands as the whole message
        // after the address.
        return address + u": "_s + device.lastFailure() + u'.';
    case reader::EndCause::Unreachable:
    case reader::EndCause::ProtocolError:
    case reader::EndCause::ClosedByStation:
    case reader::EndCause::None:
        break;
    }
    return u"the link to %1:%2 did not open: %3."_s.arg(address).arg(port).arg(device.lastFailure());
}

// A reader asked at a speed other than the stored one is given this long to answer.
constexpr int kOtherSpeedSilenceMs = 1500;

// The gate's OSDP reader, as the station would link it: the cause first when it does not link, then
// what to do, then who answered.
std::optional<QString> testOsdpReader(Context& c, const QString& label, const QString& gate,
                                      const GateReaderSettings& s)
{
    using Outcome = OsdpProbe::Outcome;
    // QCoro::waitFor runs the probe to completion before going on, so the gates are tested one
    // after the other.
    const OsdpProbe probe = QCoro::waitFor(probeOsdpReader(c.waits, s));
    const QString place = u"on %1 at %2 bit/s, bus address %3"_s.arg(s.device).arg(s.speed).arg(s.busAddress);
    // Empty when the probe got no identity.
    const QString who = probe.identity ? osdp::identityText(*probe.identity) : QString();
    QString problem;
    switch (probe.outcome) {
    // Only Linked returns no problem; its line goes to out and shows UNPROTECTED in capitals when
    // the Secure Channel is off.
    case Outcome::Linked:
        c.out << label
              << (probe.secure
                      ? u": OSDP reader linked inside the Secure Channel with its key %1; %2.\n"_s
                      : u": OSDP reader linked %1, UNPROTECTED (its Secure Channel is switched off); "
                        u"%2.\n"_s)
                     .arg(place, who)
              << Qt::flush;
        return std::nullopt;
    case Outcome::NoTty:
        problem = u"no tty: %1. Check that the adapter is plugged in and that set-reader was given its "
                  u"name."_s.arg(probe.detail);
        break;
    case Outcome::TtyDoesNotOpen:
        problem = u"the tty does not open: %1."_s.arg(probe.detail);
        break;
    case Outcome::NothingAnswers: {
        problem = u"nothing answers %1 (%2)"_s.arg(place, probe.detail);
        // A reader at another speed hears only noise: asked at each of the others, it says so.
        for (int speed : {9600, 19200, 38400, 57600, 115200}) {
            // The stored speed was just tried; each other speed gets only kOtherSpeedSilenceMs of
            // silence before the next.
            if (speed == s.speed)
                continue;
            GateReaderSettings atSpeed = s;
            atSpeed.speed = speed;
            const OsdpProbe other = QCoro::waitFor(probeOsdpReader(c.waits, atSpeed, kOtherSpeedSilenceMs));
            // A silent bus or a tty problem means nothing was heard at this speed. Any other
            // outcome, a key or pairing failure included, shows a reader is there. Example: stored
            // 9600 and reader at 38400; 19200 stays silent, 38400 answers, and the advice names
            // 38400 for the gate or 9600 for the reader.
            if (other.outcome == Outcome::NothingAnswers || other.outcome == Outcome::NoTty ||
                other.outcome == Outcome::TtyDoesNotOpen)
                continue;
            problem += u": a reader answers at bus address %1 at %2 bit/s%3. Set the gate to that speed "
                       u"(set-reader %4 osdp ... --speed %2) or the reader to %5 bit/s."_s.arg(s.busAddress)
                           .arg(speed)
                           .arg(other.identity ? u" as "_s + osdp::identityText(*other.identity) : QString())
                           .arg(gate)
                           .arg(s.speed);
            // Returning here leaves out the identity line added below for other failures.
            return problem;
        }
        // Reached only when no other speed drew an answer either.
        problem += u": check the reader's bus address, its speed (none of 9600 to 115200 bit/s answers "
                   u"there) and the wiring."_s;
        break;
    }
    case Outcome::AnotherKey:
        problem = u"another key: %1. Pair it again with corvane-settings pair-reader %2, or store the key "
                  u"it has with set-reader-key %2."_s.arg(probe.detail, gate);
        break;
    case Outcome::NoSecureChannel:
        problem = u"no Secure Channel: %1. Replace the reader, or switch the protection off knowingly with "
                  u"set-secure-channel %2 off."_s.arg(probe.detail, gate);
        break;
    case Outcome::NotPaired:
        problem = u"not paired: the gate has no Secure Channel key yet. Put the reader in install mode and "
                  u"run corvane-settings pair-reader %1."_s.arg(gate);
        break;
    case Outcome::NotThePairedReader:
        problem = u"not the reader paired here: it has the key, but its identity (client UID %1) is not "
                  u"the one recorded at pairing (client UID %2, serial number %3). If it is meant to be "
                  u"here, pair it with corvane-settings pair-reader %4."_s.arg(
                      probe.clientUid.isEmpty() ? u"unknown"_s : ValueRules::readerUidHex(probe.clientUid),
                      s.readerUid.isEmpty() ? u"not recorded"_s : ValueRules::readerUidHex(s.readerUid),
                      s.readerSerial ? QString::number(*s.readerSerial) : u"not recorded"_s, gate);
        break;
    case Outcome::NotLinked:
        problem = u"not linked %1: %2."_s.arg(place, probe.detail);
        break;
    }
    // For any other failure, a reader that did answer is named, so the operator sees who is on the
    // bus.
    if (probe.identity)
        problem += u" The reader answers as %1."_s.arg(who);
    return problem;
}

} // namespace

int cmdTestReaders(Context& c, const VerbCall&)
{
    using Kind = GateReaderSettings::Kind;
    if (!openSettings(c))
        return kFailure;
    struct GateRow
    {
        Gate gate;
        QString label;
    };
    const GateRow gates[2] = {{Gate::Entrance, u"Reader 1 (entrance)"_s}, {Gate::Exit, u"Reader 2 (exit)"_s}};
    // Each gate is loaded on its own, so an unreadable row fails only that gate in the loop below.
    SettingsRead<GateReaderSettings> kinds[2] = {c.settings.loadGateReader(gates[0].gate),
                                                 c.settings.loadGateReader(gates[1].gate)};
    // The network readers' addresses and keys, read only when a gate has one.
    std::optional<SettingsRead<ReaderSettings>> stored;
    // The readers row is read at most once, and only when a loaded gate is a network reader; OSDP
    // and serial gates never need it.
    for (const auto& kind : kinds)
        if (!kind.failed() && kind.values.kind == Kind::Network && !stored)
            stored = SettingsStore::readReaders(c.databases.cnSettings());
    // A failed or missing readers row fails the whole command, because a network gate takes its
    // address and key from it.
    if (stored && stored->failed())
        return failWith(c, u"The reader settings could not be read: "_s + stored->error);
    if (stored && !stored->hasRow())
        return failWith(c, u"No readers are configured. Use set-readers first."_s);

    bool allGood = true;
    for (int i = 0; i < 2; ++i) {
        const QString& label = gates[i].label;
        const QString gate = ValueRules::gateName(gates[i].gate);
        // Prints FAILED as the gate's line on out and the reason on err, and marks the run failed
        // while the loop goes on to the other gate.
        auto fail = [&](const QString& message) {
            c.out << label << u": FAILED\n"_s << Qt::flush;
            c.err << u"corvane-settings: "_s << label << u": "_s << message << Qt::endl;
            allGood = false;
        };
        if (kinds[i].failed()) {
            fail(u"its stored reader cannot be read (%1); store it again with set-reader %2."_s.arg(
                kinds[i].error, gate));
            continue;
        }
        const GateReaderSettings& place = kinds[i].values;
        if (place.kind == Kind::Osdp) {
            if (const std::optional<QString> problem = testOsdpReader(c, label, gate, place))
                fail(*problem);
            continue;
        }
        if (place.kind == Kind::SerialLine) {
            // Such a reader answers nothing: opening its tty is all there is to check.
            TtyPort port;
            QString error;
            if (!port.open(place.device, place.speed, &error)) {
                fail(u"serial card reader: cannot open %1: %2."_s.arg(place.device, error));
                continue;
            }
            c.out << label
                  << u": serial card reader: %1 opened at %2 bit/s (it sends card numbers only: "
                     u"present a card to see it read).\n"_s.arg(place.device)
                         .arg(place.speed)
                  << Qt::flush;
            continue;
        }
        // Index 0 is the entrance gate, so it takes the entrance address and key.
        const QString address = i == 0 ? stored->values.IPaddressentrance : stored->values.IPaddressexit;
        const QString storedKey = i == 0 ? stored->values.commkeyentrance : stored->values.commkeyexit;
        // An empty text means the address can be used.
        const QString why = ValueRules::deviceAddressProblemText(address);
        if (!why.isEmpty()) {
            fail(u"its stored address cannot be used. "_s + why + u" Use set-readers."_s);
            continue;
        }
        const auto key = ValueRules::commKeyValue(storedKey);
        if (!key) {
            fail(u"its stored communication key is not a whole 32-bit number. Use set-readers."_s);
            continue;
        }
        // Key 0 is refused unless ReaderDevice allows it, and the message names the variable that
        // does.
        if (*key == 0 && !ReaderDevice::keyZeroAllowed()) {
            fail(u"communication key 0 is refused: give the reader a key of its own and store it with "
                 u"set-readers (or set %1=1 to allow key 0)."_s.arg(
                     QLatin1StringView(ReaderDevice::kAllowKeyZeroVariable)));
            continue;
        }
        // Pinging first tells a reader that is off or at the wrong address apart from one that
        // refuses the link.
        if (!QCoro::waitFor(modPing::PingHost(c.waits, address))) {
            fail(u"probe silent: %1 did not answer the ICMP echo within 500 ms. Check its power, cable and "
                 u"address."_s.arg(address));
            continue;
        }
        // The link itself tells every cause apart; a bare connection first would only cost the
        // reader a half-open handshake.
        ReaderDevice device(c.waits);
        device.SetCommKey(*key);
        // The link is closed right after either outcome; the failure cause stays on device for
        // linkProblem to read.
        const bool linked = QCoro::waitFor(device.OpenLink(address, reader::kDefaultPort));
        device.CloseLink();
        if (!linked) {
            fail(linkProblem(address, device));
            continue;
        }
        c.out << label << u": connected to "_s << address << u':' << reader::kDefaultPort
              << u" with its key.\n"_s << Qt::flush;
    }
    // The readers get their CLOSE before the tool exits.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The loop ends as soon as the 10 ms poll sees ReaderLink::lingering() at 0, or after 1000 ms
    // at the most.
    QEventLoop wait;
    QTimer::singleShot(1000, &wait, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &wait, [&wait] {
        if (ReaderLink::lingering() == 0)
            wait.quit();
    });
    poll.start(10);
    wait.exec();
    // kSuccess only when neither gate called fail.
    return allGood ? kSuccess : kFailure;
}

} // namespace corvane::SettingsTool
