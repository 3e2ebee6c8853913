#include "display/PhotoLoader.h"

#include "data/ProgramFolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <cstring>

using namespace Qt::StringLiterals;

namespace corvane::PhotoLoader {

std::optional<QString> personPhotoPath(const QString& ssn)
{
    if (ssn.isEmpty() || ssn == u"."_s || ssn == u".."_s || ssn.size() > 200)
        return std::nullopt;
    for (const QChar c : ssn) {
        if (c == u'/' || c == u'\\' || c.category() == QChar::Other_Control || c.unicode() == 0x7F)
            return std::nullopt;
    }
    return QDir(ProgramFolder::usersFolder()).filePath(ssn + u".jpg"_s);
}

std::optional<QString> findPersonPhoto(const QString& ssn)
{
    const auto exact = personPhotoPath(ssn);
    if (!exact)
        return std::nullopt;
    if (QFileInfo(*exact).isFile())
        return exact;
    // Compared name by name: a glob filter would read "*" or "[" in a number as a pattern.
    const QString wanted = ssn + u".jpg"_s;
    QString chosen;
    QDirIterator entries(ProgramFolder::usersFolder(), QDir::Files | QDir::Hidden | QDir::System);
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
    return QDir(ProgramFolder::usersFolder()).filePath(chosen);
}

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
        if (frameHeader && length >= 7 && !layout.frameSize.isValid())
            layout.frameSize =
                QSize((bytes[at + 5] << 8) | bytes[at + 6], (bytes[at + 3] << 8) | bytes[at + 4]);
        at += length;
        if (marker != 0xDA)
            continue;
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

// A JPEG must end with its end-of-image marker (libjpeg would fill a cut-off file with grey and call
// it a picture) and announce a size that can be decoded. Anything else is left to the image reader.
bool acceptableJpeg(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 4)
        return false;
    QByteArray read;
    QByteArrayView data;
    if (const uchar* mapped = file.map(0, file.size()))
        data = QByteArrayView(mapped, file.size());
    else
        data = read = file.readAll();
    const JpegLayout layout = inspectJpeg(data);
    if (!layout.isJpeg)
        return true;
    return layout.complete && layout.frameSize.isValid() && !layout.frameSize.isEmpty() &&
           qint64(layout.frameSize.width()) * layout.frameSize.height() <= kMaxPixels;
}

} // namespace

QImage loadForDisplay(const QString& path, const QSize& shownSize)
{
    if (!QFileInfo(path).isFile() || !acceptableJpeg(path))
        return {};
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
    if (!image.isNull() && wanted && image.size() != shownSize)
        image = image.scaled(shownSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

QImage personPhotoOrNoPhoto(const QString& ssn, const QSize& shownSize)
{
    if (const auto path = findPersonPhoto(ssn)) {
        QImage photo = loadForDisplay(*path, shownSize);
        if (!photo.isNull())
            return photo;
    }
    return loadForDisplay(ProgramFolder::noPhotoPicture(), shownSize);
}

} // namespace corvane::PhotoLoader
