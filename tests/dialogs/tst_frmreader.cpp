/*
 * Tests the reader settings dialog by opening it modally over fresh test databases and a program
 * folder, then driving it from a ModalDriver callback while it is shown. The callback reads the
 * dialog's widgets, types into its four boxes and presses its buttons. Each case then checks what
 * showModal left behind: the message boxes a BoxRecorder caught, the reader rows in the settings
 * database, and how often the reconnect callback ran. init rebuilds the databases, queue and
 * folder before every case with one stored row, and cases that need another row count call useRows
 * again.
 */
#include "DialogDriver.h"
#include "data/DBConnection.h"
#include "data/SettingsService.h"
#include "dialogs/frmReader.h"
#include "eventloop/HandlerQueue.h"
#include "support/ProgramFolderFixture.h"
#include "support/SettingsFixture.h"
#include "support/TestDatabases.h"
#include "values/ValueRules.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;
using Driver = test::ModalDriver<frmReader>;
using Kind = GateReaderSettings::Kind;

namespace {

// A gate's reader as corvane-settings set-reader stores it; "unreadable" stores a row no station reads.
bool storeReaderKind(test::TestDatabases& databases, Gate gate, const QString& kind)
{
    // The "unreadable" kind goes around the settings service and writes a raw readerkinds row with
    // only gate and kind filled, holding the value rs485, which the note check in
    // otherKindsShutTheirBoxes_data expects to see named. Creating the table first lets this work
    // whether or not the service has made it yet.
    if (kind == u"unreadable"_s) {
        QSqlQuery query(databases.cnSettings().database());
        return query.exec(
                   u"create table if not exists readerkinds (gate text, kind text, device text, speed "
                   u"integer, busaddress integer, sckey text, securechannel integer, cardrule text)"_s) &&
               query.exec(u"insert into readerkinds (gate, kind) values ('%1', 'rs485')"_s.arg(
                   ValueRules::gateName(gate)));
    }
    // Any other kind name must be one readerKindValue accepts, since its result is dereferenced
    // here. The device paths and bus address 3 set here are the ones the note texts in
    // otherKindsShutTheirBoxes_data expect, so changing them means changing those rows too.
    GateReaderSettings settings;
    settings.kind = *ValueRules::readerKindValue(kind);
    settings.device = settings.kind == Kind::Osdp ? u"/dev/ttyUSB0"_s : u"/dev/ttyACM0"_s;
    settings.busAddress = 3;
    // True only when the service reports Saved; every caller wraps the call in QVERIFY.
    return databases.service.updateGateReader(gate, settings) == SettingsService::GateReaderUpdate::Saved;
}

} // namespace

class TestFrmReader : public QObject
{
    Q_OBJECT

    // Outlives the databases and the queue made for each case.
    WaitsInProgress m_waits;
    // Members are destroyed in reverse order of declaration, so these go before m_waits, which the
    // databases and the queue are both built with.
    std::unique_ptr<test::TestDatabases> m_databases;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    std::unique_ptr<HandlerQueue> m_queue;
    // The single row useRows(1) writes, in the order entrance address, entrance key, exit address,
    // exit key. This is the same order as boxes() and SettingsService::fields, so the tests can
    // compare them as string lists.
    const ReaderSettings m_stored{u"127.0.0.21"_s, u"0"_s, u"127.0.0.22"_s, u"1234"_s};
    // Counts the reconnect callback's calls; cases that save successfully expect 1, every other
    // case expects 0.
    int m_reconnects = 0;
    // Set when the callback runs while a visible frmReader is still a top-level widget, so a
    // reconnect that starts before the dialog has closed is caught.
    bool m_reconnectedWhileOpen = false;

