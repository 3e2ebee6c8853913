/*
 * Turns reader events into filled panes and keeps the central database and both readers
 * supervised. Each reader's event and linkChanged signals, wired in replaceReader, enter the
 * shared HandlerQueue. A verification looks the person up, shifts the pane's previous person into
 * history, shows the new pane and answers the reader. The Timer2 tick clears panes that have gone
 * idle and, when Supervision says a recheck is due, rereads the marquee and probes both readers; a
 * failed recheck runs the restart procedure. Per-gate state lives in m_gates, with index 0 for the
 * entrance and 1 for the exit.
 */
#include "station/Station.h"

#include "data/CentralConnection.h"
#include "data/StationClock.h"
#include "eventloop/HandlerQueue.h"
#include "journal/Journal.h"
#include "readers/NetworkGateReader.h"
#include "stages/BenchStages.h"
#include "station/PersonView.h"
#include "station/Supervision.h"
#include "station/TransactionText.h"
#include "values/ValueRules.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <utility>

using namespace Qt::StringLiterals;

namespace corvane {
namespace {

// The gate's enum value as text, used as the reader's number in journal lines and progress texts.
QString numberOf(Gate gate)
{
    return QString::number(static_cast<int>(gate));
}

const char* gateName(Gate gate)
{
    return gate == Gate::Entrance ? "entrance" : "exit";
}

// The queue group a reader's events wait in (and are dropped from).
QString eventGroup(Gate gate)
{
    // The same name serves runBounded and m_queue.dropped, so the dropped count in the metrics
    // reads from the group that the events wait in.
    return gate == Gate::Entrance ? u"Reader 1"_s : u"Reader 2"_s;
}

// The word journalctl selects on (CORVANE_REASON) and, for a reader shown not connected, why in
// words; the reader's own journal lines before say more.
struct ReasonWords
{
    const char* word;
    const char* text;
};

ReasonWords wordsOf(Station::ReaderReason reason)
{
    using Reason = Station::ReaderReason;
    // SettingsUnreadable, and any value outside the listed ones, reaches the return after the
    // switch.
    switch (reason) {
    case Reason::Linked:
        return {"linked", ""};
    case Reason::LinkLost:
        return {"link-lost", "its link went down"};
    case Reason::NotAnswering:
        return {"not-answering", "its place does not answer (no answer to the probe, or no tty)"};
    case Reason::OpenFailed:
        return {"open-failed", "its link could not be opened"};
    case Reason::RenewFailed:
        return {"renew-failed", "it did not take the request for its events"};
    case Reason::SettingsInvalid:
        return {"settings-invalid", "its stored settings cannot drive it"};
    case Reason::SettingsUnreadable:
        break;
    }
    return {"settings-unreadable", "the reader settings could not be read"};
}

} // namespace

Station::Station(StationView& view, StationServices services, QObject* parent)
    : QObject(parent), m_view(view), m_central(services.central), m_settings(services.settings),
      m_factory(services.readers), m_clock(services.clock), m_queue(services.queue),
      m_folder(services.folder), m_photoThreads(services.photoThreads), m_lastCheck(m_clock.now()),
      m_started(m_clock.now())
{
    // Each gate gets a reader made from default settings with an empty address and key, so later
    // code that dereferences a gate's reader always finds one.
    for (const Gate gate : {Gate::Entrance, Gate::Exit}) {
        gateOf(gate).idleStamp = StationClock::zeroDateTime();
        replaceReader(gate, m_factory.make(gate, GateReaderSettings{}, QString(), QString()));
    }

    m_timer2.setObjectName(u"Timer2"_s);
    m_timer2.setInterval(1000);
    // The tick goes through the queue rather than running here, so it waits behind a verification
    // still under way instead of interleaving with it.
    connect(&m_timer2, &QTimer::timeout, this, [this] {
        m_queue.run(
            this, [this] { return supervisionTick(); }, u"Timer2"_s);
    });
}

Station::~Station() = default;

void Station::setRestartProcedure(Procedure restart)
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

ReaderDevice* Station::networkDevice(Gate gate)
{
    auto* network = qobject_cast<NetworkGateReader*>(gateOf(gate).reader.get());
    return network ? &network->device() : nullptr;
}

void Station::replaceReader(Gate gate, std::unique_ptr<GateReader> reader)
{
    GateState& target = gateOf(gate);
    if (target.reader) {
        // Disconnecting first means signals the old reader sends while it closes, or afterwards,
        // no longer reach this gate's handlers, which now belong to the new reader.
        target.reader->disconnect(this);
        target.reader->close();
        // The old reader may be on the stack below this call (a loading started from its own
        // signal's handler is never made, but a late socket notification may be): delete it later.
        target.reader.release()->deleteLater();
    }
    target.reader = std::move(reader);
    target.reader->setObjectName(gate == Gate::Entrance ? u"DevEntrance"_s : u"DevExit"_s);
    connect(target.reader.get(), &GateReader::event, this,
            [this, gate](const ReaderEvent& event) { queueTransaction(gate, event); });
    connect(target.reader.get(), &GateReader::linkChanged, this,
            [this, gate](bool linked) { onLinkChanged(gate, linked); });
}

// Readers that notice their own link going away or coming back show it at once, not at the next
// three-minute check.
void Station::onLinkChanged(Gate gate, bool linked)
{
    // Readers that do not report their link are shown only by the recheck; events arriving after
    // stop() change nothing.
    if (m_stopped || !gateOf(gate).reader->reportsLinkChanges())
        return;
    gateOf(gate).connected = linked;
    showReaderStatus(gate, linked, linked ? ReaderReason::Linked : ReaderReason::LinkLost);
}

void Station::showReaderStatus(Gate gate, bool linked, ReaderReason reason)
{
    // The view gets every call, but the journal and the counter only get a change: shownLinked
    // starts empty, so the first status is always journaled.
    m_view.setReaderStatus(gate, linked);
    GateState& target = gateOf(gate);
    if (target.shownLinked == linked)
        return;
    // linkChanges counts only drops from linked. Empty to false adds nothing, and true to false
    // adds one.
    if (target.shownLinked)
        ++target.linkChanges;
    target.shownLinked = linked;
    const GateReader& reader = *target.reader;
    // With a location the text reads "Reader 1 (entrance, <kind>, <location>)"; without one the
    // parenthesis ends after the kind.
    const QString where = reader.location().isEmpty() ? QString() : u", "_s + reader.location();
    const QString about = u"Reader %1 (%2, %3%4)"_s.arg(numberOf(gate), QString::fromLatin1(gateName(gate)),
                                                        ValueRules::readerKindName(reader.kind()), where);
    const ReasonWords words = wordsOf(reason);
    const QString word = QString::fromLatin1(words.word);
    if (linked)
        journal::tell(journal::readers, QtInfoMsg, {journal::MessageId::kReaderLinked, gateName(gate), word},
                      about + u": Connected"_s);
    else
        journal::tell(journal::readers, QtWarningMsg,
                      {journal::MessageId::kReaderNotLinked, gateName(gate), word},
                      about + u": Not Connected: "_s + QString::fromLatin1(words.text));
}

void Station::showDatabaseStatus(bool connected)
{
    m_view.setDatabaseStatus(connected);
    m_databaseShown = connected;
}

monitoring::Snapshot Station::metricsSnapshot() const
{
    monitoring::Snapshot snapshot;
    snapshot.version = monitoring::version();
    snapshot.started = m_started;
    for (const Gate side : {Gate::Entrance, Gate::Exit}) {
        const GateState& gate = gateOf(side);
        monitoring::GateSnapshot shown;
        shown.gate = QString::fromLatin1(gateName(side));
        shown.kind = ValueRules::readerKindName(gate.reader->kind());
        // A gate whose status was never shown reports as not linked.
        shown.linked = gate.shownLinked.value_or(false);
        shown.linkChanges = gate.linkChanges;
        shown.verificationsShown = gate.verificationsShown;
        shown.placeholdersShown = gate.placeholdersShown;
        shown.eventsDropped = m_queue.dropped(eventGroup(side));
        snapshot.gates << shown;
    }
    snapshot.central.connected = m_databaseShown.value_or(false);
    snapshot.central.lastLookupSeconds = m_lastLookupSeconds;
    const CentralCallCounts counts = m_central.callCounts();
    snapshot.central.timeouts = counts.timeouts;
    snapshot.central.threadsGivenUp = counts.threadsGivenUp;
    snapshot.central.threadsStuck = counts.threadsStuck;
    return snapshot;
}

void Station::queueTransaction(Gate side, const ReaderEvent& values)
{
    // The event is copied into the handler. At most kPendingEventsPerReader (20) may wait in the
    // gate's group while another handler runs.
    m_queue.runBounded(
        this, [this, side, values] { return handleTransaction(side, values); }, eventGroup(side),
        kPendingEventsPerReader);
}

QCoro::Task<> Station::handleTransaction(Gate side, ReaderEvent values)
{
    // The stop is checked when the handler starts, so events queued before stop() are dropped
    // here.
    if (m_stopped)
        co_return;
    CORVANE_STAGE(HandlerStarted);
    const TransactionTime when = transactionTime(values, m_clock.now());
    // The time and the photo size are taken before the lookup waits, so they belong to the moment
    // the event was handled.
    const QSize shownSize = m_view.panePhotoSize(side);
    QElapsedTimer took;
    took.start();
    const CentralLookup answer = co_await m_central.lookupPerson(values.enrollNumber, when.moment);
    // The shifted person keeps their own time: the time label changes only after the shift.
    if (m_view.paneHasPerson(side))
        m_view.movePaneToHistory(side);
    m_view.setPaneTime(side, when.time);

    const PhotoLoader::PhotoSource photos{m_folder, &m_photoThreads};
    PaneContent content;
    bool found = false;
    // The placeholder is counted for an unreachable database and, set below, for a lookup that
    // broke off. Only the Found outcome lets the reader signal PersonFound.
    bool placeholder = !answer.reachable;
    if (answer.reachable) {
        showDatabaseStatus(true);
        // The lookup time, probe and login included, is recorded only when the server answered.
        m_lastLookupSeconds = double(took.nsecsElapsed()) / 1e9;
        // A lookup that broke off shows the placeholder, never half a person.
        if (answer.person.outcome == PersonLookup::Outcome::Failed) {
            // The label was just set to connected; a failed lookup turns it back to not connected
            // within the same handler.
            showDatabaseStatus(false);
            placeholder = true;
        }
        found = answer.person.outcome == PersonLookup::Outcome::Found;
        content = co_await PersonView::forLookup(photos, answer.person, values.enrollNumber, shownSize);
    } else {
        showDatabaseStatus(false);
        content = co_await PersonView::placeholder(photos, values.enrollNumber, shownSize);
    }
    m_view.showPane(side, content);
    ++gateOf(side).verificationsShown;
    if (placeholder)
        ++gateOf(side).placeholdersShown;
    CORVANE_STAGE(PaneTextsSet);
    // Showing a verification restarts the pane's idle time.
    gateOf(side).idleStamp = m_clock.now();
    gateOf(side).reader->feedback(found ? ReaderFeedback::PersonFound : ReaderFeedback::Refused);
    emit paneShown(side);
}

QCoro::Task<> Station::supervisionTick()
{
    // A tick that comes due while the previous one still runs (in a dialog it opened) is dropped; the
    // next one follows a second later.
    if (m_timer2Running || m_stopped)
        co_return;
    m_timer2Running = true;
    const QDateTime started = m_clock.now();
    co_await Timer2Tick();
    m_timer2Running = false;
    emit supervisionTickHandled(started);
}

QCoro::Task<> Station::Timer2Tick()
{
    idleRule(Gate::Entrance);
    idleRule(Gate::Exit);
    const QDateTime now = m_clock.now();
    // Idle panes are handled every second; the database and readers only when Supervision says a
    // recheck is due.
    if (!Supervision::recheckDue(m_lastCheck, now))
        co_return;
    // Without a restart procedure a failed recheck is left as it is, and the next due tick tries
    // again.
    if (!co_await recheck() && m_restart)
        co_await m_restart();
}

void Station::markChecked()
{
    m_lastCheck = m_clock.now();
}

void Station::idleRule(Gate side)
{
    const QDateTime now = m_clock.now();
    QDateTime& idleStamp = gateOf(side).idleStamp;
    // An idle pane loses its photo even when it shows no person. Resetting the stamp starts a new
    // idle period.
    if (!Supervision::paneIdle(idleStamp, now))
        return;
    if (m_view.paneHasPerson(side)) {
        m_view.movePaneToHistory(side);
        m_view.clearPane(side);
    }
    m_view.clearPanePhoto(side);
    idleStamp = now;
}

QCoro::Task<> Station::connectCentral()
{
    const CentralMarquee answer = co_await m_central.readMarquee();
    showDatabaseStatus(answer.reachable);
    // No row, a failing query or a value without text keep the marquee as it is.
    const MarqueeRead& marquee = answer.marquee;
    // Unlike recheck, nothing here fails: a failed query or a null value simply leaves the marquee
    // text unchanged.
    if (answer.reachable && marquee.ok && marquee.hasRow && !marquee.isNull)
        m_view.setMarquee(marquee.text);
}

// The three-minute check of the database, the marquee and both readers. False when a step failed:
// the caller then runs the start-up procedure again.
QCoro::Task<bool> Station::recheck()
{
    const CentralMarquee answer = co_await m_central.readMarquee();
    showDatabaseStatus(answer.reachable);
    if (answer.reachable) {
        const MarqueeRead& marquee = answer.marquee;
        // An unreachable server does not fail the recheck, and the readers are still probed. A
        // failed query, or a row whose value is null, does fail it.
        if (!marquee.ok || (marquee.hasRow && marquee.isNull))
            co_return false;
        if (marquee.hasRow)
            m_view.setMarquee(marquee.text);
    }
    // The exit reader is not probed when the entrance's check fails, and m_lastCheck moves only
    // when every step passed.
    if (!co_await recheckReader(Gate::Entrance) || !co_await recheckReader(Gate::Exit))
        co_return false;
    m_lastCheck = m_clock.now();
    co_return true;
}

QCoro::Task<bool> Station::recheckReader(Gate gate)
{
    GateState& target = gateOf(gate);
    GateReader& reader = *target.reader;
    const bool answered = co_await reader.answers();
    // Any step outside the three handled cases counts as passed.
    switch (Supervision::readerStep(answered, target.connected)) {
    case Supervision::ReaderStep::RenewEvents: {
        // Answering the probe says nothing about the link: only a renewal that reached the reader
        // counts as connected. A failed one leaves the flag down, so the next check connects anew
        // with the stored settings.
        const bool renewed = co_await reader.renew();
        showReaderStatus(gate, renewed, renewed ? ReaderReason::Linked : ReaderReason::RenewFailed);
        target.connected = renewed;
        co_return true;
    }
    case Supervision::ReaderStep::Connect: {
        // Invalid settings are the only reader outcome that fails the recheck and so leads to the
        // restart procedure.
        if (!reader.settingsValid()) {
            showReaderStatus(gate, false, ReaderReason::SettingsInvalid);
            co_return false;
        }
        const bool linked = co_await reader.open();
        showReaderStatus(gate, linked, linked ? ReaderReason::Linked : ReaderReason::OpenFailed);
        // A failed open leaves the connected flag as it was.
        if (linked)
            target.connected = true;
        co_return true;
    }
    case Supervision::ReaderStep::MarkDown:
        showReaderStatus(gate, false, ReaderReason::NotAnswering);
        target.connected = false;
        co_return true;
    }
    co_return true;
}

QCoro::Task<> Station::loadReaders(Progress progress)
{
    // Both readers are closed before the settings are read. When the read fails they stay closed,
    // and both labels show not connected with the unreadable reason.
    for (GateState& gate : m_gates)
        gate.reader->close();

    const SettingsRead<ReaderSettings> stored = m_settings.readReaders();
    const SettingsRead<GateReaderKinds> kinds = m_settings.readReaderKinds();
    if (stored.failed() || kinds.failed()) {
        qCWarning(journal::settings, "the reader settings could not be read: %s",
                  qUtf8Printable(stored.failed() ? stored.error : kinds.error));
        showReaderStatus(Gate::Entrance, false, ReaderReason::SettingsUnreadable);
        showReaderStatus(Gate::Exit, false, ReaderReason::SettingsUnreadable);
        co_return;
    }
    // With no stored row the closed readers are kept as they are, and no status is shown.
    if (!stored.hasRow())
        co_return;

    const ReaderSettings& row = stored.values;
    // A missing kinds row falls back to default kinds for both gates.
    const GateReaderKinds kindsRead = kinds.hasRow() ? kinds.values : GateReaderKinds{};
    // These are the values StrReader1, StrReader2, strCommkey1 and strCommkey2 hand out.
    m_gates[0].address = row.IPaddressentrance;
    m_gates[1].address = row.IPaddressexit;
    m_gates[0].storedKey = row.commkeyentrance;
    m_gates[1].storedKey = row.commkeyexit;
    replaceReader(Gate::Entrance, m_factory.make(Gate::Entrance, kindsRead.entrance, row.IPaddressentrance,
                                                 row.commkeyentrance));
    replaceReader(Gate::Exit, m_factory.make(Gate::Exit, kindsRead.exit, row.IPaddressexit, row.commkeyexit));

    progress(u"Connecting Reader 1..."_s);
    co_await loadReader(Gate::Entrance, progress);

    progress(u"Connecting Reader 2..."_s);
    co_await loadReader(Gate::Exit, progress);
}

QCoro::Task<> Station::loadReader(Gate gate, Progress progress)
{
    GateReader& reader = *gateOf(gate).reader;
    // A reader whose place does not answer keeps the label as it was until the three-minute check
    // finds it down.
    if (!co_await reader.answers())
        co_return;
    if (!co_await reader.open()) {
        showReaderStatus(gate, false, ReaderReason::OpenFailed);
        if (gate == Gate::Entrance)
            progress(u"Connecting Reader 2..."_s);
        co_return;
    }
    // The text reads, for example, "Reader 2 Connected..." for the exit gate.
    progress(u"Reader %1 Connected..."_s.arg(numberOf(gate)));
    showReaderStatus(gate, true, ReaderReason::Linked);
}

} // namespace corvane
