#pragma once

#include "data/SettingsService.h"
#include "display/Controls.h"
#include "display/MainLayout.h"
#include "station/PersonView.h"
#include "station/Station.h"
#include "station/StationServices.h"
#include "station/StationView.h"

#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace corvane {

// One pane of the gate display (entrance on the left, exit on the right) with its two-deep history.
// Both panes are this one structure; only the controls it points at differ.
struct Pane
{
    TabFrame* Tab = nullptr;
    ImageBox* Image = nullptr;
    PackLabel* CaptionStud = nullptr;
    PackLabel* CaptionName = nullptr;
    PackLabel* CaptionGY = nullptr;
    PackLabel* CaptionRemarks = nullptr;
    PackLabel* StudNo = nullptr;
    PackLabel* LName = nullptr;
    PackLabel* Year = nullptr;
    PackLabel* Note = nullptr;
    PackLabel* Time = nullptr; // hidden: the time of the pane's latest transaction
    PackLabel* HistoryTitle = nullptr;
    ImageBox* I1 = nullptr; // newest history entry
    PackLabel* P1 = nullptr;
    ImageBox* I2 = nullptr; // oldest history entry
    PackLabel* P2 = nullptr;

    // Pushes the person shown into the history, the oldest entry falling out. The pane itself is
    // left as it is; the history keeps its own copy of the picture.
    void Move();
    // Blanks number, name, grade/year, remark and photo; the history stays.
    void Clear();
};

// The gate's window: its controls, their placement, the clock and the marquee. What the gate does
// lives in its Station; the window shows what the station tells it.
class MainForm : public QWidget, public StationView
{
    Q_OBJECT

public:
    // `settings` is what its dialogs commit through; it outlives the window.
    MainForm(StationServices services, SettingsService& settings, QWidget* parent = nullptr);
    ~MainForm() override;

    Station& station() { return m_station; }
    // The queue the window's handlers and dialogs go through, shared with its station.
    HandlerQueue& handlerQueue() { return m_queue; }
    SettingsService& settingsService() { return m_settings; }
    // What this station holds of the operator PIN lock beside School.db, for the PIN box.
    OperatorPinLock& pinLock() { return m_pinLock; }

    // Layout for the window's current size.
    void frmResize();
    void LMove() { m_left.Move(); }
    void RMove() { m_right.Move(); }
    void ClearLeft() { m_left.Clear(); }
    void ClearRight() { m_right.Clear(); }

    Pane& left() { return m_left; }
    Pane& right() { return m_right; }

    // What the station shows. Status line: connected = green caption, hidden; not connected = red
    // caption, shown.
    void setReaderStatus(Gate reader, bool connected) override;
    void setDatabaseStatus(bool connected) override;
    void setMarquee(const QString& text) override;
    bool paneHasPerson(Gate side) const override;
    void movePaneToHistory(Gate side) override { pane(side).Move(); }
    void clearPane(Gate side) override { pane(side).Clear(); }
    void clearPanePhoto(Gate side) override;
    void setPaneTime(Gate side, const QString& time) override;
    QSize panePhotoSize(Gate side) const override;
    void showPane(Gate side, const PaneContent& content) override;

    // The station's reader links, supervision timer and handlers, by their window names.
    // The gates' network reader devices; null where another kind of reader is plugged in.
    ReaderDevice* DevEntrance() { return m_station.DevEntrance(); }
    ReaderDevice* DevExit() { return m_station.DevExit(); }
    QTimer* Timer2() { return m_station.Timer2(); }
    void Timer2Tick() { m_station.Timer2Tick(); }

