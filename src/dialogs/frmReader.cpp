#include "dialogs/frmReader.h"

#include "data/SettingsService.h"
#include "dialogs/DialogParts.h"
#include "dialogs/MessageBox.h"
#include "eventloop/HandlerQueue.h"
#include "values/ValueRules.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace corvane {

namespace {
const QString kTitle = u"Reader Settings"_s;
constexpr int kWidth = 6765;
constexpr int kHeight = 3075;
constexpr int kLineTop = 2385;
constexpr int kButtonsTop = 2610;
// The note on readers of other kinds goes below the exit's boxes; the line and the buttons move down.
constexpr int kNoteTop = 1935;
constexpr int kNoteHeight = 780;
constexpr int kNoteShift = 900;

QString gateCaption(Gate gate)
{
    return gate == Gate::Entrance ? u"Entrance (1)"_s : u"Exit (2)"_s;
}

// One sentence on the gate's reader, or an empty text for a network reader, whose boxes say it all.
QString readerKindNote(Gate gate, const SettingsRead<GateReaderSettings>& read)
{
    if (read.failed())
        return u"%1: %2"_s.arg(gateCaption(gate), read.error);
    const GateReaderSettings& s = read.values;
    switch (s.kind) {
    case GateReaderSettings::Kind::Network:
        return {};
    case GateReaderSettings::Kind::Osdp:
        return u"%1: OSDP reader on %2, bus address %3."_s.arg(gateCaption(gate), s.device,
                                                               QString::number(s.busAddress));
    case GateReaderSettings::Kind::SerialLine:
        return u"%1: Serial card reader on %2."_s.arg(gateCaption(gate), s.device);
    }
    return {};
}
} // namespace

frmReader::frmReader(HandlerQueue& queue, SettingsService& settings, QWidget* parent,
                     std::function<void()> reconnectReaders)
    : QDialog(parent), m_queue(queue), m_settings(settings), m_reconnectReaders(std::move(reconnectReaders))
{
    using namespace DialogParts;
    setObjectName(u"frmReader"_s);
    makeFixedToolWindow(this, kTitle, kWidth, kHeight);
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
    m_line = line(this, 225, 6480, kLineTop);
    PushButton2 = button(this, u"PushButton2"_s, u"Close"_s, Artwork::OpenDoor, 3825, kButtonsTop, 1320, 330);
    PushButton1 =
        button(this, u"PushButton1"_s, u"Update"_s, Artwork::CheckMark, 5175, kButtonsTop, 1320, 330);
    lblReaderKinds = label(this, QString(), 90, kNoteTop, 6390, kNoteHeight);
    lblReaderKinds->setObjectName(u"lblReaderKinds"_s);
    lblReaderKinds->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblReaderKinds->setWordWrap(true);
    QFont noteFont = lblReaderKinds->font();
    noteFont.setBold(false);
    lblReaderKinds->setFont(noteFont);
    lblReaderKinds->hide();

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
    if (m_entranceIsNetwork)
        txtIPEntrance->setFocus();
    else if (m_exitIsNetwork)
        txtIPExit->setFocus();
    else
        PushButton2->setFocus();
}

void frmReader::load()
{
    showReaderKinds();
    const auto stored = m_settings.loadReaders();
    if (stored.failed()) {
        MessageBox::show(m_queue, this, u"The stored reader settings could not be read: "_s + stored.error,
                         kTitle, QMessageBox::Ok, QMessageBox::Critical);
        return;
    }
    if (!stored.hasRow())
        return;
    txtIPEntrance->setText(stored.values.IPaddressentrance);
    txtCommKeyEntrance->setText(stored.values.commkeyentrance);
    txtIPExit->setText(stored.values.IPaddressexit);
    txtCommKeyExit->setText(stored.values.commkeyexit);
}