    // Builds the callback handed to showModal; it captures this, so it must not outlive the test
    // object.
    std::function<void()> reconnect()
    {
        return [this] {
            ++m_reconnects;
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (qobject_cast<frmReader*>(widget) && widget->isVisible())
                    m_reconnectedWhileOpen = true;
            }
        };
    }

    // The four edit boxes in tab order; texts() and type() index this same order as m_stored's
    // fields.
    static QList<QLineEdit*> boxes(frmReader& d)
    {
        return {d.txtIPEntrance, d.txtCommKeyEntrance, d.txtIPExit, d.txtCommKeyExit};
    }
    static QStringList texts(frmReader& d)
    {
        QStringList result;
        for (QLineEdit* box : boxes(d))
            result << box->text();
        return result;
    }
    // Clears each box and types the matching entry with real key events, so the dialog sees edits
    // as if from a keyboard. An empty entry types nothing and leaves the box empty. values needs
    // at least four entries.
    static void type(frmReader& d, const QStringList& values)
    {
        const auto edits = boxes(d);
        for (int i = 0; i < edits.size(); ++i) {
            edits[i]->clear();
            QTest::keyClicks(edits[i], values[i]);
        }
    }
    void useRows(int rows)
    {
        // With rows 0 no reader settings are written, so no row exists; otherwise m_stored becomes
        // the first row.
        QVERIFY(m_folder->writeSettings(std::nullopt, rows ? std::optional(m_stored) : std::nullopt));
        QVERIFY(test::openSettings(*m_databases, m_folder->programFolder()));
        for (int i = 1; i < rows; ++i)
            QVERIFY(test::addReaderRow(*m_databases,
                                       {u"127.0.0.%1"_s.arg(30 + i), u"%1"_s.arg(i), u"x"_s, u"y"_s}));
    }