    // Controls by name.
    GradientPanel* pnlHeader() const { return m_pnlHeader; }
    ImageBox* Image1() const { return m_image1; }
    PackLabel* Reader1() const { return m_reader1; }
    PackLabel* lblSql() const { return m_lblSql; }
    PackLabel* Reader2() const { return m_reader2; }
    LineControl* Line1() const { return m_line1; }
    TabFrame* LTab() const { return m_left.Tab; }
    TabFrame* RTab() const { return m_right.Tab; }
    ImageBox* LImage() const { return m_left.Image; }
    ImageBox* RImage() const { return m_right.Image; }
    PackLabel* lblStud1() const { return m_left.CaptionStud; }
    PackLabel* lblName1() const { return m_left.CaptionName; }
    PackLabel* lblGY1() const { return m_left.CaptionGY; }
    PackLabel* lblRemarks1() const { return m_left.CaptionRemarks; }
    PackLabel* LblStud2() const { return m_right.CaptionStud; }
    PackLabel* LblName2() const { return m_right.CaptionName; }
    PackLabel* LblGY2() const { return m_right.CaptionGY; }
    PackLabel* LBLRemarks2() const { return m_right.CaptionRemarks; }
    PackLabel* LStudNo() const { return m_left.StudNo; }
    PackLabel* LLName() const { return m_left.LName; }
    PackLabel* LYear() const { return m_left.Year; }
    PackLabel* LNote() const { return m_left.Note; }
    PackLabel* RStudNo() const { return m_right.StudNo; }
    PackLabel* RLName() const { return m_right.LName; }
    PackLabel* RYear() const { return m_right.Year; }
    PackLabel* RNote() const { return m_right.Note; }
    PackLabel* lbTime() const { return m_left.Time; }
    PackLabel* rbTime() const { return m_right.Time; }
    PackLabel* Label2() const { return m_left.HistoryTitle; }
    PackLabel* Label3() const { return m_right.HistoryTitle; }
    ImageBox* LI1() const { return m_left.I1; }
    ImageBox* LI2() const { return m_left.I2; }
    PackLabel* LP1() const { return m_left.P1; }
    PackLabel* LP2() const { return m_left.P2; }
    ImageBox* RI1() const { return m_right.I1; }
    ImageBox* RI2() const { return m_right.I2; }
    PackLabel* RP1() const { return m_right.P1; }
    PackLabel* RP2() const { return m_right.P2; }
    QWidget* Picture1() const { return m_picture1; }
    PackLabel* LblDate() const { return m_lblDate; }
    PackLabel* lblTime() const { return m_lblTime; }
    PackLabel* Label1() const { return m_label1; }
    QPushButton* Command2() const { return m_command2; }
    QPushButton* Command3() const { return m_command3; }
    QPushButton* Command4() const { return m_command4; }
    QPushButton* Command6() const { return m_command6; }
    QTimer* Timer1() { return &m_timer1; }
    QTimer* Timer3() { return &m_timer3; }

    // The layout's current inputs and values, in layout units.
    float layoutWidth() const;
    float layoutBottomBarTop() const;
    MainLayoutGeometry layoutGeometry() const;

    // The marquee's steps: 25 units each, 64 to the second of elapsed time.
    static constexpr float kMarqueeStep = 25.0f;
    static constexpr int kMarqueeStepsPerSecond = 64;
    // Marquee steps, the re-entry rule applied at each, as many as the elapsed time asks.
    void moveMarquee(qint64 steps);

    // "H:MM:SS AM/PM".
    static QString clockText(const QTime& time);
    static QString dateText(const QDate& date);

    bool startupTickDone() const { return m_timer1Done; }
    // Layouts that followed a change of the window's size or screen after the start-up tick.
    int sizeChangeLayouts() const { return m_sizeChangeLayouts; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Pane& pane(Gate side) { return side == Gate::Entrance ? m_left : m_right; }
    const Pane& pane(Gate side) const { return side == Gate::Entrance ? m_left : m_right; }

    void buildHeaderAndStatusLine();
    void buildPane(Pane& pane, bool entrance);
    void buildBottomBar();
    void buildButtons();
    void Load();
    QCoro::Task<> Timer1Tick();
    void Timer3Tick();
    void refreshClock();
    void requestExit();
    void exitProgram();
    void openReaderConnection();
    void dockToSize(const QSize& pixels);
    void followSizeChange();
    void layOutForSizeChange();
    bool laidOutForCurrentSize() const;
    PackLabel* statusLabel(Gate reader) const;
    PackLabel* makeLabel(QWidget* parent, const QString& objectName, const UnitRect& design,
                         bool autoSize = false);

    GradientPanel* m_pnlHeader = nullptr;
    ImageBox* m_image1 = nullptr;
    PackLabel* m_reader1 = nullptr;
    PackLabel* m_lblSql = nullptr;
    PackLabel* m_reader2 = nullptr;
    LineControl* m_line1 = nullptr;
    Pane m_left;
    Pane m_right;
    QWidget* m_picture1 = nullptr;
    PackLabel* m_lblDate = nullptr;
    PackLabel* m_lblTime = nullptr;
    PackLabel* m_label1 = nullptr;
    QPushButton* m_command2 = nullptr;
    QPushButton* m_command3 = nullptr;
    QPushButton* m_command4 = nullptr;
    QPushButton* m_command6 = nullptr;
    HandlerQueue& m_queue;
    SettingsService& m_settings;
    Station m_station;
    const Clock& m_clock;
    const ProgramFolder& m_folder;

    QTimer m_timer1;
    QTimer m_timer3;
    qint64 m_marqueeStartMs = 0;
    qint64 m_marqueeStepsDone = 0;
    qint64 m_clockSecondShown = 0;
    bool m_loaded = false;
    bool m_timer1Started = false;
    bool m_timer1Done = false;
    bool m_exiting = false;
    OperatorPinLock m_pinLock;
    // What the last layout was made for.
    QSize m_laidOutSize;
    int m_laidOutDpiX = 0;
    int m_laidOutDpiY = 0;
    int m_sizeChangeLayouts = 0;
};

} // namespace corvane
