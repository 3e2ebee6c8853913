/*
 * Drives the main kiosk window through Qt Test with fake station services, scratch databases and a
 * scratch program folder, which init() rebuilds before every slot and cleanup() drops after it.
 * Most slots build their own MainForm and check it in the form's units, which px() converts to
 * pixels at 1440 per logical inch, and in the pixel rectangles those units map to. The ordering
 * tests use a MoveWatch on the right pane, which fires while a layout moves it. The watch queues
 * work on the fake queue to show whether that work ran inside the layout or after it. Message
 * boxes are answered by a hook set once for the run, and the PIN dialog is driven by a
 * ModalDriver, so no modal window waits for a click.
 */
#include "../dialogs/DialogDriver.h"
#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "data/SettingsService.h"
#include "dialogs/MessageBox.h"
#include "dialogs/frmPin.h"
#include "display/MainForm.h"
#include "display/frmLoadingReader.h"
#include "eventloop/HandlerQueue.h"
#include "support/ProgramFolderFixture.h"
#include "support/StationFakes.h"
#include "support/TestDatabases.h"

#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QtTest>
#include <functional>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

// A 40 by 50 picture in one colour, so a later check of the centre colour shows which picture
// ended up in which box.
QPixmap solid(const QColor& colour)
{
    QPixmap picture(40, 50);
    picture.fill(colour);
    return picture;
}

// Colour at the centre of what the box holds now; comparing it with the colour given to solid()
// tells which picture was copied where.
QColor shown(const ImageBox* box)
{
    return test::centreColour(box->picture().toImage());
}

struct PaneSnapshot
{
    QStringList texts;
    // Pixmap cache keys rather than pixels: copies of one pixmap share a key, so a box that got a
    // different pixmap compares unequal even if it looks alike.
    QList<qint64> pictures;
    bool operator==(const PaneSnapshot&) const = default;
};

// Reads the seven labels and three picture boxes in a fixed order, so two snapshots line up entry
// by entry under the defaulted comparison.
PaneSnapshot snapshot(const Pane& pane)
{
    PaneSnapshot s;
    for (const PackLabel* label :
         {pane.StudNo, pane.LName, pane.Year, pane.Note, pane.Time, pane.P1, pane.P2})
        s.texts << label->text();
    for (const ImageBox* box : {pane.Image, pane.I1, pane.I2})
        s.pictures << box->picture().cacheKey();
    return s;
}

// Every child's pixel geometry, to tell whether a layout pass changed anything.
QMap<QString, QRect> pixelGeometry(const QWidget& window)
{
    // Keyed by object name, so children sharing a name, unnamed ones included, keep only the
    // geometry inserted last.
    QMap<QString, QRect> all;
    for (const QWidget* child : window.findChildren<QWidget*>())
        all.insert(child->objectName(), child->geometry());
    return all;
}

int px(float units, const QWidget* widget)
{
    return qRound(units * widget->logicalDpiX() / 1440.0f);
}

// Calls back whenever the watched widget is moved, from inside the code that moves it.
class MoveWatch : public QObject
{
public:
    MoveWatch(QWidget* watched, std::function<void()> onMove) : m_onMove(std::move(onMove))
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Move)
            m_onMove();
        // Returning false passes the move event on to the widget, so watching it changes nothing
        // about how it is handled.
        return false;
    }

private:
    std::function<void()> m_onMove;
};

// Both panes placed for the window's width as it is now, in units and in pixels.
void verifyLaidOutForItsSize(const MainForm& form)
{
    // Width in units; at 96 dpi a 1920 pixel window gives 1920 * 1440 / 96 = 28800.
    const float W = form.width() * 1440.0f / form.logicalDpiX();
    // Top of the bottom bar: the height in units less 1095; 1080 pixels at 96 dpi gives 16200 -
    // 1095 = 15105.
    const float B = form.height() * 1440.0f / form.logicalDpiY() - 1095.0f;
    QCOMPARE(form.layoutWidth(), W);
    // The tabs are centred on the quarter and three-quarter marks, less half of 4155; for W =
    // 28800 the left tab starts at 7200 - 2077.5 = 5122.5.
    QCOMPARE(unitGeometry(form.LTab()).left, W / 4 - 4155.0f / 2);
    QCOMPARE(unitGeometry(form.RTab()).left, W / 4 * 3 - 4155.0f / 2);
    QCOMPARE(form.Line1()->X1(), W / 2);
    QCOMPARE(unitGeometry(form.lblTime()).left, W / 4 * 3 - 3292.5f);
    QCOMPARE(unitGeometry(form.RP2()).top, B - 690);
    QCOMPARE(form.RTab()->x(), px(W / 4 * 3 - 4155.0f / 2, &form));
    // At this size each tab stays on its own side of the divider at W / 2.
    QVERIFY(form.RTab()->x() > form.width() / 2);
    QVERIFY(form.LTab()->geometry().right() < form.width() / 2);
    QCOMPARE(form.pnlHeader()->width(), form.width());
    // QRect::bottom() is top + height - 1, so a bar docked to the bottom edge ends on the last
    // pixel row.
    QCOMPARE(form.Picture1()->geometry().bottom(), form.height() - 1);
}

} // namespace

class TestMainForm : public QObject
{
    Q_OBJECT

