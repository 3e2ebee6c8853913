#pragma once

#include <QString>

namespace corvane {

// The station's folder: School.db, Users/ and header.jpg. Whoever starts the station (or the
// settings tool) chooses it once and hands it to what reads or writes there.
class ProgramFolder
{
public:
    explicit ProgramFolder(const QString& path) : m_path(path) {}
    // The folder the program itself is in: the station's folder when no other was chosen.
    static ProgramFolder besideProgram();

    QString path() const { return m_path; }
    QString settingsFile() const;   // School.db
    QString headerPicture() const;  // header.jpg
    QString usersFolder() const;    // Users
    QString noPhotoPicture() const; // Users/nophoto.jpg

private:
    QString m_path;
};

} // namespace corvane
