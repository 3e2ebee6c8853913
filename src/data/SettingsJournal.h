#pragma once

#include <QString>

namespace corvane {

// Every change of School.db made here goes to the journal as a change, or as a failure with its reason.
void journalSettingsWrite(bool written, const QString& what, const QString& error);

} // namespace corvane
