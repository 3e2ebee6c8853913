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
    bool timedOut = false;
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
    QString remark;        // the first remark valid at the transaction time; empty when none is
    bool timedOut = false; // Failed because the server did not answer in time
    QString error;
};

// The lookup's one statement: the transaction moment is bound twice, then the enroll number as text.
inline constexpr char16_t kPersonLookupSql[] =
    u"select u.SSN, u.Name, u.Title, r.remarks from userinfo u "
    u"left join remarks r on r.ssn = u.SSN and r.dtfrom <= ? and r.dtto >= ? "
    u"where u.Badgenumber = ?";

// The person carrying this enroll number and the remark valid at the transaction time (both ends of
// the period included), in one statement.
QCoro::Task<PersonLookup> lookupPerson(CentralConnection& connection, qint32 enrollNumber,
                                       QDateTime transactionTime);

} // namespace corvane::CentralQueries
