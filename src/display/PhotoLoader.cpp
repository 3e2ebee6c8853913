#include "display/PhotoLoader.h"

#include "data/ProgramFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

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

namespace {

// libjpeg fills whatever a cut-off file lacks with grey and calls it a picture; a photo that lost its
// end must not pass for the person's face.
bool isCutOffJpeg(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 4)
        return true;
    if (file.read(2) != QByteArrayLiteral("\xFF\xD8"))
        return false; // not a JPEG at all: the reader decides
    constexpr qint64 kTail = 64;
    file.seek(qMax<qint64>(0, file.size() - kTail));
    return !file.read(kTail).contains(QByteArrayLiteral("\xFF\xD9"));
}

} // namespace

QImage loadForDisplay(const QString& path, const QSize& shownSize)
{
    if (!QFileInfo(path).isFile() || isCutOffJpeg(path))
        return {};
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    if (shownSize.isValid() && !shownSize.isEmpty())
        reader.setScaledSize(shownSize);
    QImage image = reader.read();
    if (!image.isNull() && shownSize.isValid() && !shownSize.isEmpty() && image.size() != shownSize)
        image = image.scaled(shownSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

QImage personPhotoOrNoPhoto(const QString& ssn, const QSize& shownSize)
{
    if (const auto path = personPhotoPath(ssn)) {
        QImage photo = loadForDisplay(*path, shownSize);
        if (!photo.isNull())
            return photo;
    }
    return loadForDisplay(ProgramFolder::noPhotoPicture(), shownSize);
}

} // namespace corvane::PhotoLoader
