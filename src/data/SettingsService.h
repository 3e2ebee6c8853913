#pragma once

#include "data/DBConnection.h"
#include "data/SettingsStore.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace corvane {

class Clock;

// What the station's process alone holds of the operator PIN lock (SettingsService), beside the count
// and the lock in School.db.
// The main window keeps one while it runs; a fresh one is what a freshly started station holds.
struct OperatorPinLock
{
    // A lock for when School.db would not take the count: the wrong PIN must not go uncounted just
    // because it could not be written.
    struct FailSafe
    {
        qint64 untilMs = 0;
        qint64 lengthMs = 0;
    };
    // A stored lock cut short after the clock was set back, while School.db would not take the
    // shorter one: it must still end.
    struct Cut
    {
        qint64 storedUntilMs = 0;
        qint64 untilMs = 0;
    };
    FailSafe failSafe;
    Cut cut;
    // The station's clock; the system's when none is given.
    const Clock* clock = nullptr;
};

// What the settings dialogs load, check and commit. No widgets here: the dialogs only show the
// outcome, so every decision can be tested without a window.
class SettingsService
{
public:
    // Works on `databases`, the station's own (the live services', the settings tool's, a test's),
    // which outlive it.
    explicit SettingsService(StationDatabases& databases) : m_databases(databases) {}
    StationDatabases& databases() const { return m_databases; }

    // True when a value is empty or holds only blanks; such a value may not be stored.
    static bool isBlank(const QString& value);
    static bool anyBlank(const QStringList& values);
    static QStringList fields(const ReaderSettings& settings);
    static QStringList fields(const ServerSettings& settings);

    // The first stored row; a failed read says why (never with the values).
    SettingsRead<ReaderSettings> loadReaders();
    SettingsRead<ServerSettings> loadServer();

    // The first of the four values, in the dialog's order, that is not a device address or a key
    // (values/ValueRules.h): its index in fields() and one sentence for the operator, which never repeats
    // a key. Blanks around a value do not count against it. nullopt when all four are usable.
    struct ReaderValueProblem
    {
        int field = 0;
        QString text;
    };
    static std::optional<ReaderValueProblem> readerValueProblem(const ReaderSettings& settings,
                                                                std::optional<Gate> onlyGate = std::nullopt);

    enum class ReaderUpdate
    {
        Blank,       // nothing written
        Unusable,    // a value is no address or key (readerValueProblem); nothing written
        Saved,       // every row holds the values as typed (the row was added when the table had none)
        WriteFailed, // the stored rows are as they were
    };
    // `error` says why for Unusable and WriteFailed; `unusableField` is the index of the value at fault.
    // With `onlyGate`, the one gate with a network reader when the other has a reader of another kind, only
    // that gate's two values are checked and written; the other gate's stored values stay as they were.
    ReaderUpdate updateReaders(const ReaderSettings& settings, QString* error = nullptr,
                               int* unusableField = nullptr, std::optional<Gate> onlyGate = std::nullopt);

    // The first of the four server values, in the dialog's order, that the driver cannot carry, or a
    // server that is no device address (values/ValueRules.h; the probe before every connection takes
    // nothing else): its index in fields() and one sentence for the operator, which never repeats the
    // password. nullopt when all four are usable.
    using ServerValueProblem = ReaderValueProblem;
    static std::optional<ServerValueProblem> serverValueProblem(const ServerSettings& settings);

    // What the server at an address presents, held against the stored choice. Fetched in the
    // encryption handshake before any login, so nothing of the station's credentials reaches it.
    struct CertificateCheck
    {
        enum class State
        {
            NotChecked,   // encryption off, a CA file checks instead, or an unchecked server was accepted
            Trusted,      // it presents the pinned certificate
            NotPinnedYet, // nothing is pinned: its certificate waits for the administrator's confirmation
            Changed,      // it presents a certificate other than the pinned one
            Fallback,     // SQL Server's own fallback certificate, which is never pinned
            NoCertificate // nothing was presented; `failure` says why
        };
        State state = State::NoCertificate;
        std::optional<ServerCertificate> presented;
        QString pinnedFingerprint;
        DBConnection::CentralFailure failure; // for Changed, Fallback and NoCertificate
        bool reachedServer = false;           // a TCP connection was made

