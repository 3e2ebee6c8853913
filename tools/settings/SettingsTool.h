#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>
#include <functional>
#include <optional>

namespace corvane::SettingsTool {

enum ExitCode
{
    kSuccess = 0,
    kFailure = 1,
    kUsage = 2
};

QString usage();

// A dotted IPv4 address in its strict form (four numbers 0-255); the reason when it is not one.
bool isDottedIPv4(const QString& text, QString* why = nullptr);
// A communication key: a whole number that fits 32 bits, without blanks or signs other than '-'.
std::optional<qint32> parseCommKey(const QString& text);

// Reads one secret line (a password, a communication key) after showing `prompt` where someone types
// it; strips only the line's newline. nullopt when nothing was given.
using LineReader = std::function<std::optional<QString>(const QString& prompt)>;

struct Streams
{
    QTextStream& out;
    QTextStream& err;
    LineReader readSecret;
};

// Runs the command line (without the program name) and answers the exit code.
int run(const QStringList& arguments, Streams streams);

} // namespace corvane::SettingsTool
