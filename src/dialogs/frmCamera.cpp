/*
 * Edits and tests the station's central server settings (server, database, login, password) in a
 * fixed-size dialog. The constructor builds the controls and loads the stored values. Test and
 * Update first check the typed values, then mark the dialog busy and hand a coroutine to the
 * HandlerQueue. That coroutine awaits SettingsService's test or update and reports the outcome in
 * message boxes. While busy, the buttons are off and reject() is ignored, so the dialog lives
 * until the coroutine is done with it. Certificates the operator confirms are remembered for the
 * dialog's lifetime, and a loaded password is cleared once another field is edited.
 */
#include "dialogs/frmCamera.h"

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
// Used as the window caption and as the title of every box this dialog shows.
const QString kTitle = u"Server"_s;

// Shown both for blanks found here and for the Blank outcome of updateServer.
void blankFieldsWarning(HandlerQueue& queue, QWidget* parent)
{
    MessageBox::show(queue, parent, u"Please do not leave blank fields."_s, u"Mandatory Entry"_s,
                     QMessageBox::Ok, QMessageBox::Warning);
}
} // namespace

frmCamera::frmCamera(HandlerQueue& queue, SettingsService& settings, QWidget* parent,
                     std::function<void()> beforeCentralOpen)
    : QDialog(parent), m_queue(queue), m_settings(settings), m_beforeCentralOpen(std::move(beforeCentralOpen))
{
    using namespace DialogParts;
    setObjectName(u"frmCamera"_s);
    // 5805 by 2805 units, which is 387 by 187 pixels at 96 dpi.
    makeFixedToolWindow(this, kTitle, 5805, 2805);
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);

    // Each label spans −315 to 1680 and ends 30 units before its box at 1710. Its top sits 45
    // units (3 pixels at 96 dpi) below the box's top, so the caption lines up with the typed text.
    Label1 = label(this, u"Server:"_s, -315, 360, 1995, 195);
    txtServer = flatEdit(this, u"txtServer"_s, 1710, 315, 3390, 285);
    Label2 = label(this, u"Database:"_s, -315, 675, 1995, 195);
    txtDatabase = flatEdit(this, u"txtDatabase"_s, 1710, 630, 3390, 285);
    Label3 = label(this, u"Username:"_s, -315, 990, 1995, 195);
    txtUID = flatEdit(this, u"txtUID"_s, 1710, 945, 3390, 285);
    Label4 = label(this, u"Password:"_s, -315, 1305, 1995, 195);
    txtPWD = flatEdit(this, u"txtPWD"_s, 1710, 1260, 3390, 285);
    // The password is never shown on the gate's screen.
    txtPWD->setEchoMode(QLineEdit::Password);
    line(this, 540, 5085, 1710);
    // Buttons 1320 units wide with 30-unit gaps: 1125 + 1320 = 2445, and the next starts at 2475.
    PushButton2 = button(this, u"PushButton2"_s, u"Close"_s, Artwork::OpenDoor, 1125, 2115, 1320, 330);
    PushButton3 = button(this, u"PushButton3"_s, u"Test"_s, Artwork::LinedPage, 2475, 2115, 1320, 330);
    PushButton1 = button(this, u"PushButton1"_s, u"Update"_s, Artwork::CheckMark, 3825, 2115, 1320, 330);

    // Tab goes from the password to Update, then Close, then Test, not left to right on screen.
    setTabOrder(txtServer, txtDatabase);
    setTabOrder(txtDatabase, txtUID);
    setTabOrder(txtUID, txtPWD);
    setTabOrder(txtPWD, PushButton1);
    setTabOrder(PushButton1, PushButton2);
    setTabOrder(PushButton2, PushButton3);

    connect(PushButton1, &QPushButton::clicked, this, &frmCamera::saveSettings);
    connect(PushButton2, &QPushButton::clicked, this, &QDialog::reject);
    connect(PushButton3, &QPushButton::clicked, this, &frmCamera::test);
    // The stored password belongs to the stored server and login: once either is edited it is not
    // offered any more, so Test or Update can never hand it to a host the operator just typed in.
    connect(txtServer, &QLineEdit::textEdited, this, &frmCamera::forgetStoredPassword);
    connect(txtDatabase, &QLineEdit::textEdited, this, &frmCamera::forgetStoredPassword);
    connect(txtUID, &QLineEdit::textEdited, this, &frmCamera::forgetStoredPassword);
    // Typing in the password box only drops the flag and keeps what was typed, so later edits
    // elsewhere no longer clear it.
    connect(txtPWD, &QLineEdit::textEdited, this, [this] { m_storedPasswordShown = false; });

    load();
    txtServer->setFocus();
}

