#pragma once

#include "data/CentralConnection.h"
#include "data/ServerCertificate.h"
#include "data/SettingsStore.h"

#include <QDateTime>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

// The station's connections and time stamps, shared by start-up, the main window and the dialogs.
namespace corvane::DBConnection {

SettingsConnection& cnSettings();
CentralConnection& cnCentral();
CentralConnection& cnTest();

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

// The one way to the central server for start-up, reconnection, the dialogs and the settings tool:
// checks the values, probes the server when asked, opens `handle` afresh and says why it failed.
// `security` replaces the stored choice (a certificate the administrator has just confirmed).
// Each waits for the server as a coroutine; `handle` must outlive the call.
QCoro::Task<CentralFailure> openCentral(CentralConnection& handle, ServerSettings row, bool probe,
                                        std::optional<CentralSecurity> security = std::nullopt);

// Opens cnCentral afresh from the first MSServer row when its server answers the probe.
QCoro::Task<bool> ReconnectCentral();

// cnCentral kept between uses: open, opened from the stored settings as they stand now, and not
// failed since. A fresh login would only repeat it.
struct KeptCentral
{
    ServerSettings row;
    CentralSecurity security;
};
std::optional<KeptCentral> keptCentral();
// The probe ReconnectCentral makes, for a use of the kept connection: the answer and the journal
// say what ReconnectCentral's would, and the connection stays as it is either way.
QCoro::Task<bool> probeKeptCentral(KeptCentral kept);
// A statement on the kept connection ran out of time: the server answers the probe but not the
// database, as when a login to it times out. Told as ReconnectCentral tells a failure.
void keptCentralHung(const KeptCentral& kept, const QString& error);

// Tries the four values on cnTest; never touches cnCentral.
QCoro::Task<bool> TestCentralConnection(QString server, QString database, QString login, QString password);
QCoro::Task<bool> TestCentralConnection(ServerSettings row, std::optional<CentralSecurity> security);

// One sentence on a server presenting `presented` where `pinnedFingerprint` is trusted: both
// fingerprints and the command that trusts the new one.
QString certificateChangedText(const QString& server, const ServerCertificate& presented,
                               const QString& pinnedFingerprint);
// Why SQL Server's own fallback certificate is never pinned, and the two ways on.
QString fallbackCertificateText(const QString& server);

// Why the last ReconnectCentral or TestCentralConnection answered False (for the status line and
// the settings tool; never holds a password).
QString lastCentralFailure();
CentralFailure lastCentralFailureCause();
// A driver's text with the password field of any connection string it echoes cut out; safe for
// the journal and the screen.
QString withoutSecrets(QString text);
// Tells the journal how the central connection stands (no failure: connected), only when it changed.
void journalCentral(const CentralFailure& failure, const ServerSettings* row);

// Releases every connection and ends the database thread within half a second; resets the stamps.
// False when a database thread is still stuck in a driver call (see CentralConnection).
bool shutdown();

} // namespace corvane::DBConnection
