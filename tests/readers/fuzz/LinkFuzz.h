#pragma once

// Shared by the handshake fuzz targets and their deterministic test: drives one end of a link
// (StationEnd or DeviceEnd) with frames built from the input. The key, the address and both ends'
// random values are fixed and known here, so inputs can carry valid shares, confirmations and MACs
// with any sequence number, type or direction; what must never happen then traps:
//   - an event, setting or enabling delivered before both confirmations verified;
//   - a session frame accepted out of order, twice, or after the link ended;
//   - the link opened on anything but the one right handshake for this key and address.

#include "readers/ReaderProtocol.h"

#include <QByteArrayView>
#include <QtEndian>
#include <iterator>

namespace corvane::test::linkfuzz {

using namespace reader;

struct Known
{
    qint32 key = 246810;
    Ephemeral station{QByteArray(kNonceSize, '\x11'),
                      QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10"
                                          "1112131415161718191a1b1c1d1e1f00")};
    Ephemeral device{QByteArray(kNonceSize, '\x22'), QByteArray::fromHex("2122232425262728292a2b2c2d2e2f30"
                                                                         "3132333435363738393a3b3c3d3e3f00")};
    DeviceAddress address{0x7f00000b, 4370};
    DeviceAddress otherAddress{0x7f00000c, 4370};

    // The honest handshake's frames and keys, here and as the other reader would have them.
    struct Run
    {
        QByteArray challenge;
        QByteArray auth;
        QByteArray deviceShare;
        QByteArray stationShare;
        handshake::Keys keys;
    };
    Run right;
    Run other;
};

inline Known::Run honestRun(const Known& k, DeviceAddress at)
{
    Known::Run run;
    const QByteArray sid = handshake::sessionId(k.station.nonce, k.device.nonce);
    const QByteArray g =
        cpace::calculateGenerator(handshake::passwordBytes(k.key), handshake::channelId(at), sid);
    run.deviceShare = cpace::scalarMult(k.device.scalar, g).value_or(QByteArray());
    run.stationShare = cpace::scalarMult(k.station.scalar, g).value_or(QByteArray());
    const QByteArray point = cpace::scalarMult(k.station.scalar, run.deviceShare).value_or(QByteArray());
    if (run.deviceShare.isEmpty() || run.stationShare.isEmpty() || point.isEmpty())
        __builtin_trap();
    run.keys = handshake::keys(sid, point, run.deviceShare, run.stationShare);
    run.challenge = encodeChallenge(k.device.nonce, run.deviceShare);
    run.auth = encodeAuth(run.stationShare, run.keys.stationConfirmation);
    return run;
}

// Computed once for the whole run: the fuzz engine calls the target millions of times.
inline const Known& known()
{
    static const Known k = [] {
        Known result;
        result.right = honestRun(result, result.address);
        result.other = honestRun(result, result.otherAddress);
        return result;
    }();
    return k;
}

// Reads the input front to back; past its end every read gives zeros.
class Input
{
public:
    explicit Input(QByteArrayView data) : m_data(data) {}
    bool atEnd() const { return m_at >= m_data.size(); }
    quint8 byte() { return atEnd() ? 0 : quint8(m_data[m_at++]); }
    quint32 u32()
    {
        quint32 value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | byte();
        return value;
    }
    QByteArray bytes(qsizetype size)
    {
        QByteArray out;
        for (qsizetype i = 0; i < size; ++i)
            out.append(char(byte()));
        return out;
    }

private:
    QByteArrayView m_data;
    qsizetype m_at = 0;
};

constexpr Type kSessionTypes[] = {Type::Opened, Type::Setting,   Type::Enable,
                                  Type::Event,  Type::Heartbeat, Type::Close};

inline int payloadSize(Type type)
{
    return expectedBodySize(quint8(type)) - kSeqSize - kMacSize;
}