void frmReader::showReaderKinds()
{
    const auto entrance = m_settings.loadGateReader(Gate::Entrance);
    const auto exit = m_settings.loadGateReader(Gate::Exit);
    // A kind that cannot be read is not taken for a network reader: its boxes stay shut too.
    m_entranceIsNetwork = !entrance.failed() && entrance.values.kind == GateReaderSettings::Kind::Network;
    m_exitIsNetwork = !exit.failed() && exit.values.kind == GateReaderSettings::Kind::Network;
    for (QWidget* box : {static_cast<QWidget*>(txtIPEntrance), static_cast<QWidget*>(txtCommKeyEntrance)})
        box->setEnabled(m_entranceIsNetwork);
    for (QWidget* box : {static_cast<QWidget*>(txtIPExit), static_cast<QWidget*>(txtCommKeyExit)})
        box->setEnabled(m_exitIsNetwork);
    PushButton1->setEnabled(m_entranceIsNetwork || m_exitIsNetwork);
    if (m_entranceIsNetwork && m_exitIsNetwork)
        return;

    QStringList notes;
    for (const QString& note : {readerKindNote(Gate::Entrance, entrance), readerKindNote(Gate::Exit, exit)}) {
        if (!note.isEmpty())
            notes << note;
    }
    notes << (notes.size() == 1 ? u"It is changed with corvane-settings set-reader."_s
                                : u"They are changed with corvane-settings set-reader."_s);
    lblReaderKinds->setText(notes.join(u'\n'));
    lblReaderKinds->show();
    using DialogParts::toPixels;
    m_line->move(m_line->x(), toPixels(this, kLineTop + kNoteShift, Qt::Vertical));
    for (QPushButton* button : {PushButton1, PushButton2})
        button->setGeometry(
            toPixels(this, button == PushButton1 ? 5175 : 3825, kButtonsTop + kNoteShift, 1320, 330));
    setFixedSize(toPixels(this, kWidth, Qt::Horizontal), toPixels(this, kHeight + kNoteShift, Qt::Vertical));
}

void frmReader::commit()
{
    const ReaderSettings typed{txtIPEntrance->text(), txtCommKeyEntrance->text(), txtIPExit->text(),
                               txtCommKeyExit->text()};
    QLineEdit* const editBoxes[] = {txtIPEntrance, txtCommKeyEntrance, txtIPExit, txtCommKeyExit};
    QString error;
    int field = 0;
    if (!m_entranceIsNetwork && !m_exitIsNetwork)
        return;
    std::optional<Gate> onlyGate;
    if (!m_entranceIsNetwork)
        onlyGate = Gate::Exit;
    else if (!m_exitIsNetwork)
        onlyGate = Gate::Entrance;
    switch (m_settings.updateReaders(typed, &error, &field, onlyGate)) {
    case SettingsService::ReaderUpdate::Blank:
        MessageBox::show(m_queue, this, u"Please do not leave blank fields."_s, u"Mandatory Entry"_s,
                         QMessageBox::Ok, QMessageBox::Warning);
        return;
    case SettingsService::ReaderUpdate::Unusable:
        MessageBox::show(m_queue, this, error, kTitle, QMessageBox::Ok, QMessageBox::Warning);
        editBoxes[field]->setFocus();
        return;
    case SettingsService::ReaderUpdate::WriteFailed:
        MessageBox::show(
            m_queue, this,
            u"The reader settings could not be saved; the stored settings were left as they were.\n\n"_s +
                error,
            kTitle, QMessageBox::Ok, QMessageBox::Critical);
        return;
    case SettingsService::ReaderUpdate::Saved:
        break;
    }
    m_saved = true;
    MessageBox::show(m_queue, this, u"New reader settings updated."_s, kTitle, QMessageBox::Ok,
                     QMessageBox::Information);
    accept();
}

int frmReader::exec()
{
    m_saved = false;
    int result = 0;
    {
        HandlerQueue::ModalScope modal(m_queue);
        result = QDialog::exec();
    }
    if (m_saved && m_reconnectReaders) {
        m_saved = false;
        m_reconnectReaders();
    }
    return result;
}

void frmReader::showModal(HandlerQueue& queue, SettingsService& settings, QWidget* parent,
                          std::function<void()> reconnectReaders)
{
    frmReader dialog(queue, settings, parent, std::move(reconnectReaders));
    DialogParts::centreOnScreen(&dialog);
    dialog.exec();
}

} // namespace corvane
