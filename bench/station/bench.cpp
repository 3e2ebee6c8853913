// corvane-bench: the station's speed, stalls and memory, each beside a reference from the same run.
// Run through scripts/bench (it provides the private network namespace with a silent host).
#include "StationRig.h"
#include "app/Startup.h"
#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "display/Controls.h"
#include "display/PersonView.h"
#include "display/PhotoLoader.h"
#include "net/HandlerQueue.h"
#include "net/modPing.h"
#include "support/SilentHost.h"

#include <QApplication>
#include <QDir>
#include <QImageReader>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <qpa/qwindowsysteminterface.h>

using namespace Qt::StringLiterals;
using namespace corvane;
using Side = bench::StationRig::Side;

namespace {

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p / 100.0 * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void row(const QString& what, const QString& station, const QString& reference, const QString& ratio,
         const QString& verdict)
{
    std::printf("%-58s %12s %12s %8s  %s\n", qPrintable(what), qPrintable(station), qPrintable(reference),
                qPrintable(ratio), qPrintable(verdict));
    std::fflush(stdout);
}

QString ms(double value)
{
    return value < 0 ? u"timeout"_s : QString::number(value, 'f', 2);
}

// The same work the station does for one verification, written as plainly as possible: a probe, a
// login, the two queries and the photo decoded at the size it is shown.
double bareWork(const bench::StationRig& rig, test::CentralServer& server, int enroll, const QSize& shown)
{
    QElapsedTimer clock;
    clock.start();
    modPing::PingHost(server.address());
    QString ssn;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QODBC"_s, u"bare"_s);
        db.setDatabaseName(DBConnection::centralConnectionString(
            server.address(), test::CentralServer::database(), test::CentralServer::login(),
            test::CentralServer::password()));
        db.open();
        QSqlQuery person(db);
        person.setForwardOnly(true);
        person.prepare(u"select SSN, Name, Title from userinfo where Badgenumber = ?"_s);
        person.addBindValue(QString::number(enroll));
        person.exec();
        if (person.next())
            ssn = person.value(0).toString();
        QSqlQuery remark(db);
        remark.setForwardOnly(true);
        remark.prepare(u"select * from remarks where ssn = ? and dtfrom <= ? and dtto >= ?"_s);
        const QDateTime now = QDateTime::currentDateTime();
        remark.addBindValue(ssn);
        remark.addBindValue(now);
        remark.addBindValue(now);
        remark.exec();
        remark.next();
        db.close();
    }
    QSqlDatabase::removeDatabase(u"bare"_s);
    QImageReader reader(QDir(ProgramFolder::usersFolder()).filePath(ssn + u".jpg"_s));
    reader.setScaledSize(shown);
    const QImage photo = reader.read();
    Q_UNUSED(rig);
    Q_UNUSED(photo);
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const bool quick = qEnvironmentVariable("CORVANE_BENCH_QUICK") == u"1"_s;
    const int samples = quick ? 100 : 500;
    const int memoryRun = quick ? 1000 : 10000;
    const int persons = 200;

    bench::StationRig rig;
    QString error;
    if (!rig.start(persons, &error)) {
        std::fprintf(stderr, "corvane-bench: %s\n", qPrintable(error));
        return 1;
    }
    row(u"measure"_s, u"station"_s, u"reference"_s, u"ratio"_s, u"target"_s);

    int maxSessions = rig.server().stationSessions();
    const QSize shown = rig.form().LImage()->size();
    for (int i = 0; i < 20; ++i) // warm-up
        rig.verifyAndWait(i % 2 ? Side::Exit : Side::Entrance, 1 + i);

    // 1. verify -> pane shown, beside the bare work.
    std::vector<double> station;
    std::vector<double> bare;
    for (int i = 0; i < samples; ++i) {
        const int enroll = 1 + i % persons;
        station.push_back(rig.verifyAndWait(i % 2 ? Side::Exit : Side::Entrance, enroll));
        bare.push_back(bareWork(rig, rig.server(), enroll, shown));
    }
    maxSessions = std::max(maxSessions, rig.server().stationSessions());
    const double p50 = percentile(station, 50), p99 = percentile(station, 99);
    const double b50 = percentile(bare, 50), b99 = percentile(bare, 99);
    row(u"verify -> pane shown, median (ms, %1 verifications)"_s.arg(samples), ms(p50), ms(b50),
        QString::number(p50 / b50, 'f', 2), u""_s);
    row(u"verify -> pane shown, 99th percentile (ms)"_s, ms(p99), ms(b99), QString::number(p99 / b99, 'f', 2),
        p99 / b99 <= 1.25 ? u"<= 1.25 met"_s : u"<= 1.25 MISSED"_s);

