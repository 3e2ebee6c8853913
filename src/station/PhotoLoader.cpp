#include "station/PhotoLoader.h"

#include "eventloop/AsyncWait.h"
#include "journal/Journal.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <utility>

using namespace Qt::StringLiterals;

namespace corvane::PhotoLoader {

std::optional<QString> personPhotoPath(const ProgramFolder& folder, const QString& ssn)
{
    if (ssn.isEmpty() || ssn == u"."_s || ssn == u".."_s || ssn.size() > 200)
        return std::nullopt;
    for (const QChar c : ssn) {
        if (c == u'/' || c == u'\\' || c.category() == QChar::Other_Control || c.unicode() == 0x7F)
            return std::nullopt;
    }
    return QDir(folder.usersFolder()).filePath(ssn + u".jpg"_s);
}

std::optional<QString> findPersonPhoto(const ProgramFolder& folder, const QString& ssn)
{
    const auto exact = personPhotoPath(folder, ssn);
    if (!exact)
        return std::nullopt;
    if (QFileInfo(*exact).isFile())
        return exact;
    // Compared name by name: a glob filter would read "*" or "[" in a number as a pattern.
    const QString wanted = ssn + u".jpg"_s;
    QString chosen;
    QDirIterator entries(folder.usersFolder(), QDir::Files | QDir::Hidden | QDir::System);
    while (entries.hasNext()) {
        entries.next();
        const QString name = entries.fileName();
        if (name.compare(wanted, Qt::CaseInsensitive) != 0)
            continue;
        // Several spellings of one name: the same one every time.
        if (chosen.isEmpty() || name < chosen)
            chosen = name;
    }
    if (chosen.isEmpty())
        return std::nullopt;
    return QDir(folder.usersFolder()).filePath(chosen);
}

namespace {

// Precision, height, width, then per component its id, sampling factors and quantisation table.
void readFrameHeader(uchar marker, const uchar* header, int length, JpegLayout& layout)
{
    const int height = (header[1] << 8) | header[2];
    const int width = (header[3] << 8) | header[4];
    layout.frameSize = QSize(width, height);
    layout.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
    const int components = header[5];
    if (components < 1 || length < 6 + 3 * components)
        return;
    int maxH = 1, maxV = 1;
    for (int c = 0; c < components; ++c) {
        maxH = std::max(maxH, header[6 + 3 * c + 1] >> 4);
        maxV = std::max(maxV, header[6 + 3 * c + 1] & 0x0F);
    }
    const auto blocks = [](qint64 samples, int factor, int maxFactor) {
        const qint64 componentSamples = (samples * factor + maxFactor - 1) / maxFactor;
        const qint64 count = (componentSamples + 7) / 8;
        const int step = std::max(factor, 1);
        return (count + step - 1) / step * step; // padded to whole units, as the decoder keeps them
    };
    for (int c = 0; c < components; ++c) {
        const int h = header[6 + 3 * c + 1] >> 4;
        const int v = header[6 + 3 * c + 1] & 0x0F;
        layout.coefficientBytes += blocks(width, h, maxH) * blocks(height, v, maxV) * 64 * 2;
    }
}

} // namespace

JpegLayout inspectJpeg(QByteArrayView data)
{
    JpegLayout layout;
    const auto* bytes = reinterpret_cast<const uchar*>(data.data());
    const qsizetype size = data.size();
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return layout;
    layout.isJpeg = true;
    qsizetype at = 2;
    while (at < size) {
        if (bytes[at] != 0xFF)
            return layout; // garbage where a marker belongs
        while (at < size && bytes[at] == 0xFF)
            ++at; // fill bytes
        if (at >= size)
            return layout;
        const uchar marker = bytes[at++];
        if (marker == 0xD9) {
            layout.complete = true;
            return layout;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // no length follows
        if (at + 2 > size)
            return layout;
        const int length = (bytes[at] << 8) | bytes[at + 1];
        if (length < 2 || at + length > size)
            return layout;
        const bool frameHeader =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader && length >= 8 && !layout.frameSize.isValid())
            readFrameHeader(marker, bytes + at + 2, length - 2, layout);
        at += length;
        if (marker != 0xDA)
            continue;
        ++layout.scans;
        // Entropy-coded data runs to the next marker that is neither a stuffed 0xFF nor a restart.
        for (;;) {
            const void* found = std::memchr(bytes + at, 0xFF, static_cast<size_t>(size - at));
            if (!found)
                return layout;
            at = static_cast<const uchar*>(found) - bytes;
            qsizetype next = at + 1;
            while (next < size && bytes[next] == 0xFF)
                ++next;
            if (next >= size)
                return layout;
            const uchar following = bytes[next];
            if (following == 0x00 || (following >= 0xD0 && following <= 0xD7)) {
                at = next + 1;
                continue;
            }
            at = next - 1;
            break;
        }
    }
    return layout;
}

namespace {

QString megabytes(qint64 bytes)
{
    return QString::number((bytes + 1024 * 1024 - 1) / (1024 * 1024));
}

// A JPEG must end with its end-of-image marker (libjpeg would fill a cut-off file with grey and call
// it a picture), announce a size that can be decoded, and stay within the scan and memory bounds.
// Anything else is left to the image reader. The refusal is empty when the file may be decoded.
QString refusalBeforeDecoding(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return u"it cannot be read: %1"_s.arg(file.errorString());
    if (file.size() < 4)
        return u"it is empty or too short to be a picture"_s;
    QByteArray read;
    QByteArrayView data;
    if (const uchar* mapped = file.map(0, file.size()))
        data = QByteArrayView(mapped, file.size());
    else
        data = read = file.readAll();
    const JpegLayout layout = inspectJpeg(data);
    if (!layout.isJpeg)
        return {};
    if (!layout.complete)
        return u"the JPEG is cut off or damaged (no end marker)"_s;
    if (!layout.frameSize.isValid() || layout.frameSize.isEmpty())
        return u"the JPEG has no picture size"_s;
    const qint64 pixels = qint64(layout.frameSize.width()) * layout.frameSize.height();
    if (pixels > kMaxPixels)
        return u"it announces %1 x %2 pixels (at most %3 megapixels are decoded)"_s
            .arg(layout.frameSize.width())
            .arg(layout.frameSize.height())
            .arg(kMaxPixels / 1000000);
    if (layout.scans > kMaxScans)
        return u"it has %1 scans (at most %2 are decoded)"_s.arg(layout.scans).arg(kMaxScans);
    if ((layout.progressive || layout.scans > 1) && layout.coefficientBytes > kMaxDecodeBytes)
        return u"decoding it would take %1 MB of memory (at most %2 MB)"_s.arg(
            megabytes(layout.coefficientBytes), megabytes(kMaxDecodeBytes));
    return {};
}

} // namespace

Decoded decodeForDisplay(const QString& path, const QSize& shownSize)
{
    Decoded decoded;
    if (!QFileInfo(path).isFile())
        return decoded;
    decoded.refusal = refusalBeforeDecoding(path);
    if (!decoded.refusal.isEmpty())
        return decoded;
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    // Another format saved under .jpg gets no marker check: its reader's own bound applies.
    reader.setAllocationLimit(256);
    const bool wanted = shownSize.isValid() && !shownSize.isEmpty();
    if (wanted) {
        // The orientation is applied after decoding, so a sideways photo is decoded at the shown
        // size turned the same way.
        const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
        reader.setScaledSize(turned ? shownSize.transposed() : shownSize);
    }
    QImage image = reader.read();
    if (image.isNull()) {
        decoded.refusal = u"it does not decode: %1"_s.arg(reader.errorString());
        return decoded;
    }
    if (wanted && image.size() != shownSize)
        image = image.scaled(shownSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    decoded.image = image;
    return decoded;
}

QImage loadForDisplay(const QString& path, const QSize& shownSize)
{
    return decodeForDisplay(path, shownSize).image;
}

namespace {

// Decodes given up on finish on their own thread; while this many still run, a new photo is not
// decoded at all, so a run of hostile files cannot pile up threads and memory.
constexpr int kMaxAbandonedDecodes = 2;

} // namespace

struct PhotoThreads::Decodes
{
    std::atomic<int> abandoned{0};
    bool waitedAtQuit = false;
};

PhotoThreads::PhotoThreads(WaitsInProgress& waits)
    : m_waits(waits), m_decodes(std::make_shared<Decodes>()), m_pool(std::make_unique<QThreadPool>())
{
    m_pool->setObjectName(u"photo-decoding"_s);
    m_pool->setMaxThreadCount(kMaxAbandonedDecodes + 1);
    m_pool->setExpiryTimeout(30000);
    // A decode given up on may still run at the end; the process does not end under it.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        QObject::connect(application, &QCoreApplication::aboutToQuit, m_pool.get(),
                         [pool = m_pool.get(), decodes = m_decodes.get()] {
                             pool->waitForDone(kDecodeBoundMs);
                             decodes->waitedAtQuit = true;
                         });
    }
}

