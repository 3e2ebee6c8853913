#pragma once

#include <QString>

// The folder beside the program that holds School.db, Users/ and header.jpg.
namespace corvane::ProgramFolder {

QString path();
void setForTesting(const QString& folder); // empty restores the program's own folder

QString settingsFile(); // School.db
QString headerPicture(); // header.jpg
QString usersFolder(); // Users
QString noPhotoPicture(); // Users/nophoto.jpg

} // namespace corvane::ProgramFolder