// A session frame sealed under a key the input picks (the right one, or the other reader's), as
// either end, with the next expected sequence number or one the input gives. An OPENED may carry
// the device's right confirmation.
inline QByteArray sessionFrame(Input& in, const Known& k, quint32 expectedSeq, Direction defaultFrom)
{
    const quint8 flags = in.byte();
    const Type type = kSessionTypes[in.byte() % std::size(kSessionTypes)];
    const quint32 seq = (flags & 1) ? in.u32() : expectedSeq;
    const Direction from = (flags & 2)
                               ? (defaultFrom == Direction::DeviceToStation ? Direction::StationToDevice
                                                                            : Direction::DeviceToStation)
                               : defaultFrom;
    const Known::Run& run = (flags & 4) ? k.other : k.right;
    const QByteArray payload =
        type == Type::Opened && (flags & 8) ? run.keys.deviceConfirmation : in.bytes(payloadSize(type));
    return Session(run.keys.sessionKey, from).sealAs(seq, type, payload);
}

// A share the input picks: the honest one, the other reader's, the identity, or raw bytes.
inline QByteArray share(Input& in, const QByteArray& honest, const QByteArray& other)
{
    switch (in.byte() % 4) {
    case 0:
        return honest;
    case 1:
        return other;
    case 2:
        return QByteArray(kPointSize, '\0');
    default:
        return in.bytes(kPointSize);
    }
}

// Cuts `stream` into chunks of the size the input picked and hands every whole frame to `take`;
// stops at the first malformed byte, as the socket code does.
template <typename Take> void deliver(QByteArrayView stream, qsizetype chunk, FrameReader& frames, Take take)
{
    for (qsizetype at = 0; at < stream.size() && !frames.failed(); at += chunk) {
        Frame frame;
        DecodeStatus status = frames.next(stream.sliced(at, std::min(chunk, stream.size() - at)), &frame);
        while (status == DecodeStatus::Ok) {
            take(frame);
            status = frames.next({}, &frame);
        }
        if (frames.buffered() > kMaxFrameSize)
            __builtin_trap();
    }
}

inline quint32 sequenceOf(const Frame& frame)
{
    return frame.body.size() >= kSeqSize ? qFromBigEndian<quint32>(frame.body.constData()) : 0;
}

// Everything the station end did with one input.
struct StationRun
{
    int opened = 0;
    int events = 0;
    bool ended = false;
};

inline StationRun driveStation(QByteArrayView data)
{
    const Known& k = known();
    Input in(data);
    StationEnd end(k.key, k.address, k.station);
    const qsizetype chunk = 1 + in.byte() % kMaxFrameSize;
    FrameReader frames;
    StationRun run;
    bool challengeWasRight = false;

    const auto take = [&](const Frame& frame) {
        const auto before = end.state();
        const quint32 receivedBefore = end.receivedCount();
        const Outcome out = end.receive(frame);
        if (before == StationEnd::State::Ended &&
            (out.opened || out.event || out.ended || !out.send.isEmpty()))
            __builtin_trap(); // nothing happens on an ended link
        if (before == StationEnd::State::AwaitChallenge && frame.type == Type::Challenge)
            challengeWasRight = frame.header + frame.body == k.right.challenge;
        // Only the honest challenge is answered with the honest AUTH; no other gets an answer that
        // opens the right device.
        if (before == StationEnd::State::AwaitChallenge && !out.ended &&
            (out.send == k.right.auth) != challengeWasRight)
            __builtin_trap();
        const bool accepted = end.receivedCount() != receivedBefore;
        if (accepted && (end.receivedCount() != receivedBefore + 1 || sequenceOf(frame) != receivedBefore))
            __builtin_trap(); // a session frame out of order, or counted twice
        if (out.opened) {
            if (++run.opened > 1 || !challengeWasRight || before != StationEnd::State::AwaitOpened)
                __builtin_trap();
        }
        if (out.event) {
            if (before != StationEnd::State::Open || run.opened != 1 || !accepted ||
                frame.type != Type::Event)
                __builtin_trap(); // an event before both confirmations, or one not carried by a new frame
            ++run.events;
        }
        if (out.ended)
            run.ended = true;
    };

    QByteArray stream;
    while (!in.atEnd()) {
        switch (in.byte() % 6) {
        case 0: // raw bytes
            stream += in.bytes(in.byte() % 48);
            break;
        case 1: { // a challenge: right, or with a wrong nonce or share
            const quint8 flags = in.byte();
            const QByteArray nonce = (flags & 1) ? in.bytes(kNonceSize) : k.device.nonce;
            stream += encodeChallenge(nonce, share(in, k.right.deviceShare, k.other.deviceShare));
            break;
        }
        case 2:
        case 3:
            stream += sessionFrame(in, k, end.receivedCount(), Direction::DeviceToStation);
            break;
        case 4:
            stream += encodeError(ErrorCode(in.byte() % 9));
            break;
        case 5: // frames only the station sends
            stream += (in.byte() & 1) ? encodeHello(in.bytes(kNonceSize))
                                      : encodeAuth(in.bytes(kPointSize), in.bytes(kTagSize));
            break;
        }
        // Delivered as it is built, so "the next expected number" follows what the end accepted.
        deliver(stream, chunk, frames, take);
        stream.clear();
    }
    return run;
}

