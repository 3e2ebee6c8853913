#include "dialogs/frmReader.h"

#include "data/SettingsService.h"
#include "dialogs/DialogParts.h"
#include "dialogs/MessageBox.h"
#include "eventloop/HandlerQueue.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace corvane {

namespace {
const QString kTitle = u"Reader Settings"_s;
}

frmReader::frmReader(QWidget* parent, std::function<void()> reconnectReaders)
    : QDialog(parent), m_reconnectReaders(std::move(reconnectReaders))
{
    using namespace DialogParts;
    setObjectName(u"frmReader"_s);
    makeFixedToolWindow(this, kTitle, 6765, 3075);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    Label1 = label(this, u"IP Address(1):"_s, 90, 360, 1995, 195);
    txtIPEntrance = flatEdit(this, u"txtIPEntrance"_s, 2115, 315, 3390, 285);
    Label2 = label(this, u"Comm Key(1):"_s, 90, 675, 1995, 195);
    txtCommKeyEntrance = flatEdit(this, u"txtCommKeyEntrance"_s, 2115, 630, 3390, 285);
    Label3 = label(this, u"IP Address (2):"_s, 90, 1260, 1995, 195);
    txtIPExit = flatEdit(this, u"txtIPExit"_s, 2115, 1215, 3390, 285);
    Label4 = label(this, u"Comm Key (2):"_s, 90, 1575, 1995, 195);
    txtCommKeyExit = flatEdit(this, u"txtCommKeyExit"_s, 2115, 1530, 3390, 285);
    line(this, 225, 6480, 2385);
    PushButton2 = button(this, u"PushButton2"_s, u"Close"_s, Artwork::OpenDoor, 3825, 2610, 1320, 330);
    PushButton1 = button(this, u"PushButton1"_s, u"Update"_s, Artwork::CheckMark, 5175, 2610, 1320, 330);

    // A stored key stays hidden; a key being typed is shown until the box loses the focus, and
    // typing into a box that shows a stored key starts it afresh instead of revealing it.
    for (QLineEdit* key : {txtCommKeyEntrance, txtCommKeyExit})
        key->setEchoMode(QLineEdit::PasswordEchoOnEdit);

    setTabOrder(txtIPEntrance, txtCommKeyEntrance);
    setTabOrder(txtCommKeyEntrance, txtIPExit);
    setTabOrder(txtIPExit, txtCommKeyExit);
    setTabOrder(txtCommKeyExit, PushButton1);
    setTabOrder(PushButton1, PushButton2);

    connect(PushButton1, &QPushButton::clicked, this, &frmReader::commit);
    connect(PushButton2, &QPushButton::clicked, this, &QDialog::reject);

    load();
    txtIPEntrance->setFocus();
}

void frmReader::load()
{
    const auto stored = SettingsService::loadReaders();
    if (stored.failed()) {
        MessageBox::show(this, u"The stored reader settings could not be read: "_s + stored.error, kTitle,
                         QMessageBox::Ok, QMessageBox::Critical);
        return;
    }
    if (!stored.hasRow())
        return;
    txtIPEntrance->setText(stored.values.IPaddressentrance);
    txtCommKeyEntrance->setText(stored.values.commkeyentrance);
    txtIPExit->setText(stored.values.IPaddressexit);
    txtCommKeyExit->setText(stored.values.commkeyexit);
}

void frmReader::commit()
{
    const ReaderSettings typed{txtIPEntrance->text(), txtCommKeyEntrance->text(), txtIPExit->text(),
                               txtCommKeyExit->text()};
    QLineEdit* const editBoxes[] = {txtIPEntrance, txtCommKeyEntrance, txtIPExit, txtCommKeyExit};
    QString error;
    int field = 0;
    switch (SettingsService::updateReaders(typed, &error, &field)) {
    case SettingsService::ReaderUpdate::Blank:
        MessageBox::show(this, u"Please do not leave blank fields."_s, u"Mandatory Entry"_s, QMessageBox::Ok,
                         QMessageBox::Warning);
        return;
    case SettingsService::ReaderUpdate::Unusable:
        MessageBox::show(this, error, kTitle, QMessageBox::Ok, QMessageBox::Warning);
        editBoxes[field]->setFocus();
        return;
    case SettingsService::ReaderUpdate::WriteFailed:
        MessageBox::show(
            this,
            u"The reader settings could not be saved; the stored settings were left as they were.\n\n"_s +
                error,
            kTitle, QMessageBox::Ok, QMessageBox::Critical);
        return;
    case SettingsService::ReaderUpdate::Saved:
        break;
    }
    m_saved = true;
    MessageBox::show(this, u"New reader settings updated."_s, kTitle, QMessageBox::Ok,
                     QMessageBox::Information);
    accept();
}

int frmReader::exec()
{
    m_saved = false;
    int result = 0;
    {
        HandlerQueue::ModalScope modal;
        result = QDialog::exec();
    }
    if (m_saved && m_reconnectReaders) {
        m_saved = false;
        m_reconnectReaders();
    }
    return result;
}

void frmReader::showModal(QWidget* parent, std::function<void()> reconnectReaders)
{
    frmReader dialog(parent, std::move(reconnectReaders));
    DialogParts::centreOnScreen(&dialog);
    dialog.exec();
}

} // namespace corvane
