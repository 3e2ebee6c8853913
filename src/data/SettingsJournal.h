#pragma once

#include <QString>

namespace corvane::SettingsService {

// Every change of School.db made here goes to the journal as a change, or as a failure with its reason.
void journalWrite(bool written, const QString& what, const QString& error);

} // namespace corvane::SettingsService
