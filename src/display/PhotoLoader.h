#pragma once

#include <QByteArrayView>
#include <QImage>
#include <QSize>
#include <QString>
#include <optional>

namespace corvane::PhotoLoader {

// Users/<ssn>.jpg, or nothing when the number is no plain file name (a path separator, "." or "..",
// a control character, or empty): such a value must never reach the file system.
std::optional<QString> personPhotoPath(const QString& ssn);

// The person's photo file: Users/<ssn>.jpg when it exists, else the one file in Users/ whose name
// equals "<ssn>.jpg" ignoring case (photo folders copied from Windows shares keep "S-1001.JPG").
// Nothing when neither exists or the number is no plain file name.
std::optional<QString> findPersonPhoto(const QString& ssn);

// What the markers of a JPEG say before anything is decoded.
struct JpegLayout
{
    bool isJpeg = false;   // starts with a start-of-image marker
    bool complete = false; // the first image's end-of-image marker is there; what follows is ignored
    QSize frameSize;       // from the frame header; invalid when there is none
};
JpegLayout inspectJpeg(QByteArrayView data);

// A picture announcing more pixels than this is refused before decoding (a 30000 x 30000 header
// would otherwise ask for gigabytes). Cameras and phones stay well below it.
inline constexpr qint64 kMaxPixels = 120LL * 1000 * 1000;

// Decodes a picture at the size it is shown, so a huge photo costs no more than a small one, and
// upright as its EXIF orientation says. A missing, unreadable, cut-off or oversized file gives a
// null image.
QImage loadForDisplay(const QString& path, const QSize& shownSize);

// The person's photo if it exists and reads, else the no-photo picture (null if that fails too).
QImage personPhotoOrNoPhoto(const QString& ssn, const QSize& shownSize);

} // namespace corvane::PhotoLoader
