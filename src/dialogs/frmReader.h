#pragma once

#include "values/GateReaderSettings.h"

#include <QDialog>
#include <functional>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane {

class HandlerQueue;
class SettingsService;

// The reader settings: both readers' addresses and communication keys. A gate whose reader is of
// another kind (OSDP, serial line) has its boxes disabled and a note saying where its reader is; that
// is changed with corvane-settings, and saving leaves the gate's stored address and key as they were.
class frmReader : public QDialog
{
    Q_OBJECT

public:
    // `reconnectReaders` runs once the dialog has closed after a saved Update.
    frmReader(HandlerQueue& queue, SettingsService& settings, QWidget* parent,
              std::function<void()> reconnectReaders);

    // Loads the stored settings, shows the dialog modally and, after a saved Update, reconnects.
    static void showModal(HandlerQueue& queue, SettingsService& settings, QWidget* parent,
                          std::function<void()> reconnectReaders);

    int exec() override;

    QLabel* Label1;
    QLineEdit* txtIPEntrance;
    QLabel* Label2;
    QLineEdit* txtCommKeyEntrance;
    QLabel* Label3;
    QLineEdit* txtIPExit;
    QLabel* Label4;
    QLineEdit* txtCommKeyExit;
    QPushButton* PushButton2; // Close
    QPushButton* PushButton1; // Update
    // Where the readers of other kinds are; hidden while both gates have network readers.
    QLabel* lblReaderKinds;

private:
    void load();
    void showReaderKinds();
    // The Update button. Not named update(): that would hide QWidget::update(), the repaint request.
    void commit();

    HandlerQueue& m_queue;
    SettingsService& m_settings;
    std::function<void()> m_reconnectReaders;
    bool m_saved = false;
    QFrame* m_line = nullptr;
    // Whether each gate's boxes are edited here: its reader is a network reader, as far as School.db says.
    bool m_entranceIsNetwork = true;
    bool m_exitIsNetwork = true;
};

} // namespace corvane