void frmCamera::load()
{
    // On a read failure or when no row is stored, the boxes stay empty and the flag stays false,
    // so nothing is cleared later.
    const auto stored = m_settings.loadServer();
    if (stored.failed()) {
        MessageBox::show(m_queue, this, u"The stored server settings could not be read: "_s + stored.error,
                         kTitle, QMessageBox::Ok, QMessageBox::Critical);
        return;
    }
    if (!stored.hasRow())
        return;
    txtServer->setText(stored.values.servername);
    txtDatabase->setText(stored.values.serverdatabase);
    txtUID->setText(stored.values.serveruid);
    txtPWD->setText(stored.values.serverpwd);
    // setText does not emit textEdited, so filling the boxes above does not call
    // forgetStoredPassword.
    m_storedPasswordShown = true;
}

void frmCamera::forgetStoredPassword()
{
    // The flag makes the clear happen at most once after a load.
    if (!m_storedPasswordShown)
        return;
    m_storedPasswordShown = false;
    txtPWD->clear();
}

void frmCamera::setBusy(bool busy)
{
    // The login waits on the database thread; the buttons stay off so a second click cannot start
    // another attempt, nor close the dialog, meanwhile: the attempt uses the dialog until its end.
    m_busy = busy;
    PushButton1->setEnabled(!busy);
    PushButton2->setEnabled(!busy);
    PushButton3->setEnabled(!busy);
}

std::optional<ServerSettings> frmCamera::usableTypedValues()
{
    // Blanks are checked before the value problems. problem->field indexes the four boxes below,
    // which are in the same order as these fields.
    const ServerSettings typed{txtServer->text(), txtDatabase->text(), txtUID->text(), txtPWD->text()};
    if (SettingsService::anyBlank(SettingsService::fields(typed))) {
        blankFieldsWarning(m_queue, this);
        return std::nullopt;
    }
    if (const auto problem = SettingsService::serverValueProblem(typed)) {
        MessageBox::show(m_queue, this, problem->text, kTitle, QMessageBox::Ok, QMessageBox::Warning);
        QLineEdit* const boxes[] = {txtServer, txtDatabase, txtUID, txtPWD};
        boxes[problem->field]->setFocus();
        return std::nullopt;
    }
    return typed;
}

void frmCamera::test()
{
    // The buttons are already off while busy; this also stops a click that arrives anyway.
    if (m_busy)
        return;
    const auto values = usableTypedValues();
    if (!values)
        return;
    setBusy(true);
    // A handler of its own: it waits for a reader event or tick in progress, and what comes while
    // it waits for the server waits for it.
    m_queue.run(this, [this, typed = *values] { return testTyped(typed); });
}

QCoro::Task<> frmCamera::testTyped(ServerSettings typed)
{
    // The values are the copy checked before the attempt, whatever the boxes hold now. A
    // certificate warning shows before the result box.
    const SettingsService::ServerTestOutcome outcome =
        co_await m_settings.testServer(typed, confirmCertificate());
    setBusy(false);
    showCertificateProblem(outcome.failure);
    if (outcome.result == SettingsService::ServerTest::Succeeded)
        MessageBox::show(m_queue, this, u"Connection Succeeded!"_s, kTitle, QMessageBox::Ok,
                         QMessageBox::Information);
    else
        MessageBox::show(m_queue, this, u"Connection Failed!"_s, kTitle, QMessageBox::Ok,
                         QMessageBox::Critical);
}

void frmCamera::saveSettings()
{
    if (m_busy)
        return;
    const auto values = usableTypedValues();
    if (!values)
        return;
    setBusy(true);
    // The values are copied into the handler, as in test().
    m_queue.run(this, [this, typed = *values] { return saveTyped(typed); });
}