    // No central server and no reader: the window is tried on its own.
    std::unique_ptr<test::FakeServices> m_fakes;
    // Waits in the fakes' waits, as the live databases wait in the live queue's.
    std::unique_ptr<test::TestDatabases> m_databases;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    // Titles of the message boxes the answer hook has seen in the current slot; init() clears it.
    QStringList m_boxes;

    // A size change is laid out only after the start-up tick, so the layout and key tests wait for
    // it, for up to 15 seconds.
    void waitForStartupTick(MainForm& form) { QTRY_VERIFY_WITH_TIMEOUT(form.startupTickDone(), 15000); }

private slots:
    void initTestCase()
    {
        // Set once for the run: every message box is answered Ok at once and its title recorded,
        // so no box blocks a slot.
        MessageBox::setAnswerHook([this](QMessageBox& box) {
            m_boxes << box.windowTitle();
            return QMessageBox::Ok;
        });
    }

    void init()
    {
        m_boxes.clear();
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        QVERIFY(m_folder->writeSettings(std::nullopt, std::nullopt));
        m_fakes = std::make_unique<test::FakeServices>(m_folder->programFolder());
        m_databases = std::make_unique<test::TestDatabases>(m_fakes->waits);
        // Central server unreachable and no reader settings row, so start-up has nothing to
        // connect to.
        m_fakes->central.reachable = false;
        m_fakes->settings.readers.state = SettingsRead<ReaderSettings>::State::NoRow;
        QString error;
        // If opening the settings database on the folder's file fails, the error text is printed
        // and the slot stops.
        QVERIFY2(m_databases->cnSettings().open(m_folder->settingsFile(), &error), qPrintable(error));
    }

    void cleanup()
    {
        // The databases go first, closing the connection opened on the folder's settings file
        // before the folder fixture goes; m_fakes is replaced by the next init().
        m_databases.reset();
        m_folder.reset();
    }

    // Checks the form as constructed, with no show() and no layout: captions, colours, fonts,
    // parents, the timer interval and the empty reader state.
    void designState()
    {
        MainForm form(m_fakes->services(), m_databases->service);
        QCOMPARE(form.windowTitle(), u"Corvane"_s);
        QVERIFY(form.windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(form.Reader1()->text(), u"Reader 1: Not Connected..."_s);
        QCOMPARE(form.lblSql()->text(), u"Database Connection..."_s);
        QCOMPARE(form.Reader2()->textColour(), QColor(255, 0, 0));
        QCOMPARE(form.LblStud2()->text(), u"Student No.:"_s);
        QCOMPARE(form.LNote()->text(), u"AC Number: "_s);
        QCOMPARE(form.Label3()->text(), u"Last Login..."_s);
        QVERIFY(form.lbTime()->isHidden());
        QVERIFY(form.rbTime()->isHidden());
        QCOMPARE(form.Command2()->text(), u"E&xit"_s);
        QCOMPARE(form.Command6()->text(), u"&Server"_s);
        QCOMPARE(form.LStudNo()->font().pointSizeF(), 13.5);
        QVERIFY(form.LStudNo()->font().bold());
        QCOMPARE(form.LblDate()->font().pointSizeF(), 26.25);
        QCOMPARE(form.LP1()->textColour(), QColor(0x40, 0x40, 0x40));
        QVERIFY(form.LP1()->font().italic());
        QVERIFY(!form.station().Reader1Stat() && !form.station().Reader2Stat());
        QVERIFY(form.station().StrReader1().isEmpty() && form.station().strCommkey2().isEmpty());
        // The date sits in the bottom bar, the header image in the header band and the left photo
        // in the left tab, so each moves with its container.
        QCOMPARE(form.LblDate()->parentWidget(), form.Picture1());
        QCOMPARE(form.Image1()->parentWidget(), form.pnlHeader());
        QCOMPARE(form.LImage()->parentWidget(), form.LTab());
        QCOMPARE(form.Timer2()->interval(), 1000);
        // Status labels size themselves to their text, measured with their own font.
        const QFontMetrics metrics(form.Reader1()->font());
        QCOMPARE(form.Reader1()->width(), metrics.horizontalAdvance(form.Reader1()->text()));
    }

    // At 96 dpi the second row gives W = 10500, which is below 11680, so the history pictures get
    // a negative x.
    void layoutAtTwoScreenSizes_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1920 x 1080") << QSize(1920, 1080);
        QTest::newRow("narrower than two history rows") << QSize(700, 500);
    }
    void layoutAtTwoScreenSizes()
    {
        QFETCH(QSize, size);
        MainForm form(m_fakes->services(), m_databases->service);
        form.resize(size);
        // Called directly because a resize before the start-up tick would only dock the bands.
        form.frmResize();

        const float W = size.width() * 1440.0f / form.logicalDpiX();
        const float B = size.height() * 1440.0f / form.logicalDpiY() - 1095.0f;
        QCOMPARE(form.layoutWidth(), W);
        QCOMPARE(form.layoutBottomBarTop(), B);
        QCOMPARE(unitGeometry(form.Picture1()).top, B);
        QCOMPARE(form.Picture1()->geometry().bottom(), size.height() - 1);
        QCOMPARE(form.pnlHeader()->width(), size.width());

        const UnitRect tab = unitGeometry(form.LTab());
        QCOMPARE(tab.left, W / 4 - 4155.0f / 2);
        QCOMPARE(form.LTab()->x(), px(tab.left, &form));
        QCOMPARE(unitGeometry(form.RTab()).left, W / 4 * 3 - 4155.0f / 2);
        const UnitRect reader1 = unitGeometry(form.Reader1());
        // Reader 1's status is centred on the quarter mark by its own width, which depends on its
        // text.
        QCOMPARE(reader1.left, W / 4 - reader1.width / 2);
        QCOMPARE(form.Reader1()->x(), px(reader1.left, &form));
        const UnitRect sql = unitGeometry(form.lblSql());
        QCOMPARE(sql.left, W / 2 - sql.width / 2);
        QCOMPARE(form.Line1()->X1(), W / 2);
        QCOMPARE(form.Line1()->X2(), W / 2);
        QCOMPARE(form.Line1()->Y1(), 2070.0f);
        QCOMPARE(form.Line1()->Y2(), 10305.0f);
        // Date and time keep fixed offsets from the quarter marks, whatever their widths.
        QCOMPARE(unitGeometry(form.LblDate()).left, W / 4 - 3540.0f);
        QCOMPARE(unitGeometry(form.lblTime()).left, W / 4 * 3 - 3292.5f);
        QCOMPARE(unitGeometry(form.RStudNo()).left, W / 2 + 2175.0f);
        QCOMPARE(unitGeometry(form.LStudNo()).left, 2115.0f); // the entrance pane keeps its design
        QCOMPARE(unitGeometry(form.Label2()).top, B - 940);
        QCOMPARE(form.Label2()->y(), px(B - 940, &form));
        QCOMPARE(unitGeometry(form.RP2()).top, B - 690);

        const UnitRect li1 = unitGeometry(form.LI1());
        // W / 4 - 2920 drops below zero once W < 4 * 2920 = 11680; W = 10500 gives -295, and the
        // pixel x follows it below zero.
        QCOMPARE(li1.left, W / 4 - 2920);
        QCOMPARE(form.LI1()->x(), px(li1.left, &form));
        if (W < 11680) {
            QVERIFY(li1.left < 0);
            QVERIFY(form.LI1()->x() < 0);
        }
        for (QPushButton* button : {form.Command2(), form.Command3(), form.Command4(), form.Command6()}) {
            // Each of the four buttons starts at the quarter mark and lies inside the left tab's
            // rectangle, so only its access key reaches it.
            QCOMPARE(unitGeometry(button).left, W / 4);
            // The photo frame lies over the buttons and covers them.
            QVERIFY(form.LTab()->geometry().contains(button->geometry()));
            // childAt returns the topmost widget under the point, which has to be the tab or one
            // of its children, not the button.
            const QWidget* top = form.childAt(button->geometry().center());
            QVERIFY(top == form.LTab() || form.LTab()->isAncestorOf(top));
        }
        // Header band and bottom bar lie over whatever they overlap.
        const QWidget* header = form.childAt(QPoint(size.width() / 4, 5));
        QVERIFY(header == form.pnlHeader() || form.pnlHeader()->isAncestorOf(header));
    }

