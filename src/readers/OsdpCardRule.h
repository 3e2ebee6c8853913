#pragma once

#include "osdp/Card.h"
#include "values/GateReaderSettings.h"

#include <QList>
#include <QString>

namespace corvane {

// A card read or keypad entry turned into an enroll number, or why it gave none. A read that could
// name the wrong person (bad parity, a number too big for the station) gives none.
struct EnrollNumberFromReader
{
    qint32 number = 0;
    QString refusal; // empty when number is good
    bool ok() const { return refusal.isEmpty(); }
};

EnrollNumberFromReader enrollNumberFromCard(const osdp::CardBits& read, GateReaderSettings::CardRule rule);
// Digits as typed before '#'.
EnrollNumberFromReader enrollNumberFromKeys(const QByteArray& digits);

// Collects keypad keys (they may come one per reply) until '#'; '*' starts over.
class KeypadEntry
{
public:
    // Adds keys as a reader sends them; the entries '#' ended among them.
    QList<QByteArray> add(const QByteArray& keys);

private:
    QByteArray m_digits;
};

} // namespace corvane
