#pragma once

#include "display/MainForm.h"
#include "support/CentralServer.h"
#include "support/ProgramFolderFixture.h"
#include "support/ReaderSim.h"

#include <QColor>
#include <QElapsedTimer>
#include <memory>

namespace corvane::bench {

// The real station in this process (start-up, main window, reader links, central database over
// ODBC), a real PostgreSQL, and two reader emulators at 127.0.0.41 and 127.0.0.42 on port 4370.
// Every person's photo is one colour of their own, so a shown photo tells whose it is.
class StationRig
{
public:
    using Side = Reader;

    bool start(int persons, QString* error);
    void stop();

    MainForm& form() const;
    test::CentralServer& server() { return m_server; }
    test::ReaderSim& reader(Side side) { return side == Side::Entrance ? m_entrance : m_exit; }
    test::ProgramFolderFixture& folder() { return *m_folder; }

    static QString ssnFor(int enroll);
    static QString nameFor(int enroll);
    static QColor colourFor(int enroll);
    // The enroll number whose colour this is, or 0.
    int enrollForColour(const QColor& colour) const;

    // Sends `verify` to the side's emulator and waits until that pane has shown the result.
    // Answers the milliseconds from the command to the pane, or -1 on time-out.
    double verifyAndWait(Side side, int enroll, int timeoutMs = 10000);

    // What a pane shows now.
    struct Shown
    {
        QString studNo;
        QString name;
        QColor photoColour;
    };
    Shown shown(Side side) const;

    // Points the stored central server at another address (a silent one, say).
    bool setServerAddress(const QString& address);

    static qint64 residentKiB();

private:
    test::CentralServer m_server;
    test::ReaderSim m_entrance;
    test::ReaderSim m_exit;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    int m_persons = 0;
};

} // namespace corvane::bench
