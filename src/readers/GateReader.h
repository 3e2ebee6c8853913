#pragma once

#include "values/GateReaderSettings.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

namespace corvane {

// One verification at a reader. Network readers send the time by their own clock;
// OSDP and serial-line readers have no clock to send and leave the time at 0, so the station's
// clock stamps the event.
struct ReaderEvent
{
    qint32 enrollNumber = 0;
    qint32 year = 0;
    qint32 month = 0;
    qint32 day = 0;
    qint32 hour = 0;
    qint32 minute = 0;
    qint32 second = 0;
};

// What the person at the reader is told after a verification, on readers with a LED and a buzzer.
enum class ReaderFeedback
{
    PersonFound, // green, one short beep
    Refused,     // not enrolled, or the database could not be asked: red, two beeps
};

// The station's side of one gate's reader, whatever its kind. All calls are made on the window's
// thread; those that wait (answers, open, renew) are coroutines, each wait bounded.
class GateReader : public QObject
{
    Q_OBJECT

public:
    using Kind = GateReaderSettings::Kind;
    using QObject::QObject;

    virtual Kind kind() const = 0;
    // False when the stored settings cannot drive the reader at all (a network reader's key that is
    // not a whole number): a settings fault, which the supervision treats as a failed step.
    virtual bool settingsValid() const { return true; }
    // Where the reader is, for the journal and the dialogs: an address, or a tty and bus address.
    virtual QString location() const = 0;

    // Whether the reader's place answers: the probe for a network reader, the tty present for the
    // others. A reader whose place does not answer is not opened.
    virtual QCoro::Task<bool> answers() = 0;
    // Links the reader and lets its events come; true when it is linked.
    virtual QCoro::Task<bool> open() = 0;
    // On a link believed up: asks the reader to keep its events coming; true when that reached it.
    virtual QCoro::Task<bool> renew() = 0;
    virtual void close() = 0;
    virtual bool isLinked() const = 0;

    virtual void feedback(ReaderFeedback outcome) = 0;

    // True for readers that notice at once when they go away or come back (they then emit
    // linkChanged); a network reader's status changes at the three-minute check only.
    virtual bool reportsLinkChanges() const = 0;

signals:
    void event(const corvane::ReaderEvent& event);
    void linkChanged(bool linked);
};

} // namespace corvane
