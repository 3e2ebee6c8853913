// libFuzzer target for the control panel's session fed arbitrary replies, in the clear and through a
// Secure Channel established first; scripts/fuzz builds and runs it.
#include "osdp/ControlPanel.h"
#include "osdp/Device.h"

#include <cstddef>
#include <cstdint>

using namespace corvane::osdp;

namespace {

constexpr quint8 kAddress = 3;

void linkSecurely(ControlPanelSession& panel, qint64& now)
{
    DeviceSettings settings;
    settings.address = kAddress;
    settings.key = QByteArray(kKeySize, '\x11');
    Device device(settings);
    FrameParser toDevice;
    FrameParser toPanel;
    for (int i = 0; i < 20 && !panel.isSecure(); ++i) {
        now += 50;
        QByteArray reply;
        for (const ParsedFrame& frame : toDevice.feed(panel.nextCommand(now)))
            reply = device.handle(frame);
        const QList<ParsedFrame> frames = toPanel.feed(reply);
        if (frames.isEmpty())
            panel.replyMissing(now);
        else
            panel.replyReceived(frames.first(), now);
    }
    if (!panel.isSecure())
        __builtin_trap();
    panel.takeResults();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    ControlPanelSettings settings;
    settings.address = kAddress;
    settings.key = QByteArray(kKeySize, '\x11');
    settings.secureChannel = data[0] & 0x01;
    ControlPanelSession panel(settings);
    qint64 now = 0;
    if (settings.secureChannel && (data[0] & 0x02))
        linkSecurely(panel, now);
    // The rest: replies, each a length byte and that many bytes, the frame's address and sequence
    // set to the ones expected when the second flag asks for it.
    const bool fixHeader = data[0] & 0x04;
    size_t at = 1;
    FrameParser parser;
    while (at < size) {
        now += 60;
        QByteArray command = panel.nextCommand(now);
        if (command.isEmpty())
            continue;
        const size_t length = data[at++];
        QByteArray reply(reinterpret_cast<const char*>(data) + at, qsizetype(qMin(length, size - at)));
        at += size_t(reply.size());
        if (fixHeader && reply.size() >= 6) {
            reply[2] = char(kAddress | kReplyBit);
            reply[5] = char((quint8(reply[5]) & ~control::kSequenceMask) |
                            (quint8(command[5]) & control::kSequenceMask));
        }
        parser.reset();
        bool answered = false;
        // As the bus does: only a reply from this reader's address reaches its session.
        for (const ParsedFrame& frame : parser.feed(reply)) {
            if (frame.error == FrameError::None && frame.frame.isReply && frame.frame.address == kAddress &&
                !answered) {
                panel.replyReceived(frame, now);
                answered = true;
            }
        }
        if (!answered)
            panel.replyMissing(now + 200);
        for (const ControlPanelResult& result : panel.takeResults()) {
            // Nothing a device sends outside the Secure Channel may come out as a card or keys.
            if ((result.kind == ControlPanelResult::Kind::Card ||
                 result.kind == ControlPanelResult::Kind::Keypad) &&
                settings.secureChannel)
                __builtin_trap();
        }
    }
    return 0;
}
