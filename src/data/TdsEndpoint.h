#pragma once

#include "data/ServerCertificate.h"

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace corvane {
class WaitsInProgress;
}

namespace corvane::TdsEndpoint {

// The SQL Server port the station logs in to; the server's address alone is stored.
constexpr quint16 kPort = 1433;

// What a SQL Server at an address says before any login: whether anything listens on its port, and
// whether it can encrypt. Used to tell a school's IT person why a login failed when the driver's own
// message only says that it could not connect.
struct Answer
{
    enum class State
    {
        NothingListening, // the connection was refused
        NoAnswer,         // no connection, or no pre-login answer, within the time allowed
        NotSqlServer,     // something answered that does not speak TDS
        Answered,
    };
    State state = State::NoAnswer;
    // From the pre-login answer: the server said it cannot encrypt at all.
    bool cannotEncrypt = false;
};

// Opens a TCP connection to `address`:`port`, sends one pre-login message and reads the answer; at
// most `timeoutMs` for each step. The caller's coroutine is suspended meanwhile, in a wait of
// `waits` (which must outlive the call), as it is while a certificate is fetched.
QCoro::Task<Answer> ask(WaitsInProgress& waits, QString address, quint16 port = kPort, int timeoutMs = 1000);

// What a server presents in the TLS handshake that TDS carries inside pre-login packets, fetched
// without a login: nothing of the station's credentials is ever sent. The handshake trusts nothing;
// the caller compares what came back with what the administrator confirmed.
struct CertificateAnswer
{
    enum class State
    {
        NothingListening,
        NoAnswer,
        NotSqlServer,
        CannotEncrypt,   // the pre-login answer says the server cannot encrypt at all
        HandshakeFailed, // `detail` says how
        Presented,
    };
    State state = State::NoAnswer;
    bool connected = false; // the TCP connection was made
    std::optional<ServerCertificate> certificate;
    QString detail;

    // One sentence for the administrator on why no certificate came back; empty when one did.
    QString problemText(const QString& address) const;
};
QCoro::Task<CertificateAnswer> fetchCertificate(WaitsInProgress& waits, QString address, quint16 port = kPort,
                                                int timeoutMs = 3000);

// Pre-login packets, apart from the socket so that they are tested on their own.
QByteArray preloginRequest();
// The server's ENCRYPTION answer (0 off, 1 on, 2 not supported, 3 required) from a whole pre-login
// response packet; -1 when the packet is no pre-login answer.
int encryptionAnswer(const QByteArray& packet);

} // namespace corvane::TdsEndpoint
