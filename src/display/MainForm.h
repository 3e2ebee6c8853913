#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace corvane {

class MainForm : public QWidget
{
    Q_OBJECT

public:
    explicit MainForm(QWidget* parent = nullptr);
    ~MainForm() override;

    // Run when a supervision tick fails: the start-up procedure, which replaces both connections.
    void setRestartProcedure(std::function<void()> restart);

    QString StrReader1;
    QString StrReader2;
    QString strCommkey1;
    QString strCommkey2;
    bool Reader1Stat = false;
    bool Reader2Stat = false;

private:
    std::function<void()> m_restart;
};

} // namespace corvane
