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

// Reads one secret line (a password, a communication key) after showing `prompt` where someone types
// it; strips only the line's newline. nullopt when nothing was given.
using LineReader = std::function<std::optional<QString>(const QString& prompt)>;

struct Streams
{
    QTextStream& out;
    QTextStream& err;
    LineReader readSecret;
    // An answer typed where it may be seen (the confirmation of a server's certificate); the secret
    // reader stands in when none is given.
    LineReader readAnswer = {};
};

// Runs the command line (without the program name) and answers the exit code.
int run(const QStringList& arguments, Streams streams);

} // namespace corvane::SettingsTool
