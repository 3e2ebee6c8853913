#pragma once

#include <QLoggingCategory>

// What the station tells its journal (standard error): changes of a status and why, never a
// password, a key or a connection string, and nothing while all stays as it was.
namespace corvane::journal {

Q_DECLARE_LOGGING_CATEGORY(readers)
Q_DECLARE_LOGGING_CATEGORY(central)
Q_DECLARE_LOGGING_CATEGORY(probe)
Q_DECLARE_LOGGING_CATEGORY(settings)
Q_DECLARE_LOGGING_CATEGORY(display)

// Timestamp, category and level before every message, for a journal read without systemd's own.
void installMessagePattern();

} // namespace corvane::journal