struct DeviceRun
{
    int opened = 0;
    int settings = 0;
    int enables = 0;
    bool ended = false;
};

inline DeviceRun driveDevice(QByteArrayView data)
{
    const Known& k = known();
    Input in(data);
    DeviceEnd end(k.key, k.address, k.device);
    const qsizetype chunk = 1 + in.byte() % kMaxFrameSize;
    FrameReader frames;
    DeviceRun run;
    QByteArray helloNonce;

    const auto take = [&](const Frame& frame) {
        const auto before = end.state();
        const quint32 receivedBefore = end.receivedCount();
        if (frame.type == Type::Hello && before == DeviceEnd::State::AwaitHello)
            helloNonce = frame.body;
        const Outcome out = end.receive(frame);
        if (before == DeviceEnd::State::Ended &&
            (out.opened || out.setting || out.enable || out.ended || !out.send.isEmpty()))
            __builtin_trap();
        const bool accepted = end.receivedCount() != receivedBefore;
        if (accepted && (end.receivedCount() != receivedBefore + 1 || sequenceOf(frame) != receivedBefore))
            __builtin_trap();
        if (out.opened) {
            // Only the station's honest AUTH after the honest HELLO opens it.
            if (++run.opened > 1 || before != DeviceEnd::State::AwaitAuth || helloNonce != k.station.nonce ||
                frame.header + frame.body != k.right.auth)
                __builtin_trap();
        }
        if (out.setting || out.enable) {
            if (before != DeviceEnd::State::Open || !accepted)
                __builtin_trap();
            run.settings += out.setting ? 1 : 0;
            run.enables += out.enable ? 1 : 0;
        }
        if (out.ended)
            run.ended = true;
    };

    while (!in.atEnd()) {
        QByteArray stream;
        switch (in.byte() % 6) {
        case 0:
            stream = in.bytes(in.byte() % 48);
            break;
        case 1:
            stream = encodeHello((in.byte() & 1) ? in.bytes(kNonceSize) : k.station.nonce);
            break;
        case 2: { // the station's share and confirmation: right, the other reader's, or from the input
            const quint8 flags = in.byte();
            const Known::Run& run = (flags & 1) ? k.other : k.right;
            const QByteArray confirmation = (flags & 2) ? in.bytes(kTagSize) : run.keys.stationConfirmation;
            stream = encodeAuth(share(in, run.stationShare, k.other.stationShare), confirmation);
            break;
        }
        case 3:
        case 4:
            stream = sessionFrame(in, k, end.receivedCount(), Direction::StationToDevice);
            break;
        case 5:
            stream = (in.byte() & 1) ? encodeError(ErrorCode(in.byte() % 9))
                                     : encodeChallenge(in.bytes(kNonceSize), in.bytes(kPointSize));
            break;
        }
        deliver(stream, chunk, frames, take);
    }
    return run;
}

} // namespace corvane::test::linkfuzz
