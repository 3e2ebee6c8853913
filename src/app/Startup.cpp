/*
 * Runs the station's start-up: opens the settings database, reads the server settings, opens the
 * central database when a server row is stored, and shows the main window. Main runs again through
 * the restart procedure handed to the window; a re-run finds the window already made, so failures
 * keep it and showMainForm makes no second one. shutdown drops the metrics writer, then the
 * window, then the connections.
 */
#include "app/Startup.h"

#include "data/DBConnection.h"
#include "dialogs/MessageBox.h"
#include "display/MainForm.h"
#include "journal/Journal.h"
#include "monitoring/MetricsWriter.h"
#include "net/modPing.h"
#include "stages/BenchStages.h"

#include <QLoggingCategory>
#include <sys/prctl.h>

using namespace Qt::StringLiterals;

namespace corvane {

namespace {
Q_LOGGING_CATEGORY(lcStartup, "corvane.app")
}

Startup::Startup() = default;

Startup::~Startup() = default;

QCoro::Task<bool> Startup::Main()
{
    StationDatabases& databases = m_services.databases;
    // The server password and the reader keys are about to be read into memory: no core dump may
    // carry them to disk, and no process of the same user may attach and read them.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        qCWarning(lcStartup, "could not mark the station non-dumpable");
    // A first start's station counts from its own making.
    if (m_mainForm)
        m_mainForm->station().markChecked();

    // Only a first start may end the program: with no window yet, a settings failure answers
    // false.
    const bool firstStart = !m_mainForm;
    const QString settingsFile = m_services.folder.settingsFile();
    QString error;
    bool settingsReadable = false;
    {
        // A re-run keeps the working settings connection unless the file can really be opened.
        SettingsConnection trial;
        // Probing through a throwaway connection means cnSettings is reopened only after the file
        // both opens and yields its server settings; a failed open leaves its own text in error.
        if (trial.open(settingsFile, &error)) {
            const auto probe = SettingsStore::readServer(trial);
            settingsReadable = !probe.failed();
            if (!settingsReadable)
                error = u"The settings file %1 cannot be read: %2."_s.arg(settingsFile, probe.error);
        }
        if (settingsReadable)
            settingsReadable = databases.cnSettings().open(settingsFile, &error);
    }
    const auto stored =
        settingsReadable ? SettingsStore::readServer(databases.cnSettings()) : SettingsRead<ServerSettings>{};
    if (!settingsReadable || stored.failed()) {
        // A failure of the second read leaves error empty, so stored.error supplies the text.
        const QString text = error.isEmpty() ? stored.error : error;
        qCCritical(journal::settings, "%s", qUtf8Printable(text));
        MessageBox::show(m_services.queue, m_mainForm.get(), text, u"Corvane"_s, QMessageBox::Ok,
                         QMessageBox::Critical);
        if (firstStart)
            co_return false;
        showMainForm();
        co_return true;
    }

    // With no stored server row the central database is skipped and the window opens without it.
    if (stored.hasRow()) {
        const DBConnection::CentralFailure failure =
            co_await databases.openCentral(databases.cnCentral(), stored.values, true);
        databases.journalCentral(failure, &stored.values);
        CORVANE_STAGE(CentralOpened);
        // A failed central connection only warns; the window is still shown.
        if (failure.failed())
            MessageBox::show(m_services.queue, m_mainForm.get(), u"Failed to connect to MSSQL Server."_s,
                             u"ZORVIK"_s, QMessageBox::Ok, QMessageBox::Warning);
    }
    showMainForm();
    co_return true;
}

QCoro::Task<> Startup::restart()
{
    co_await Main();
}

void Startup::showMainForm()
{
    if (m_mainForm)
        return;
    m_mainForm = std::make_unique<MainForm>(m_services.services(), m_services.settingsService);
    m_mainForm->station().setRestartProcedure([this] { return restart(); });
    m_mainForm->show();
    CORVANE_STAGE(WindowShown);
    if (!m_metricsFolder.isEmpty()) {
        m_metrics = std::make_unique<monitoring::MetricsWriter>(
            m_metricsFolder, [form = m_mainForm.get()] { return form->station().metricsSnapshot(); });
        m_metrics->start();
    }
}

bool Startup::shutdown()
{
    m_metrics.reset();
    m_mainForm.reset();
    return m_services.databases.shutdown();
}

} // namespace corvane
