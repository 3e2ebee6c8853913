#pragma once

#include <QString>

// The folder beside the program that holds School.db, Users/ and header.jpg.
namespace corvane::ProgramFolder {

QString path();
void setForTesting(const QString& folder); // empty restores the program's own folder
// An explicit folder chosen by the operator (the settings tool's --folder); empty restores the default.
void setPath(const QString& folder);

QString settingsFile();   // School.db
QString headerPicture();  // header.jpg
QString usersFolder();    // Users
QString noPhotoPicture(); // Users/nophoto.jpg

} // namespace corvane::ProgramFolder
