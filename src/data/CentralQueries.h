#pragma once

#include "data/CentralConnection.h"

#include <QDateTime>
#include <QString>

namespace corvane::CentralQueries {

struct MarqueeRead
{
    bool ok = false;     // the query ran
    bool hasRow = false; // bottomscroll had a row
    bool isNull = false; // its scrolltext had no value
    QString text;
    QString error;
};

// "select * from bottomscroll": the first row's scrolltext.
MarqueeRead readMarquee(CentralConnection& connection);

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
PersonLookup lookupPerson(CentralConnection& connection, qint32 enrollNumber,
                          const QDateTime& transactionTime);

} // namespace corvane::CentralQueries
