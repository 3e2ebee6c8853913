#pragma once

#include "data/CentralConnection.h"
#include "values/CentralRecords.h"

#include <QDateTime>
#include <QString>
#include <qcoro/qcorotask.h>

namespace corvane::CentralQueries {

// Both wait for the central server as coroutines on `connection`, which must outlive them.

// "select * from bottomscroll": the first row's scrolltext.
QCoro::Task<MarqueeRead> readMarquee(CentralConnection& connection);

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
