#include "SettingsTool.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QString>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// One line from standard input, without echo when it is a terminal.
std::optional<QString> readSecretLine(const QString& prompt)
{
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::fputs(prompt.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    std::string line;
    std::getline(std::cin, line);
    const bool gotLine = !std::cin.fail() || !line.empty();
    if (terminal)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!gotLine)
        return std::nullopt;
    return QString::fromStdString(line);
}

std::optional<QString> readAnswerLine(const QString& prompt)
{
    if (::isatty(STDIN_FILENO)) {
        std::fputs(prompt.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
    }
    std::string line;
    std::getline(std::cin, line);
    if (std::cin.fail() && line.empty())
        return std::nullopt;
    return QString::fromStdString(line);
}

} // namespace

int main(int argc, char* argv[])
{
    // Everything this tool creates holds or sits beside the server password.
    ::umask(077);
    QCoreApplication app(argc, argv);
    // The tool says itself what went wrong and why; the station's journal lines would only repeat it.
    QLoggingCategory::setFilterRules(QStringLiteral("corvane.*=false"));
    QTextStream out(stdout);
    QTextStream err(stderr);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return corvane::SettingsTool::run(arguments, {out, err, readSecretLine, readAnswerLine});
}
