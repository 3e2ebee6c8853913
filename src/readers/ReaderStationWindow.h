#pragma once

#include <QString>

class QWidget;

namespace corvane {

class ReaderDevice;

// What the reader connection dialog needs of the station's main window. The window owns both reader
// instances and the reader members; the dialog writes them and marks each connection attempt.
class ReaderStationWindow
{
public:
    enum Reader
    {
        Entrance = 1,
        Exit = 2
    };

    virtual ~ReaderStationWindow() = default;

    virtual ReaderDevice& DevEntrance() = 0;
    virtual ReaderDevice& DevExit() = 0;

    virtual void setStrReader1(const QString& address) = 0;
    virtual void setStrReader2(const QString& address) = 0;
    virtual void setStrCommkey1(const QString& key) = 0;
    virtual void setStrCommkey2(const QString& key) = 0;

    // Connected: "Reader n: Connected...", green, hidden. Not connected: "Reader n: Not Connected...",
    // red, shown.
    virtual void setReaderStatus(Reader reader, bool connected) = 0;

    virtual void frmResize() = 0;

    // The window itself, as the dialog's parent.
    virtual QWidget* stationWidget() = 0;
};

} // namespace corvane
