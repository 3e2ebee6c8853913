// What the nested-loop check must refuse: each line below runs a loop inside whatever called it.
#include <QCoreApplication>
#include <QEventLoop>
#include <QMessageBox>

void waitsTheOldWay()
{
    QEventLoop loop;
    loop.exec();
    QCoreApplication::processEvents();
    QMessageBox box;
    box.exec();
}