    // A second pass at the same size must change neither the stored unit geometry nor the pixel
    // rectangle of any child.
    void secondLayoutChangesNothing()
    {
        MainForm form(m_fakes->services(), m_databases->service);
        form.resize(1280, 1024);
        form.frmResize();
        const MainLayoutGeometry once = form.layoutGeometry();
        const auto pixels = pixelGeometry(form);
        form.frmResize();
        QVERIFY(form.layoutGeometry() == once);
        QCOMPARE(pixelGeometry(form), pixels);
    }

    // Before the start-up tick a resize only stretches the header and docks the bottom bar; the
    // 1280 by 1024 layout stays, and no size-change layout is counted.
    void beforeTheStartUpTickASizeChangeOnlyDocksTheBands()
    {
        MainForm form(m_fakes->services(), m_databases->service);
        form.resize(1280, 1024);
        form.show();
        QVERIFY(!form.startupTickDone());
        form.frmResize();
        const MainLayoutGeometry laidOut = form.layoutGeometry();
        form.resize(1600, 900);
        QCOMPARE(form.pnlHeader()->width(), 1600);
        // A 900 pixel tall window ends on row 899.
        QCOMPARE(form.Picture1()->geometry().bottom(), 899);
        QVERIFY(form.layoutGeometry() == laidOut);
        QCOMPARE(form.sizeChangeLayouts(), 0);
    }

