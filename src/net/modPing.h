#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <qcoro/qcorotask.h>

namespace corvane {
class WaitsInProgress;
}

// Reachability probe: one ICMP echo with an empty payload and a 500 ms wait.
namespace corvane::modPing {

constexpr int kReplyBufferSize = 278;
constexpr int kEchoTimeoutMs = 500;

// Status values the probe reports besides 0 (answered), after the system's ICMP status codes.
constexpr std::int32_t kStatusTimedOut = 11010;
constexpr std::int32_t kStatusUnreachable = 11003;
constexpr std::int32_t kStatusGeneralFailure = 11050;

// The reply record: status (32 bits) at byte 4, as the system's echo reply record lays it out.
struct ReplyBuffer
{
    std::array<unsigned char, kReplyBufferSize> bytes{};
    std::int32_t status() const;
    void setStatus(std::int32_t status);
};

// Both answer as for a silent host (false; -1 from SendEcho) without sending anything when `host` is
// no device address under ValueRules::deviceAddressValue.
// The caller's coroutine is suspended while the echo is awaited, in a wait of `waits` (which must
// outlive the call).
QCoro::Task<bool> PingHost(WaitsInProgress& waits, QString host);
QCoro::Task<std::int32_t> SendEcho(WaitsInProgress& waits, QString host, QByteArray payload,
                                   ReplyBuffer* reply);
bool StartSockets();
void StopSockets();

} // namespace corvane::modPing
