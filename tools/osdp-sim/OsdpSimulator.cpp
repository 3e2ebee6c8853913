/*
 * Simulates OSDP readers that share one tty, each one an osdp::Device kept under its bus address.
 * Bytes from the port pass through one frame parser. Each good command frame goes to the device at
 * its address; the reply is written back on the port, and the device's notices become printed
 * lines through the said signal. Text commands reach command(), which queues reads or faults on a
 * chosen device, or asks for poll timing or a command count. When a device changes its address or
 * speed, the map is re-keyed or the port is retuned.
 */
#include "OsdpSimulator.h"

#include "readers/TtyPort.h"

#include <QStringList>

using namespace Qt::StringLiterals;

namespace corvane::sim {

namespace {

// If more than 20 ms pass without a byte, any partial frame is dropped and the next bytes start a
// fresh one.
constexpr int kInterCharacterTimeoutMs = 20;

} // namespace

OsdpSimulator::OsdpSimulator(TtyPort* port, const QList<osdp::DeviceSettings>& devices, QObject* parent)
    : QObject(parent), m_port(port)
{
    // emplace keeps the first device when two settings share an address.
    for (const osdp::DeviceSettings& settings : devices)
        m_devices.emplace(settings.address, std::make_unique<osdp::Device>(settings));
    // The clock starts before any bytes can arrive, because onReceived measures the gaps between
    // bytes and between polls against it.
    m_clock.start();
    connect(m_port, &TtyPort::received, this, &OsdpSimulator::onReceived);
}

void OsdpSimulator::say(quint8 address, const QString& text)
{
    // The address prefix appears only when there is more than one device: "@3 led red" in that
    // case, plain "led red" with a single device.
    emit said(m_devices.size() > 1 ? u"@%1 %2"_s.arg(address).arg(text) : text);
}

void OsdpSimulator::report(quint8 address, const QList<osdp::DeviceNotice>& notices)
{
    using Kind = osdp::DeviceNotice::Kind;
    for (const osdp::DeviceNotice& notice : notices) {
        switch (notice.kind) {
        case Kind::SecureChannelUp:
            say(address, u"secure channel established"_s);
            break;
        case Kind::Led:
            say(address, notice.value == int(osdp::LedColour::Green) ? u"led green"_s
                         : notice.value == int(osdp::LedColour::Red) ? u"led red"_s
                                                                     : u"led colour %1"_s.arg(notice.value));
            break;
        case Kind::Buzzer:
            say(address, u"buzzer %1"_s.arg(notice.value));
            break;
        case Kind::Keyset:
            say(address, u"keyset: a new key was set"_s);
            break;
        case Kind::NakSent:
            say(address, u"nak sent %1"_s.arg(notice.value));
            break;
        case Kind::BusySent:
            say(address, u"busy sent"_s);
            break;
        case Kind::BadMacSent:
            say(address, u"bad mac sent"_s);
            break;
        case Kind::Restarted:
            say(address, u"restart (sequence 0)"_s);
            break;
        case Kind::KeysetAnswerLost:
            say(address, u"keyset: a new key was set, its answer lost"_s);
            break;
        case Kind::Text:
            say(address, u"text: "_s + QString::fromLatin1(notice.text));
            break;
        // setSpeed runs after onReceived has already handed the reply to the port at the old
        // speed. The comset line is said even when setSpeed fails, after the error line.
        case Kind::ComSet: {
            QString error;
            if (!m_port->setSpeed(int(notice.speed), &error))
                say(address, u"error: %1"_s.arg(error));
            say(address, u"comset: address %1, %2 bit/s"_s.arg(notice.value).arg(notice.speed));
            break;
        }
        }
    }
}

void OsdpSimulator::onReceived(const QByteArray& bytes)
{
    // A pseudo-terminal carries bytes whatever the speed: the readers hear a control panel at another
    // speed as a real one would, as noise that makes no frame.
    if (const int lineSpeed = m_port->lineSpeed(); lineSpeed != 0 && lineSpeed != m_port->speed()) {
        // std::exchange reports each new wrong speed once, so further bytes at the same speed stay
        // quiet. Because m_heardSpeed is reset to 0 below, the same wrong speed is reported again
        // if the line was right in between.
        if (std::exchange(m_heardSpeed, lineSpeed) != lineSpeed)
            emit said(u"line at %1 bit/s, not %2: nothing understood"_s.arg(lineSpeed).arg(m_port->speed()));
        return;
    }
    m_heardSpeed = 0;
    // m_lastByteAt starts at 0, so the first bytes more than 20 ms after the start also reset the
    // parser, which has nothing to lose at that point.
    const qint64 now = m_clock.elapsed();
    if (now - m_lastByteAt > kInterCharacterTimeoutMs)
        m_parser.reset();
    m_lastByteAt = now;
    for (const osdp::ParsedFrame& parsed : m_parser.feed(bytes)) {
        // Frames with errors are skipped, and so are replies, such as those from other readers on
        // the line.
        if (parsed.error != osdp::FrameError::None || parsed.frame.isReply)
            continue;
        // Every good command is counted, even one sent to an address no device has, because the
        // count comes before the lookup. The message is said once, when the count reaches zero,
        // and not again until count-commands is given again.
        if (m_commandsLeft > 0 && --m_commandsLeft == 0)
            emit said(u"%1 commands seen"_s.arg(m_commandsToCount));
        auto found = m_devices.find(parsed.frame.address);
        // The configuration address reaches the one device on the line.
        if (parsed.frame.address == osdp::kBroadcastAddress && m_devices.size() == 1)
            found = m_devices.begin();
        if (found == m_devices.end())
            continue;
        if (parsed.frame.code == osdp::cmd::kPoll) {
            // The first poll to an address only records its time, since last starts at 0; each
            // later poll adds a gap. For example, polls at 1000, 1200 and 1410 ms give gaps of 200
            // and 210.
            auto& [last, gaps] = m_polls[found->first];
            if (last > 0)
                gaps.append(now - last);
            last = now;
        }
        const QByteArray reply = found->second->handle(parsed);
        if (!reply.isEmpty())
            m_port->write(reply);
        report(found->first, found->second->takeNotices());
        // The device may now report another address. It is then moved to that key, unless another
        // device already holds it, in which case it stays under the old key. Its poll record stays
        // under the old address either way.
        const quint8 now = found->second->address();
        if (now != found->first && m_devices.count(now) == 0) {
            std::unique_ptr<osdp::Device> moved = std::move(found->second);
            m_devices.erase(found);
            m_devices.emplace(now, std::move(moved));
        }
    }
}

void OsdpSimulator::sayPollGaps()
{
    // Says "poll gaps @0: 200 210" for each address, or "poll gaps @0:" when no gaps were seen. It
    // then clears the gaps but keeps the last poll time, so the next gap is measured across the
    // request.
    for (auto& [address, polls] : m_polls) {
        QStringList gaps;
        for (qint64 gap : std::as_const(polls.second))
            gaps << QString::number(gap);
        emit said(u"poll gaps @%1:%2%3"_s.arg(address).arg(gaps.isEmpty() ? u""_s : u" "_s, gaps.join(u' ')));
        polls.second.clear();
    }
}

bool OsdpSimulator::command(const QString& line)
{
    // simplified() also drops a trailing carriage return and collapses repeated spaces, so the
    // words compare exactly.
    QStringList words = line.simplified().split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return true;
    // Without @ADDR, the command goes to the lowest address, which is the first key of the ordered
    // map.
    quint8 address = m_devices.begin()->first;
    if (words.first().startsWith(u'@')) {
        bool ok = false;
        const uint given = words.takeFirst().mid(1).toUInt(&ok);
        // The given > kBroadcastAddress test is needed because quint8 truncates: without it "@259"
        // would reach the device at 3. A bare "@" fails the number parse.
        if (!ok || m_devices.count(quint8(given)) == 0 || given > osdp::kBroadcastAddress) {
            emit said(u"error: no reader at that address"_s);
            return true;
        }
        address = quint8(given);
    }
    if (words.isEmpty())
        return true;
    // poll-gaps and count-commands ignore any @ADDR. A count-commands with a bad or non-positive
    // count falls through to the verbs below and ends as an unknown command.
    if (words.size() == 1 && words.first() == u"poll-gaps") {
        sayPollGaps();
        return true;
    }
    if (words.size() == 2 && words.first() == u"count-commands") {
        bool ok = false;
        const int count = words[1].toInt(&ok);
        if (ok && count > 0) {
            m_commandsToCount = count;
            m_commandsLeft = count;
            return true;
        }
    }
    osdp::Device& device = *m_devices.at(address);
    const QString verb = words.first();
    bool ok1 = true;
    bool ok2 = true;
    if (verb == u"quit") {
        return false;
    } else if (verb == u"card" && words.size() == 2) {
        const quint32 number = words[1].toUInt(&ok1);
        if (ok1) {
            // The number is queued as 32 raw bits.
            device.queueCard(osdp::encodeRawBits(number, 32));
            say(address, u"card %1 queued"_s.arg(number));
        }
    } else if (verb == u"wiegand" && words.size() == 3) {
        const uint facility = words[1].toUInt(&ok1);
        const uint card = words[2].toUInt(&ok2);
        // The facility code must fit in 8 bits and the card number in 16, which is what a 26-bit
        // Wiegand read carries.
        ok1 = ok1 && ok2 && facility <= 0xFF && card <= 0xFFFF;
        if (ok1) {
            device.queueCard(osdp::encodeWiegand26(quint8(facility), quint16(card)));
            say(address, u"wiegand %1 %2 queued"_s.arg(facility).arg(card));
        }
    } else if (verb == u"raw" && words.size() == 3) {
        // Bits as a reader sends them, left-justified hexadecimal: a read no card rule may trust.
        const int bitCount = words[1].toInt(&ok1);
        const QByteArray bits = QByteArray::fromHex(words[2].toLatin1());
        // There must be exactly (BITS+7)/8 bytes: "raw 26 ABCDEF00" passes with 4 bytes, while
        // "raw 26 ABCDEF" fails. Counting the digits as well refuses an odd digit and any
        // character that fromHex would skip.
        ok1 = ok1 && bitCount > 0 && bits.size() == (bitCount + 7) / 8 && words[2].size() == 2 * bits.size();
        if (ok1) {
            device.queueCard({osdp::kFormatRaw, bitCount, bits});
            say(address, u"raw %1 queued"_s.arg(bitCount));
        }
    } else if (verb == u"keypad" && words.size() == 2) {
        device.queueKeypad(words[1].toLatin1());
        say(address, u"keypad queued"_s);
    } else if (verb == u"tamper" && words.size() == 2 && (words[1] == u"on" || words[1] == u"off")) {
        device.setTamper(words[1] == u"on");
        say(address, u"tamper %1"_s.arg(words[1]));
    } else if (verb == u"silent") {
        device.setSilent(true);
        say(address, u"silent"_s);
    } else if (verb == u"resume") {
        device.setSilent(false);
        say(address, u"resumed"_s);
    } else if (verb == u"nak") {
        device.nakNext();
        say(address, u"nak next"_s);
    } else if (verb == u"bad-mac") {
        device.badMacNext();
        say(address, u"bad mac next"_s);
    } else if (verb == u"busy") {
        device.busyNext();
        say(address, u"busy next"_s);
    } else if (verb == u"replace" && (words.size() == 2 || words.size() == 3)) {
        const quint32 serial = words[1].toUInt(&ok1);
        const QByteArray uid = words.size() == 3 ? QByteArray::fromHex(words[2].toLatin1()) : QByteArray();
        // A UID, when given, is exactly 16 hex digits. The rest of the identity is kept; only the
        // serial number changes.
        ok1 = ok1 && (words.size() == 2 || (uid.size() == 8 && words[2].size() == 16));
        if (ok1) {
            osdp::DeviceIdentity identity = device.identity();
            identity.serialNumber = serial;
            device.replace(identity, uid);
            say(address, u"replaced: serial number %1"_s.arg(serial));
        }
    } else if (verb == u"lose-keyset-answer") {
        device.loseKeysetAnswer();
        say(address, u"keyset answer to be lost"_s);
    } else {
        ok1 = false;
    }
    // Bad arguments to a known verb get the same unknown-command error as an unknown verb. Only
    // quit returns false.
    if (!ok1)
        emit said(u"error: unknown command: %1"_s.arg(line.simplified()));
    return true;
}

} // namespace corvane::sim
