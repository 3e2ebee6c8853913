#pragma once

// Shared by the handshake fuzz targets and their deterministic test: drives one end of a link
// (StationEnd or DeviceEnd) with frames built from the input. The key, salt, nonces and address are
// fixed and known here, so inputs can carry valid proofs and valid MACs with any sequence number,
// type or direction; what must never happen then traps:
//   - an event, setting or enabling delivered before both proofs verified;
//   - a session frame accepted out of order, twice, or after the link ended;
//   - the link opened with a wrong key, salt, address or nonce.

#include "readers/ReaderProtocol.h"

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QtEndian>
#include <iterator>

namespace corvane::test::linkfuzz {

using namespace reader;

struct Known
{
    qint32 key = 246810;
    QByteArray salt = QByteArray(kSaltSize, '\x5a');
    QByteArray stationNonce = QByteArray(kNonceSize, '\x11');
    QByteArray deviceNonce = QByteArray(kNonceSize, '\x22');
    DeviceAddress device{0x7f00000b, 4370};
    DeviceAddress otherDevice{0x7f00000c, 4370};
    QByteArray linkKey;

    QByteArray session(DeviceAddress at) const { return sessionKey(linkKey, at, stationNonce, deviceNonce); }
};

// One derivation for the whole run: the fuzz engine calls the target millions of times.
inline const Known& known()
{
    static const Known k = [] {
        Known result;
        result.linkKey = deriveLinkKey(result.key, result.salt);
        if (result.linkKey.size() != kLinkKeySize)
            __builtin_trap();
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

// A session frame sealed under a key the input picks (the right one, or one for another reader),
// as either end, with the next expected sequence number or one the input gives.
inline QByteArray sessionFrame(Input& in, const Known& k, quint32 expectedSeq)
{
    const quint8 flags = in.byte();
    const Type type = kSessionTypes[in.byte() % std::size(kSessionTypes)];
    const quint32 seq = (flags & 1) ? in.u32() : expectedSeq;
    const Direction from = (flags & 2) ? Direction::StationToDevice : Direction::DeviceToStation;
    const QByteArray key = (flags & 4) ? k.session(k.otherDevice) : k.session(k.device);
    return Session(key, from).sealAs(seq, type, in.bytes(payloadSize(type)));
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
    StationEnd end(k.key, k.device, k.stationNonce);
    const qsizetype chunk = 1 + in.byte() % kMaxFrameSize;
    FrameReader frames;
    StationRun run;
    bool keyWasRight = false;

    const auto take = [&](const Frame& frame) {
        const auto before = end.state();
        const quint32 receivedBefore = end.receivedCount();
        Outcome out = end.receive(frame);
        if (before == StationEnd::State::Ended && (out.opened || out.event || out.needLinkKey || out.ended))
            __builtin_trap(); // nothing happens on an ended link
        if (out.needLinkKey) {
            // The real key for the known salt; for any other salt a key that is wrong, as a real
            // derivation would give, without paying for one per input.
            keyWasRight = end.salt() == k.salt;
            out = end.provideLinkKey(
                keyWasRight ? k.linkKey : QCryptographicHash::hash(end.salt(), QCryptographicHash::Sha256));
        }
        const bool accepted = end.receivedCount() != receivedBefore;
        if (accepted && (end.receivedCount() != receivedBefore + 1 || sequenceOf(frame) != receivedBefore))
            __builtin_trap(); // a session frame out of order, or counted twice
        if (out.opened) {
            if (++run.opened > 1 || !keyWasRight || before != StationEnd::State::AwaitOpened)
                __builtin_trap();
        }
        if (out.event) {
            if (before != StationEnd::State::Open || run.opened != 1 || !accepted ||
                frame.type != Type::Event)
                __builtin_trap(); // an event before both proofs, or one not carried by a new frame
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
        case 1: { // a challenge: right, or with a wrong salt, nonce, address or proof
            const quint8 flags = in.byte();
            const QByteArray salt = (flags & 1) ? in.bytes(kSaltSize) : k.salt;
            const QByteArray nonce = (flags & 2) ? in.bytes(kNonceSize) : k.deviceNonce;
            const DeviceAddress at = (flags & 4) ? k.otherDevice : k.device;
            QByteArray proof = deviceProof(k.linkKey, at, k.stationNonce, nonce);
            if (flags & 8)
                proof = in.bytes(kMacSize);
            stream += encodeChallenge(salt, nonce, proof);
            break;
        }
        case 2:
        case 3:
            stream += sessionFrame(in, k, end.receivedCount());
            break;
        case 4:
            stream += encodeError(ErrorCode(in.byte() % 8));
            break;
        case 5: // frames only the station sends
            stream += (in.byte() & 1) ? encodeHello(in.bytes(kNonceSize)) : encodeAuth(in.bytes(kMacSize));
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
    DeviceEnd end(k.linkKey, k.salt, k.device, k.deviceNonce);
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
        if (before == DeviceEnd::State::Ended && (out.opened || out.setting || out.enable || out.ended))
            __builtin_trap();
        const bool accepted = end.receivedCount() != receivedBefore;
        if (accepted && (end.receivedCount() != receivedBefore + 1 || sequenceOf(frame) != receivedBefore))
            __builtin_trap();
        if (out.opened) {
            // Only the station's proof for this link's nonces and this device's address opens it.
            const QByteArray proof = stationProof(k.linkKey, k.device, helloNonce, k.deviceNonce);
            if (++run.opened > 1 || before != DeviceEnd::State::AwaitAuth || frame.body != proof)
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
            stream = encodeHello((in.byte() & 1) ? in.bytes(kNonceSize) : k.stationNonce);
            break;
        case 2: { // the station's proof: right, for another reader, or from the input
            const quint8 flags = in.byte();
            const DeviceAddress at = (flags & 1) ? k.otherDevice : k.device;
            stream = encodeAuth((flags & 2) ? in.bytes(kMacSize)
                                            : stationProof(k.linkKey, at, k.stationNonce, k.deviceNonce));
            break;
        }
        case 3:
        case 4: {
            // Sealed as the station would: flip the direction flag's meaning for this end.
            const quint8 flags = in.byte();
            const Type type = kSessionTypes[in.byte() % std::size(kSessionTypes)];
            const quint32 seq = (flags & 1) ? in.u32() : end.receivedCount();
            const Direction from = (flags & 2) ? Direction::DeviceToStation : Direction::StationToDevice;
            const QByteArray key = (flags & 4) ? k.session(k.otherDevice) : k.session(k.device);
            stream = Session(key, from).sealAs(seq, type, in.bytes(payloadSize(type)));
            break;
        }
        case 5:
            stream = (in.byte() & 1)
                         ? encodeError(ErrorCode(in.byte() % 8))
                         : encodeChallenge(in.bytes(kSaltSize), in.bytes(kNonceSize), in.bytes(kMacSize));
            break;
        }
        deliver(stream, chunk, frames, take);
    }
    return run;
}

} // namespace corvane::test::linkfuzz
