/*
 * Runs the reader loading dialog over a real main window against two reader emulators, one per
 * gate. The cases check which readers get linked, what the window's reader labels show, and the
 * order of the progress texts the dialog paints. Each case gets a fresh program folder fixture,
 * services and window. Its settings rows are written and opened through the settings connection
 * before the dialog runs. The emulators start once and must report no open links after each
 * teardown. Further cases check the dialog's fixed look, a settings file with no reader row, an
 * unopened settings file, and the Alt+R refresh that closes and reopens both links.
 */
#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "display/MainForm.h"
#include "display/frmLoadingReader.h"
#include "readers/ReaderDevice.h"
#include "station/LiveStationServices.h"
#include "support/ProgramFolderFixture.h"
#include "support/ReaderSim.h"
#include "support/SilentHost.h"

#include <QtTest>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {
// These are the keys the emulators are started with; a row that offers any other whole number,
// such as 99, is refused.
constexpr qint32 kEntranceKey = 7;
constexpr qint32 kExitKey = 8;
// Two loopback addresses let both emulators listen on the same port.
const QString kEntranceAddress = u"127.0.0.171"_s;
const QString kExitAddress = u"127.0.0.172"_s;

// Holds a status label's text, colour and hidden flag, compared as one value so that a failed
// QCOMPARE prints all three.
struct LabelState
{
    QString text;
    QColor colour;
    bool hidden;
    bool operator==(const LabelState&) const = default;
};

LabelState stateOf(const PackLabel* label)
{
    return {label->text(), label->textColour(), label->isHidden()};
}

// QTest finds this overload by argument-dependent lookup when a LabelState comparison fails; the
// char array it returns is freed by QTest.
char* toString(const LabelState& state)
{
    return QTest::toString(
        u"%1 %2 %3"_s.arg(state.text, state.colour.name(), state.hidden ? u"hidden"_s : u"shown"_s));
}

// A connected label is green and hidden; a down label is red and shown.
const LabelState kReader1Connected{u"Reader 1: Connected..."_s, QColor(0, 255, 0), true};
const LabelState kReader1Down{u"Reader 1: Not Connected..."_s, QColor(255, 0, 0), false};
const LabelState kReader2Connected{u"Reader 2: Connected..."_s, QColor(0, 255, 0), true};
} // namespace

// The reader connection dialog against two reader emulators on the readers' own port.
class TestLoadingReader : public QObject
{
    Q_OBJECT

    test::ReaderSim m_entrance;
    test::ReaderSim m_exit;
    // These are created in init and destroyed in cleanup with the form first, so no window
    // outlives the services and folder it was built from.
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    std::unique_ptr<LiveStationServices> m_services;
    std::unique_ptr<MainForm> m_form;
    // Holds the distinct progress texts in the order they were painted, filled by eventFilter.
    QStringList m_progress;

    // Opens the dialog modally as the window's openers do, noting each progress text it paints.
    void runDialog()
    {
        // showModal blocks until the dialog closes, so a 5 ms timer looks for the active modal
        // dialog from inside its event loop and installs the filter on each new Label1 it finds.
        // The dialog must then have closed within 15 seconds.
        m_progress.clear();
        QLabel* watched = nullptr;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<frmLoadingReader*>(QApplication::activeModalWidget());
            if (dialog && dialog->Label1() != watched) {
                watched = dialog->Label1();
                watched->installEventFilter(this);
            }
        });
        watch.start(5);
        QElapsedTimer bound;
        bound.start();
        frmLoadingReader::showModal(*m_form);
        QVERIFY(bound.elapsed() < 15000);
    }

