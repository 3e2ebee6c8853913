#pragma once

#include "data/ProgramFolder.h"

#include <QByteArrayView>
#include <QImage>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QThreadPool;

namespace corvane {
class WaitsInProgress;
}

namespace corvane::PhotoLoader {

// Users/<ssn>.jpg, or nothing when the number is no plain file name (a path separator, "." or "..",
// a control character, or empty): such a value must never reach the file system.
std::optional<QString> personPhotoPath(const ProgramFolder& folder, const QString& ssn);

// The person's photo file: Users/<ssn>.jpg when it exists, else the one file in Users/ whose name
// equals "<ssn>.jpg" ignoring case (photo folders copied from Windows shares keep "S-1001.JPG").
// Nothing when neither exists or the number is no plain file name.
std::optional<QString> findPersonPhoto(const ProgramFolder& folder, const QString& ssn);

// What the markers of a JPEG say before anything is decoded.
struct JpegLayout
{
    bool isJpeg = false;      // starts with a start-of-image marker
    bool complete = false;    // the first image's end-of-image marker is there; what follows is ignored
    QSize frameSize;          // from the frame header; invalid when there is none
    bool progressive = false; // a progressive frame header
    int scans = 0;            // start-of-scan markers before the end-of-image marker
    // What the decoder keeps for the whole image when it must read several scans before any line
    // is final (64 coefficients of 2 bytes per block and component).
    qint64 coefficientBytes = 0;
};
JpegLayout inspectJpeg(QByteArrayView data);

// A picture announcing more pixels than this is refused before decoding (a 30000 x 30000 header
// would otherwise ask for gigabytes). Cameras and phones stay well below it.
inline constexpr qint64 kMaxPixels = 120LL * 1000 * 1000;

// Every scan is one more pass over the whole image: cameras and editors write at most a dozen or
// so, while a small file of thousands of scans keeps a decoder busy for minutes.
inline constexpr int kMaxScans = 100;

// A progressive or multi-scan JPEG is held whole in memory while it is decoded. This allows a
// 26-megapixel photo at full colour resolution (53 at the usual halved colour), far below what
// the station may use.
inline constexpr qint64 kMaxDecodeBytes = 160LL * 1024 * 1024;

// A decoded picture, or why a file that is there is not shown (empty for a missing file).
struct Decoded
{
    QImage image;
    QString refusal;
};

// Decodes a picture at the size it is shown, so a huge photo costs no more than a small one, and
// upright as its EXIF orientation says. A missing, unreadable, cut-off or oversized file, or one
// over the scan or memory bound, gives a null image. Safe on any thread.
Decoded decodeForDisplay(const QString& path, const QSize& shownSize);
QImage loadForDisplay(const QString& path, const QSize& shownSize);

// A decode that takes longer than this is given up (the picture is not shown); the photo thread
// finishes it and drops the result.
inline constexpr int kDecodeBoundMs = 4000;

// The threads the station's photos are decoded on, off the window's thread. Whoever starts the
// station makes them once and hands them on with its services. A decode is awaited in a wait of
// `waits`, which must outlive them.
class PhotoThreads
{
public:
    explicit PhotoThreads(WaitsInProgress& waits);
    // Waits up to kDecodeBoundMs for decodes given up on (unless the application's end already did);
    // one that still runs then is left to finish unseen, and its threads with it.
    ~PhotoThreads();
    PhotoThreads(const PhotoThreads&) = delete;
    PhotoThreads& operator=(const PhotoThreads&) = delete;

    // decodeForDisplay on a photo thread, awaited: the window keeps painting and the links keep
    // their heartbeats meanwhile, while reader events wait their turn. Gives up after `boundMs`.
    QCoro::Task<Decoded> decode(QString path, QSize shownSize, int boundMs = kDecodeBoundMs);

    // Tests hold a decode on the photo thread with this (called there before each decode).
    void setDecodeStartingHook(std::function<void()> hook);

private:
    struct Decodes;
    WaitsInProgress& m_waits;
    // Shared with the decodes under way, which may outlive the threads' owner.
    std::shared_ptr<Decodes> m_decodes;
    std::unique_ptr<QThreadPool> m_pool;
    std::function<void()> m_decodeStartingHook;
};

// Where a pane's photos come from: the station folder's Users/ and its no-photo picture, decoded on
// the station's photo threads.
struct PhotoSource
{
    ProgramFolder folder;
    PhotoThreads* threads = nullptr;
};

// The person's photo if it exists and reads, else the no-photo picture (null if that fails too).
// Decoded off the window's thread; a photo that is there but not shown is journaled once.
QCoro::Task<QImage> personPhotoOrNoPhoto(PhotoSource photos, QString ssn, QSize shownSize);

// The no-photo picture at the shown size, decoded as a person's photo is.
QCoro::Task<QImage> noPhoto(PhotoSource photos, QSize shownSize);

} // namespace corvane::PhotoLoader
