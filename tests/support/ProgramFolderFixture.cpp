/*
 * Sets up a temporary program folder with an empty Users folder. It writes the settings file and
 * single-colour JPEG photos, and compares colours read back from the pictures a test displays.
 */
#include "support/ProgramFolderFixture.h"

#include <QDir>
#include <QImage>

using namespace Qt::StringLiterals;

namespace corvane::test {

ProgramFolderFixture::ProgramFolderFixture()
{
    QDir(m_folder.path()).mkdir(u"Users"_s);
}

bool ProgramFolderFixture::writeSettings(const std::optional<ServerSettings>& server,
                                         const std::optional<ReaderSettings>& readers)
{
    QString error;
    // Any earlier settings file is removed before the new one is created.
    QFile::remove(settingsFile());
    const bool ok = SettingsStore::createSettingsFile(settingsFile(), server, readers, &error);
    if (!ok)
        qWarning("settings file: %s", qPrintable(error));
    return ok;
}

bool ProgramFolderFixture::writePhoto(const QString& fileName, const QColor& colour, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    // Quality 95 keeps the colour close to the one requested; the result is false when the save
    // fails.
    return image.save(QDir(usersFolder()).filePath(fileName), "JPG", 95);
}

QString ProgramFolderFixture::usersFolder() const
{
    return m_programFolder.usersFolder();
}

QColor centreColour(const QImage& image)
{
    // A null image gives an invalid colour, which sameColour never accepts.
    if (image.isNull())
        return {};
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

bool sameColour(const QColor& a, const QColor& b)
{
    if (!a.isValid() || !b.isValid())
        return false;
    // Each channel may differ by up to 12, so 128 matches 140 but not 141.
    return qAbs(a.red() - b.red()) <= 12 && qAbs(a.green() - b.green()) <= 12 &&
           qAbs(a.blue() - b.blue()) <= 12;
}

} // namespace corvane::test