    // 2. Database host silent: the placeholder, and the window's longest stall meanwhile.
    const QString silent = test::silentHost();
    if (silent.isEmpty()) {
        row(u"silent database host"_s, u"n/a"_s, u""_s, u""_s, u"needs the network namespace (root)"_s);
    } else {
        rig.setServerAddress(silent);
        QElapsedTimer sinceTick;
        sinceTick.start();
        qint64 longestGap = 0;
        QTimer heartbeat;
        QObject::connect(&heartbeat, &QTimer::timeout, &application, [&] {
            longestGap = std::max(longestGap, sinceTick.elapsed());
            sinceTick.restart();
        });
        heartbeat.start(5);
        const QString clockBefore = rig.form().lblTime()->text();
        std::vector<double> placeholder;
        for (int i = 0; i < 10; ++i)
            placeholder.push_back(rig.verifyAndWait(i % 2 ? Side::Exit : Side::Entrance, 1 + i));
        heartbeat.stop();
        const bool clockMoved = rig.form().lblTime()->text() != clockBefore;
        rig.setServerAddress(rig.server().address());
        row(u"silent database host: verify -> placeholder, median (ms)"_s, ms(percentile(placeholder, 50)),
            QString::number(modPing::kEchoTimeoutMs), u""_s, u"probe wait"_s);
        row(u"silent database host: longest event-loop stall (ms)"_s, QString::number(longestGap), u"50"_s,
            u""_s, longestGap <= 50 && clockMoved ? u"<= 50 met, clock ticking"_s : u"MISSED"_s);
    }

    // 3. A 12-megapixel photo: what it adds to a whole verification, and the station's own showing
    // of it (pane content built from the lookup, put on the pane, painted) beside a bare decode.
    {
        const int big = persons; // the last person gets a camera-sized photo
        const int usual = persons - 1;
        const QString bigPhoto =
            QDir(ProgramFolder::usersFolder()).filePath(bench::StationRig::ssnFor(big) + u".jpg"_s);
        rig.folder().writePhoto(bench::StationRig::ssnFor(big) + u".jpg"_s, bench::StationRig::colourFor(big),
                                4000, 3000);
        CentralQueries::PersonLookup lookup;
        lookup.outcome = CentralQueries::PersonLookup::Outcome::Found;
        lookup.ssn = bench::StationRig::ssnFor(big);
        lookup.name = u"Twelve Megapixel"_s;
        std::vector<double> verifyBig;
        std::vector<double> verifyUsual;
        std::vector<double> show;
        std::vector<double> decode;
        ImageBox* image = rig.form().LImage();
        for (int i = 0; i < 20; ++i) {
            verifyUsual.push_back(rig.verifyAndWait(Side::Entrance, usual));
            verifyBig.push_back(rig.verifyAndWait(Side::Entrance, big));
            image->clearPicture();
            image->repaint();
            QElapsedTimer clock;
            clock.start();
            const PaneContent content = PersonView::forLookup(lookup, big, shown);
            image->setPicture(QPixmap::fromImage(content.photo));
            image->repaint();
            show.push_back(clock.nsecsElapsed() / 1e6);
            clock.restart();
            PhotoLoader::loadForDisplay(bigPhoto, shown);
            decode.push_back(clock.nsecsElapsed() / 1e6);
        }
        const double vb = percentile(verifyBig, 50), vu = percentile(verifyUsual, 50);
        row(u"12-megapixel photo: verify -> shown vs a 480x600 photo (ms)"_s, ms(vb), ms(vu),
            QString::number(vb / vu, 'f', 2), u""_s);
        const double s = percentile(show, 50), d = percentile(decode, 50);
        row(u"12-megapixel photo: shown on the pane vs decode alone (ms)"_s, ms(s), ms(d),
            QString::number(s / d, 'f', 2), s / d <= 2 ? u"<= 2 met"_s : u"<= 2 MISSED"_s);
    }

