#pragma once

#include <QDialog>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane {

// The reader settings: both readers' addresses and communication keys.
class frmReader : public QDialog
{
    Q_OBJECT

public:
    // `reconnectReaders` runs once the dialog has closed after a saved Update.
    frmReader(QWidget* parent, std::function<void()> reconnectReaders);

    // Loads the stored settings, shows the dialog modally and, after a saved Update, reconnects.
    static void showModal(QWidget* parent, std::function<void()> reconnectReaders);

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

private:
    void load();
    // The Update button. Not named update(): that would hide QWidget::update(), the repaint request.
    void commit();

    std::function<void()> m_reconnectReaders;
    bool m_saved = false;
};

} // namespace corvane