PhotoThreads::~PhotoThreads()
{
    // A decode that is still stuck is not waited for without end: its threads stay to the end.
    if (!m_pool->waitForDone(m_decodes->waitedAtQuit ? 0 : kDecodeBoundMs))
        (void)m_pool.release();
}

void PhotoThreads::setDecodeStartingHook(std::function<void()> hook)
{
    m_decodeStartingHook = std::move(hook);
}

namespace {

constexpr int kPhotoThreadNice = 10;

struct PendingDecode
{
    QMutex mutex;
    // The wait's context while it waits; the result is posted to it, and dropped with it.
    QPointer<QObject> waiting;
    AsyncWait* wait = nullptr;
    std::optional<Decoded> result;
    bool abandoned = false;
};

} // namespace

QCoro::Task<Decoded> PhotoThreads::decode(QString path, QSize shownSize, int boundMs)
{
    if (m_decodes->abandoned.load() >= kMaxAbandonedDecodes)
        co_return Decoded{{}, u"%1 earlier photos are still being decoded"_s.arg(kMaxAbandonedDecodes)};
    auto pending = std::make_shared<PendingDecode>();
    AsyncWait wait(m_waits, boundMs);
    pending->waiting = wait.context();
    pending->wait = &wait;
    m_pool->start([pending, decodes = m_decodes, path, shownSize, hook = m_decodeStartingHook] {
        // On Linux a nice value belongs to the thread: where cores are scarce, the window's thread
        // goes before a long decode.
        setpriority(PRIO_PROCESS, 0, kPhotoThreadNice);
        if (hook)
            hook();
        Decoded decoded = decodeForDisplay(path, shownSize);
        QMutexLocker lock(&pending->mutex);
        if (pending->abandoned) {
            --decodes->abandoned;
            return;
        }
        pending->result = std::move(decoded);
        if (pending->waiting)
            QMetaObject::invokeMethod(
                pending->waiting.data(),
                [pending] {
                    if (pending->wait)
                        pending->wait->finish();
                },
                Qt::QueuedConnection);
    });
    co_await wait;
    QMutexLocker lock(&pending->mutex);
    pending->waiting = nullptr;
    pending->wait = nullptr;
    if (pending->result)
        co_return *std::exchange(pending->result, std::nullopt);
    pending->abandoned = true;
    ++m_decodes->abandoned;
    if (wait.interrupted())
        co_return Decoded{};
    co_return Decoded{{}, u"it took longer than %1 ms to decode"_s.arg(boundMs)};
}

