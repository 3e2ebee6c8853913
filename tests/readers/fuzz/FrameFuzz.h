#pragma once

// Shared by the libFuzzer target and the deterministic fuzz test: pushes arbitrary bytes through
// the frame reader, as the socket code does, and every frame it yields through a session whose key
// no input can know.

#include "readers/ReaderProtocol.h"

#include <QByteArrayView>

namespace corvane::test {

// The first byte picks the chunk size the stream is cut into. Returns how many frames passed the
// session's check: anything but 0 means a forged frame was accepted.
inline int feedFrames(QByteArrayView data, reader::Session& session)
{
    using namespace reader;
    if (data.isEmpty())
        return 0;
    const qsizetype chunk = 1 + quint8(data[0]) % kMaxFrameSize;
    data = data.sliced(1);
    FrameReader frames;
    int accepted = 0;
    for (qsizetype at = 0; at < data.size() && !frames.failed(); at += chunk) {
        Frame frame;
        DecodeStatus status = frames.next(data.sliced(at, std::min(chunk, data.size() - at)), &frame);
        while (status == DecodeStatus::Ok) {
            if (frame.body.size() != expectedBodySize(quint8(frame.type)) ||
                frame.header.size() != kHeaderSize)
                __builtin_trap();
            QByteArray payload;
            if (session.open(frame, &payload))
                ++accepted;
            EventValues values{};
            decodeInts(payload, values.data(), kEventValues);
            errorCodeOf(frame);
            status = frames.next({}, &frame);
        }
        if (frames.buffered() > kMaxFrameSize)
            __builtin_trap();
    }
    return accepted;
}

} // namespace corvane::test