        bool needsConfirmation() const { return state == State::NotPinnedYet || state == State::Changed; }
    };
    // With `replacingOtherChecks` a CA file or an accepted unchecked server does not count: the
    // administrator is about to pin instead. The caller's coroutine is suspended while the server is asked.
    QCoro::Task<CertificateCheck> checkServerCertificate(QString server, bool replacingOtherChecks = false);

    // Pins `certificate` as the only one the station logs in to (a CA file or an accepted unchecked
    // server no longer counts). SQL Server's fallback certificate is refused; `error` says why.
    bool pinServerCertificate(const ServerCertificate& certificate, QString* error = nullptr);

    // Asked with a certificate the administrator has not confirmed yet; true trusts it. It may open a
    // message box; whatever it uses must outlive the test or update that asks.
    using ConfirmCertificate = std::function<bool(const CertificateCheck& check)>;

    enum class ServerTest
    {
        Blank,
        Unusable, // a value the driver cannot carry or a server that is no address (serverValueProblem)
        Succeeded,
        Failed,
    };
    struct ServerTestOutcome
    {
        ServerTest result = ServerTest::Failed;
        DBConnection::CentralFailure failure; // why, for Failed and Unusable
        // The certificate confirmed through `confirm` that the login was tried with.
        std::optional<ServerCertificate> confirmed;
    };
    // Tries the values on the test connection; the central connection is never touched. A certificate
    // that is not the pinned one is put to `confirm` first; unconfirmed, nothing is sent to the server.
    // Nothing is stored.
    QCoro::Task<ServerTestOutcome> testServer(ServerSettings settings, ConfirmCertificate confirm = {});

    enum class ServerUpdate
    {
        Blank,               // nothing tested or written
        Unusable,            // as ServerTest::Unusable; nothing tested or written
        Saved,               // test passed, the central connection now uses the values, the row is written
        SavedAnyway,         // test failed, the operator chose to store them; central connection unchanged
        NotSaved,            // test failed, the operator chose not to store them
        ConnectionFailed,    // test passed but the new central connection did not open: nothing changed
        WriteFailed,         // the row could not be written: stored settings and central connection unchanged
        WriteFailedAfterAsk, // as WriteFailed, after the operator chose to store them anyway
    };
    struct ServerUpdateOutcome
    {
        ServerUpdate result = ServerUpdate::NotSaved;
        QString error; // why, for Unusable, ConnectionFailed and the failed writes
    };
    // `saveAnyway` is asked only when the test fails. A certificate confirmed through `confirm` is pinned
    // with the values. `beforeCentralOpen` runs between a passing test and the opening of the new central
    // connection (a test takes the server away at that moment).
    QCoro::Task<ServerUpdateOutcome> updateServer(ServerSettings settings, std::function<bool()> saveAnyway,
                                                  ConfirmCertificate confirm = {},
                                                  std::function<void()> beforeCentralOpen = {});

    // What is plugged in at a gate (values/GateReaderSettings.h): Network unless School.db says otherwise.
    // A failed read says why (never with the key); the station then shows that gate's reader red.
    SettingsRead<GateReaderSettings> loadGateReader(Gate gate);
    SettingsRead<GateReaderKinds> loadReaderKinds();

    // One sentence for the administrator saying why `settings` cannot be stored; empty when it can. A
    // network reader needs nothing here (its address and key are in the readers table); an OSDP or serial
    // reader a tty and a speed, an OSDP reader a bus address; a key, when there is one, must follow the
    // rule (values/ValueRules.h). Never repeats the key.
    static QString gateReaderProblem(const GateReaderSettings& settings);

