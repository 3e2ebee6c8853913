#pragma once

#include <QString>
#include <cstdio>

// One line of the station benches' table, in the columns scripts/bench reads.
namespace corvane::bench {

inline void row(const QString& what, const QString& station, const QString& reference, const QString& ratio,
                const QString& verdict)
{
    std::printf("%-58s %12s %12s %8s  %s\n", qPrintable(what), qPrintable(station), qPrintable(reference),
                qPrintable(ratio), qPrintable(verdict));
    std::fflush(stdout);
}

// Milliseconds as the table shows them; a negative value is a time-out.
inline QString ms(double value)
{
    using namespace Qt::StringLiterals;
    return value < 0 ? u"timeout"_s : QString::number(value, 'f', 2);
}

} // namespace corvane::bench