private slots:
    void init()
    {
        m_databases = std::make_unique<test::TestDatabases>(m_waits);
        m_queue = std::make_unique<HandlerQueue>(m_waits);
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        m_reconnects = 0;
        m_reconnectedWhileOpen = false;
        // Every case starts with exactly the m_stored row.
        useRows(1);
    }
    void cleanup()
    {
        // The queue is not reset here; init replaces it at the start of the next case.
        m_databases.reset();
        m_folder.reset();
    }

    void looksAsDesigned()
    {
        // The expected geometry is given in 1440ths of a logical inch and scaled by the dialog's
        // DPI. At 96 dpi px is 96 / 1440, so the width 6765 becomes 451 pixels and the height 3075
        // becomes 205.
        Driver driver([](frmReader& d) {
            QCOMPARE(d.windowTitle(), u"Reader Settings"_s);
            QVERIFY(d.windowFlags().testFlag(Qt::Tool));
            // Equal minimum and maximum size means the dialog cannot be resized.
            QCOMPARE(d.minimumSize(), d.maximumSize());
            const double px = d.logicalDpiX() / 1440.0;
            const double py = d.logicalDpiY() / 1440.0;
            QCOMPARE(d.width(), qRound(6765 * px));
            QCOMPARE(d.height(), qRound(3075 * py));
            QCOMPARE(d.txtIPExit->geometry(),
                     QRect(qRound(2115 * px), qRound(1215 * py), qRound(3390 * px), qRound(285 * py)));
            QCOMPARE(d.PushButton1->geometry(),
                     QRect(qRound(5175 * px), qRound(2610 * py), qRound(1320 * px), qRound(330 * py)));
            QCOMPARE(d.Label3->text(), u"IP Address (2):"_s);
            QVERIFY(d.Label3->alignment().testFlag(Qt::AlignRight));
            QVERIFY(d.Label3->font().bold());
            QCOMPARE(d.PushButton1->text(), u"Update"_s);
            QCOMPARE(d.PushButton2->text(), u"Close"_s);
            for (QPushButton* button : {d.PushButton1, d.PushButton2}) {
                QCOMPARE(button->iconSize(), QSize(16, 16));
                QVERIFY(!button->icon().pixmap(16, 16).isNull());
            }
            // Close ends the modal loop so that showModal returns.
            d.PushButton2->click();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QVERIFY(driver.driven);
        // leftOpen false means the dialog had closed by the time the driver finished.
        QVERIFY(!driver.leftOpen);
    }

    void focusStartsInTheFirstBoxAndFollowsTheOrder()
    {
        QList<QWidget*> order;
        QList<QWidget*> expected;
        Driver driver([&](frmReader& d) {
            // The list ends where it began, since after six tabs focus wraps from Close back to
            // the first box. Its first entry is where focus starts, so tabOrder is asked for one
            // step fewer than the list holds.
            expected = {d.txtIPEntrance, d.txtCommKeyEntrance, d.txtIPExit,    d.txtCommKeyExit,
                        d.PushButton1,   d.PushButton2,        d.txtIPEntrance};
            order = test::tabOrder(d, expected.size() - 1);
            d.PushButton2->click();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QVERIFY(driver.driven);
        QCOMPARE(order, expected);
    }

    // The access key opens this dialog for anyone at the gate's keyboard: a stored key is never
    // on screen, and typing into its box starts a new key rather than revealing the old one.
    void keysAreMaskedAndVisibleOnlyWhileTyped()
    {
        QStringList storedShown;
        QString typedWhileTyping;
        QString typedAfterwards;
        QString typedText;
        Driver driver([&](frmReader& d) {
            // displayText is what the screen shows, unlike text, which holds the real value.
            for (QLineEdit* key : {d.txtCommKeyEntrance, d.txtCommKeyExit})
                storedShown << key->displayText();
            d.txtCommKeyExit->setFocus();
            // The box must have focus before typing, since its display is checked while it is
            // focused.
            QVERIFY(QTest::qWaitFor([&] { return d.txtCommKeyExit->hasFocus(); }));
            QTest::keyClicks(d.txtCommKeyExit, u"98765"_s);
            typedWhileTyping = d.txtCommKeyExit->displayText();
            typedText = d.txtCommKeyExit->text();
            // Tab moves focus away, after which the typed key must be masked again.
            QTest::keyClick(d.txtCommKeyExit, Qt::Key_Tab);
            QVERIFY(QTest::qWaitFor([&] { return !d.txtCommKeyExit->hasFocus(); }));
            typedAfterwards = d.txtCommKeyExit->displayText();
            d.PushButton2->click();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QVERIFY(driver.driven);
        QCOMPARE(storedShown.size(), 2);
        // The stored entrance key "0" shows as a single character other than itself: masked, with
        // its length kept.
        QVERIFY(storedShown[0] != m_stored.commkeyentrance && storedShown[0].size() == 1);
        QVERIFY(!storedShown[1].contains(m_stored.commkeyexit));
        QCOMPARE(typedText, u"98765"_s);
        QCOMPARE(typedWhileTyping, u"98765"_s);
        // Five mask characters replace the five typed digits once focus has left.
        QVERIFY(!typedAfterwards.contains(u"98765"_s));
        QCOMPARE(typedAfterwards.size(), 5);
        // Close saves nothing, so the stored row is unchanged even though a new key was typed.
        QCOMPARE(test::storedReaders(*m_databases), QList<ReaderSettings>{m_stored});
    }

    // addStoredRowCounts supplies the int column rows that is fetched below.
    void loadShowsTheFirstRow_data() { test::addStoredRowCounts(); }
    void loadShowsTheFirstRow()
    {
        QFETCH(int, rows);
        useRows(rows);
        QStringList shown;
        test::BoxRecorder recorder;
        Driver driver([&](frmReader& d) {
            shown = texts(d);
            d.PushButton2->click();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QVERIFY(driver.driven);
        // With no row all four boxes are empty; with one or more rows only the first row,
        // m_stored, is shown.
        QCOMPARE(shown, rows ? SettingsService::fields(m_stored) : QStringList(4, QString()));
        // Loading shows no message box and does not reconnect.
        QVERIFY(recorder.boxes.isEmpty());
        QCOMPARE(m_reconnects, 0);
    }

    void blankFieldsAreRefused_data()
    {
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("value");
        // Eight rows: each of the four boxes is left empty, and separately filled only with
        // spaces, so spaces count as blank too.
        for (int field = 0; field < 4; ++field) {
            QTest::addRow("field %d empty", field) << field << QString();
            QTest::addRow("field %d spaces", field) << field << u"   "_s;
        }
    }
    void blankFieldsAreRefused()
    {
        QFETCH(int, field);
        QFETCH(QString, value);
        // Usable values go in every other box, so the blank one is the only reason to refuse.
        QStringList typed{u"127.0.0.5"_s, u"1"_s, u"127.0.0.6"_s, u"2"_s};
        typed[field] = value;
        QStringList afterwards;
        bool stayedOpen = false;
        test::BoxRecorder recorder;
        Driver driver([&](frmReader& d) {
            type(d, typed);
            d.PushButton1->click();
            // Read right after Update, while the refusal has left the dialog open.
            stayedOpen = d.isVisible();
            afterwards = texts(d);
            d.PushButton2->click();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QVERIFY(driver.driven);
        QVERIFY(stayedOpen);
        // The refusal keeps what was typed in every box, including the blank one.
        QCOMPARE(afterwards, typed);
        // Exactly one warning, whose text, title, icon and single OK button are checked below.
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes[0].text, u"Please do not leave blank fields."_s);
        QCOMPARE(recorder.boxes[0].title, u"Mandatory Entry"_s);
        QCOMPARE(recorder.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(recorder.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(test::storedReaders(*m_databases), QList<ReaderSettings>{m_stored});
        QCOMPARE(m_reconnects, 0);
    }

    void updateStoresEveryRowAsTypedAndReconnectsOnceClosed_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("typed");
        const QStringList plain{u"127.0.0.5"_s, u"1"_s, u"127.0.0.6"_s, u"2"_s};
        // Leading and trailing spaces and a plus sign are stored exactly as typed, not trimmed or
        // normalised.
        const QStringList blanksAround{u" 127.0.0.5"_s, u" 1234"_s, u"127.0.0.6 "_s, u"+56 "_s};
        // With no row the save creates one, so std::max(rows, 1) rows are expected afterwards.
        QTest::newRow("no row") << 0 << plain;
        QTest::newRow("one row") << 1 << plain;
        QTest::newRow("three rows") << 3 << plain;
        QTest::newRow("blanks around kept") << 1 << blanksAround;
    }
    void updateStoresEveryRowAsTypedAndReconnectsOnceClosed()
    {
        QFETCH(int, rows);
        QFETCH(QStringList, typed);
        useRows(rows);
        test::BoxRecorder recorder;
        Driver driver([&](frmReader& d) {
            type(d, typed);
            // No Close click is needed here, because a successful update closes the dialog itself.
            d.PushButton1->click();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QVERIFY(driver.driven);
        QVERIFY(!driver.leftOpen);
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes[0].text, u"New reader settings updated."_s);
        QCOMPARE(recorder.boxes[0].title, u"Reader Settings"_s);
        QCOMPARE(recorder.boxes[0].icon, QMessageBox::Information);
        QCOMPARE(recorder.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // One reconnect for the whole save, however many rows were written, and none while the
        // dialog was still visible.
        QCOMPARE(m_reconnects, 1);
        QVERIFY(!m_reconnectedWhileOpen);
        const auto stored = test::storedReaders(*m_databases);
        QCOMPARE(stored.size(), std::max(rows, 1));
        // Every stored row, not only the first, holds the typed values.
        for (const ReaderSettings& row : stored)
            QCOMPARE(SettingsService::fields(row), typed);

        // The next opening reads back exactly what was typed.
        QStringList reloaded;
        Driver again([&](frmReader& d) {
            reloaded = texts(d);
            d.PushButton2->click();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QCOMPARE(reloaded, typed);
        // Opening and closing again does not reconnect, so the count stays at 1.
        QCOMPARE(m_reconnects, 1);
    }

    void unusableValuesAreRefusedAtTheirBox_data()
    {
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("says");
        // Each row puts one unusable value in one box, with usable values in the others, together
        // with the start of the warning expected for it. The key rows have odd field numbers,
        // which the echo check below relies on.
        QTest::newRow("entrance address with a leading zero")
            << 0 << u"127.0.0.010"_s << u"The entrance reader's IP address is not usable"_s;
        QTest::newRow("exit address is the wildcard")
            << 2 << u"0.0.0.0"_s << u"The exit reader's IP address is not usable"_s;
        QTest::newRow("entrance key with a quote")
            << 1 << u"x' or '1'='1"_s << u"The entrance reader's communication key is not"_s;
        QTest::newRow("exit key with a fraction")
            << 3 << u"12.5"_s << u"The exit reader's communication key is not"_s;
    }
    void unusableValuesAreRefusedAtTheirBox()
    {
        QFETCH(int, field);
        QFETCH(QString, value);
        QFETCH(QString, says);
        QStringList typed{u"127.0.0.5"_s, u"5151"_s, u"127.0.0.6"_s, u"6262"_s};
        typed[field] = value;
        QStringList afterwards;
        bool stayedOpen = false;
        QWidget* focused = nullptr;
        QWidget* atFault = nullptr;
        test::BoxRecorder recorder;
        Driver driver([&](frmReader& d) {
            type(d, typed);
            // Focus is put on the Update button first, so finding focus on the faulty box
            // afterwards shows that the refusal moved it there.
            d.PushButton1->setFocus();
            d.PushButton1->click();
            stayedOpen = d.isVisible();
            afterwards = texts(d);
            focused = d.focusWidget();
            atFault = boxes(d)[field];
            d.PushButton2->click();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QVERIFY(driver.driven);
        QVERIFY(stayedOpen);
        QCOMPARE(afterwards, typed);
        // The warning sends focus to the box at fault.
        QCOMPARE(focused, atFault);
        QCOMPARE(recorder.boxes.size(), 1);
        QVERIFY2(recorder.boxes[0].text.startsWith(says), qPrintable(recorder.boxes[0].text));
        QCOMPARE(recorder.boxes[0].title, u"Reader Settings"_s);
        QCOMPARE(recorder.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(recorder.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // For a key box (field 1 or 3), the warning must not repeat the typed key.
        if (field % 2 == 1)
            QVERIFY(!recorder.boxes[0].text.contains(value));
        QCOMPARE(test::storedReaders(*m_databases), QList<ReaderSettings>{m_stored});
        QCOMPARE(m_reconnects, 0);
    }

    void closingWritesNothing_data()
    {
        // 0 clicks Close, 1 presses Escape on the dialog, and 2 closes the window directly.
        QTest::addColumn<int>("how");
        QTest::newRow("Close button") << 0;
        QTest::newRow("Escape") << 1;
        QTest::newRow("window closed") << 2;
    }
    void closingWritesNothing()
    {
        QFETCH(int, how);
        test::BoxRecorder recorder;
        Driver driver([&](frmReader& d) {
            type(d, {u"127.0.0.9"_s, u"9"_s, u"127.0.0.10"_s, u"10"_s});
            if (how == 0)
                d.PushButton2->click();
            else if (how == 1)
                QTest::keyClick(&d, Qt::Key_Escape);
            else
                d.close();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QVERIFY(driver.driven);
        QVERIFY(!driver.leftOpen);
        QVERIFY(recorder.boxes.isEmpty());
        QCOMPARE(test::storedReaders(*m_databases), QList<ReaderSettings>{m_stored});
        QCOMPARE(m_reconnects, 0);
    }

    void aFailedWriteKeepsTheRowAndTheTypedValues()
    {
        // Locking the readers table makes the dialog's write fail.
        QVERIFY(test::lockTable(*m_databases, u"readers"_s));
        const QStringList typed{u"127.0.0.5"_s, u"1"_s, u"127.0.0.6"_s, u"770077"_s};
        QStringList afterwards;
        bool stayedOpen = false;
        test::BoxRecorder recorder;
        Driver driver([&](frmReader& d) {
            type(d, typed);
            d.PushButton1->click();
            stayedOpen = d.isVisible();
            afterwards = texts(d);
            d.PushButton2->click();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QVERIFY(stayedOpen);
        QCOMPARE(afterwards, typed);
        QCOMPARE(recorder.boxes.size(), 1);
        QCOMPARE(recorder.boxes[0].title, u"Reader Settings"_s);
        // A failed write gives a Critical box, unlike the Warning given for refused input.
        QCOMPARE(recorder.boxes[0].icon, QMessageBox::Critical);
        QVERIFY(recorder.boxes[0].text.contains(u"could not be saved"_s));
        // None of the typed addresses or keys may appear in the error text.
        for (const QString& value : typed)
            QVERIFY(!recorder.boxes[0].text.contains(value));
        // Nothing was saved, so the stored row is unchanged and there is no reconnect.
        QCOMPARE(test::storedReaders(*m_databases), QList<ReaderSettings>{m_stored});
        QCOMPARE(m_reconnects, 0);
    }

    // A gate with a reader of another kind: its boxes are shut and a note says where its reader is and
    // how it is changed; with network readers only, the dialog is as it always was.
    void otherKindsShutTheirBoxes_data()
    {
        QTest::addColumn<QString>("entrance");
        QTest::addColumn<QString>("exit");
        QTest::addColumn<QStringList>("noteSays");
        // With both gates network no note is expected, so an empty noteSays list also means the
        // label must be hidden.
        QTest::newRow("network rows") << u"network"_s << u"network"_s << QStringList{};
        QTest::newRow("entrance OSDP")
            << u"osdp"_s << u"network"_s
            << QStringList{u"Entrance (1): OSDP reader on /dev/ttyUSB0, bus address 3."_s,
                           u"It is changed with corvane-settings set-reader."_s};
        QTest::newRow("exit serial") << u"network"_s << u"serial"_s
                                     << QStringList{u"Exit (2): Serial card reader on /dev/ttyACM0."_s,
                                                    u"corvane-settings set-reader"_s};
        QTest::newRow("both of other kinds")
            << u"serial"_s << u"osdp"_s
            << QStringList{u"Entrance (1): Serial card reader on /dev/ttyACM0."_s,
                           u"Exit (2): OSDP reader on /dev/ttyUSB0"_s,
                           u"They are changed with corvane-settings"_s};
        // This row stores a kind row written outside the service. The note must say the row cannot
        // be read and must name the stored value.
        QTest::newRow("entrance unreadable")
            << u"unreadable"_s << u"network"_s
            << QStringList{
                   u"Entrance (1): The entrance reader's row in the table readerkinds cannot be read"_s,
                   u"rs485"_s};
    }
    void otherKindsShutTheirBoxes()
    {
        QFETCH(QString, entrance);
        QFETCH(QString, exit);
        QFETCH(QStringList, noteSays);
        QVERIFY(storeReaderKind(*m_databases, Gate::Entrance, entrance));
        QVERIFY(storeReaderKind(*m_databases, Gate::Exit, exit));
        // Only a gate whose reader is network keeps editable boxes.
        const bool entranceEdited = entrance == u"network"_s;
        const bool exitEdited = exit == u"network"_s;
        Driver driver([&](frmReader& d) {
            const double py = d.logicalDpiY() / 1440.0;
            QCOMPARE(d.txtIPEntrance->isEnabled(), entranceEdited);
            QCOMPARE(d.txtCommKeyEntrance->isEnabled(), entranceEdited);
            QCOMPARE(d.txtIPExit->isEnabled(), exitEdited);
            QCOMPARE(d.txtCommKeyExit->isEnabled(), exitEdited);
            // Update stays enabled while at least one gate can be edited; with both gates shut it
            // is disabled.
            QCOMPARE(d.PushButton1->isEnabled(), entranceEdited || exitEdited);
            QCOMPARE(d.lblReaderKinds->isVisible(), !noteSays.isEmpty());
            for (const QString& part : noteSays)
                QVERIFY2(d.lblReaderKinds->text().contains(part), qPrintable(d.lblReaderKinds->text()));
            // The stored network values still show, masked, in the shut boxes: they are kept, not lost.
            QCOMPARE(texts(d), SettingsService::fields(m_stored));
            // With no note the height is the designed 3075 units. With a note the dialog grows so
            // the label fits between the exit key box and the buttons.
            if (noteSays.isEmpty()) {
                QCOMPARE(d.height(), qRound(3075 * py));
            } else {
                QVERIFY(d.height() > qRound(3075 * py));
                QVERIFY(d.lblReaderKinds->geometry().bottom() < d.PushButton1->geometry().top());
                QVERIFY(d.lblReaderKinds->geometry().top() > d.txtCommKeyExit->geometry().bottom());
                QVERIFY(d.PushButton1->geometry().bottom() < d.height());
            }
            // Focus starts in the first editable address box: the entrance one if its gate is
            // network, otherwise the exit one.
            if (entranceEdited || exitEdited)
                QVERIFY(d.focusWidget() == (entranceEdited ? d.txtIPEntrance : d.txtIPExit));
            d.PushButton2->click();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QVERIFY(driver.driven);
        QVERIFY(!driver.leftOpen);
    }

    // Saving with one gate of another kind writes the other gate's values only, in every row; the
    // shut gate's stored values stay as they were, even blank ones no save would accept.
    void savingKeepsTheShutGatesValues_data() { test::addStoredRowCounts(); }
    void savingKeepsTheShutGatesValues()
    {
        QFETCH(int, rows);
        useRows(rows);
        QVERIFY(storeReaderKind(*m_databases, Gate::Entrance, u"osdp"_s));
        // Taken after the entrance is set to OSDP, so the comparison below covers only what the
        // save changed.
        const QList<ReaderSettings> before = test::storedReaders(*m_databases);
        test::BoxRecorder recorder;
        Driver driver([&](frmReader& d) {
            // Only the exit boxes are edited, since the entrance boxes are shut.
            for (QLineEdit* box : {d.txtIPExit, d.txtCommKeyExit})
                box->clear();
            QTest::keyClicks(d.txtIPExit, u"127.0.0.6"_s);
            QTest::keyClicks(d.txtCommKeyExit, u"66"_s);
            d.PushButton1->click();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QVERIFY(driver.driven);
        QVERIFY(!driver.leftOpen);
        QCOMPARE(recorder.texts(), QStringList{u"New reader settings updated."_s});
        QCOMPARE(m_reconnects, 1);
        const QList<ReaderSettings> after = test::storedReaders(*m_databases);
        // With rows 0 there was no row before, so the new row's entrance fields are expected to be
        // empty strings, values the dialog would refuse if they were typed.
        QCOMPARE(after.size(), std::max(rows, 1));
        for (qsizetype i = 0; i < after.size(); ++i) {
            QCOMPARE(after[i].IPaddressentrance, i < before.size() ? before[i].IPaddressentrance : QString());
            QCOMPARE(after[i].commkeyentrance, i < before.size() ? before[i].commkeyentrance : QString());
            QCOMPARE(after[i].IPaddressexit, u"127.0.0.6"_s);
            QCOMPARE(after[i].commkeyexit, u"66"_s);
        }
        // The save writes only the network values and leaves the entrance reader's kind as OSDP.
        QCOMPARE(m_databases->service.loadGateReader(Gate::Entrance).values.kind, Kind::Osdp);
    }

    // The gate still edited here is checked as before: a blank or unusable value is refused.
    void theEditedGateIsStillChecked()
    {
        // Setting the exit reader to serial leaves only the entrance boxes editable.
        QVERIFY(storeReaderKind(*m_databases, Gate::Exit, u"serial"_s));
        test::BoxRecorder recorder;
        Driver driver([&](frmReader& d) {
            d.txtCommKeyEntrance->clear();
            // 12a is not an accepted key, so the single message must be about the entrance.
            QTest::keyClicks(d.txtCommKeyEntrance, u"12a"_s);
            d.PushButton1->click();
            // Close runs after the refusal has left the dialog open.
            d.PushButton2->click();
        });
        frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        QCOMPARE(recorder.boxes.size(), 1);
        QVERIFY2(recorder.boxes[0].text.contains(u"entrance"_s), qPrintable(recorder.boxes[0].text));
        QCOMPARE(test::storedReaders(*m_databases), QList<ReaderSettings>{m_stored});
        QCOMPARE(m_reconnects, 0);
    }

    void readerEventsAreHandledWhileTheDialogIsOpen()
    {
        // Opened from a handler (the gate closed), as the main window's commands are.
        bool handled = false;
        // The outer handler stands in for a main-window command; showModal is called inside it.
        m_queue->run(qApp, [&] {
            Driver driver([&](frmReader& d) {
                // Queued while the outer handler is still inside showModal, before Close is
                // clicked.
                m_queue->run(qApp, [&] { handled = true; });
                d.PushButton2->click();
            });
            frmReader::showModal(*m_queue, m_databases->service, nullptr, reconnect());
        });
        // handled must already be true once the outer run has returned.
        QVERIFY(handled);
    }
};

QTEST_MAIN(TestFrmReader)
#include "tst_frmreader.moc"
