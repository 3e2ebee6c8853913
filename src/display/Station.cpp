#include "display/Station.h"

#include "data/CentralQueries.h"
#include "data/DBConnection.h"
#include "data/SettingsStore.h"
#include "data/StationClock.h"
#include "display/PersonView.h"
#include "display/Supervision.h"
#include "eventloop/HandlerQueue.h"
#include "eventloop/ShortWait.h"
#include "journal/Journal.h"
#include "net/modPing.h"
#include "readers/ReaderDevice.h"
#include "readers/ReaderProtocol.h"
#include "stages/BenchStages.h"
#include "values/ValueRules.h"

#include <QLoggingCategory>
#include <QPointer>
#include <utility>

using namespace Qt::StringLiterals;

namespace corvane {
namespace {

constexpr qint32 kEventsFirst = 1;
constexpr qint32 kEventsMask = 32767;

QDateTime& idleStampOf(Reader side)
{
    return side == Reader::Entrance ? DBConnection::dtLastEntrance : DBConnection::dtLastExit;
}

QString numberOf(Reader reader)
{
    return QString::number(static_cast<int>(reader));
}

} // namespace

Station::Station(StationView& view, QObject* parent) : QObject(parent), m_view(view)
{
    m_devEntrance = new ReaderDevice(this);
    m_devEntrance->setObjectName(u"DevEntrance"_s);
    m_devExit = new ReaderDevice(this);
    m_devExit->setObjectName(u"DevExit"_s);
    connect(m_devEntrance, &ReaderDevice::AttendanceTransaction, this,
            [this](qint32 a, qint32 b, qint32 c, qint32 d, qint32 e, qint32 f, qint32 g, qint32 h, qint32 i,
                   qint32 j) {
                queueTransaction(Reader::Entrance, {a, b, c, d, e, f, g, h, i, j});
            });
    connect(m_devExit, &ReaderDevice::AttendanceTransaction, this,
            [this](qint32 a, qint32 b, qint32 c, qint32 d, qint32 e, qint32 f, qint32 g, qint32 h, qint32 i,
                   qint32 j) {
                queueTransaction(Reader::Exit, {a, b, c, d, e, f, g, h, i, j});
            });

    m_timer2.setObjectName(u"Timer2"_s);
    m_timer2.setInterval(1000);
    connect(&m_timer2, &QTimer::timeout, this, [this] {
        // A queued tick may outlive a station that tests replace; it then does nothing.
        const QPointer<Station> self(this);
        HandlerQueue::instance().run(
            [self] {
                // A tick that comes due while the previous one still runs (in a dialog it opened)
                // is dropped; the next one follows a second later.
                if (!self || self->m_timer2Running || self->m_stopped)
                    return;
                self->m_timer2Running = true;
                self->Timer2Tick();
                self->m_timer2Running = false;
            },
            u"Timer2"_s);
    });
}

Station::~Station() = default;

void Station::setRestartProcedure(std::function<void()> restart)
{
    m_restart = std::move(restart);
}

void Station::startSupervision()
{
    m_timer2.start();
}

void Station::stop()
{
    m_stopped = true;
    m_timer2.stop();
}

void Station::queueTransaction(Reader side, const AttendanceValues& values)
{
    const QPointer<Station> self(this);
    HandlerQueue::instance().runBounded(
        [self, side, values] {
            if (self && !self->m_stopped)
                self->handleTransaction(side, values);
        },
        side == Reader::Entrance ? u"Reader 1"_s : u"Reader 2"_s, kPendingEventsPerReader);
}

void Station::handleTransaction(Reader side, const AttendanceValues& values)
{
    CORVANE_STAGE(HandlerStarted);
    const TransactionTime when = transactionTime(values, StationClock::now());
    const bool reachable = DBConnection::ReconnectCentral();
    // The shifted person keeps their own time: the time label changes only after the shift.
    if (m_view.paneHasPerson(side))
        m_view.movePaneToHistory(side);
    m_view.setPaneTime(side, when.time);

    const QSize shownSize = m_view.panePhotoSize(side);
    PaneContent content;
    if (reachable) {
        m_view.setDatabaseStatus(true);
        const CentralQueries::PersonLookup lookup =
            CentralQueries::lookupPerson(DBConnection::cnCentral(), values.enrollNumber, when.moment);
        // A lookup that broke off shows the placeholder, never half a person.
        if (lookup.outcome == CentralQueries::PersonLookup::Outcome::Failed)
            m_view.setDatabaseStatus(false);
        content = PersonView::forLookup(lookup, values.enrollNumber, shownSize);
    } else {
        m_view.setDatabaseStatus(false);
        content = PersonView::placeholder(values.enrollNumber, shownSize);
    }
    m_view.showPane(side, content);
    CORVANE_STAGE(PaneTextsSet);
    idleStampOf(side) = StationClock::now();
    emit paneShown(side);
}

void Station::Timer2Tick()
{
    idleRule(Reader::Entrance, DBConnection::dtLastEntrance);
    idleRule(Reader::Exit, DBConnection::dtLastExit);
    if (!Supervision::recheckDue(DBConnection::dtLastCheck, StationClock::now()))
        return;
    if (!recheck() && m_restart)
        m_restart();
}

void Station::idleRule(Reader side, QDateTime& idleStamp)
{
    const QDateTime now = StationClock::now();
    if (!Supervision::paneIdle(idleStamp, now))
        return;
    if (m_view.paneHasPerson(side)) {
        m_view.movePaneToHistory(side);
        m_view.clearPane(side);
    }
    m_view.clearPanePhoto(side);
    idleStamp = now;
}

void Station::connectCentral()
{
    if (DBConnection::ReconnectCentral()) {
        m_view.setDatabaseStatus(true);
        // No row, a failing query or a value without text keep the marquee as it is.
        const CentralQueries::MarqueeRead marquee = CentralQueries::readMarquee(DBConnection::cnCentral());
        if (marquee.ok && marquee.hasRow && !marquee.isNull)
            m_view.setMarquee(marquee.text);
    } else {
        m_view.setDatabaseStatus(false);
    }
}

// The three-minute check of the database, the marquee and both readers. False when a step failed:
// the caller then runs the start-up procedure again.
bool Station::recheck()
{
    if (DBConnection::ReconnectCentral()) {
        m_view.setDatabaseStatus(true);
        const CentralQueries::MarqueeRead marquee = CentralQueries::readMarquee(DBConnection::cnCentral());
        if (!marquee.ok || (marquee.hasRow && marquee.isNull))
            return false;
        if (marquee.hasRow)
            m_view.setMarquee(marquee.text);
    } else {
        m_view.setDatabaseStatus(false);
    }
    if (!recheckReader(Reader::Entrance) || !recheckReader(Reader::Exit))
        return false;
    DBConnection::dtLastCheck = StationClock::now();
    return true;
}

bool Station::recheckReader(Reader reader)
{
    const bool entrance = reader == Reader::Entrance;
    const QString address = entrance ? StrReader1 : StrReader2;
    const QString storedKey = entrance ? strCommkey1 : strCommkey2;
    const bool answered = modPing::PingHost(address);
    bool& connectedFlag = entrance ? Reader1Stat : Reader2Stat;
    switch (Supervision::readerStep(answered, connectedFlag)) {
    case Supervision::ReaderStep::RenewEvents: {
        // Answering the probe says nothing about the link: only a renewal that reached the reader
        // counts as connected. A failed one leaves the flag down, so the next check connects anew
        // with the stored key.
        const bool renewed = device(reader).EnableEvents(kEventsFirst, kEventsMask);
        m_view.setReaderStatus(reader, renewed);
        connectedFlag = renewed;
        return true;
    }
    case Supervision::ReaderStep::Connect: {
        const auto key = ValueRules::commKeyValue(storedKey);
        if (!key) {
            m_view.setReaderStatus(reader, false);
            return false;
        }
        const bool linked = linkReader(reader, address, *key);
        m_view.setReaderStatus(reader, linked);
        if (linked)
            connectedFlag = true;
        return true;
    }
    case Supervision::ReaderStep::MarkDown:
        m_view.setReaderStatus(reader, false);
        connectedFlag = false;
        return true;
    }
    return true;
}

// The one way a reader is linked: its key, the link, the setting the station wants after a
// connection, and its events. False when any step failed (a link that dropped again before its
// events were enabled counts as failed).
bool Station::linkReader(Reader reader, const QString& address, qint32 key)
{
    ReaderDevice& target = device(reader);
    target.SetCommKey(key);
    if (!target.OpenLink(address, reader::kDefaultPort))
        return false;
    target.setPostConnectSetting(0);
    return target.EnableEvents(kEventsFirst, kEventsMask);
}

void Station::loadReaders(const std::function<void(const QString&)>& progress)
{
    m_devEntrance->CloseLink();
    m_devExit->CloseLink();

    const SettingsRead<ReaderSettings> stored = SettingsStore::readReaders(DBConnection::cnSettings());
    if (stored.failed()) {
        qCWarning(journal::settings, "the reader settings could not be read: %s",
                  qUtf8Printable(stored.error));
        m_view.setReaderStatus(Reader::Entrance, false);
        m_view.setReaderStatus(Reader::Exit, false);
        return;
    }
    if (!stored.hasRow())
        return;

    const ReaderSettings& row = stored.values;
    StrReader1 = row.IPaddressentrance;
    StrReader2 = row.IPaddressexit;
    strCommkey1 = row.commkeyentrance;
    strCommkey2 = row.commkeyexit;

    progress(u"Connecting Reader 1..."_s);
    loadReader(Reader::Entrance, row.IPaddressentrance, row.commkeyentrance, progress);

    processPendingEvents();
    progress(u"Connecting Reader 2..."_s);
    loadReader(Reader::Exit, row.IPaddressexit, row.commkeyexit, progress);
}

void Station::loadReader(Reader reader, const QString& address, const QString& storedKey,
                         const std::function<void(const QString&)>& progress)
{
    // An empty address is probed like any other: it never answers, so the label keeps what it
    // showed until the three-minute check finds the reader down.
    if (!modPing::PingHost(address)) {
        if (address.trimmed().isEmpty())
            qCWarning(journal::readers, "reader %s has no stored address", qUtf8Printable(numberOf(reader)));
        return;
    }
    const std::optional<qint32> key = ValueRules::commKeyValue(storedKey);
    if (!key)
        qCWarning(journal::readers, "the stored communication key of reader %s is not a whole number",
                  qUtf8Printable(numberOf(reader)));
    if (!key || !linkReader(reader, address, *key)) {
        m_view.setReaderStatus(reader, false);
        if (reader == Reader::Entrance)
            progress(u"Connecting Reader 2..."_s);
        return;
    }
    progress(u"Reader %1 Connected..."_s.arg(numberOf(reader)));
    m_view.setReaderStatus(reader, true);
}

} // namespace corvane
