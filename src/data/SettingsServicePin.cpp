/*
 * Guards the settings and Exit commands with an operator PIN whose hash is kept in the settings
 * database, and slows guessing with a lock that doubles in length at each step up to a ceiling.
 * settingsAccess and checkOperatorPin both read the stored hash first, then the lock row, and pass
 * that row through lockMsLeft. lockMsLeft also folds in two things kept in the caller's
 * OperatorPinLock: a shortened lock end that could not be stored, and a fail-safe lock set when
 * the wrong-PIN count could not be written. A right PIN clears the count and the fail-safe, and
 * updateOperatorPin sets or clears the hash. In settingsAccess and checkOperatorPin a failed read
 * answers Unreadable, which keeps the commands shut.
 */
#include "data/DBConnection.h"
#include "data/OperatorPin.h"
#include "data/SettingsJournal.h"
#include "data/SettingsService.h"
#include "journal/Journal.h"
#include "values/Clock.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvane {
using PinState = SettingsService::PinState;
using SettingsAccess = SettingsService::SettingsAccess;
using PinAnswer = SettingsService::PinAnswer;
using PinVerdict = SettingsService::PinVerdict;
using PinUpdate = SettingsService::PinUpdate;

namespace {

// Milliseconds since the epoch, from the lock's own clock when it has one and from SystemClock
// otherwise.
qint64 nowMs(const OperatorPinLock& held)
{
    return held.clock ? held.clock->now().toMSecsSinceEpoch() : SystemClock().now().toMSecsSinceEpoch();
}

QString durationText(qint64 seconds)
{
    // Up to one minute the text counts seconds. Beyond that it rounds up to whole minutes, so 61
    // seconds reads "2 minutes" and the wait shown is never shorter than the real one.
    if (seconds <= 60)
        return seconds == 1 ? u"1 second"_s : u"%1 seconds"_s.arg(seconds);
    const qint64 minutes = (seconds + 59) / 60;
    return u"%1 minutes"_s.arg(minutes);
}

QString lockLengthText(qint64 ms)
{
    // Whole minutes, rounded down: 90 000 ms reads "1 minute".
    const qint64 minutes = ms / 60'000;
    return minutes == 1 ? u"1 minute"_s : u"%1 minutes"_s.arg(minutes);
}

QString lockedText(qint64 ms)
{
    // Rounds milliseconds up to whole seconds before durationText, so 1 500 ms left shows as 2
    // seconds, not 1.
    return u"The settings and Exit commands are locked after three wrong PINs. Try again in %1."_s.arg(
        durationText((ms + 999) / 1000));
}

void journalLock(qint64 lengthMs)
{
    qCWarning(journal::settings,
              "the settings and Exit commands are locked for %s after three wrong PINs in a row",
              qUtf8Printable(lockLengthText(lengthMs)));
}

// The milliseconds the lock still runs, 0 when there is none. A lock that would end further from
// now than its own length (the clock was set back) is cut to that length from now, and stored so,
// instead of lasting for as long as the clock moved.
qint64 lockMsLeft(SettingsConnection& store, OperatorPinLock& held, SettingsStore::PinLockRow& row)
{
    const qint64 now = nowMs(held);
    qint64 left = 0;
    // held.cut remembers a shortened end that could not be written. While the database still holds
    // the same old end, the shorter end in memory is used instead, so the cut holds across calls.
    if (row.lockedUntilMs != 0 && row.lockedUntilMs == held.cut.storedUntilMs)
        row.lockedUntilMs = held.cut.untilMs;
    if (row.lockedUntilMs > now) {
        // The longest this lock may still run from now is the length of its own step, taken as
        // step 1 at least. For example, a 60 000 ms lock stored to end 500 000 ms from now is cut
        // to end 60 000 ms from now.
        const qint64 length = SettingsService::pinLockSeconds(std::max(row.lockStep, 1)) * 1000;
        if (row.lockedUntilMs - now > length) {
            const qint64 storedUntil = row.lockedUntilMs;
            row.lockedUntilMs = now + length;
            QString why;
            // When this write fails, the cut is kept in held.cut, keyed by the old stored end.
            if (!SettingsStore::writePinLock(store, row, &why)) {
                held.cut = {storedUntil, row.lockedUntilMs};
                qCWarning(journal::settings, "School.db could not be written (the operator PIN lock): %s",
                          qUtf8Printable(why));
            }
        }
        left = row.lockedUntilMs - now;
    }
    OperatorPinLock::FailSafe& failSafe = held.failSafe;
    // The in-memory fail-safe is capped the same way, at its own length from now. Whichever of the
    // two locks ends later decides what is left.
    if (failSafe.untilMs > now) {
        failSafe.untilMs = std::min(failSafe.untilMs, now + failSafe.lengthMs);
        left = std::max(left, failSafe.untilMs - now);
    }
    return left;
}

QString unreadablePin(const QString& why)
{
    qCWarning(journal::settings,
              "the stored operator PIN cannot be read (%s): the settings and Exit commands stay shut",
              qUtf8Printable(why));
    return u"The operator PIN stored in School.db cannot be read, so the settings and Exit stay shut. "
           u"Reset or clear it with corvane-settings set-pin."_s;
}

const QString kNotAHash = u"it is not a PIN hash this station can check"_s;

} // namespace

