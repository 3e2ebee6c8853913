#include "data/CentralQueries.h"
#include "data/DBConnection.h"
#include "data/SettingsStore.h"
#include "data/StationClock.h"
#include "display/MainForm.h"
#include "display/Supervision.h"
#include "net/BenchStages.h"
#include "net/modPing.h"
#include "readers/ReaderDevice.h"

#include <QPointer>

using namespace Qt::StringLiterals;

namespace corvane {
namespace {

constexpr qint32 kReaderPort = 4370;
constexpr qint32 kEventsFirst = 1;
constexpr qint32 kEventsMask = 32767;

QDateTime& idleStampOf(ReaderStationWindow::Reader side)
{
    return side == ReaderStationWindow::Entrance ? DBConnection::dtLastEntrance : DBConnection::dtLastExit;
}

} // namespace

void MainForm::onEntranceTransaction(qint32 enrollNumber, qint32 value2, qint32 value3, qint32 value4,
                                     qint32 year, qint32 month, qint32 day, qint32 hour, qint32 minute,
                                     qint32 second)
{
    handleTransaction(Entrance,
                      {enrollNumber, value2, value3, value4, year, month, day, hour, minute, second});
}

void MainForm::onExitTransaction(qint32 enrollNumber, qint32 value2, qint32 value3, qint32 value4,
                                 qint32 year, qint32 month, qint32 day, qint32 hour, qint32 minute,
                                 qint32 second)
{
    handleTransaction(Exit, {enrollNumber, value2, value3, value4, year, month, day, hour, minute, second});
}

void MainForm::handleTransaction(Reader side, const AttendanceValues& values)
{
    CORVANE_STAGE(HandlerStarted);
    const QPointer<MainForm> self(this);
    const TransactionTime when = transactionTime(values, StationClock::now());
    const bool reachable = DBConnection::ReconnectCentral();
    if (!self || m_exiting)
        return;
    Pane& target = pane(side);
    // The shifted person keeps their own time: the time label changes only after the shift.
    if (!target.StudNo->text().isEmpty())
        target.Move();
    target.Time->setText(when.time);

    const QSize shownSize = target.Image->size();
    PaneContent content;
    if (reachable) {
        setDatabaseStatus(true);
        const CentralQueries::PersonLookup lookup =
            CentralQueries::lookupPerson(DBConnection::cnCentral(), values.enrollNumber, when.moment);
        if (!self || m_exiting)
            return;
        // A lookup that broke off shows the placeholder, never half a person.
        if (lookup.outcome == CentralQueries::PersonLookup::Outcome::Failed)
            setDatabaseStatus(false);
        content = PersonView::forLookup(lookup, values.enrollNumber, shownSize);
    } else {
        setDatabaseStatus(false);
        content = PersonView::placeholder(values.enrollNumber, shownSize);
    }
    showPaneContent(target, content);
    CORVANE_STAGE(PaneTextsSet);
    idleStampOf(side) = StationClock::now();
    emit paneShown(side);
}

void MainForm::showPaneContent(Pane& target, const PaneContent& content)
{
    target.StudNo->setText(content.studNo);
    target.LName->setText(content.name);
    target.Year->setText(content.year);
    target.Note->setText(content.note);
    target.Image->setPicture(QPixmap::fromImage(content.photo));
}

void MainForm::Timer2Tick()
{
    idleRule(m_left, DBConnection::dtLastEntrance);
    idleRule(m_right, DBConnection::dtLastExit);
    if (!Supervision::recheckDue(DBConnection::dtLastCheck, StationClock::now()))
        return;
    const QPointer<MainForm> self(this);
    if (!recheck() && self && !m_exiting && m_restart)
        m_restart();
}

void MainForm::idleRule(Pane& target, QDateTime& idleStamp)
{
    const QDateTime now = StationClock::now();
    if (!Supervision::paneIdle(idleStamp, now))
        return;
    if (!target.StudNo->text().isEmpty()) {
        target.Move();
        target.Clear();
    }
    target.Image->clearPicture();
    idleStamp = now;
}

// The three-minute check of the database, the marquee and both readers. False when a step failed:
// the caller then runs the start-up procedure again.
bool MainForm::recheck()
{
    const QPointer<MainForm> self(this);
    const bool reachable = DBConnection::ReconnectCentral();
    if (!self || m_exiting)
        return true;
    if (reachable) {
        setDatabaseStatus(true);
        const CentralQueries::MarqueeRead marquee = CentralQueries::readMarquee(DBConnection::cnCentral());
        if (!self || m_exiting)
            return true;
        if (!marquee.ok || (marquee.hasRow && marquee.isNull))
            return false;
        if (marquee.hasRow)
            Label1()->setText(marquee.text);
    } else {
        setDatabaseStatus(false);
    }
    if (!recheckReader(Entrance) || !self || m_exiting)
        return !self || m_exiting;
    if (!recheckReader(Exit) || !self || m_exiting)
        return !self || m_exiting;
    DBConnection::dtLastCheck = StationClock::now();
    return true;
}

bool MainForm::recheckReader(Reader reader)
{
    const QPointer<MainForm> self(this);
    const bool entrance = reader == Entrance;
    const QString address = entrance ? StrReader1 : StrReader2;
    const QString storedKey = entrance ? strCommkey1 : strCommkey2;
    ReaderDevice& device = entrance ? DevEntrance() : DevExit();
    const bool answered = modPing::PingHost(address);
    if (!self || m_exiting)
        return true;
    bool& connectedFlag = entrance ? Reader1Stat : Reader2Stat;
    switch (Supervision::readerStep(answered, connectedFlag)) {
    case Supervision::ReaderStep::RenewEvents: {
        // Answering the probe says nothing about the link: only a renewal that reached the reader
        // counts as connected. A failed one leaves the flag down, so the next check connects anew
        // with the stored key.
        const bool renewed = device.EnableEvents(kEventsFirst, kEventsMask);
        if (!self || m_exiting)
            return true;
        setReaderStatus(reader, renewed);
        connectedFlag = renewed;
        return true;
    }
    case Supervision::ReaderStep::Connect: {
        const auto key = SettingsStore::commKeyValue(storedKey);
        if (!key) {
            setReaderStatus(reader, false);
            return false;
        }
        device.SetCommKey(*key);
        const bool opened = device.OpenLink(address, kReaderPort);
        if (!self || m_exiting)
            return true;
        if (opened) {
            device.setPostConnectSetting(0);
            const bool enabled = device.EnableEvents(kEventsFirst, kEventsMask);
            if (!self || m_exiting)
                return true;
            setReaderStatus(reader, enabled);
            connectedFlag = enabled;
        } else {
            setReaderStatus(reader, false);
        }
        return true;
    }
    case Supervision::ReaderStep::MarkDown:
        setReaderStatus(reader, false);
        connectedFlag = false;
        return true;
    }
    return true;
}

} // namespace corvane