    // After the start-up tick each resize is laid out once, before resize() returns, for the size
    // the window has then; work queued during the layout waits until it ends.
    void aSizeChangeAfterTheStartUpTickLaysTheWindowOutOnce()
    {
        MainForm form(m_fakes->services(), m_databases->service);
        form.show();
        waitForStartupTick(form);
        // After the start-up tick the form grows to the screen's size; the slot waits for that
        // before checking.
        QTRY_COMPARE(form.size(), form.screen()->geometry().size());
        verifyLaidOutForItsSize(form);

        // Nothing queued while the layout runs may run inside it. (The offscreen platform may hand
        // the window its full-screen size back later; that is a change of its own, laid out too.)
        bool gateClosedDuringLayout = true;
        int queued = 0;
        int queuedRan = 0;
        int ranInsideALayout = 0;
        // Every move of the right tab happens inside a layout, so the watch checks that the fake
        // queue is busy then and queues a task that records the layout count.
        MoveWatch watch(form.RTab(), [&] {
            gateClosedDuringLayout = gateClosedDuringLayout && m_fakes->queue.busy();
            ++queued;
            const int layoutsDone = form.sizeChangeLayouts();
            // layoutsDone is copied into the task: an unchanged count when the task runs means it
            // ran before the layout that queued it was counted.
            m_fakes->queue.run(qApp, [&, layoutsDone] {
                ++queuedRan;
                if (form.sizeChangeLayouts() == layoutsDone)
                    ++ranInsideALayout;
            });
        });

        // The size a compositor settles on after the start-up tick: two screens side by side.
        const QSize wide(form.width() * 2, form.height());
        int layouts = form.sizeChangeLayouts();
        // Doubling the width moves the right tab, so the watch fires once during this layout.
        form.resize(wide);
        QCOMPARE(form.size(), wide);
        QCOMPARE(form.sizeChangeLayouts(), layouts + 1);
        verifyLaidOutForItsSize(form);
        QVERIFY(gateClosedDuringLayout);
        QCOMPARE(queued, 1);
        // The queue was busy, so the task did not run inside resize(); the event loop runs it
        // afterwards.
        QCOMPARE(queuedRan, 0);
        QTRY_COMPARE(queuedRan, queued);

        layouts = form.sizeChangeLayouts();
        // Half the doubled width plus 100 pixels is a new size, so it gets a layout of its own.
        form.resize(wide.width() / 2 + 100, wide.height());
        QCOMPARE(form.sizeChangeLayouts(), layouts + 1);
        verifyLaidOutForItsSize(form);
        QTRY_COMPARE(queuedRan, queued);
        QVERIFY(gateClosedDuringLayout);
        QCOMPARE(ranInsideALayout, 0);
    }

    // A resize inside a running queue handler is not laid out there; one layout for the last size
    // runs right after the handler, before events the handler queued.
    void aSizeChangeDuringAHandlerIsLaidOutRightAfterIt()
    {
        MainForm form(m_fakes->services(), m_databases->service);
        form.show();
        waitForStartupTick(form);
        QTRY_COMPARE(form.size(), form.screen()->geometry().size());
        const int before = form.sizeChangeLayouts();
        const MainLayoutGeometry laidOut = form.layoutGeometry();

        QStringList order;
        int layoutsAtTheEvent = -1;
        QSize sizeAtTheEvent;
        bool layoutStarted = false;
        // Only the first move is taken as the start of the layout; it queues one event, and later
        // moves in the same pass are ignored.
        MoveWatch watch(form.RTab(), [&] {
            if (layoutStarted)
                return;
            layoutStarted = true;
            order << u"layout"_s;
            m_fakes->queue.run(qApp, [&] { order << u"event queued by the layout"_s; });
        });
        m_fakes->queue.run(qApp, [&] {
            order << u"handler"_s;
            form.resize(1000, 700);
            form.resize(1100, 700);
            // Only the bands follow inside the handler.
            QCOMPARE(form.pnlHeader()->width(), 1100);
            QVERIFY(form.layoutGeometry() == laidOut);
            QCOMPARE(form.sizeChangeLayouts(), before);
            // Queued from inside the handler, as a reader event would be; the expected order has
            // it run after the deferred layout.
            m_fakes->queue.run(qApp, [&] {
                order << u"reader event"_s;
                layoutsAtTheEvent = form.sizeChangeLayouts();
                sizeAtTheEvent = form.size();
            });
        });
        // Both changes in one layout, for the size the window has now, and nothing nested in it.
        QTRY_COMPARE(order, (QStringList{u"handler"_s, u"layout"_s, u"reader event"_s,
                                         u"event queued by the layout"_s}));
        QCOMPARE(layoutsAtTheEvent, before + 1);
        // The event sees the final size and exactly one more layout, so both resizes went into a
        // single pass.
        QCOMPARE(sizeAtTheEvent, QSize(1100, 700));
        // The queue drains, including the event the layout queued, before the geometry is checked.
        QTRY_VERIFY(!m_fakes->queue.busy() && m_fakes->queue.pending() == 0);
        verifyLaidOutForItsSize(form);
    }

    // A status change resizes lblSql to its new text but keeps its left edge; only the next
    // frmResize() centres it again on W / 2.
    void statusLabelIsRecentredOnlyByTheNextLayout()
    {
        MainForm form(m_fakes->services(), m_databases->service);
        form.resize(1280, 1024);
        form.frmResize();
        const float W = form.layoutWidth();
        const UnitRect before = unitGeometry(form.lblSql());

        // The failure text is longer than the design caption, so the label grows.
        form.setDatabaseStatus(false);
        QCOMPARE(form.lblSql()->text(), u"No Database Connection."_s);
        QCOMPARE(form.lblSql()->textColour(), QColor(255, 0, 0));
        QVERIFY(!form.lblSql()->isHidden());
        const UnitRect resized = unitGeometry(form.lblSql());
        QVERIFY(resized.width > before.width);
        QCOMPARE(resized.left, before.left); // it keeps its Left until laid out

        form.frmResize();
        // Centred by the width measured at the status change: left = W / 2 - width / 2.
        QCOMPARE(unitGeometry(form.lblSql()).left, W / 2 - resized.width / 2);

        // A caption set through QLabel itself is measured at the next layout too.
        static_cast<QLabel*>(form.Reader2())->setText(u"Reader 2: a much longer caption than before..."_s);
        form.frmResize();
        const UnitRect reader2 = unitGeometry(form.Reader2());
        QCOMPARE(form.Reader2()->width(),
                 QFontMetrics(form.Reader2()->font()).horizontalAdvance(form.Reader2()->text()));
        QCOMPARE(reader2.left, W / 4 * 3 - reader2.width / 2);
    }

