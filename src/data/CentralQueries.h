#pragma once

#include "data/CentralConnection.h"

#include <QDateTime>
#include <QString>
#include <qcoro/qcorotask.h>

namespace corvane::CentralQueries {

struct MarqueeRead
{
    bool ok = false;     // the query ran
    bool hasRow = false; // bottomscroll had a row
    bool isNull = false; // its scrolltext had no value
    QString text;
    QString error;
};

// Both wait for the central server as coroutines on `connection`, which must outlive them.

// "select * from bottomscroll": the first row's scrolltext.
QCoro::Task<MarqueeRead> readMarquee(CentralConnection& connection);

struct PersonLookup
{
    enum class Outcome
    {
        Found,
        NotEnrolled,
        Failed
    };
    Outcome outcome = Outcome::Failed;
    QString ssn;
    QString name;
    QString title;
    QString remark; // the first remark valid at the transaction time; empty when none is
    QString error;
};

// The person carrying this enroll number and the remark valid at the transaction time (both ends of
// the period included). Both queries finish before anything is answered, so a caller never has to
// show half a person.
QCoro::Task<PersonLookup> lookupPerson(CentralConnection& connection, qint32 enrollNumber,
                                       QDateTime transactionTime);

} // namespace corvane::CentralQueries