public:
    // Records the label's text on each paint, skipping a repeat of the last text so that a text
    // painted many times counts once. Returning false lets the label still paint.
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            const QString text = static_cast<QLabel*>(object)->text();
            if (m_progress.isEmpty() || m_progress.last() != text)
                m_progress << text;
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        if (::getuid() != 0)
            QSKIP("the reader emulators listen on the readers' own port 4370, which needs root");
        if (test::silentHost().isEmpty())
            QSKIP("needs the private network namespace with a silent host (run through ctest)");
        // The emulators live for the whole run; cleanup waits until they report no links before
        // the next case counts them.
        QVERIFY(m_entrance.start(kEntranceAddress, 4370, kEntranceKey));
        QVERIFY(m_exit.start(kExitAddress, 4370, kExitKey));
    }

    void init()
    {
        m_services = std::make_unique<LiveStationServices>();
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        m_services->folder = m_folder->programFolder();
        m_form = std::make_unique<MainForm>(m_services->services(), m_services->settingsService);
        m_form->resize(1024, 768);
    }

    void cleanup()
    {
        m_form.reset();
        m_services.reset();
        m_folder.reset();
        // Let the emulators notice the closed links before the next case counts them.
        QTRY_COMPARE(m_entrance.status(), u"links 0 enabled 0"_s);
        QTRY_COMPARE(m_exit.status(), u"links 0 enabled 0"_s);
    }

    // entranceLabel says how Reader 1's label must end: connected, down when the emulator refuses
    // or the key is not a whole number, or kept when the address is silent, empty or blank.
    void connectsEachReaderThatAnswers_data()
    {
        QTest::addColumn<QString>("entranceAddress");
        QTest::addColumn<QString>("entranceKey");
        QTest::addColumn<bool>("entranceLinked");
        QTest::addColumn<QString>("entranceLabel"); // "connected", "down" or "kept"

        QTest::newRow("both answer") << kEntranceAddress << u"7"_s << true << u"connected"_s;
        QTest::newRow("entrance refuses the key") << kEntranceAddress << u"99"_s << false << u"down"_s;
        QTest::newRow("entrance key not a whole number") << kEntranceAddress << u"7x"_s << false << u"down"_s;
        // A null address stands for the silent host, which is only known at run time. The empty
        // literal below is not null, so it stays an empty address.
        QTest::newRow("entrance address silent") << QString() << u"7"_s << false << u"kept"_s;
        QTest::newRow("entrance address missing") << u""_s << u"7"_s << false << u"kept"_s;
        QTest::newRow("entrance address blank") << u"   "_s << u"7"_s << false << u"kept"_s;
    }
    void connectsEachReaderThatAnswers()
    {
        QFETCH(QString, entranceAddress);
        QFETCH(QString, entranceKey);
        QFETCH(bool, entranceLinked);
        QFETCH(QString, entranceLabel);
        if (entranceAddress.isNull())
            entranceAddress = test::silentHost();
        QVERIFY(
            m_folder->writeSettings(std::nullopt, ReaderSettings{entranceAddress, entranceKey, kExitAddress,
                                                                 QString::number(kExitKey)}));
        QString error;
        QVERIFY2(m_services->databases.cnSettings().open(m_folder->settingsFile(), &error),
                 qPrintable(error));

        // A silent reader keeps its label even when it showed the reader as connected.
        m_form->setReaderStatus(Gate::Entrance, true);
        const qsizetype entranceLinesBefore = m_entrance.lines().size();
        runDialog();

        // The station receives the address and key exactly as stored, even a key of 7x or a blank
        // address.
        QCOMPARE(m_form->station().StrReader1(), entranceAddress);
        QCOMPARE(m_form->station().strCommkey1(), entranceKey);
        QCOMPARE(m_form->station().StrReader2(), kExitAddress);
        QCOMPARE(m_form->station().strCommkey2(), QString::number(kExitKey));
        // The loading links readers but leaves the supervision's flags to the supervision.
        QCOMPARE(m_form->station().Reader1Stat(), false);
        QCOMPARE(m_form->station().Reader2Stat(), false);

        // Both kept and connected expect the connected look, because the label was set to
        // connected before the dialog ran.
        const LabelState expected = entranceLabel == u"down"_s ? kReader1Down : kReader1Connected;
        QCOMPARE(stateOf(m_form->Reader1()), expected);
        QCOMPARE(stateOf(m_form->Reader2()), kReader2Connected);
        QTRY_COMPARE(m_entrance.status(), entranceLinked ? u"links 1 enabled 1"_s : u"links 0 enabled 0"_s);
        QTRY_COMPARE(m_exit.status(), u"links 1 enabled 1"_s);
        QCOMPARE(m_form->DevEntrance()->isLinked(), entranceLinked);
        // For a non-numeric key or a blank address, no link request reaches the emulator, so its
        // log since the dialog opened has no refusal.
        if (entranceKey == u"7x"_s || entranceAddress.trimmed().isEmpty())
            QVERIFY(
                !m_entrance.lines().mid(entranceLinesBefore).contains(u"link refused"_s)); // nothing was sent

        // The first and last painted texts are fixed; Reader 1 Connected appears only when the
        // entrance actually linked.
        QCOMPARE(m_progress.first(), u"Loading Readers..."_s);
        QCOMPARE(m_progress.last(), u"Reader 2 Connected..."_s);
        QVERIFY(m_progress.contains(u"Connecting Reader 1..."_s));
        QVERIFY(m_progress.contains(u"Connecting Reader 2..."_s));
        QCOMPARE(m_progress.contains(u"Reader 1 Connected..."_s), entranceLinked);
        // The window was laid out before the dialog closed.
        const float W = m_form->layoutWidth();
        const UnitRect reader1 = unitGeometry(m_form->Reader1());
        QCOMPARE(reader1.left, W / 4 - reader1.width / 2);
    }

    void noReaderRowChangesNothingButStillLaysOut()
    {
        // A first loading hands over stored values; a second one without a row keeps them.
        QVERIFY(
            m_folder->writeSettings(std::nullopt, ReaderSettings{test::silentHost(), u"4"_s, u""_s, u"5"_s}));
        QString error;
        QVERIFY2(m_services->databases.cnSettings().open(m_folder->settingsFile(), &error),
                 qPrintable(error));
        runDialog();
        // The second write has no reader row, so the second run must keep the address and key
        // handed over by the first run.
        QVERIFY(m_folder->writeSettings(std::nullopt, std::nullopt));
        QVERIFY2(m_services->databases.cnSettings().open(m_folder->settingsFile(), &error),
                 qPrintable(error));
        // The exit label is set to connected first; without a row the dialog leaves Reader 1 as it
        // was and Reader 2 connected.
        m_form->setReaderStatus(Gate::Exit, true);
        const LabelState reader1 = stateOf(m_form->Reader1());
        runDialog();
        QCOMPARE(m_form->station().StrReader1(), test::silentHost());
        QCOMPARE(m_form->station().strCommkey2(), u"5"_s);
        QCOMPARE(stateOf(m_form->Reader1()), reader1);
        QCOMPARE(stateOf(m_form->Reader2()), kReader2Connected);
        // LTab, 4155 units wide and centred on a quarter of the width, shows that the layout still
        // ran.
        QCOMPARE(unitGeometry(m_form->LTab()).left, m_form->layoutWidth() / 4 - 4155.0f / 2);
    }

    // No settings file is opened at all, so the reader query fails and both labels show down.
    void unreadableSettingsShowBothReadersDownAndClose()
    {
        // No settings connection at all: the query fails.
        runDialog();
        QCOMPARE(stateOf(m_form->Reader1()), kReader1Down);
        QCOMPARE(m_form->Reader2()->text(), u"Reader 2: Not Connected..."_s);
        QVERIFY(!m_form->Reader2()->isHidden());
    }

    // Timer1 is stopped so that the dialog stays open for inspection. Sizes are in twips, 1440 per
    // inch, converted with the dialog's logical DPI: at 96 DPI, 9660 by 1830 twips becomes 644 by
    // 122 pixels. Equal minimum and maximum sizes mean the dialog cannot be resized.
    void dialogLook()
    {
        frmLoadingReader dialog(*m_form);
        dialog.Timer1()->stop();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QString());
        const int dpi = dialog.logicalDpiX();
        QCOMPARE(dialog.size(), QSize(qRound(9660.0 * dpi / 1440), qRound(1830.0 * dpi / 1440)));
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        QCOMPARE(dialog.frameGeometry().center(), dialog.screen()->availableGeometry().center());
        QLabel* label = dialog.Label1();
        QCOMPARE(label->text(), u"Loading Readers..."_s);
        QCOMPARE(label->geometry(), QRect(qRound(90.0 * dpi / 1440), qRound(495.0 * dpi / 1440),
                                          qRound(9555.0 * dpi / 1440), qRound(780.0 * dpi / 1440)));
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(255, 255, 0));
        QVERIFY(label->font().bold());
        QCOMPARE(label->font().pointSizeF(), 24.0);
        QVERIFY(label->alignment() & Qt::AlignHCenter);
        QCOMPARE(dialog.Timer1()->interval(), 1000);
        // The background picture is drawn from the top-left at its own size.
        const QImage picture = frmLoadingReader::backgroundPicture();
        QCOMPARE(picture.size(), QSize(1920, 1200));
        const QImage shown = dialog.grab().toImage();
        // The pixel at (3, 3) must match the picture, because it is drawn unscaled from the
        // top-left corner.
        QCOMPARE(shown.pixelColor(3, 3), picture.pixelColor(3, 3));
    }

    // Showing the window lets its startup tick link both readers. Alt+R on the active window must
    // then open the loading dialog; a 10 ms poll notes that the dialog appeared, and the second
    // wait shows that it closed again.
    void refreshClosesAndReopensBothLinks()
    {
        QVERIFY(m_folder->writeSettings(std::nullopt,
                                        ReaderSettings{kEntranceAddress, u"7"_s, kExitAddress, u"8"_s}));
        QString error;
        QVERIFY2(m_services->databases.cnSettings().open(m_folder->settingsFile(), &error),
                 qPrintable(error));
        m_form->show();
        QTRY_VERIFY_WITH_TIMEOUT(m_form->startupTickDone(), 20000);
        QTRY_COMPARE(m_entrance.status(), u"links 1 enabled 1"_s);
        QTRY_COMPARE(m_exit.status(), u"links 1 enabled 1"_s);
        const qsizetype entranceBefore = m_entrance.lines().size();
        const qsizetype exitBefore = m_exit.lines().size();

        m_form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
        bool dialogSeen = false;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (qobject_cast<frmLoadingReader*>(QApplication::activeModalWidget()))
                dialogSeen = true;
        });
        watch.start(10);
        QTest::keyClick(m_form.get(), Qt::Key_R, Qt::AltModifier);
        QTRY_VERIFY_WITH_TIMEOUT(dialogSeen, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 15000);

        for (test::ReaderSim* sim : {&m_entrance, &m_exit}) {
            // Only log lines written after the key press are searched, counted from the sizes
            // taken before.
            const QStringList after = sim->lines().mid(sim == &m_entrance ? entranceBefore : exitBefore);
            const qsizetype closed = after.indexOf(u"link closed"_s);
            QVERIFY2(closed >= 0, qPrintable(after.join(u" | "_s)));
            // Searching from the closing line onward requires the link to be opened again after it
            // was closed, not merely opened at some point.
            QVERIFY2(after.indexOf(u"link opened"_s, closed) > closed, qPrintable(after.join(u" | "_s)));
            QTRY_COMPARE(sim->status(), u"links 1 enabled 1"_s);
        }
        QCOMPARE(stateOf(m_form->Reader1()), kReader1Connected);
        QCOMPARE(stateOf(m_form->Reader2()), kReader2Connected);
    }
};

QTEST_MAIN(TestLoadingReader)
#include "tst_loadingreader.moc"