    // updateGateReaderPlace over a row that cannot be read writes the new place without a key and with
    // Secure Channel on, and says so by SavedKeyDropped (`error` then says why the row was unreadable).
    enum class GateReaderUpdate
    {
        Unusable,        // a value breaks a rule (gateReaderProblem); nothing written
        Unreadable,      // the stored row cannot be read, so what was to be kept is unknown; nothing written
        Saved,           // the gate's row holds the values
        SavedKeyDropped, // written, without the unreadable row's key
        WriteFailed,     // the stored row is as it was
    };
    // Writes every value of `settings` as the gate's row. `error` says why for the failures.
    GateReaderUpdate updateGateReader(Gate gate, const GateReaderSettings& settings,
                                      QString* error = nullptr);
    // Sets the kind and where the reader is (device, speed, bus address, card rule) from `place`; the
    // stored key and Secure Channel choice stay. Refused (Unusable, with the reason) when the other gate's
    // reader is on the same tty and they cannot share it: a serial reader with anything, another speed, or
    // the same bus address.
    GateReaderUpdate updateGateReaderPlace(Gate gate, const GateReaderSettings& place,
                                           QString* error = nullptr);
    // Stores the reader's Secure Channel key, given as 32 hex digits; a pending key and the recorded
    // identity go (the reader's identity is recorded at its first secure link); the rest of the row stays.
    GateReaderUpdate updateGateReaderKey(Gate gate, const QString& hexKey, QString* error = nullptr);
    // The identity of a reader recorded at its first secure link (a reader paired without one); refused
    // (Unusable) when another identity was recorded meanwhile.
    GateReaderUpdate recordReaderIdentity(Gate gate, const QByteArray& clientUid, quint32 serialNumber,
                                          QString* error = nullptr);
    // The reader proved it holds the key left pending by a pairing (`taken`: it becomes the stored key),
    // or linked without it (it is dropped). Unusable when the stored pending key is no longer that one.
    GateReaderUpdate settlePendingKey(Gate gate, const QByteArray& pendingKey, bool taken,
                                      QString* error = nullptr);
    // Switching Secure Channel off is journaled as a warning: the reader's traffic is then unprotected.
    GateReaderUpdate updateSecureChannel(Gate gate, bool on, QString* error = nullptr);

    // The optional operator PIN in front of the two settings commands and Exit (data/OperatorPin.h).
    // Three wrong PINs in a row lock all three for a minute of the station's clock; every further three
    // double the lock, up to an hour, until the right PIN is given. The count and the lock are kept in
    // School.db, so a restart of the station gives no fresh guesses.
    enum class PinState
    {
        NotSet,
        Set,
        Unreadable, // a stored row that cannot be read or checked: the commands stay shut
    };
    // `error` says why for Unreadable (never with the stored text).
    PinState operatorPinState(QString* error = nullptr);

    using OperatorPinLock = corvane::OperatorPinLock;

    struct SettingsAccess
    {
        enum class State
        {
            Open,      // no PIN is set: the dialogs open at once
            PinNeeded, // ask for the PIN and hand it to checkOperatorPin()
            Locked,    // after three wrong PINs; `text` says for how long
            Unreadable,
        };
        State state = State::Unreadable;
        QString text; // for the operator: why the commands stay shut
    };
    SettingsAccess settingsAccess(OperatorPinLock& lock);

    enum class PinAnswer
    {
        Right,      // the command may go ahead; the count of wrong PINs and the lock length start again
        Wrong,      // fewer than three in a row so far
        LockedNow,  // the third wrong PIN in a row (or a count that could not be written): locked
        Locked,     // still locked: the PIN was not even checked
        Unreadable, // the stored PIN cannot be checked
    };
    struct PinVerdict
    {
        PinAnswer answer = PinAnswer::Unreadable;
        QString text; // for the operator, for every answer but Right
    };
    PinVerdict checkOperatorPin(OperatorPinLock& lock, const QString& pin);

    static constexpr int kWrongPinsBeforeLock = 3;
    static constexpr qint64 kFirstPinLockSeconds = 60;
    static constexpr qint64 kLongestPinLockSeconds = 3600;
    // The step from which every lock is the longest.
    static constexpr int kLongestPinLockStep = 7;
    // How long the `step`th lock since the last right PIN lasts (step 1 is the first).
    static qint64 pinLockSeconds(int step);

    // Whether the stored PIN has fewer digits than a new one needs; nullopt when no PIN is stored, or
    // it was set by an older station and has not been given since (its length is unknown).
    std::optional<bool> storedPinIsShort();

    enum class PinUpdate
    {
        Saved,
        Cleared,  // an empty PIN removes the stored one
        Unusable, // not 6 to 12 digits; nothing written
        WriteFailed,
    };
    // `error` says why for Unusable and WriteFailed. A PIN written lifts the fail-safe lock of
    // `heldLock`, the lock of the process that set it, if it holds one.
    PinUpdate updateOperatorPin(const QString& pin, QString* error = nullptr,
                                OperatorPinLock* heldLock = nullptr);

private:
    StationDatabases& m_databases;
};
} // namespace corvane
