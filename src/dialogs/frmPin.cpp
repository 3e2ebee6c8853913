#include "dialogs/frmPin.h"

#include "data/OperatorPin.h"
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
const QString kTitle = u"Operator PIN"_s;
}

frmPin::frmPin(HandlerQueue& queue, SettingsService& settings, OperatorPinLock& lock, QWidget* parent)
    : QDialog(parent), m_queue(queue), m_settings(settings), m_lock(lock)
{
    using namespace DialogParts;
    setObjectName(u"frmPin"_s);
    makeFixedToolWindow(this, kTitle, 4200, 1500);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    Label1 = label(this, u"PIN:"_s, 90, 360, 1200, 195);
    txtPin = flatEdit(this, u"txtPin"_s, 1410, 315, 2565, 285);
    txtPin->setEchoMode(QLineEdit::Password);
    txtPin->setMaxLength(OperatorPin::kMaximumDigits);
    line(this, 225, 3975, 810);
    PushButton2 = button(this, u"PushButton2"_s, u"Cancel"_s, Artwork::OpenDoor, 1305, 1035, 1320, 330);
    PushButton1 = button(this, u"PushButton1"_s, u"OK"_s, Artwork::CheckMark, 2655, 1035, 1320, 330);
    // Enter in the box answers, as in any PIN prompt.
    PushButton1->setDefault(true);

    setTabOrder(txtPin, PushButton1);
    setTabOrder(PushButton1, PushButton2);

    connect(PushButton1, &QPushButton::clicked, this, &frmPin::commit);
    connect(PushButton2, &QPushButton::clicked, this, &QDialog::reject);
    txtPin->setFocus();
}

void frmPin::commit()
{
    const SettingsService::PinVerdict verdict = m_settings.checkOperatorPin(m_lock, txtPin->text());
    txtPin->clear();
    switch (verdict.answer) {
    case SettingsService::PinAnswer::Right:
        accept();
        return;
    case SettingsService::PinAnswer::Wrong:
        MessageBox::show(m_queue, this, verdict.text, kTitle, QMessageBox::Ok, QMessageBox::Warning);
        txtPin->setFocus();
        return;
    case SettingsService::PinAnswer::LockedNow:
    case SettingsService::PinAnswer::Locked:
        MessageBox::show(m_queue, this, verdict.text, kTitle, QMessageBox::Ok, QMessageBox::Warning);
        break;
    case SettingsService::PinAnswer::Unreadable:
        MessageBox::show(m_queue, this, verdict.text, kTitle, QMessageBox::Ok, QMessageBox::Critical);
        break;
    }
    reject();
}

int frmPin::exec()
{
    HandlerQueue::ModalScope modal(m_queue);
    return QDialog::exec();
}

bool frmPin::unlock(HandlerQueue& queue, SettingsService& settings, QWidget* parent, OperatorPinLock& lock)
{
    const SettingsService::SettingsAccess access = settings.settingsAccess(lock);
    switch (access.state) {
    case SettingsService::SettingsAccess::State::Open:
        return true;
    case SettingsService::SettingsAccess::State::Locked:
        MessageBox::show(queue, parent, access.text, kTitle, QMessageBox::Ok, QMessageBox::Warning);
        return false;
    case SettingsService::SettingsAccess::State::Unreadable:
        MessageBox::show(queue, parent, access.text, kTitle, QMessageBox::Ok, QMessageBox::Critical);
        return false;
    case SettingsService::SettingsAccess::State::PinNeeded:
        break;
    }
    frmPin box(queue, settings, lock, parent);
    DialogParts::centreOnScreen(&box);
    return box.exec() == QDialog::Accepted;
}

} // namespace corvane
