#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane {

// The operator PIN, asked before a settings dialog opens or the station exits, when one is set.
class frmPin : public QDialog
{
    Q_OBJECT

public:
    explicit frmPin(QWidget* parent = nullptr);

    // True when the command may go ahead: no PIN is set, or the operator gave the right one.
    // Otherwise the operator was told why (locked, unreadable, wrong), except after Cancel.
    static bool unlock(QWidget* parent);

    int exec() override;

    QLabel* Label1;
    QLineEdit* txtPin;
    QPushButton* PushButton2; // Cancel
    QPushButton* PushButton1; // OK

private:
    void commit();
};

} // namespace corvane
