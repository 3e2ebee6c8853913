#include "app/Startup.h"

#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "data/StationClock.h"
#include "dialogs/MessageBox.h"
#include "display/MainForm.h"
#include "net/modPing.h"

#include <QLoggingCategory>
#include <QTextStream>
#include <sys/prctl.h>

using namespace Qt::StringLiterals;

namespace corvane {

namespace {
Q_LOGGING_CATEGORY(lcStartup, "corvane.app")
}

Startup& Startup::instance()
{
    static Startup startup;
    return startup;
}

bool Startup::Main()
{
    using namespace DBConnection;
    // The server password and the reader keys are about to be read into memory: no core dump may
    // carry them to disk, and no process of the same user may attach and read them.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        qCWarning(lcStartup, "could not mark the station non-dumpable");
    dtLastCheck = StationClock::now();

    const bool firstStart = !m_mainForm;
    const QString settingsFile = ProgramFolder::settingsFile();
    QString error;
    bool settingsReadable = false;
    {
        // A re-run keeps the working settings connection unless the file can really be opened.
        SettingsConnection trial;
        settingsReadable = trial.open(settingsFile, &error) && !SettingsStore::readServer(trial).failed();
        if (settingsReadable)
            settingsReadable = cnSettings().open(settingsFile, &error);
        else if (error.isEmpty())
            error = u"The settings file %1 cannot be read: it has no MSServer table."_s.arg(settingsFile);
    }
    const auto stored =
        settingsReadable ? SettingsStore::readServer(cnSettings()) : SettingsRead<ServerSettings>{};
    if (!settingsReadable || stored.failed()) {
        const QString text = error.isEmpty() ? stored.error : error;
        QTextStream(stderr) << "corvane: " << text << Qt::endl;
        MessageBox::show(m_mainForm.get(), text, u"Corvane"_s, QMessageBox::Ok, QMessageBox::Critical);
        if (firstStart)
            return false;
        showMainForm();
        return true;
    }

    if (stored.hasRow()) {
        const ServerSettings& row = stored.values;
        const bool opened = modPing::PingHost(row.servername) &&
                            cnCentral().replaceAndOpen(centralConnectionString(
                                row.servername, row.serverdatabase, row.serveruid, row.serverpwd));
        if (!opened)
            MessageBox::show(m_mainForm.get(), u"Failed to connect to MSSQL Server."_s, u"ZORVIK"_s,
                             QMessageBox::Ok, QMessageBox::Warning);
    }
    showMainForm();
    return true;
}

void Startup::showMainForm()
{
    if (m_mainForm)
        return;
    m_mainForm = std::make_unique<MainForm>();
    m_mainForm->setRestartProcedure([this] { Main(); });
    m_mainForm->show();
}

void Startup::shutdown()
{
    m_mainForm.reset();
    DBConnection::shutdown();
}

} // namespace corvane
