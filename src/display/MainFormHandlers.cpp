#include "display/MainForm.h"

namespace corvane {

// Placeholders: the supervision tick and the attendance handling replace these bodies.

void MainForm::Timer2Tick() {}

void MainForm::onEntranceTransaction(qint32, qint32, qint32, qint32, qint32, qint32, qint32, qint32, qint32,
                                     qint32)
{
}

void MainForm::onExitTransaction(qint32, qint32, qint32, qint32, qint32, qint32, qint32, qint32, qint32,
                                 qint32)
{
}

} // namespace corvane