namespace {

// Once per file and reason: a person who passes the gate every day is not journaled every day,
// while a replaced file is journaled again.
void journalRefusalOnce(const QString& path, const QString& refusal)
{
    static QSet<QString> journaled;
    const QFileInfo file(path);
    const QString key = u"%1|%2|%3|%4"_s.arg(file.absoluteFilePath())
                            .arg(file.size())
                            .arg(file.lastModified().toMSecsSinceEpoch())
                            .arg(refusal);
    if (journaled.contains(key))
        return;
    if (journaled.size() >= 10000)
        journaled.clear();
    journaled.insert(key);
    qCWarning(journal::display, "photo %s not shown, the no-photo picture instead: %s",
              qUtf8Printable(file.fileName()), qUtf8Printable(refusal));
}

} // namespace

QCoro::Task<QImage> personPhotoOrNoPhoto(PhotoSource photos, QString ssn, QSize shownSize)
{
    if (const auto path = findPersonPhoto(photos.folder, ssn)) {
        const Decoded photo = co_await photos.threads->decode(*path, shownSize);
        if (!photo.image.isNull())
            co_return photo.image;
        if (!photo.refusal.isEmpty())
            journalRefusalOnce(*path, photo.refusal);
    }
    co_return co_await noPhoto(photos, shownSize);
}

QCoro::Task<QImage> noPhoto(PhotoSource photos, QSize shownSize)
{
    const QString path = photos.folder.noPhotoPicture();
    const Decoded picture = co_await photos.threads->decode(path, shownSize);
    if (picture.image.isNull() && !picture.refusal.isEmpty())
        journalRefusalOnce(path, picture.refusal);
    co_return picture.image;
}

} // namespace corvane::PhotoLoader
