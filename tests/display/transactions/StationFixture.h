#pragma once

#include "app/Startup.h"
#include "data/DBConnection.h"
#include "data/StationClock.h"
#include "dialogs/MessageBox.h"
#include "display/MainForm.h"
#include "support/CentralServer.h"
#include "support/ProgramFolderFixture.h"
#include "support/ReaderSim.h"

#include <QSignalSpy>
#include <QtTest>
#include <unistd.h>

namespace corvane::test {

// The whole station in the test process: the real start-up, a real PostgreSQL and two reader
// emulators at 127.0.0.51 and 127.0.0.52 on port 4370 (inside the test's own network namespace).
// The station's clock runs at real speed plus an offset the test can move.
class StationFixture
{
public:
    using Side = Reader;

    static inline const QString kEntrance = QStringLiteral("127.0.0.51");
    static inline const QString kExit = QStringLiteral("127.0.0.52");

    bool startServer(QString* error)
    {
        if (qEnvironmentVariable("CORVANE_IN_NETNS") != QStringLiteral("1")) {
            *error =
                QStringLiteral("needs the private network namespace (root) for its fixed reader addresses");
            return false;
        }
        return server.start(error);
    }

    // Starts emulators and station; waits until the start-up tick has connected both readers.
    bool startStation()
    {
        clockOffsetSecs = 0;
        const QDateTime frozenAt = QDateTime::currentDateTime();
        StationClock::setForTesting([this, frozenAt] {
            return (frozenClock ? frozenAt : QDateTime::currentDateTime()).addSecs(clockOffsetSecs);
        });
        MessageBox::setAnswerHook([this](QMessageBox& box) {
            boxes << box.text();
            return QMessageBox::Ok;
        });
        folder = std::make_unique<ProgramFolderFixture>();
        folder->writeNoPhoto(noPhotoColour);
        if (!entrance.start(kEntrance, 4370, 5151) || !exit.start(kExit, 4370, 5252))
            return false;
        folder->writeSettings(server.settings(), ReaderSettings{kEntrance, QStringLiteral("5151"), kExit,
                                                                QStringLiteral("5252")});
        if (!Startup::instance().Main())
            return false;
        return QTest::qWaitFor([this] { return form().startupTickDone(); }, 30000) &&
               entrance.waitForLine(QStringLiteral("events enabled"), 20000) &&
               exit.waitForLine(QStringLiteral("events enabled"), 20000);
    }

    void stopStation()
    {
        Startup::instance().shutdown();
        entrance.kill();
        exit.kill();
        folder.reset();
        StationClock::setForTesting({});
        MessageBox::setAnswerHook({});
        boxes.clear();
    }

    MainForm& form() const { return *Startup::instance().mainForm(); }
    Pane& pane(Side side) const { return side == Side::Entrance ? form().left() : form().right(); }
    ReaderSim& reader(Side side) { return side == Side::Entrance ? entrance : exit; }

    // Verifies at a reader and waits until the station has shown the result in that pane.
    bool verify(Side side, const QString& enrollAndTime, int timeoutMs = 15000)
    {
        int shown = 0;
        const auto connection = QObject::connect(&form().station(), &Station::paneShown, &form(), [&](Side s) {
            if (s == side)
                ++shown;
        });
        reader(side).send(QStringLiteral("verify ") + enrollAndTime);
        const bool ok = QTest::qWaitFor([&] { return shown > 0; }, timeoutMs);
        QObject::disconnect(connection);
        return ok;
    }

    QColor photoColour(ImageBox* image) const { return centreColour(image->picture().toImage()); }

    // Moves the station's clock and waits until the supervision timer has fired at the new time.
    bool advanceClock(qint64 seconds)
    {
        clockOffsetSecs += seconds;
        int ticks = 0;
        const auto counting =
            QObject::connect(form().Timer2(), &QTimer::timeout, &form(), [&ticks] { ++ticks; });
        const bool ticked = QTest::qWaitFor([&ticks] { return ticks > 0; }, 10000);
        QObject::disconnect(counting);
        return ticked;
    }

    CentralServer server;
    ReaderSim entrance;
    ReaderSim exit;
    std::unique_ptr<ProgramFolderFixture> folder;
    qint64 clockOffsetSecs = 0;
    // The station's clock stands still between advanceClock calls, so a slow machine cannot add
    // idle seconds of its own between a verification and the check that follows it.
    bool frozenClock = false;
    QStringList boxes;
    const QColor noPhotoColour{128, 128, 128};
};

} // namespace corvane::test

// Starts the fixture's central server, or skips where the machine cannot give the station its
// private network namespace (not root), and fails where it could but the server did not start.
#define CORVANE_START_STATION_SERVER_OR_SKIP(station)                                                        \
    do {                                                                                                     \
        QString startError;                                                                                  \
        if (!(station).startServer(&startError)) {                                                           \
            if (::getuid() != 0 || qEnvironmentVariable("CORVANE_IN_NETNS") != QStringLiteral("1"))          \
                QSKIP(qPrintable(startError));                                                               \
            QFAIL(qPrintable(startError));                                                                   \
        }                                                                                                    \
    } while (false)
