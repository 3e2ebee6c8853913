/*
 * Builds the paths of the station's files by joining fixed names onto the one folder given at
 * construction. noPhotoPicture goes through usersFolder, so that picture lies in Users, and
 * besideProgram uses the running program's own folder.
 */
#include "data/ProgramFolder.h"

#include <QCoreApplication>
#include <QDir>

using namespace Qt::StringLiterals;

namespace corvane {

ProgramFolder ProgramFolder::besideProgram()
{
    return ProgramFolder(QCoreApplication::applicationDirPath());
}

QString ProgramFolder::settingsFile() const
{
    return QDir(m_path).filePath(u"School.db"_s);
}

QString ProgramFolder::headerPicture() const
{
    return QDir(m_path).filePath(u"header.jpg"_s);
}

QString ProgramFolder::usersFolder() const
{
    return QDir(m_path).filePath(u"Users"_s);
}

QString ProgramFolder::noPhotoPicture() const
{
    return QDir(usersFolder()).filePath(u"nophoto.jpg"_s);
}

} // namespace corvane