    // Connected shows green text and hides the label; not connected shows red text and keeps it
    // visible. Setting Reader 1 leaves Reader 2 as it was.
    void statusConvention()
    {
        MainForm form(m_fakes->services(), m_databases->service);
        form.setReaderStatus(Gate::Exit, true);
        QCOMPARE(form.Reader2()->text(), u"Reader 2: Connected..."_s);
        QCOMPARE(form.Reader2()->textColour(), QColor(0, 255, 0));
        QVERIFY(form.Reader2()->isHidden());
        form.setReaderStatus(Gate::Entrance, false);
        QCOMPARE(form.Reader1()->text(), u"Reader 1: Not Connected..."_s);
        QCOMPARE(form.Reader1()->textColour(), QColor(255, 0, 0));
        QVERIFY(!form.Reader1()->isHidden());
        QVERIFY(form.Reader2()->isHidden());
        form.setDatabaseStatus(true);
        QCOMPARE(form.lblSql()->text(), u"Connected to Database."_s);
        QCOMPARE(form.lblSql()->textColour(), QColor(0, 255, 0));
        QVERIFY(form.lblSql()->isHidden());
    }

    void historyShift_data()
    {
        QTest::addColumn<bool>("entrance");
        QTest::newRow("entrance") << true;
        QTest::newRow("exit") << false;
    }
    // Runs for each pane: the move copies the pane's entry into history row 1 after row 1 moves
    // down, clear empties the pane, and the other pane must not change.
    void historyShift()
    {
        QFETCH(bool, entrance);
        MainForm form(m_fakes->services(), m_databases->service);
        Pane& pane = entrance ? form.left() : form.right();
        Pane& other = entrance ? form.right() : form.left();
        const auto move = [&] { entrance ? form.LMove() : form.RMove(); };
        const auto clear = [&] { entrance ? form.ClearLeft() : form.ClearRight(); };
        // The other pane gets content, so the closing snapshot would notice any write into it.
        other.StudNo->setText(u"9999"_s);
        other.Image->setPicture(solid(Qt::yellow));
        const PaneSnapshot otherBefore = snapshot(other);

        pane.StudNo->setText(u"1234"_s);
        pane.Time->setText(u"07:45:12 AM"_s);
        pane.LName->setText(u"Ana Reyes"_s);
        pane.Year->setText(u"Grade 5"_s);
        pane.Note->setText(u"Library duty"_s);
        pane.Image->setPicture(solid(Qt::red));
        move();
        // An entry is the number, a space, '@', the time, CRLF and the name; year and note are not
        // copied.
        QCOMPARE(pane.P1->text(), u"1234 @07:45:12 AM\r\nAna Reyes"_s);
        QVERIFY(test::sameColour(shown(pane.I1), Qt::red));
        // The shift only copies: the pane still shows the person.
        QCOMPARE(pane.StudNo->text(), u"1234"_s);
        QCOMPARE(pane.Note->text(), u"Library duty"_s);
        QVERIFY(test::sameColour(shown(pane.Image), Qt::red));

        pane.StudNo->setText(u"---"_s);
        pane.Time->setText(u"07:46:00 AM"_s);
        pane.LName->setText(u"---"_s);
        pane.Image->setPicture(solid(Qt::blue));
        // Row 1 moves down to row 2, text and picture, before row 1 is filled from the pane; with
        // two rows the old row 2 is dropped.
        move();
        QCOMPARE(pane.P2->text(), u"1234 @07:45:12 AM\r\nAna Reyes"_s);
        QVERIFY(test::sameColour(shown(pane.I2), Qt::red));
        QCOMPARE(pane.P1->text(), u"--- @07:46:00 AM\r\n---"_s);
        QVERIFY(test::sameColour(shown(pane.I1), Qt::blue));

        // The history keeps its own picture when the pane's photo changes or is cleared.
        pane.Image->setPicture(solid(Qt::green));
        // Row 1 stays blue after the pane's photo turns green, so the history holds its own
        // picture.
        QVERIFY(test::sameColour(shown(pane.I1), Qt::blue));
        // Clearing empties the photo and the number, name, year and note; the history rows keep
        // what they had.
        clear();
        QVERIFY(pane.Image->picture().isNull());
        QVERIFY(pane.StudNo->text().isEmpty() && pane.LName->text().isEmpty() &&
                pane.Year->text().isEmpty() && pane.Note->text().isEmpty());
        QVERIFY(test::sameColour(shown(pane.I1), Qt::blue));
        QCOMPARE(pane.P1->text(), u"--- @07:46:00 AM\r\n---"_s);

        // An empty pane still shifts; the oldest entry falls out.
        pane.Time->setText(u"08:00:00 AM"_s);
        move();
        // An empty number and name give " @08:00:00 AM", a CRLF and nothing after it, and row 1
        // gets the null photo.
        QCOMPARE(pane.P1->text(), u" @08:00:00 AM\r\n"_s);
        QVERIFY(pane.I1->picture().isNull());
        QCOMPARE(pane.P2->text(), u"--- @07:46:00 AM\r\n---"_s);
        QVERIFY(test::sameColour(shown(pane.I2), Qt::blue));

        QVERIFY(snapshot(other) == otherBefore);
    }

