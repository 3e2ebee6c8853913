#pragma once

#include "data/SettingsService.h"
#include "data/SettingsStore.h"

#include <QDialog>
#include <QSet>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane {

class HandlerQueue;

// The central server settings: server, database, login and password.
class frmCamera : public QDialog
{
    Q_OBJECT

public:
    // `beforeCentralOpen` is handed to the settings service's updateServer at each Update.
    frmCamera(HandlerQueue& queue, SettingsService& settings, QWidget* parent = nullptr,
              std::function<void()> beforeCentralOpen = {});

    // Loads the stored settings and shows the dialog modally.
    static void showModal(HandlerQueue& queue, SettingsService& settings, QWidget* parent,
                          std::function<void()> beforeCentralOpen = {});

    int exec() override;
    void reject() override;

    // A Test or Update was started and has not been answered yet (the dialog cannot close meanwhile).
    bool loginUnderWay() const { return m_busy; }

    QLabel* Label1;
    QLineEdit* txtServer;
    QLabel* Label2;
    QLineEdit* txtDatabase;
    QLabel* Label3;
    QLineEdit* txtUID;
    QLabel* Label4;
    QLineEdit* txtPWD;
    QPushButton* PushButton2; // Close
    QPushButton* PushButton3; // Test
    QPushButton* PushButton1; // Update

private:
    void load();
    // The typed values, or nullopt after telling the operator what is wrong with them.
    std::optional<ServerSettings> usableTypedValues();
    void test();
    QCoro::Task<> testTyped(ServerSettings typed);
    // The Update button. Not named update(): that would hide QWidget::update(), the repaint request.
    void saveSettings();
    QCoro::Task<> saveTyped(ServerSettings typed);
    void setBusy(bool busy);
    void forgetStoredPassword();
    // Asks the operator, in a message box, whether a server's certificate is to be trusted.
    SettingsService::ConfirmCertificate confirmCertificate();
    void showCertificateProblem(const DBConnection::CentralFailure& failure);

    HandlerQueue& m_queue;
    SettingsService& m_settings;
    std::function<void()> m_beforeCentralOpen;
    QSet<QString> m_confirmedFingerprints;
    bool m_busy = false;
    bool m_storedPasswordShown = false;
};

} // namespace corvane
