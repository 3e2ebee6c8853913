#include "data/CentralQueries.h"

using namespace Qt::StringLiterals;

namespace corvane::CentralQueries {

MarqueeRead readMarquee(CentralConnection& connection)
{
    MarqueeRead read;
    const CentralResult result = connection.query(u"select * from bottomscroll"_s);
    read.ok = result.ok;
    read.error = result.error;
    if (result.hasRow()) {
        read.hasRow = true;
        read.isNull = result.firstRow->isNull(u"scrolltext"_s);
        read.text = result.firstRow->text(u"scrolltext"_s);
    }
    return read;
}

PersonLookup lookupPerson(CentralConnection& connection, qint32 enrollNumber,
                          const QDateTime& transactionTime)
{
    PersonLookup lookup;
    const CentralResult person = connection.query(
        u"select SSN, Name, Title from userinfo where Badgenumber = ?"_s, {QString::number(enrollNumber)});
    if (!person.ok) {
        lookup.error = person.error;
        return lookup;
    }
    if (!person.hasRow()) {
        lookup.outcome = PersonLookup::Outcome::NotEnrolled;
        return lookup;
    }
    lookup.ssn = person.firstRow->text(u"ssn"_s);
    lookup.name = person.firstRow->text(u"Name"_s);
    lookup.title = person.firstRow->text(u"Title"_s);

    // Remark periods are stored in whole seconds; a moment with milliseconds would miss a period
    // that ends in the very second of the transaction.
    QDateTime moment = transactionTime;
    moment.setTime(QTime(moment.time().hour(), moment.time().minute(), moment.time().second()));
    const CentralResult remark = connection.query(
        u"select * from remarks where ssn = ? and dtfrom <= ? and dtto >= ?"_s, {lookup.ssn, moment, moment});
    if (!remark.ok) {
        lookup.error = remark.error;
        return lookup;
    }
    if (remark.hasRow())
        lookup.remark = remark.firstRow->text(u"remarks"_s);
    lookup.outcome = PersonLookup::Outcome::Found;
    return lookup;
}

} // namespace corvane::CentralQueries
