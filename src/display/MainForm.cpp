#include "display/MainForm.h"

using namespace Qt::StringLiterals;

namespace corvane {

MainForm::MainForm(QWidget* parent) : QWidget(parent, Qt::FramelessWindowHint)
{
    setWindowTitle(u"Corvane"_s);
}

MainForm::~MainForm() = default;

void MainForm::setRestartProcedure(std::function<void()> restart)
{
    m_restart = std::move(restart);
}

} // namespace corvane
