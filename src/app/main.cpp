#include "app/Startup.h"
#include "data/ProgramFolder.h"
#include "display/Fonts.h"
#include "journal/Journal.h"
#include "stages/BenchStages.h"

#include <QApplication>
#include <QDir>
#include <QTextStream>
#include <cstdio>
#include <cstdlib>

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
    CORVANE_STAGE(MainEntered);
    corvane::journal::installMessagePattern();
    int status = 1;
    bool ended = true;
    {
        QApplication application(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Corvane"));
        if (!chooseFolder(QApplication::arguments()))
            return 2;
        corvane::installFontSubstitutions();

        auto& startup = corvane::Startup::instance();
        if (startup.Main())
            status = QApplication::exec();
        ended = startup.shutdown();
        if (!ended) {
            // A database thread is stuck in a driver call that may never return; the library's
            // clean-up at exit would wait for it, so the program ends here without it.
            std::fflush(nullptr);
            std::_Exit(status);
        }
    }
    return status;
}
