// libFuzzer target for the OSDP frame parser; scripts/fuzz builds and runs it.
#include "osdp/Frame.h"

#include <cstddef>
#include <cstdint>

using namespace corvane::osdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte sets how the bytes arrive: in pieces of 1 to 16.
    const size_t piece = (data[0] & 0x0F) + 1;
    const QByteArrayView input(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    FrameParser parser;
    for (qsizetype at = 0; at < input.size(); at += qsizetype(piece)) {
        const QList<ParsedFrame> frames =
            parser.feed(input.sliced(at, qMin<qsizetype>(qsizetype(piece), input.size() - at)));
        for (const ParsedFrame& parsed : frames) {
            if (parsed.error != FrameError::None)
                continue;
            if (parsed.bytes.size() > kMaxFrameSize)
                __builtin_trap();
            // What parsed must encode to the very bytes it came from.
            if (encodeFrame(parsed.frame).sliced(1) != parsed.bytes)
                __builtin_trap();
        }
    }
    return 0;
}
