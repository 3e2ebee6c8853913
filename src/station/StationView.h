#pragma once

#include "values/Gate.h"

#include <QSize>
#include <QString>

namespace corvane {

struct PaneContent;

// What the station asks of whatever shows the gate: the main window, or a recording stand-in in
// tests. Each pane belongs to one reader: the entrance's on the left, the exit's on the right.
class StationView
{
public:
    virtual ~StationView() = default;

    // Connected: "Reader n: Connected...", green, hidden. Not connected: "Reader n: Not
    // Connected...", red, shown.
    virtual void setReaderStatus(Gate reader, bool connected) = 0;
    virtual void setDatabaseStatus(bool connected) = 0;
    virtual void setMarquee(const QString& text) = 0;

    // The pane shows a person's number (not blank).
    virtual bool paneHasPerson(Gate side) const = 0;
    // Pushes the person shown into the pane's history, the oldest entry falling out.
    virtual void movePaneToHistory(Gate side) = 0;
    // Blanks number, name, grade/year, remark and photo; the history stays.
    virtual void clearPane(Gate side) = 0;
    virtual void clearPanePhoto(Gate side) = 0;
    virtual void setPaneTime(Gate side, const QString& time) = 0;
    virtual QSize panePhotoSize(Gate side) const = 0;
    virtual void showPane(Gate side, const PaneContent& content) = 0;
};

} // namespace corvane