// Unreadable covers both a failed read and a stored text that OperatorPin::parse rejects, and only
// then is `error` written. A missing row or table reads as NotSet.
PinState SettingsService::operatorPinState(QString* error)
{
    const auto stored = SettingsStore::readOperatorPin(m_databases.cnSettings());
    QString why;
    if (stored.failed())
        why = stored.error;
    else if (!stored.hasRow())
        return PinState::NotSet;
    else if (!OperatorPin::parse(stored.values))
        why = kNotAHash;
    else
        return PinState::Set;
    if (error)
        *error = why;
    return PinState::Unreadable;
}

// The PIN is checked before the lock: with no PIN the commands are open whatever the lock row
// holds.
SettingsAccess SettingsService::settingsAccess(OperatorPinLock& held)
{
    QString why;
    switch (operatorPinState(&why)) {
    case PinState::NotSet:
        return {SettingsAccess::State::Open, {}};
    case PinState::Unreadable:
        return {SettingsAccess::State::Unreadable, unreadablePin(why)};
    case PinState::Set:
        break;
    }
    auto lock = SettingsStore::readPinLock(m_databases.cnSettings());
    if (lock.failed())
        return {SettingsAccess::State::Unreadable, unreadablePin(lock.error)};
    if (const qint64 left = lockMsLeft(m_databases.cnSettings(), held, lock.values))
        return {SettingsAccess::State::Locked, lockedText(left)};
    return {SettingsAccess::State::PinNeeded, {}};
}

// A lock that is still running answers Locked before the PIN is even checked, so attempts made
// during a lock are neither counted nor able to succeed.
PinVerdict SettingsService::checkOperatorPin(OperatorPinLock& held, const QString& pin)
{
    const auto stored = SettingsStore::readOperatorPin(m_databases.cnSettings());
    if (stored.failed())
        return {PinAnswer::Unreadable, unreadablePin(stored.error)};
    // Cleared while the PIN box was open: no PIN, as before there was one.
    if (!stored.hasRow())
        return {PinAnswer::Right, {}};
    auto lockRead = SettingsStore::readPinLock(m_databases.cnSettings());
    if (lockRead.failed())
        return {PinAnswer::Unreadable, unreadablePin(lockRead.error)};
    SettingsStore::PinLockRow& row = lockRead.values;
    if (const qint64 left = lockMsLeft(m_databases.cnSettings(), held, row))
        return {PinAnswer::Locked, lockedText(left)};
    QString why;
    switch (OperatorPin::check(pin, stored.values)) {
    case OperatorPin::Check::Unreadable:
        return {PinAnswer::Unreadable, unreadablePin(kNotAHash)};
    case OperatorPin::Check::Right: {
        // A right PIN ends any fail-safe lock and resets the row to a zero count, step and lock
        // end. shortPin records whether this PIN has fewer than kMinimumDigits characters. The
        // write is skipped when the row is already in that state.
        held.failSafe = {};
        const SettingsStore::PinLockRow fresh{0, 0, 0, pin.size() < OperatorPin::kMinimumDigits};
        // A reset that cannot be written leaves the old count and step: stricter, never looser.
        if (row != fresh && !SettingsStore::writePinLock(m_databases.cnSettings(), fresh, &why))
            qCWarning(journal::settings, "School.db could not be written (the operator PIN lock): %s",
                      qUtf8Printable(why));
        qCInfo(journal::settings, "the operator PIN was given");
        return {PinAnswer::Right, {}};
    }
    case OperatorPin::Check::Wrong:
        break;
    }
    // The length of the next lock, worked out from the step before it is raised, so it matches
    // both the lock set below and the length quoted in the messages. From step 0 this is
    // pinLockSeconds(1), the first length.
    const qint64 nextLockMs = pinLockSeconds(row.lockStep + 1) * 1000;
    // When the count reaches kWrongPinsBeforeLock, it starts over at zero, the step rises (no
    // higher than kLongestPinLockStep) and the lock end is set.
    const bool locks = ++row.wrongInARow >= kWrongPinsBeforeLock;
    if (locks) {
        row.wrongInARow = 0;
        row.lockStep = std::min(row.lockStep + 1, kLongestPinLockStep);
        row.lockedUntilMs = nowMs(held) + nextLockMs;
    }
    // If the new count cannot be stored, the station locks in memory for the next lock's length,
    // even when this attempt alone would not have locked. This keeps wrong PINs from going
    // uncounted.
    if (!SettingsStore::writePinLock(m_databases.cnSettings(), row, &why)) {
        held.failSafe = {nowMs(held) + nextLockMs, nextLockMs};
        qCWarning(journal::settings,
                  "School.db could not be written (the count of wrong operator PINs): %s; the settings and "
                  "Exit commands are locked for %s instead",
                  qUtf8Printable(why), qUtf8Printable(lockLengthText(nextLockMs)));
        return {PinAnswer::LockedNow,
                u"Wrong PIN. The station could not keep count of wrong PINs, so the "
                u"settings and Exit commands are locked for %1."_s.arg(lockLengthText(nextLockMs))};
    }
    if (locks) {
        journalLock(nextLockMs);
        return {PinAnswer::LockedNow, u"Wrong PIN. After three wrong PINs in a row the settings and Exit "
                                      u"commands are locked for %1."_s.arg(lockLengthText(nextLockMs))};
    }
    qCInfo(journal::settings, "a wrong operator PIN was given (%d in a row)", row.wrongInARow);
    // How many more wrong PINs reach the lock. The wording turns singular at one.
    const int more = kWrongPinsBeforeLock - row.wrongInARow;
    return {PinAnswer::Wrong,
            more == 1 ? u"Wrong PIN. One more wrong PIN locks the settings and Exit commands for %1."_s.arg(
                            lockLengthText(nextLockMs))
                      : u"Wrong PIN. %1 more wrong PINs lock the settings and Exit commands for %2."_s.arg(
                            QString::number(more), lockLengthText(nextLockMs))};
}