    // A step from a left above minus its width moves the marquee on; a step from exactly minus its
    // width puts its left at the bar's width instead.
    void marqueeReentersOnlyAfterLeavingCompletely()
    {
        MainForm form(m_fakes->services(), m_databases->service);
        form.resize(1000, 700);
        form.frmResize();
        PackLabel* marquee = form.Label1();
        marquee->setText(u"Short"_s);
        UnitRect rect = unitGeometry(marquee);
        const float width = rect.width;
        QVERIFY(width > 0 && width < unitGeometry(form.Picture1()).width);

        // One step short of having left the bar.
        rect.left = -width + MainForm::kMarqueeStep;
        setUnitGeometry(marquee, rect);
        form.moveMarquee(1);
        QCOMPARE(unitGeometry(marquee).left, -width); // exactly minus its width: it stays
        form.moveMarquee(1);
        QCOMPARE(unitGeometry(marquee).left, unitGeometry(form.Picture1()).width);
        // The re-entry also holds in pixels: x equals the bar's pixel width.
        QCOMPARE(marquee->x(), form.Picture1()->width());
        form.moveMarquee(1);
        QCOMPARE(unitGeometry(marquee).left, unitGeometry(form.Picture1()).width - 25.0f);

        // A late frame's steps in one move land where the single steps would have.
        rect.left = -width + MainForm::kMarqueeStep;
        setUnitGeometry(marquee, rect);
        // Three steps in one call: to minus its width, back in at the bar's width, then to width -
        // 25, the same as three single calls.
        form.moveMarquee(3);
        QCOMPARE(unitGeometry(marquee).left, unitGeometry(form.Picture1()).width - 25.0f);
    }

    void clockFormat_data()
    {
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QString>("text");
        // Twelve-hour clock with no leading zero on the hour; hour 0 shows as 12 AM and hour 12 as
        // 12 PM.
        QTest::newRow("midnight") << QTime(0, 5, 9) << u"12:05:09 AM"_s;
        QTest::newRow("morning") << QTime(9, 30, 0) << u"9:30:00 AM"_s;
        QTest::newRow("noon") << QTime(12, 0, 0) << u"12:00:00 PM"_s;
        QTest::newRow("afternoon") << QTime(13, 7, 8) << u"1:07:08 PM"_s;
        QTest::newRow("last second") << QTime(23, 59, 59) << u"11:59:59 PM"_s;
    }
    void clockFormat()
    {
        QFETCH(QTime, time);
        QFETCH(QString, text);
        QCOMPARE(MainForm::clockText(time), text);
    }

    // The form takes the time and date from the fake wall clock, and the marquee moves with the
    // fake steady clock, not with how many timer ticks ran.
    void loadAndTicksRunTheClockAndMarquee()
    {
        // A header picture of one known colour, so the shown picture can be matched at its centre.
        QVERIFY(m_folder->writePhoto(u"../header.jpg"_s, QColor(0x20, 0x60, 0xA0), 2000, 143));
        test::FakeClock& clock = m_fakes->clock;
        clock.set(QDateTime(QDate(2031, 3, 14), QTime(13, 7, 8)));
        clock.setSteadyMs(0);
        MainForm form(m_fakes->services(), m_databases->service);
        form.show();
        QCOMPARE(form.lblTime()->text(), u"1:07:08 PM"_s);
        // The date expectation uses the system locale's long format, as the form's output depends
        // on the locale.
        QCOMPARE(form.LblDate()->text(), QLocale::system().toString(QDate(2031, 3, 14), QLocale::LongFormat));
        QVERIFY(form.LStudNo()->text().isEmpty() && form.RNote()->text().isEmpty());
        QVERIFY(form.LImage()->picture().isNull());
        // The header is decoded at the size it is shown.
        QCOMPARE(form.Image1()->picture().size(), form.Image1()->size());
        QVERIFY(test::sameColour(shown(form.Image1()), QColor(0x20, 0x60, 0xA0)));

        // Moving the wall clock past midnight updates both the time and the date on a later tick.
        clock.set(QDateTime(QDate(2031, 3, 15), QTime(0, 0, 1)));
        QTRY_COMPARE(form.lblTime()->text(), u"12:00:01 AM"_s);
        QCOMPARE(form.LblDate()->text(), QLocale::system().toString(QDate(2031, 3, 15), QLocale::LongFormat));

        // The marquee moves with elapsed time, 25 units a step at 64 steps a second: a second on the
        // steady clock is 64 steps at the next frame, however many frames there were.
        waitForStartupTick(form);
        form.Label1()->setText(u"A long enough marquee line to stay inside the bar for a while"_s);
        UnitRect rect = unitGeometry(form.Label1());
        rect.left = 0;
        setUnitGeometry(form.Label1(), rect);
        // Wider than 64 steps of 25 units (1600 units), so after one second the line has moved
        // 1600 units and has not re-entered.
        QVERIFY(rect.width > 64 * 25);
        clock.setSteadyMs(1000);
        // 1000 ms on the steady clock is 64 steps: 64 * 25 = 1600 units left of zero, reached at
        // the next frame.
        QTRY_COMPARE(unitGeometry(form.Label1()).left, -64 * 25.0f);
    }

