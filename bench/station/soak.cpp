// corvane-soak: thousands of verifications at both readers while the database stops and starts, holds
// a lock on userinfo or freezes (SIGSTOP), the emulators drop their links or die and come back, a
// reader falls silent, and a reader floods the station with 5,000 stored events. The station must never
// crash or hang, never show one person's name with another's photo, show every verification made
// while its link and the database were up, and end green by itself. Run through scripts/soak.
#include "StationRig.h"
#include "data/DBConnection.h"
#include "eventloop/HandlerQueue.h"
#include "support/SilentHost.h"

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

struct Counts
{
    int sent = 0;
    int shownRight = 0;        // delivered while link and database were up, and shown as that person
    int placeholders = 0;      // delivered while the database was down or hanging: the placeholder
    int droppedByReader = 0;   // the emulator had no link with events enabled
    int duringSilence = 0;     // sent while the reader was silent or just back
    int missed = 0;            // delivered while everything was up, yet not shown in time
    int wrongPerson = 0;       // a name beside another person's photo, or the wrong person
    int shownUnasked = 0;      // a pane for a verification not awaited then (one shown after its time)
    int checksInFrozen = 0;    // three-minute checks made to come due while the server was frozen
    int waitedBehindCheck = 0; // verifications that waited while a three-minute check held the gate
    qint64 longestCheckMs = 0;
    qint64 longestFaultWaitMs = 0; // the longest wait for a pane while the server was frozen or locked
    int floods = 0;
    int floodsUnlinked = 0; // the emulator had no link with events enabled: nothing was sent
    int floodsWaited = 0;   // floods that had to wait for the link to come back first
    qint64 longestLinkWaitMs = 0;
    quint64 floodSent = 0;    // flood events the emulator wrote to a live link
    quint64 floodShown = 0;   // flood events shown
    quint64 floodDropped = 0; // flood events dropped as too old
    int floodsBehind = 0;     // floods sent on a live link whose newest event was not shown in a minute
    int floodsUncounted = 0;  // floods with events neither shown nor counted as dropped
};

// The verification a pane shows: the person's number, or the placeholder's remark; 0 for neither.
int shownEnroll(const bench::StationRig::Shown& shown)
{
    if (shown.studNo.startsWith(u'S'))
        return shown.studNo.mid(1).toInt();
    static const QString before = u"AC Number - "_s;
    if (shown.studNo == u"---"_s && shown.note.startsWith(before))
        return shown.note.mid(before.size()).section(u'.', 0, 0).toInt();
    return 0;
}

// The verification a soak step waits for at one gate, and what its pane showed.
struct Awaited
{
    int enroll = 0;
    bool shown = false;
    bench::StationRig::Shown pane;
};

enum class Delivery
{
    Delivered,
    Dropped,
    Unknown
};

