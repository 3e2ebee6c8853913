#include "app/Startup.h"
#include "data/ProgramFolder.h"
#include "display/Fonts.h"
#include "net/Journal.h"

#include <QApplication>
#include <QDir>
#include <QTextStream>

using namespace Qt::StringLiterals;

namespace {

// The station folder: --folder DIR, else CORVANE_FOLDER (set by the kiosk unit), else the program's own.
bool chooseFolder(const QStringList& arguments)
{
    QString folder = qEnvironmentVariable("CORVANE_FOLDER");
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == u"--folder"_s && i + 1 < arguments.size() && !arguments[i + 1].isEmpty()) {
            folder = arguments[++i];
        } else if (argument.startsWith(u"--folder="_s) && argument.size() > 9) {
            folder = argument.mid(9);
        } else {
            QTextStream(stderr) << "Usage: corvane [--folder DIR]\n";
            return false;
        }
    }
    if (!folder.isEmpty())
        corvane::ProgramFolder::setPath(QDir(folder).absolutePath());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    corvane::journal::installMessagePattern();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    if (!chooseFolder(QApplication::arguments()))
        return 2;
    corvane::installFontSubstitutions();

    auto& startup = corvane::Startup::instance();
    if (!startup.Main()) {
        startup.shutdown();
        return 1;
    }
    const int status = QApplication::exec();
    startup.shutdown();
    return status;
}
