#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane {

class HandlerQueue;

class SettingsService;
struct OperatorPinLock;

// The operator PIN, asked before a settings dialog opens or the station exits, when one is set.
class frmPin : public QDialog
{
    Q_OBJECT

public:
    // `lock` is what the station's process holds of the PIN lock; it and `settings` outlive the box.
    frmPin(HandlerQueue& queue, SettingsService& settings, OperatorPinLock& lock, QWidget* parent = nullptr);

    // True when the command may go ahead: no PIN is set, or the operator gave the right one.
    // Otherwise the operator was told why (locked, unreadable, wrong), except after Cancel.
    static bool unlock(HandlerQueue& queue, SettingsService& settings, QWidget* parent,
                       OperatorPinLock& lock);

    int exec() override;

    QLabel* Label1;
    QLineEdit* txtPin;
    QPushButton* PushButton2; // Cancel
    QPushButton* PushButton1; // OK

private:
    void commit();

    HandlerQueue& m_queue;
    SettingsService& m_settings;
    OperatorPinLock& m_lock;
};

} // namespace corvane