// Sends `verify` and learns from the emulator's own line whether a link took the event.
Delivery sendVerify(test::ReaderSim& reader, int enroll)
{
    const qsizetype before = reader.lines().size();
    reader.send(u"verify %1"_s.arg(enroll));
    const QString delivered = u"event %1"_s.arg(enroll);
    const QString dropped = delivered + u" dropped"_s;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        const QStringList lines = reader.lines();
        for (qsizetype i = before; i < lines.size(); ++i) {
            if (lines[i] == dropped)
                return Delivery::Dropped;
            if (lines[i] == delivered)
                return Delivery::Delivered;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return Delivery::Unknown;
}

// Asks the emulator until it reports a link with events enabled. False when none came in time;
// `waitedMs` tells how long it took when the first answer was no.
bool waitForEnabledLink(test::ReaderSim& reader, int timeoutMs, qint64* waitedMs)
{
    QElapsedTimer clock;
    clock.start();
    *waitedMs = 0;
    while (clock.elapsed() < timeoutMs) {
        const QStringList words = reader.status(2000).split(u' ');
        if (words.size() == 4 && words[2] == u"enabled"_s && words[3].toInt() > 0)
            return true;
        *waitedMs = clock.elapsed();
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < 200)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return false;
}

// Sends a burst and returns how many events the emulator wrote to links, or -1 without an answer.
int sendBurst(test::ReaderSim& reader, int count, int first)
{
    const qsizetype before = reader.lines().size();
    reader.send(u"burst %1 %2"_s.arg(count).arg(first));
    const QString prefix = u"burst %1 sent "_s.arg(count);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        const QStringList lines = reader.lines();
        for (qsizetype i = before; i < lines.size(); ++i) {
            if (lines[i].startsWith(prefix))
                return lines[i].mid(prefix.size()).toInt();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const int total = qEnvironmentVariableIsSet("CORVANE_SOAK_VERIFICATIONS")
                          ? qEnvironmentVariableIntValue("CORVANE_SOAK_VERIFICATIONS")
                          : 10000;
    const int persons = 60;
    bench::StationRig rig;
    QString error;
    if (!rig.start(persons, &error)) {
        std::fprintf(stderr, "corvane-soak: %s\n", qPrintable(error));
        return 1;
    }
    const bool canSilence = !test::silentHost().isEmpty();
    Counts counts;
    bool databaseUp = true;
    int entranceBackAt = -1;
    int silentUntil = -1;
    int quietUntil = -1; // after a fault clears, the link needs a moment to come back

    // Every person shown must carry their own photo. A pane is matched to its verification by what
    // it shows, not by its order: one shown after its time must not pass for the next one's.
    Awaited awaited[2];
    const auto awaitedAt = [&](Gate side) -> Awaited& { return awaited[side == Gate::Entrance ? 0 : 1]; };
    QObject::connect(&rig.form().station(), &Station::paneShown, &application, [&](Gate side) {
        const auto shown = rig.shown(side);
        if (shown.studNo != u"---"_s) {
            const int byPhoto = rig.enrollForColour(shown.photoColour);
            if (shown.name != bench::StationRig::nameFor(byPhoto) ||
                shown.studNo != bench::StationRig::ssnFor(byPhoto))
                ++counts.wrongPerson;
        }
        const int enroll = shownEnroll(shown);
        if (enroll >= 9000000)
            return; // a flood's event, counted by the flood
        Awaited& waiting = awaitedAt(side);
        if (enroll == waiting.enroll && !waiting.shown) {
            waiting.shown = true;
            waiting.pane = shown;
        } else {
            ++counts.shownUnasked;
        }
    });
    // The gate serves one handler at a time: a verification made while a three-minute check waits out
    // a frozen server's time-out waits for that check first. A tick counts for no more than the
    // verification has waited: the soak's own moves of the station's clock must not lengthen it.
    qint64 checkHeldMs = 0;
    QElapsedTimer wait;
    QObject::connect(&rig.form().station(), &Station::supervisionTickHandled, &application,
                     [&](const QDateTime& started) {
                         if (!wait.isValid())
                             return;
                         const qint64 held =
                             std::clamp<qint64>(started.msecsTo(rig.stationClock().now()), 0, wait.elapsed());
                         checkHeldMs += held;
                         counts.longestCheckMs = std::max(counts.longestCheckMs, held);
                     });

    int floodNumber = 0;
    int floodShownNow = 0;
    QObject::connect(&rig.form().station(), &Station::paneShown, &application, [&](Gate side) {
        if (side == Gate::Entrance && rig.form().LNote()->text().startsWith(u"AC Number - 9"_s))
            ++floodShownNow;
    });
    // A reader replays 5,000 stored events (enroll numbers nobody carries): the gate must show the
    // newest soon, drop the rest, and go on serving. A reader only replays on a live link: after a
    // kill or a dropped link the station may still be waiting out its retry delay, so the flood
    // waits for the link, and one that never came is counted apart.
    const auto flood = [&] {
        ++counts.floods;
        test::ReaderSim& entrance = rig.reader(Gate::Entrance);
        qint64 waitedMs = 0;
        const bool linked = waitForEnabledLink(entrance, 30000, &waitedMs);
        if (waitedMs > 0) {
            ++counts.floodsWaited;
            counts.longestLinkWaitMs = std::max(counts.longestLinkWaitMs, waitedMs);
        }
        if (!linked) {
            ++counts.floodsUnlinked;
            return;
        }
        floodShownNow = 0;
        const quint64 droppedBefore = rig.form().handlerQueue().dropped(u"Reader 1"_s);
        const int first = 9000000 + 10000 * ++floodNumber;
        const int sent = sendBurst(entrance, 5000, first);
        if (sent <= 0) {
            ++counts.floodsUnlinked; // the link went in the moment between the question and the burst
            return;
        }
        counts.floodSent += quint64(sent);
        const QString newest = u"AC Number - %1.  Not Encoded."_s.arg(first + 4999);
        QElapsedTimer clock;
        clock.start();
        while (
            (rig.form().LNote()->text() != newest || rig.form().handlerQueue().pending(u"Reader 1"_s) > 0) &&
            clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const quint64 dropped = rig.form().handlerQueue().dropped(u"Reader 1"_s) - droppedBefore;
        if (rig.form().LNote()->text() != newest)
            ++counts.floodsBehind;
        if (quint64(floodShownNow) + dropped != quint64(sent))
            ++counts.floodsUncounted;
        counts.floodShown += quint64(floodShownNow);
        counts.floodDropped += dropped;
    };
    bool lockHeld = false;
    bool frozen = false;

    QElapsedTimer wall;
    wall.start();
    for (int i = 1; i <= total; ++i) {
        // The schedule of faults.
        if (i % 500 == 0 && databaseUp) {
            rig.server().stop();
            databaseUp = false;
        } else if (i % 500 == 30 && !databaseUp) {
            rig.server().restart();
            databaseUp = true;
        }
        // The server up but not answering: a lock held by another session, then a frozen server.
        if (i % 2500 == 1200 && databaseUp)
            lockHeld = rig.server().holdLock(u"userinfo"_s);
        else if (i % 2500 == 1206 && lockHeld)
            rig.server().releaseLock(), lockHeld = false;
        if (i % 2500 == 1800 && databaseUp)
            frozen = rig.server().pause();
        // A three-minute check that comes due while the server is frozen (with the entrance reader
        // alive, so the check leaves its link as it is).
        if (i % 2500 == 1802 && frozen && rig.reader(Gate::Entrance).isRunning()) {
            rig.stationClock().offsetSecs += 181;
            ++counts.checksInFrozen;
        } else if (i % 2500 == 1806 && frozen)
            rig.server().resume(), frozen = false;
        if (i % 3000 == 1650 && rig.reader(Gate::Entrance).isRunning() && i >= entranceBackAt + 12)
            flood();
        if (i % 700 == 0)
            rig.reader(Gate::Exit).send(u"drop"_s), quietUntil = i + 6;
        if (i % 900 == 0) {
            rig.reader(Gate::Entrance).kill();
            entranceBackAt = i + 20;
        }
        if (i == entranceBackAt) {
            rig.reader(Gate::Entrance).restart();
            quietUntil = i + 12;
        }
        if (canSilence && i % 1100 == 0) {
            test::setAddressSilent(u"127.0.0.42"_s, true);
            silentUntil = i + 15;
        }
        if (canSilence && i == silentUntil) {
            test::setAddressSilent(u"127.0.0.42"_s, false);
            quietUntil = i + 15;
        }

        const Gate side = i % 2 ? Gate::Exit : Gate::Entrance;
        const int enroll = 1 + (i * 7) % persons;
        ++counts.sent;
        Awaited& waiting = awaitedAt(side);
        waiting = Awaited{enroll, false, {}};
        const bool readerAlive = rig.reader(side).isRunning();
        const Delivery delivery = readerAlive ? sendVerify(rig.reader(side), enroll) : Delivery::Dropped;
        const bool disturbed = (side == Gate::Exit && i < silentUntil) || i < quietUntil;
        if (delivery != Delivery::Delivered) {
            ++counts.droppedByReader;
        } else {
            wait.start();
            checkHeldMs = 0;
            const qint64 bound = disturbed ? 1500 : 10000;
            while (!waiting.shown && wait.elapsed() < bound + checkHeldMs)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (checkHeldMs > 1000)
                ++counts.waitedBehindCheck;
            if (lockHeld || frozen)
                counts.longestFaultWaitMs = std::max(counts.longestFaultWaitMs, wait.elapsed());
            wait.invalidate();
            if (disturbed) {
                ++counts.duringSilence;
            } else if (!waiting.shown) {
                ++counts.missed;
                std::fprintf(
                    stderr,
                    "corvane-soak: verification %d at %s not shown within 10 s and %lld ms of checks "
                    "(%.0f s in)\n",
                    i, side == Gate::Entrance ? "the entrance" : "the exit", checkHeldMs,
                    double(wall.elapsed()) / 1000);
            } else if (!databaseUp || lockHeld || frozen) {
                ++counts.placeholders;
            } else {
                const auto& shown = waiting.pane;
                if (shown.studNo == bench::StationRig::ssnFor(enroll) &&
                    test::sameColour(shown.photoColour, bench::StationRig::colourFor(enroll)))
                    ++counts.shownRight;
                else if (shown.studNo == u"---"_s)
                    ++counts.placeholders; // the database was just back and not yet answering
                else
                    ++counts.wrongPerson;
            }
        }
        if (i % 1000 == 0)
            std::printf("  %d verifications, %lld s\n", i, wall.elapsed() / 1000), std::fflush(stdout);
    }

    // Everything is back: the station must turn green by itself at its next three-minute check.
    if (lockHeld)
        rig.server().releaseLock();
    if (frozen)
        rig.server().resume();
    if (!databaseUp)
        rig.server().restart();
    if (!rig.reader(Gate::Entrance).isRunning())
        rig.reader(Gate::Entrance).restart();
    if (canSilence)
        test::setAddressSilent(u"127.0.0.42"_s, false);
    // The check finds a reader green only once the station's own retries have linked it again: a
    // reader restarted just before the end may still be in its retry delay, and a check that comes
    // first rightly marks it down until the next one.
    qint64 waitedMs = 0;
    const bool relinked = waitForEnabledLink(rig.reader(Gate::Entrance), 60000, &waitedMs) &&
                          waitForEnabledLink(rig.reader(Gate::Exit), 60000, &waitedMs);
    rig.stationClock().offsetSecs += 181;
    QElapsedTimer settle;
    settle.start();
    MainForm& form = rig.form();
    auto green = [&] {
        return form.lblSql()->isHidden() && form.Reader1()->isHidden() && form.Reader2()->isHidden();
    };
    while (!green() && settle.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    std::printf("\nsoak summary (%lld s)\n", wall.elapsed() / 1000);
    std::printf("  verifications sent                          %d\n", counts.sent);
    std::printf("  shown as the right person (all up)          %d\n", counts.shownRight);
    std::printf("  placeholder while the database was down,\n"
                "    locked or frozen                          %d\n",
                counts.placeholders);
    std::printf("  dropped by a reader with no live link       %d\n", counts.droppedByReader);
    std::printf("  sent while a reader was silent or rejoining %d\n", counts.duringSilence);
    std::printf("  missed although link and database were up   %d\n", counts.missed);
    std::printf("  name shown beside another person's photo    %d\n", counts.wrongPerson);
    std::printf("  shown after its verification's time         %d\n", counts.shownUnasked);
    std::printf("  checks made to come due on a frozen server  %d\n", counts.checksInFrozen);
    std::printf("  verifications that waited for a check       %d (longest check %lld ms)\n",
                counts.waitedBehindCheck, counts.longestCheckMs);
    std::printf("  longest wait for a pane, server frozen or\n"
                "    locked                                    %lld ms\n",
                counts.longestFaultWaitMs);
    std::printf("  floods of 5,000 events                      %d\n", counts.floods);
    std::printf("    waited for the reader's link first        %d (longest %lld ms)\n", counts.floodsWaited,
                counts.longestLinkWaitMs);
    std::printf("    not sent: no live link within 30 s        %d\n", counts.floodsUnlinked);
    std::printf("    flood events sent / shown / dropped as\n"
                "      too old                                 %llu / %llu / %llu\n",
                static_cast<unsigned long long>(counts.floodSent),
                static_cast<unsigned long long>(counts.floodShown),
                static_cast<unsigned long long>(counts.floodDropped));
    std::printf("    floods whose newest event was not shown   %d\n", counts.floodsBehind);
    std::printf("    floods with events neither shown nor\n"
                "      counted as dropped                      %d\n",
                counts.floodsUncounted);
    std::printf("  both readers linked again before the check  %s\n", relinked ? "yes" : "NO");
    std::printf("  ended green (database, reader 1, reader 2)  %s %s %s\n",
                form.lblSql()->isHidden() ? "yes" : "NO", form.Reader1()->isHidden() ? "yes" : "NO",
                form.Reader2()->isHidden() ? "yes" : "NO");
    const bool ok = counts.missed == 0 && counts.wrongPerson == 0 && counts.floodsBehind == 0 &&
                    counts.floodsUncounted == 0 && green();
    std::printf("  result                                      %s\n", ok ? "PASS" : "FAIL");
    rig.stop();
    return ok ? 0 : 1;
}
