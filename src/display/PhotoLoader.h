#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <optional>

namespace corvane::PhotoLoader {

// Users/<ssn>.jpg, or nothing when the number is no plain file name (a path separator, "." or "..",
// a control character, or empty): such a value must never reach the file system.
std::optional<QString> personPhotoPath(const QString& ssn);

// Decodes a picture at the size it is shown, so a huge photo costs no more than a small one. A
// missing or unreadable file gives a null image.
QImage loadForDisplay(const QString& path, const QSize& shownSize);

// The person's photo if it exists and reads, else the no-photo picture (null if that fails too).
QImage personPhotoOrNoPhoto(const QString& ssn, const QSize& shownSize);

} // namespace corvane::PhotoLoader
