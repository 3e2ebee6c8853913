#include "display/MainFormDialogs.h"

#include "dialogs/MessageBox.h"
#include "display/MainForm.h"

using namespace Qt::StringLiterals;

namespace corvane {

// Stand-ins until the settings dialogs exist; they keep the buttons' modal behaviour.
void openReaderSettings(MainForm& window)
{
    MessageBox::show(&window, u"The reader settings cannot be edited in this version."_s, u"Device"_s,
                     QMessageBox::Ok, QMessageBox::Information);
}

void openServerSettings(MainForm& window)
{
    MessageBox::show(&window, u"The server settings cannot be edited in this version."_s, u"Server"_s,
                     QMessageBox::Ok, QMessageBox::Information);
}

} // namespace corvane