QCoro::Task<> frmCamera::saveTyped(ServerSettings typed)
{
    // updateServer calls this when the new connection fails; Yes asks it to save anyway.
    const auto askSaveAnyway = [this] {
        return MessageBox::show(m_queue, this, u"Connection Failed! Would you like to save it anyway?"_s,
                                kTitle, QMessageBox::Yes | QMessageBox::No,
                                QMessageBox::Critical) == QMessageBox::Yes;
    };
    const SettingsService::ServerUpdateOutcome outcome =
        co_await m_settings.updateServer(typed, askSaveAnyway, confirmCertificate(), m_beforeCentralOpen);
    // Must come before the switch: reject() is ignored while busy, so NotSaved could not close the
    // dialog otherwise.
    setBusy(false);
    switch (outcome.result) {
    case SettingsService::ServerUpdate::Blank:
        blankFieldsWarning(m_queue, this);
        co_return;
    case SettingsService::ServerUpdate::Unusable:
        MessageBox::show(m_queue, this, outcome.error, kTitle, QMessageBox::Ok, QMessageBox::Warning);
        co_return;
    case SettingsService::ServerUpdate::NotSaved:
        // The dialog closes without saving.
        reject();
        co_return;
    case SettingsService::ServerUpdate::ConnectionFailed:
        MessageBox::show(
            m_queue, this,
            u"Connection Failed! The central database could not be opened with the new settings. "
            u"Nothing was saved and the current connection was kept."_s,
            kTitle, QMessageBox::Ok, QMessageBox::Critical);
        co_return;
    case SettingsService::ServerUpdate::WriteFailed:
    case SettingsService::ServerUpdate::WriteFailedAfterAsk:
        MessageBox::show(m_queue, this,
                         u"The server settings could not be saved; the stored settings and the current "
                         u"connection were left as they were.\n\n"_s +
                             outcome.error,
                         kTitle, QMessageBox::Ok, QMessageBox::Critical);
        co_return;
    case SettingsService::ServerUpdate::Saved:
    // Both saved outcomes reach the message below, then close the dialog as accepted.
    case SettingsService::ServerUpdate::SavedAnyway:
        break;
    }
    MessageBox::show(m_queue, this, u"New server settings updated."_s, kTitle, QMessageBox::Ok,
                     QMessageBox::Information);
    accept();
}

SettingsService::ConfirmCertificate frmCamera::confirmCertificate()
{
    // The lambda uses the dialog, which the busy state keeps open until the awaited call returns.
    return [this](const SettingsService::CertificateCheck& check) {
        const QString fingerprint = check.presented->fingerprint();
        // Confirmed once, a certificate is not asked about again while the dialog is open.
        if (m_confirmedFingerprints.contains(fingerprint))
            return true;
        QString text =
            u"The server presents this certificate:\n\n"_s + check.presented->description() + u"\n\n"_s;
        if (check.state == SettingsService::CertificateCheck::State::Changed)
            text += u"It is NOT the certificate the station trusts (%1).\n\n"_s.arg(check.pinnedFingerprint);
        text += u"Check the fingerprint with the server's administrator. Trust this certificate? The station "
                u"will then log in only to a server that presents it."_s;
        const bool trusted = MessageBox::show(m_queue, this, text, kTitle, QMessageBox::Yes | QMessageBox::No,
                                              QMessageBox::Question) == QMessageBox::Yes;
        if (trusted)
            m_confirmedFingerprints.insert(fingerprint);
        return trusted;
    };
}

void frmCamera::showCertificateProblem(const DBConnection::CentralFailure& failure)
{
    using Cause = DBConnection::CentralFailure::Cause;
    // Other causes are shown only through the general failure box that follows.
    if (failure.cause == Cause::CertificateChanged || failure.cause == Cause::FallbackCertificate)
        MessageBox::show(m_queue, this, failure.text, kTitle, QMessageBox::Ok, QMessageBox::Warning);
}

int frmCamera::exec()
{
    // The scope lasts for the dialog's whole modal loop, as it does for a message box.
    HandlerQueue::ModalScope modal(m_queue);
    return QDialog::exec();
}

void frmCamera::reject()
{
    // Escape and the window's close button also come here, so neither closes the dialog during an
    // attempt.
    if (m_busy)
        return; // a login is under way; the dialog closes once it has been answered
    QDialog::reject();
}

void frmCamera::showModal(HandlerQueue& queue, SettingsService& settings, QWidget* parent,
                          std::function<void()> beforeCentralOpen)
{
    // The dialog is on the stack and is centred after the constructor has fixed its size; exec()
    // blocks until it closes.
    frmCamera dialog(queue, settings, parent, std::move(beforeCentralOpen));
    DialogParts::centreOnScreen(&dialog);
    dialog.exec();
}

} // namespace corvane
