#include "display/PhotoLoader.h"

#include "data/ProgramFolder.h"

#include <QDir>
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

QImage loadForDisplay(const QString& path, const QSize& shownSize)
{
    if (!QFileInfo(path).isFile())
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
