// libFuzzer target for the reader frame decoder; scripts/fuzz builds and runs it.
#include "FrameFuzz.h"

#include <QRandomGenerator>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A key chosen at start-up: no input in any corpus can carry a valid MAC for it.
    static const QByteArray key = [] {
        QByteArray bytes(corvane::reader::kMacSize, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        return bytes;
    }();
    corvane::reader::Session session(key, corvane::reader::Direction::StationToDevice);
    if (corvane::test::feedFrames(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)),
                                  session) != 0)
        __builtin_trap();
    return 0;
}
