#include "app/Startup.h"
#include "data/ProgramFolder.h"
#include "display/Fonts.h"
#include "journal/Journal.h"
#include "stages/BenchStages.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

// The station folder: --folder DIR, else CORVANE_FOLDER (set by the kiosk unit), else the program's own.
// The metrics folder: --metrics-folder DIR, else CORVANE_METRICS_FOLDER (set by the kiosk unit), else
// none. False with the exit status when the station must not start (help, version, a wrong argument).
bool chooseFolders(const QCoreApplication& application, corvane::ProgramFolder* stationFolder,
                   QString* metricsFolder, int* exitStatus)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(u"Corvane, the school gate's monitoring station."_s);
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption folderOption(
        u"folder"_s,
        u"The station's folder (School.db, Users/, header.jpg); default: CORVANE_FOLDER, else the program's folder."_s,
        u"DIR"_s);
    parser.addOption(folderOption);
    const QCommandLineOption metricsOption(
        u"metrics-folder"_s,
        u"Where to write corvane.prom for the node exporter's textfile collector; default: "
        "CORVANE_METRICS_FOLDER, else no metrics."_s,
        u"DIR"_s);
    parser.addOption(metricsOption);
    if (!parser.parse(application.arguments())) {
        QTextStream(stderr) << parser.errorText() << u'\n' << parser.helpText();
        *exitStatus = 2;
        return false;
    }
    if (parser.isSet(u"help"_s) || parser.isSet(u"version"_s)) {
        QTextStream(stdout) << (parser.isSet(u"help"_s) ? parser.helpText()
                                                        : application.applicationName() + u' ' +
                                                              application.applicationVersion() + u'\n');
        *exitStatus = 0;
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        QTextStream(stderr) << u"Unexpected argument '%1'.\n"_s.arg(parser.positionalArguments().first())
                            << parser.helpText();
        *exitStatus = 2;
        return false;
    }
    QString folder = qEnvironmentVariable("CORVANE_FOLDER");
    if (parser.isSet(folderOption)) {
        folder = parser.value(folderOption);
        if (folder.isEmpty()) {
            QTextStream(stderr) << u"--folder needs a folder.\n"_s << parser.helpText();
            *exitStatus = 2;
            return false;
        }
    }
    *stationFolder = folder.isEmpty() ? corvane::ProgramFolder::besideProgram()
                                      : corvane::ProgramFolder(QDir(folder).absolutePath());
    const QString metrics = parser.isSet(metricsOption) ? parser.value(metricsOption)
                                                        : qEnvironmentVariable("CORVANE_METRICS_FOLDER");
    if (!metrics.isEmpty())
        *metricsFolder = QDir(metrics).absolutePath();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    CORVANE_STAGE(MainEntered);
    corvane::journal::installMessagePattern();
    corvane::journal::installJournalSink();
    int status = 1;
    bool ended = true;
    {
        QApplication application(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Corvane"));
        QApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));
        int exitStatus = 0;
        corvane::ProgramFolder stationFolder = corvane::ProgramFolder::besideProgram();
        QString metricsFolder;
        if (!chooseFolders(application, &stationFolder, &metricsFolder, &exitStatus))
            return exitStatus;
        corvane::installFontSubstitutions();

        corvane::Startup startup;
        startup.services().folder = stationFolder;
        startup.setMetricsFolder(metricsFolder);
        // The start-up waits for the central server with the event loop running. A message box it
        // shows before the window exists must not end the program when it closes.
        QApplication::setQuitOnLastWindowClosed(false);
        QTimer::singleShot(0, &application, [&startup, &application] {
            QCoro::connect(startup.Main(), &application, [](bool started) {
                if (!started) {
                    QApplication::exit(1);
                    return;
                }
                QApplication::setQuitOnLastWindowClosed(true);
            });
        });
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
