#pragma once

#include "station/LiveStationServices.h"

#include <memory>

namespace corvane {

class MainForm;
namespace monitoring {
class MetricsWriter;
}

// The start-up procedure and the one main window it shows. The program makes one in main(); it holds
// the station's services, its handler queue among them, for as long as the window lives.
class Startup
{
public:
    Startup();
    ~Startup();
    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;

    // Opens the settings and central databases and shows the main window. Answers false only when
    // the settings database cannot be opened at the first start: the program must then end. Waits
    // for the central server as a coroutine; the window's event loop runs meanwhile.
    QCoro::Task<bool> Main();

    MainForm* mainForm() const { return m_mainForm.get(); }
    // What the station reaches outside itself. Timings given to its reader factory apply to the
    // readers it makes afterwards.
    LiveStationServices& services() { return m_services; }
    // Where the metrics file goes (the node exporter's textfile folder) once the window is shown;
    // empty: no metrics file.
    void setMetricsFolder(const QString& folder) { m_metricsFolder = folder; }
    // Writes the metrics file while the window lives, when a metrics folder is set; else null.
    monitoring::MetricsWriter* metricsWriter() const { return m_metrics.get(); }

    // Closes the window and every connection; used at the end of the program and between tests.
    // False when a database thread is still stuck in a call the central server never answered.
    bool shutdown();

private:
    void showMainForm();
    QCoro::Task<> restart();

    LiveStationServices m_services;
    std::unique_ptr<MainForm> m_mainForm;
    QString m_metricsFolder;
    std::unique_ptr<monitoring::MetricsWriter> m_metrics;
};

} // namespace corvane
