#include "readers/FrameStream.h"

#include <QIODevice>

namespace corvane::reader {

bool readFrames(QIODevice& device, FrameReader& reader, const std::function<bool(const Frame&)>& handle)
{
    while (device.bytesAvailable() > 0) {
        Frame frame;
        DecodeStatus status = reader.next(device.read(kMaxFrameSize), &frame);
        while (status == DecodeStatus::Ok) {
            if (!handle(frame))
                return true;
            status = reader.next({}, &frame);
        }
        if (status == DecodeStatus::Malformed)
            return false;
    }
    return true;
}

} // namespace corvane::reader
