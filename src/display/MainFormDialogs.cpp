#include "display/MainFormDialogs.h"

#include "dialogs/frmCamera.h"
#include "dialogs/frmPin.h"
#include "dialogs/frmReader.h"
#include "display/MainForm.h"
#include "display/frmLoadingReader.h"

namespace corvane {

void openReaderSettings(MainForm& window)
{
    if (!frmPin::unlock(window.handlerQueue(), window.settingsService(), &window, window.pinLock()))
        return;
    // Saved reader settings take effect at once: both links are re-opened with them.
    frmReader::showModal(window.handlerQueue(), window.settingsService(), &window,
                         [&window] { frmLoadingReader::showModal(window); });
}

void openServerSettings(MainForm& window)
{
    if (!frmPin::unlock(window.handlerQueue(), window.settingsService(), &window, window.pinLock()))
        return;
    frmCamera::showModal(window.handlerQueue(), window.settingsService(), &window);
}

} // namespace corvane
