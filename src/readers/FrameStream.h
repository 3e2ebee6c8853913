#pragma once

#include "readers/ReaderProtocol.h"

#include <functional>

class QIODevice;

namespace corvane::reader {

// Reads what `device` holds, at most one frame's worth at a time so the reader's buffer stays
// bounded, and hands each whole frame to `handle`. Stops when the device is empty or `handle`
// answers false; after a false answer neither `device` nor `reader` is touched again, so the
// handler may destroy their owner. Returns false when the bytes can never become a valid frame.
bool readFrames(QIODevice& device, FrameReader& reader, const std::function<bool(const Frame&)>& handle);

} // namespace corvane::reader