    void missingOrUnreadableHeaderLeavesTheGradient_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not a picture") << QByteArray("not a JPEG at all");
    }
    // An absent header file or one that does not decode leaves Image1 empty and the band showing
    // its gradient; the form still shows and reaches its start-up tick.
    void missingOrUnreadableHeaderLeavesTheGradient()
    {
        QFETCH(QByteArray, content);
        if (!content.isEmpty()) {
            QFile file(m_folder->programFolder().headerPicture());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        MainForm form(m_fakes->services(), m_databases->service);
        form.show();
        QVERIFY(form.isVisible());
        QVERIFY(form.Image1()->picture().isNull());
        const QImage band = form.pnlHeader()->grab().toImage();
        // Halfway down the band's left edge, the grabbed band must show the gradient colour.
        QVERIFY(test::sameColour(band.pixelColor(0, band.height() / 2), QColor(0x00, 0x40, 0x00)));
        waitForStartupTick(form);
    }

    void hiddenButtonsWorkThroughTheirAccessKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("dialog");
        QTest::newRow("Alt+D") << int(Qt::Key_D) << u"corvane::frmReader"_s;
        QTest::newRow("Alt+S") << int(Qt::Key_S) << u"corvane::frmCamera"_s;
        QTest::newRow("Alt+R") << int(Qt::Key_R) << u"corvane::frmLoadingReader"_s;
    }
    // Alt plus a key opens its dialog although the button lies under the left tab; a 20 ms timer
    // records each visible modal's class and rejects the settings dialogs.
    void hiddenButtonsWorkThroughTheirAccessKeys()
    {
        QFETCH(int, key);
        QFETCH(QString, dialog);
        MainForm form(m_fakes->services(), m_databases->service);
        form.show();
        waitForStartupTick(form);
        // Key clicks go to the active window, so the slot waits for the form to become active.
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));

        // The settings dialogs are closed as soon as they are seen; the reader connection dialog
        // closes itself.
        QString seen;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            // The timer can fire before a dialog appears or while one closes; nothing is recorded
            // then.
            if (!modal || !modal->isVisible())
                return;
            seen = QString::fromLatin1(modal->metaObject()->className());
            if (auto* settings = qobject_cast<QDialog*>(modal);
                settings && seen != u"corvane::frmLoadingReader"_s)
                settings->reject();
        });
        watch.start(20);
        // The button is covered before its key is pressed, so the dialog can only come from the
        // access key.
        QVERIFY(form.LTab()->geometry().contains(form.Command3()->geometry()));
        QTest::keyClick(&form, Qt::Key(key), Qt::AltModifier);
        QTRY_COMPARE_WITH_TIMEOUT(seen, dialog, 5000);
        // Up to 10 seconds for every modal to close, including the one that closes itself.
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 10000);
    }

    // Renders the full-screen window with sample content for a look at it; runs only when
    // CORVANE_SCREENSHOT names the picture file to write.
    void screenshot()
    {
        // Skipped unless the variable names a file; the grab is saved there in a format Qt picks
        // from the file's suffix.
        const QString target = qEnvironmentVariable("CORVANE_SCREENSHOT");
        if (target.isEmpty())
            QSKIP("set CORVANE_SCREENSHOT to a file name to render the window");
        // A 2000 by 143 header with a caption, saved where the form loads its header, so the
        // render includes it.
        QImage header(2000, 143, QImage::Format_RGB32);
        header.fill(QColor(0x10, 0x30, 0x70));
        {
            QPainter painter(&header);
            painter.setPen(Qt::white);
            painter.setFont(QFont(u"Arial"_s, 48, QFont::Bold));
            painter.drawText(header.rect().adjusted(30, 0, 0, 0), Qt::AlignVCenter, u"CORVANE SCHOOL"_s);
        }
        QVERIFY(header.save(m_folder->programFolder().headerPicture(), "JPG"));
        MainForm form(m_fakes->services(), m_databases->service);
        form.show();
        waitForStartupTick(form);
        QTRY_COMPARE(form.size(), form.screen()->geometry().size());
        // Each pane first gets a history entry through Move() and then the current person, so both
        // the pane and history row 1 show content; number and name go only to the current person.
        const auto fill = [](Pane& pane, const QString& number, const QString& name, const QColor& colour) {
            pane.StudNo->setText(u"2024-0117"_s);
            pane.LName->setText(u"Maria Clara Santos"_s);
            pane.Time->setText(u"07:41:02 AM"_s);
            pane.Image->setPicture(solid(Qt::darkCyan));
            pane.Move();
            pane.StudNo->setText(number);
            pane.LName->setText(name);
            pane.Year->setText(u"Grade 10 - Rizal"_s);
            pane.Note->setText(u"Please see the guidance office."_s);
            pane.Image->setPicture(solid(colour));
        };
        fill(form.left(), u"2024-0342"_s, u"Juan Dela Cruz"_s, QColor(0xB0, 0x80, 0x60));
        fill(form.right(), u"2023-0981"_s, u"Ana Reyes"_s, QColor(0x70, 0x90, 0xB0));
        form.Label1()->setText(u"Welcome to Corvane School - classes resume on Monday"_s);
        // One more layout after the texts changed, so the status labels are measured again before
        // the grab.
        form.frmResize();
        QVERIFY(form.grab().save(target));
    }

    void exitEndsTheProgramAtOnce_data()
    {
        QTest::addColumn<bool>("doubleClick");
        QTest::newRow("E&xit") << false;
        QTest::newRow("double-click on the header") << true;
    }
    // With no operator PIN set, Alt+X or a double-click on the header image ends the event loop
    // with 0 and stops both timers.
    void exitEndsTheProgramAtOnce()
    {
        QFETCH(bool, doubleClick);
        MainForm form(m_fakes->services(), m_databases->service);
        form.show();
        waitForStartupTick(form);
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        // Sent with a zero delay so it happens once exec() is running; exit() ends only a loop
        // that has already started.
        QTimer::singleShot(0, &form, [&] {
            if (doubleClick)
                QTest::mouseDClick(form.Image1(), Qt::LeftButton, {}, QPoint(20, 20));
            else
                QTest::keyClick(&form, Qt::Key_X, Qt::AltModifier);
        });
        // If nothing ends the loop within 10 seconds, exec() returns 1 and the comparison fails.
        QTimer::singleShot(10000, &form, [] { QCoreApplication::exit(1); });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!form.Timer2()->isActive());
        QVERIFY(!form.Timer3()->isActive());
    }

    // With an operator PIN set, both ways out ask for it in the PIN box, since the kiosk does not
    // restart a program that ended cleanly; only the right PIN ends the program.
    void exitAsksForTheOperatorPinWhenOneIsSet_data()
    {
        QTest::addColumn<bool>("doubleClick");
        QTest::addColumn<QStringList>("pins"); // typed one after another; then Cancel if the box is open
        QTest::addColumn<bool>("exits");
        const QString pin = u"240613"_s;
        QTest::newRow("E&xit, the PIN") << false << QStringList{pin} << true;
        QTest::newRow("double-click, the PIN") << true << QStringList{pin} << true;
        QTest::newRow("E&xit, a wrong PIN") << false << QStringList{u"240614"_s} << false;
        QTest::newRow("double-click, a wrong PIN") << true << QStringList{u"240614"_s} << false;
        QTest::newRow("E&xit, Cancel") << false << QStringList{} << false;
        // A wrong PIN leaves the box open for another try; the right one then ends the program.
        QTest::newRow("double-click, a wrong PIN, then the PIN")
            << true << QStringList{u"000000"_s, pin} << true;
    }
    // Stores a PIN, asks to exit, and lets the ModalDriver type each PIN in turn; exec() returns 0
    // if the form ends itself and 2 if the refusal watch ends it.
    void exitAsksForTheOperatorPinWhenOneIsSet()
    {
        QFETCH(bool, doubleClick);
        QFETCH(QStringList, pins);
        QFETCH(bool, exits);
        QCOMPARE(m_databases->service.updateOperatorPin(u"240613"_s), SettingsService::PinUpdate::Saved);
        MainForm form(m_fakes->services(), m_databases->service);
        form.show();
        waitForStartupTick(form);
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        bool handledWhileAsked = false;
        test::ModalDriver<frmPin> pinBox([&](frmPin& d) {
            QCOMPARE(d.parentWidget(), &form);
            // A reader event that arrives now is handled now, not after the box.
            bool handled = false;
            // Queued while the box is open; handled must already be true when run() returns, so
            // the box does not hold back reader events.
            m_fakes->queue.run(qApp, [&handled] { handled = true; });
            handledWhileAsked = handled;
            for (const QString& pin : pins) {
                // A right PIN closes the box, so any PINs after it are not typed.
                if (!d.isVisible())
                    break;
                QTest::keyClicks(d.txtPin, pin);
                d.PushButton1->click();
            }
            // Whatever is still open is cancelled; in the Cancel row this is the only action.
            if (d.isVisible())
                d.PushButton2->click();
        });
        // The program's own end leaves exec() with 0; a refused Exit is ended here once its
        // handler has returned.
        QTimer refused;
        refused.setInterval(10);
        connect(&refused, &QTimer::timeout, &form, [&] {
            // Checked every 10 ms: the box was driven, no modal remains and no handler is running,
            // so the refused exit has fully finished.
            if (pinBox.driven && !QApplication::activeModalWidget() && !m_fakes->queue.busy())
                QCoreApplication::exit(2);
        });
        refused.start();
        QTimer::singleShot(0, &form, [&] {
            if (doubleClick)
                QTest::mouseDClick(form.Image1(), Qt::LeftButton, {}, QPoint(20, 20));
            else
                QTest::keyClick(&form, Qt::Key_X, Qt::AltModifier);
        });
        QTimer::singleShot(10000, &form, [] { QCoreApplication::exit(1); });
        // 0 means the form ended the loop, 2 means the refusal watch did, and 1 would be the 10
        // second guard.
        QCOMPARE(QApplication::exec(), exits ? 0 : 2);
        QVERIFY(pinBox.driven);
        QVERIFY(!pinBox.leftOpen);
        QVERIFY(handledWhileAsked);
        // Both timers stop only when the program really ends; a refused exit leaves them running.
        QCOMPARE(form.Timer3()->isActive(), !exits);
        QCOMPARE(form.Timer2()->isActive(), !exits);
    }
};

// Creates the QApplication the widgets need and runs the slots in the order they are declared.
QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
