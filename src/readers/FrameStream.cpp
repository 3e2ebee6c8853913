#include "readers/FrameStream.h"

#include <QAbstractSocket>

namespace corvane::reader {

void LinkInput::limitReadBuffer(QAbstractSocket& socket)
{
    socket.setReadBufferSize(kMaxFrameSize * 64);
}

LinkInput::Result LinkInput::read(QIODevice& device, const std::function<bool(const Frame&)>& handle)
{
    while (device.bytesAvailable() > 0) {
        Frame frame;
        DecodeStatus status = m_reader.next(device.read(kMaxFrameSize), &frame);
        while (status == DecodeStatus::Ok) {
            m_sinceHeard.start();
            if (!handle(frame))
                return Result::Read;
            status = m_reader.next({}, &frame);
        }
        if (status == DecodeStatus::Malformed)
            return m_reader.otherVersion() ? Result::OtherVersion : Result::Malformed;
    }
    return Result::Read;
}

void LinkInput::forgiveStall()
{
    if (m_sinceHeard.isValid())
        m_sinceHeard.start();
}

} // namespace corvane::reader
