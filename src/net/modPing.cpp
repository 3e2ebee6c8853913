#include "net/modPing.h"

#include "eventloop/AsyncWait.h"
#include "journal/Journal.h"
#include "values/ValueRules.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSocketNotifier>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::modPing {
namespace {

std::atomic<std::uint16_t> g_sequence{0};

// Only a change is journalled: a host that stays silent is told once, not at every probe.
void journalAnswer(const QString& host, bool answered)
{
    static QHash<QString, bool> lastAnswer;
    const auto known = lastAnswer.constFind(host);
    if (known != lastAnswer.constEnd() && *known == answered)
        return;
    const bool wasSilent = known != lastAnswer.constEnd();
    lastAnswer.insert(host, answered);
    if (!answered)
        qCWarning(journal::probe, "probe silent: %s did not answer the ICMP echo within %d ms",
                  qUtf8Printable(host), kEchoTimeoutMs);
    else if (wasSilent)
        qCInfo(journal::probe, "%s answers the ICMP echo again", qUtf8Printable(host));
}

void journalNoIcmp(int error)
{
    static bool told = false;
    if (told)
        return;
    told = true;
    qCWarning(journal::probe,
              "no ICMP socket (%s): neither net.ipv4.ping_group_range nor cap_net_raw allows one; every "
              "connection is tried without the probe",
              std::strerror(error));
}

std::uint16_t checksum(const unsigned char* data, std::size_t length)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2)
        sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The ICMP handle: a ping socket where the system allows one, a raw socket otherwise.
struct IcmpHandle
{
    int fd = -1;
    bool raw = false;

    IcmpHandle()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) {
            fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
            raw = fd >= 0;
        }
    }
    ~IcmpHandle()
    {
        if (fd >= 0)
            ::close(fd);
    }
    IcmpHandle(const IcmpHandle&) = delete;
    IcmpHandle& operator=(const IcmpHandle&) = delete;
};

// Reads whatever arrived; answers the status once our echo's answer (or an error about it) is in.
bool readAnswer(const IcmpHandle& handle, in_addr_t target, std::uint16_t id, std::uint16_t sequence,
                std::int32_t& status)
{
    unsigned char packet[1500];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            ::recvfrom(handle.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0)
            return false;
        const unsigned char* icmp = packet;
        std::size_t length = static_cast<std::size_t>(got);
        if (handle.raw) {
            if (length < 20)
                continue;
            const std::size_t headerLength = (packet[0] & 0x0F) * 4u;
            if (headerLength < 20 || length < headerLength + 8)
                continue;
            icmp += headerLength;
            length -= headerLength;
        }
        if (length < 8)
            continue;
        const std::uint8_t type = icmp[0];
        const std::uint16_t answerId = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
        const std::uint16_t answerSequence = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
        if (type == ICMP_ECHOREPLY) {
            // A ping socket rewrites the identifier itself; only a raw socket sees foreign replies.
            if (from.sin_addr.s_addr != target || answerSequence != sequence)
                continue;
            if (handle.raw && answerId != id)
                continue;
            status = 0;
            return true;
        }
        if (handle.raw && (type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEEDED) && length >= 8 + 20 + 8) {
            const unsigned char* quoted = icmp + 8;
            const std::size_t quotedHeader = (quoted[0] & 0x0F) * 4u;
            if (length < 8 + quotedHeader + 8)
                continue;
            const unsigned char* quotedIcmp = quoted + quotedHeader;
            const auto quotedId = static_cast<std::uint16_t>(quotedIcmp[4] << 8 | quotedIcmp[5]);
            const auto quotedSequence = static_cast<std::uint16_t>(quotedIcmp[6] << 8 | quotedIcmp[7]);
            if (quotedId == id && quotedSequence == sequence) {
                status = kStatusUnreachable;
                return true;
            }
        }
    }
}

} // namespace

std::int32_t ReplyBuffer::status() const
{
    std::int32_t value;
    std::memcpy(&value, bytes.data() + 4, sizeof value);
    return value;
}

void ReplyBuffer::setStatus(std::int32_t status)
{
    std::memcpy(bytes.data() + 4, &status, sizeof status);
}

// Linux has no socket library to start; the step stays so that the probe reads as it always has,
// and a system without ICMP is told apart where the handle is opened.
bool StartSockets()
{
    return true;
}

void StopSockets() {}

QCoro::Task<std::int32_t> SendEcho(WaitsInProgress& waits, QString host, QByteArray payload,
                                   ReplyBuffer* reply)
{
    // The one address rule of the settings: a short, octal or hexadecimal form names another host
    // than the one the operator sees, so it is refused here as it is where it is typed.
    const std::optional<quint32> hostValue = ValueRules::deviceAddressValue(host);
    if (!hostValue)
        co_return -1;
    const in_addr_t address = htonl(*hostValue);

    IcmpHandle handle;
    if (handle.fd < 0) {
        journalNoIcmp(errno);
        co_return 0;
    }

    const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
    const std::uint16_t sequence = ++g_sequence;
    QByteArray request(8, '\0');
    request[0] = static_cast<char>(ICMP_ECHO);
    request[4] = static_cast<char>(id >> 8);
    request[5] = static_cast<char>(id & 0xFF);
    request[6] = static_cast<char>(sequence >> 8);
    request[7] = static_cast<char>(sequence & 0xFF);
    request += payload;
    const std::uint16_t sum = checksum(reinterpret_cast<const unsigned char*>(request.constData()),
                                       static_cast<std::size_t>(request.size()));
    request[2] = static_cast<char>(sum >> 8);
    request[3] = static_cast<char>(sum & 0xFF);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    std::int32_t status = kStatusTimedOut;
    if (::sendto(handle.fd, request.constData(), static_cast<std::size_t>(request.size()), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        status = (errno == ENETUNREACH || errno == EHOSTUNREACH) ? kStatusUnreachable : kStatusGeneralFailure;
    } else {
        QElapsedTimer elapsed;
        elapsed.start();
        AsyncWait wait(waits, kEchoTimeoutMs);
        QSocketNotifier notifier(handle.fd, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, wait.context(), [&] {
            if (readAnswer(handle, address, id, sequence, status))
                wait.finish();
        });
        if (!readAnswer(handle, address, id, sequence, status))
            co_await wait;
    }
    reply->setStatus(status);
    co_return reply->status();
}

QCoro::Task<bool> PingHost(WaitsInProgress& waits, QString host)
{
    if (!StartSockets())
        co_return true;
    ReplyBuffer reply;
    const bool answered = co_await SendEcho(waits, host, QByteArray(), &reply) == 0;
    StopSockets();
    journalAnswer(host, answered);
    co_return answered;
}

} // namespace corvane::modPing
