#include "data/ProgramFolder.h"

#include <QCoreApplication>
#include <QDir>

using namespace Qt::StringLiterals;

namespace corvane::ProgramFolder {
namespace {
QString& override()
{
    static QString folder;
    return folder;
}
} // namespace

QString path()
{
    if (!override().isEmpty())
        return override();
    return QCoreApplication::applicationDirPath();
}

void setForTesting(const QString& folder)
{
    override() = folder;
}

void setPath(const QString& folder)
{
    override() = folder;
}

QString settingsFile()
{
    return QDir(path()).filePath(u"School.db"_s);
}

QString headerPicture()
{
    return QDir(path()).filePath(u"header.jpg"_s);
}

QString usersFolder()
{
    return QDir(path()).filePath(u"Users"_s);
}

QString noPhotoPicture()
{
    return QDir(usersFolder()).filePath(u"nophoto.jpg"_s);
}

} // namespace corvane::ProgramFolder
