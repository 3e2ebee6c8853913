#pragma once

#include "values/Gate.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace corvane {

// What is plugged in at one gate. Settings files without this (made before other kinds existed)
// describe network readers, whose address and key stay in the `readers` table.
struct GateReaderSettings
{
    enum class Kind
    {
        Network,
        Osdp,       // an OSDP reader on an RS-485 bus (a USB adapter's tty), polled by the station
        SerialLine, // a card reader that sends each card's number as a line of text on a tty
    };
    // How an OSDP reader's card bits become the enroll number (docs/readers.md has worked examples).
    enum class CardRule
    {
        // A 26-bit Wiegand read (H10301) with both parities right gives its 16-bit card number;
        // any other read gives its bits as one unsigned number when that fits in 31 bits.
        Wiegand26Card,
        // The facility code times 100000 plus the card number for a 26-bit read; others as above.
        Wiegand26FacilityCard,
        // Every read's bits as one unsigned number, when that fits in 31 bits.
        RawBits,
    };

    static constexpr int kMinSpeed = 9600;
    static constexpr int kMaxSpeed = 115200;
    static constexpr int kMaxBusAddress = 126;
    static constexpr int kSecureKeySize = 16;
    static constexpr int kReaderUidSize = 8;

    Kind kind = Kind::Network;
    QString device; // the tty, e.g. /dev/ttyUSB0 or a /dev/serial/by-id/ name
    int speed = 9600;
    int busAddress = 0;
    // The reader's Secure Channel key; empty until the reader is paired. Never shown or journaled.
    QByteArray secureKey;
    // A key sent to the reader whose acknowledgement was lost: the reader may hold it. Tried at the next
    // link before the stored key; once the reader proves it, it becomes the stored key. Never shown.
    QByteArray pendingSecureKey;
    // The reader's identity, recorded at pairing (or at the first secure link of a reader paired
    // without one): its client UID from the Secure Channel handshake and the serial number it reports.
    // A reader that says otherwise is refused until paired again. Empty/none when not recorded.
    QByteArray readerUid;
    std::optional<quint32> readerSerial;
    // Off only by an administrator's explicit choice; every link is then journaled as unprotected.
    bool secureChannel = true;
    CardRule cardRule = CardRule::Wiegand26Card;
};

struct GateReaderKinds
{
    GateReaderSettings entrance;
    GateReaderSettings exit;
};

} // namespace corvane
