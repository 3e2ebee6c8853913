#pragma once

#include "data/CentralConnection.h"
#include "data/ServerCertificate.h"
#include "data/SettingsStore.h"

#include <QDateTime>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

// What needs no connection: the connection string, the driver's configuration, the texts, and why a
// login failed. The connections themselves belong to a StationDatabases (below).
namespace corvane::DBConnection {

// "Driver={SQL Server};Server=...;Database=...;Uid=...;Pwd=...;" followed by fixed driver settings:
// the SQL Server port, TDS 7.4 and the encryption the administrator chose (required unless switched
// off), with the certificate check when a CA file is stored. A value with blanks at either end or a
// ';' is braced; values that no driver could carry are refused before a string is ever built.
// With a CA file or a pinned certificate FreeTDS must read the server's settings from a freetds.conf
// section instead (certificateSectionText, written before every login): the string then names that
// section.
QString centralConnectionString(const ServerSettings& row, const CentralSecurity& security);
QString certificateSectionText(const ServerSettings& row, const CentralSecurity& security,
                               const QString& pinnedCertificateFile);

// What the station tells an administrator to run to trust a server's new certificate.
inline constexpr char16_t kTrustServerCommand[] = u"corvane-settings trust-server";

// Why opening the central connection failed, in the words a school's IT person needs.
struct CentralFailure
{
    enum class Cause
    {
        None,
        SettingsUnreadable,
        NotConfigured,
        UnusableValue,    // a stored value the driver cannot carry
        ProbeSilent,      // no answer to the ICMP echo
        NothingListening, // nothing accepts connections on the SQL Server port
        NoAnswer,         // the server took the connection but did not answer in time
        NoEncryption,     // the server cannot encrypt, and encryption is required
        CertificateRefused,
        CertificateChanged,   // the server presented a certificate other than the pinned one
        CertificateUntrusted, // the administrator did not confirm the certificate
        FallbackCertificate,  // SQL Server's own fallback certificate, which is never pinned
        LoginRefused,
        NoSuchDatabase,
        DriverMissing,
        Other,
    };
    Cause cause = Cause::None;
    QString text;         // never holds the password or the connection string
    CentralSecurity used; // what a login that was tried ran with, so the journal need not read it again

    bool failed() const { return cause != Cause::None; }
};

// The central connection kept between uses, with the stored settings it was opened from (see
// StationDatabases::keptCentral).
struct KeptCentral
{
    ServerSettings row;
    CentralSecurity security;
};

// One sentence on a server presenting `presented` where `pinnedFingerprint` is trusted: both
// fingerprints and the command that trusts the new one.
QString certificateChangedText(const QString& server, const ServerCertificate& presented,
                               const QString& pinnedFingerprint);
// Why SQL Server's own fallback certificate is never pinned, and the two ways on.
QString fallbackCertificateText(const QString& server);

// A driver's text with the password field of any connection string it echoes cut out; safe for
// the journal and the screen.
QString withoutSecrets(QString text);

} // namespace corvane::DBConnection

namespace corvane {

// The station's databases: the settings connection, the central connection and the test connection
// the dialogs try values on, the database threads their central work runs on, and what the
// station remembers of the central server (why it last failed, what the journal last heard). Made
// once by whoever runs a station (the live services, the settings tool, a test) and handed to what
// uses it; it must outlive every call on it.
class StationDatabases
{
public:
    using CentralFailure = DBConnection::CentralFailure;
    using KeptCentral = DBConnection::KeptCentral;

    // Their waits (the probe, a login, a statement) belong to `waits`, which must outlive them.
    explicit StationDatabases(WaitsInProgress& waits);
    // Releases the connections and ends the database thread as shutdown() does.
    ~StationDatabases();
    StationDatabases(const StationDatabases&) = delete;
    StationDatabases& operator=(const StationDatabases&) = delete;

    SettingsConnection& cnSettings() { return m_settings; }
    CentralConnection& cnCentral() { return m_central; }
    CentralConnection& cnTest() { return m_test; }
    // The threads every central connection of this station runs on, with the time-outs they carry.
    DatabaseThreads& threads() { return m_threads; }

    // The one way to the central server for start-up, reconnection, the dialogs and the settings
    // tool: checks the values, probes the server when asked, opens `handle` (one of this object's
    // threads) afresh and says why it failed. `security` replaces the stored choice (a certificate
    // the administrator has just confirmed). Each waits for the server as a coroutine; `handle` must
    // outlive the call.
    QCoro::Task<CentralFailure> openCentral(CentralConnection& handle, ServerSettings row, bool probe,
                                            std::optional<CentralSecurity> security = std::nullopt);

    // Opens cnCentral afresh from the first MSServer row when its server answers the probe.
    QCoro::Task<bool> ReconnectCentral();

    // cnCentral kept between uses: open, opened from the stored settings as they stand now, and not
    // failed since. A fresh login would only repeat it.
    std::optional<KeptCentral> keptCentral();
    // The probe ReconnectCentral makes, for a use of the kept connection: the answer and the journal
    // say what ReconnectCentral's would, and the connection stays as it is either way.
    QCoro::Task<bool> probeKeptCentral(KeptCentral kept);
    // A statement on the kept connection ran out of time: the server answers the probe but not the
    // database, as when a login to it times out. Told as ReconnectCentral tells a failure.
    void keptCentralHung(const KeptCentral& kept, const QString& error);

    // Tries the four values on cnTest; never touches cnCentral.
    QCoro::Task<bool> TestCentralConnection(QString server, QString database, QString login,
                                            QString password);
    QCoro::Task<bool> TestCentralConnection(ServerSettings row, std::optional<CentralSecurity> security);

    // Why the last ReconnectCentral or TestCentralConnection answered False (for the status line and
    // the settings tool; never holds a password).
    QString lastCentralFailure() const { return m_lastFailure.text; }
    CentralFailure lastCentralFailureCause() const { return m_lastFailure; }
    // Tells the journal how the central connection stands (no failure: connected), only when it
    // changed.
    void journalCentral(const CentralFailure& failure, const ServerSettings* row);

    // Releases every connection and ends the database thread within half a second; forgets what the
    // journal heard. False when a database thread is still stuck in a driver call (see
    // CentralConnection).
    bool shutdown();

private:
    QCoro::Task<CentralFailure> explainLoginFailure(QString driverText, ServerSettings row,
                                                    CentralSecurity security);

    // First, so that it outlives the connections made on it.
    DatabaseThreads m_threads;
    SettingsConnection m_settings;
    CentralConnection m_central;
    CentralConnection m_test;
    CentralFailure m_lastFailure;
    // What the journal last heard about the central connection: a repeat is not told again.
    std::optional<QString> m_journalled;
    // When an unchecked server was last named in the journal.
    QDateTime m_uncheckedSaid;
    // The last driver message that needed a look at the server to explain, and the explanation: a
    // streak of the same failure asks the server once, not at every verification.
    QString m_diagnosedMessage;
    CentralFailure m_diagnosis;
};

} // namespace corvane
