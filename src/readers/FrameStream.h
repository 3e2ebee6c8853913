#pragma once

#include "readers/ReaderProtocol.h"

#include <QElapsedTimer>
#include <functional>

class QAbstractSocket;
class QIODevice;

namespace corvane::reader {

// The receiving half of one end of a link: whole frames out of the socket's bytes, and when the
// peer was last heard. The station's link and the emulator's device link both read through it.
class LinkInput
{
public:
    // Keeps what the socket holds unread to what the input takes in 64 reads.
    static void limitReadBuffer(QAbstractSocket& socket);

    enum class Result
    {
        Read,         // every whole frame was handed on, or the handler stopped the reading
        Malformed,    // the bytes can never become a valid frame
        OtherVersion, // the peer speaks another version of the protocol: otherVersion()
    };
    // Reads what `device` holds, at most one frame's worth at a time so the buffer stays bounded,
    // and hands each whole frame to `handle`, the peer counting as heard. Stops when the device is
    // empty or `handle` answers false; after a false answer neither `device` nor this input is
    // touched again, so the handler may destroy their owner.
    Result read(QIODevice& device, const std::function<bool(const Frame&)>& handle);
    quint8 otherVersion() const { return m_reader.otherVersion(); }

    // Milliseconds since the last frame came (meaningless before the first one).
    qint64 silentForMs() const { return m_sinceHeard.elapsed(); }
    // After a stall of this thread the peer's frames may be waiting unread: the stall is not its silence.
    void forgiveStall();

private:
    FrameReader m_reader;
    QElapsedTimer m_sinceHeard;
};

} // namespace corvane::reader
