#pragma once

#include <QSize>
#include <QString>

namespace corvane {

struct PaneContent;

// The two readers at the gate, numbered as the status line names them.
enum class Reader
{
    Entrance = 1,
    Exit = 2
};

// What the station asks of whatever shows the gate: the main window, or a recording stand-in in
// tests. Each pane belongs to one reader: the entrance's on the left, the exit's on the right.
class StationView
{
public:
    virtual ~StationView() = default;

    // Connected: "Reader n: Connected...", green, hidden. Not connected: "Reader n: Not
    // Connected...", red, shown.
    virtual void setReaderStatus(Reader reader, bool connected) = 0;
    virtual void setDatabaseStatus(bool connected) = 0;
    virtual void setMarquee(const QString& text) = 0;

    // The pane shows a person's number (not blank).
    virtual bool paneHasPerson(Reader side) const = 0;
    // Pushes the person shown into the pane's history, the oldest entry falling out.
    virtual void movePaneToHistory(Reader side) = 0;
    // Blanks number, name, grade/year, remark and photo; the history stays.
    virtual void clearPane(Reader side) = 0;
    virtual void clearPanePhoto(Reader side) = 0;
    virtual void setPaneTime(Reader side, const QString& time) = 0;
    virtual QSize panePhotoSize(Reader side) const = 0;
    virtual void showPane(Reader side, const PaneContent& content) = 0;
};

} // namespace corvane
