#pragma once

#include "data/ProgramFolder.h"
#include "data/SettingsStore.h"

#include <QColor>
#include <QString>
#include <QTemporaryDir>
#include <optional>

namespace corvane::test {

// A temporary program folder for one test: School.db with chosen rows, Users/ with a no-photo
// picture, and helpers to write real JPEG photos. The test hands its folder to what it makes.
class ProgramFolderFixture
{
public:
    ProgramFolderFixture();

    QString path() const { return m_folder.path(); }
    const ProgramFolder& programFolder() const { return m_programFolder; }
    QString settingsFile() const { return m_programFolder.settingsFile(); }
    bool writeSettings(const std::optional<ServerSettings>& server,
                       const std::optional<ReaderSettings>& readers);
    // Writes a JPEG of one colour, so a test can tell from the pixels which picture is shown.
    bool writePhoto(const QString& fileName, const QColor& colour, int width = 120, int height = 150);
    bool writeNoPhoto(const QColor& colour = Qt::gray)
    {
        return writePhoto(QStringLiteral("nophoto.jpg"), colour);
    }
    QString usersFolder() const;

private:
    QTemporaryDir m_folder;
    ProgramFolder m_programFolder{m_folder.path()};
};

// The colour at the centre of a pixmap or image, for telling photos apart.
QColor centreColour(const QImage& image);
// True when two colours are the same within JPEG's rounding.
bool sameColour(const QColor& a, const QColor& b);

} // namespace corvane::test