// Doubles kFirstPinLockSeconds once for each step above 1 and stops at kLongestPinLockSeconds.
// Step 3 gives four times the first length unless that passes the ceiling, and step 1 or below
// gives the first length. Doubling stops once the ceiling is reached, so a large step does not
// keep multiplying.
qint64 SettingsService::pinLockSeconds(int step)
{
    qint64 seconds = kFirstPinLockSeconds;
    for (int i = 1; i < step && seconds < kLongestPinLockSeconds; ++i)
        seconds *= 2;
    return std::min(seconds, kLongestPinLockSeconds);
}

// nullopt when the lock row cannot be read or is absent. Otherwise it returns the stored flag,
// which is itself empty when its column holds neither 0 nor 1.
std::optional<bool> SettingsService::storedPinIsShort()
{
    const auto lock = SettingsStore::readPinLock(m_databases.cnSettings());
    return lock.hasRow() ? lock.values.shortPin : std::nullopt;
}

// An empty PIN clears the stored one. Any other PIN must pass pinProblemText, and is then hashed
// and written. writeOperatorPin makes the table anew, so the stored count and lock start again at
// zero, and a saved PIN also ends any fail-safe lock in `heldLock`.
PinUpdate SettingsService::updateOperatorPin(const QString& pin, QString* error, OperatorPinLock* heldLock)
{
    QString why;
    if (pin.isEmpty()) {
        const bool cleared = SettingsStore::clearOperatorPin(m_databases.cnSettings(), &why);
        journalSettingsWrite(cleared, u"operator PIN cleared"_s, why);
        if (error)
            *error = why;
        return cleared ? PinUpdate::Cleared : PinUpdate::WriteFailed;
    }
    why = OperatorPin::pinProblemText(pin);
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return PinUpdate::Unusable;
    }
    const std::optional<QString> hash = OperatorPin::hashPin(pin);
    bool written = false;
    if (hash)
        written = SettingsStore::writeOperatorPin(m_databases.cnSettings(), *hash, &why);
    if (written) {
        if (heldLock)
            heldLock->failSafe = {};
    } else {
        why = u"the PIN could not be hashed (no random bytes, or too little memory)"_s;
    }
    journalSettingsWrite(written, u"operator PIN set"_s, why);
    if (error)
        *error = why;
    return written ? PinUpdate::Saved : PinUpdate::WriteFailed;
}

} // namespace corvane