    // 4. Memory and central sessions over many verifications.
    qint64 after100 = 0;
    int lost = 0;
    for (int i = 1; i <= memoryRun; ++i) {
        if (rig.verifyAndWait(i % 2 ? Side::Exit : Side::Entrance, 1 + i % (persons - 1)) < 0)
            ++lost;
        if (i == 100)
            after100 = bench::StationRig::residentKiB();
        if (i % 250 == 0)
            maxSessions = std::max(maxSessions, rig.server().stationSessions());
    }
    const qint64 afterAll = bench::StationRig::residentKiB();
    const double growth = after100 > 0 ? 100.0 * double(afterAll - after100) / double(after100) : -1;
    row(u"resident memory after 100 / %1 verifications (KiB)"_s.arg(memoryRun), QString::number(afterAll),
        QString::number(after100), u"%1%"_s.arg(growth, 0, 'f', 1),
        growth <= 10 ? u"growth <= 10% met"_s : u"growth <= 10% MISSED"_s);
    row(u"central sessions at their highest (pg_stat_activity)"_s, QString::number(maxSessions), u"2"_s,
        u""_s, maxSessions <= 2 ? u"<= 2 met"_s : u"MISSED"_s);
    row(u"verifications not shown within 10 s"_s, QString::number(lost), u"0"_s, u""_s,
        lost == 0 ? u"met"_s : u"MISSED"_s);

    // 5. A reader replaying 5,000 stored events at once: memory against the idle station.
    {
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const qint64 idle = bench::StationRig::residentKiB();
        const quint64 droppedBefore = HandlerQueue::instance().dropped(u"Reader 1"_s);
        QString lastNote;
        const auto watch = QObject::connect(&rig.form().station(), &Station::paneShown, &application, [&](Side side) {
            if (side == Side::Entrance)
                lastNote = rig.form().LNote()->text();
        });
        QElapsedTimer flood;
        flood.start();
        rig.reader(Side::Entrance).send(u"burst 5000 100000"_s);
        const QString newest = u"AC Number - 104999.  Not Encoded."_s;
        while (lastNote != newest && flood.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double current = lastNote == newest ? flood.nsecsElapsed() / 1e6 : -1;
        QObject::disconnect(watch);
        const qint64 afterFlood = bench::StationRig::residentKiB();
        const double change = idle > 0 ? 100.0 * double(afterFlood - idle) / double(idle) : -1;
        row(u"resident memory after a 5,000-event flood vs idle (KiB)"_s, QString::number(afterFlood),
            QString::number(idle), u"%1%"_s.arg(change, 0, 'f', 1),
            change <= 10 ? u"within 10% met"_s : u"within 10% MISSED"_s);
        row(u"5,000-event flood: burst -> newest event shown (ms)"_s, ms(current),
            QString::number(HandlerQueue::instance().dropped(u"Reader 1"_s) - droppedBefore), u""_s,
            u"reference: events dropped"_s);
    }

    // 6. A statement that never answers (userinfo locked by another session): verify -> placeholder.
    {
        const double timeoutMs = CentralConnection::statementTimeoutSeconds() * 1000.0;
        rig.server().holdLock(u"userinfo"_s);
        std::vector<double> hung;
        for (int i = 0; i < 3; ++i)
            hung.push_back(rig.verifyAndWait(i % 2 ? Side::Exit : Side::Entrance, 1 + i, 20000));
        rig.server().releaseLock();
        const double h = percentile(hung, 50);
        row(u"statement hangs: verify -> placeholder, median of 3 (ms)"_s, ms(h), QString::number(timeoutMs),
            u"+%1"_s.arg(h - timeoutMs, 0, 'f', 0),
            h >= 0 && h <= timeoutMs + 100 ? u"time-out + <= 100 met"_s : u"time-out + <= 100 MISSED"_s);
    }

    // 7. Exit (its access key, as the window system delivers it) while a statement hangs: from the
    // key to the end of the event loop and of every connection. Last: it ends the station.
    {
        MainForm& form = rig.form();
        form.activateWindow();
        rig.server().holdLock(u"userinfo"_s);
        QElapsedTimer sinceKey;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &application, [&] {
            if (sinceKey.isValid() || rig.server().stationStatementsWaitingOnLock() < 1)
                return;
            poll.stop();
            sinceKey.start();
            for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
                QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                    form.windowHandle(), type, Qt::Key_X, Qt::AltModifier, u"x"_s);
        });
        poll.start(20);
        rig.reader(Side::Entrance).send(u"verify 1"_s);
        QTimer::singleShot(60000, &application, [] { QCoreApplication::exit(1); });
        const int status = QApplication::exec();
        Startup::instance().shutdown();
        const double took = sinceKey.isValid() && status == 0 ? sinceKey.nsecsElapsed() / 1e6 : -1;
        rig.stop();
        row(u"statement hangs: Exit -> loop and connections ended (ms)"_s, ms(took), u"2000"_s, u""_s,
            took >= 0 && took <= 2000 ? u"<= 2000 met"_s : u"<= 2000 MISSED"_s);
    }
    return 0;
}
