#include "journal/Journal.h"

namespace corvane::journal {

Q_LOGGING_CATEGORY(readers, "corvane.readers")
Q_LOGGING_CATEGORY(central, "corvane.central")
Q_LOGGING_CATEGORY(probe, "corvane.probe")
Q_LOGGING_CATEGORY(settings, "corvane.settings")
Q_LOGGING_CATEGORY(display, "corvane.display")

void installMessagePattern()
{
    qSetMessagePattern(
        QStringLiteral("%{time yyyy-MM-dd HH:mm:ss.zzz} %{category} "
                       "%{if-debug}debug%{endif}%{if-info}info%{endif}%{if-warning}warning%{endif}"
                       "%{if-critical}critical%{endif}%{if-fatal}fatal%{endif}: %{message}"));
}

} // namespace corvane::journal
