#include "data/TdsEndpoint.h"

#include "eventloop/ShortWait.h"

#include <QTcpSocket>

namespace corvane::TdsEndpoint {
namespace {

constexpr quint8 kPreloginPacket = 0x12;
constexpr quint8 kTabularResultPacket = 0x04;
constexpr quint8 kEndOfMessage = 0x01;
constexpr quint8 kOptionVersion = 0x00;
constexpr quint8 kOptionEncryption = 0x01;
constexpr quint8 kOptionTerminator = 0xFF;
constexpr quint8 kEncryptOn = 0x01;
constexpr int kHeaderSize = 8;

quint16 bigEndian16(const QByteArray& data, int at)
{
    return quint16((quint8(data[at]) << 8) | quint8(data[at + 1]));
}

void appendBigEndian16(QByteArray& data, quint16 value)
{
    data.append(char(value >> 8));
    data.append(char(value & 0xFF));
}

} // namespace

QByteArray preloginRequest()
{
    // Two options (version, encryption) and the terminator; offsets count from the payload's start.
    const QByteArray version("\x0F\x00\x07\xD0\x00\x00", 6);
    const int optionTable = 2 * 5 + 1;
    QByteArray payload;
    payload.append(char(kOptionVersion));
    appendBigEndian16(payload, quint16(optionTable));
    appendBigEndian16(payload, quint16(version.size()));
    payload.append(char(kOptionEncryption));
    appendBigEndian16(payload, quint16(optionTable + version.size()));
    appendBigEndian16(payload, 1);
    payload.append(char(kOptionTerminator));
    payload.append(version);
    payload.append(char(kEncryptOn));

    QByteArray packet;
    packet.append(char(kPreloginPacket));
    packet.append(char(kEndOfMessage));
    appendBigEndian16(packet, quint16(kHeaderSize + payload.size()));
    packet.append(QByteArray("\x00\x00\x01\x00", 4)); // session, packet number, window
    packet.append(payload);
    return packet;
}

int encryptionAnswer(const QByteArray& packet)
{
    if (packet.size() < kHeaderSize || quint8(packet[0]) != kTabularResultPacket)
        return -1;
    const int length = bigEndian16(packet, 2);
    if (length < kHeaderSize || length > packet.size())
        return -1;
    const QByteArray payload = packet.mid(kHeaderSize, length - kHeaderSize);
    for (int at = 0; at < payload.size(); at += 5) {
        const quint8 token = quint8(payload[at]);
        if (token == kOptionTerminator)
            return -1;
        if (at + 5 > payload.size())
            return -1;
        const int offset = bigEndian16(payload, at + 1);
        const int size = bigEndian16(payload, at + 3);
        if (token == kOptionEncryption) {
            if (size < 1 || offset >= payload.size())
                return -1;
            return quint8(payload[offset]);
        }
    }
    return -1;
}

Answer ask(const QString& address, quint16 port, int timeoutMs)
{
    Answer answer;
    QTcpSocket socket;
    QByteArray received;
    bool refused = false;
    ShortWait wait(timeoutMs);
    QObject::connect(&socket, &QTcpSocket::connected, wait.loop(), [&] {
        socket.write(preloginRequest());
        wait.restartTimeout();
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, wait.loop(), [&] {
        received += socket.readAll();
        if (received.size() >= kHeaderSize && received.size() >= bigEndian16(received, 2))
            wait.finish();
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, wait.loop(),
                     [&](QAbstractSocket::SocketError error) {
                         refused = error == QAbstractSocket::ConnectionRefusedError;
                         wait.finish();
                     });
    socket.connectToHost(address, port);
    wait.exec();
    socket.abort();
    if (refused) {
        answer.state = Answer::State::NothingListening;
        return answer;
    }
    if (received.isEmpty())
        return answer;
    const int encryption = encryptionAnswer(received);
    if (encryption < 0) {
        answer.state = Answer::State::NotSqlServer;
        return answer;
    }
    answer.state = Answer::State::Answered;
    answer.cannotEncrypt = encryption == 0x02;
    return answer;
}

} // namespace corvane::TdsEndpoint
