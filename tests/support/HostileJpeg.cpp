/*
 * Builds hostile JPEG inputs by editing the bytes of a file that Qt's JPEG writer produced.
 * frameHeader walks the marker segments to find the size fields to overwrite, while withScans and
 * headersThenNoise cut the file at its scan markers and append copies of a scan or noise. Each
 * function returns an empty array when a marker it needs is missing.
 */
#include "support/HostileJpeg.h"

#include <QBuffer>
#include <QImageWriter>

namespace corvane::test {
namespace {

// Where the marker segment starting at `at` ends (its two-byte length follows the marker).
qsizetype segmentEnd(const QByteArray& jpeg, qsizetype at)
{
    // The big-endian length counts its own two bytes but not the marker, so a marker at 2 with
    // length 16 ends at 20.
    const int length = (uchar(jpeg[at + 2]) << 8) | uchar(jpeg[at + 3]);
    return at + 2 + length;
}

// Walks the marker segments, so bytes inside a table that look like a marker are never taken.
qsizetype frameHeader(const QByteArray& jpeg)
{
    // Offset 2 skips the FF D8 start-of-image marker, which has no length field.
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF) {
        const uchar marker = uchar(jpeg[at + 1]);
        // 0xC0 to 0xC2 are the baseline, extended and progressive frame headers.
        if (marker >= 0xC0 && marker <= 0xC2)
            return at;
        // Reaching the start of scan first means no frame header comes before the image data.
        if (marker == 0xDA)
            return -1;
        at = segmentEnd(jpeg, at);
    }
    return -1;
}

} // namespace

QByteArray progressiveJpeg(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.setQuality(90);
    writer.write(image);
    return bytes;
}

QByteArray withScans(const QByteArray& jpeg, int scans)
{
    const qsizetype end = jpeg.lastIndexOf(QByteArrayLiteral("\xFF\xD9"));
    const qsizetype lastScan = jpeg.lastIndexOf(QByteArrayLiteral("\xFF\xDA"));
    if (end < 0 || lastScan < 0 || lastScan > end)
        return {};
    const int present = int(jpeg.count(QByteArrayLiteral("\xFF\xDA")));
    const QByteArray scan = jpeg.mid(lastScan, end - lastScan);
    QByteArray bytes = jpeg.left(end);
    bytes.reserve(bytes.size() + scan.size() * std::max(0, scans - present) + 2);
    // When `scans` is not above the number of scans present, the loop adds nothing and the file
    // comes back unchanged.
    for (int i = present; i < scans; ++i)
        bytes += scan;
    return bytes + QByteArrayLiteral("\xFF\xD9");
}

QByteArray announcing(const QByteArray& jpeg, int width, int height)
{
    QByteArray bytes = jpeg;
    const qsizetype sof = frameHeader(bytes);
    if (sof < 0)
        return {};
    // After the marker come the length (2 bytes), precision (1), height (2) and width (2), so a
    // height of 40000 is written as 0x9C, then 0x40.
    bytes[sof + 5] = char(height >> 8);
    bytes[sof + 6] = char(height & 0xFF);
    bytes[sof + 7] = char(width >> 8);
    bytes[sof + 8] = char(width & 0xFF);
    return bytes;
}

QByteArray headersThenNoise(const QByteArray& jpeg, int bytes)
{
    const qsizetype scan = jpeg.indexOf(QByteArrayLiteral("\xFF\xDA"));
    if (scan < 0)
        return {};
    QByteArray noise(bytes, '\0');
    // The seed is fixed, so every run produces the same noise.
    quint32 state = 12345;
    for (char& byte : noise) {
        state = state * 1103515245u + 12345u;
        byte = char((state >> 16) % 0xFF); // never 0xFF: no marker, so no end either
    }
    return jpeg.left(segmentEnd(jpeg, scan)) + noise;
}

} // namespace corvane::test
