#include "data/CentralQueries.h"

#include "stages/BenchStages.h"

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
    // Remark periods are stored in whole seconds; a moment with milliseconds would miss a period
    // that ends in the very second of the transaction.
    QDateTime moment = transactionTime;
    moment.setTime(QTime(moment.time().hour(), moment.time().minute(), moment.time().second()));
    CORVANE_STAGE(LookupSent);
    const auto [person, remark] = connection.queryThen(
        {u"select SSN, Name, Title from userinfo where Badgenumber = ?"_s, {QString::number(enrollNumber)}},
        [moment](const CentralResult& found) -> std::optional<CentralConnection::Statement> {
            CORVANE_STAGE(PersonQueried);
            if (!found.ok || !found.hasRow())
                return std::nullopt;
            return CentralConnection::Statement{
                u"select * from remarks where ssn = ? and dtfrom <= ? and dtto >= ?"_s,
                {found.firstRow->text(u"ssn"_s), moment, moment}};
        });
    CORVANE_STAGE(RemarkQueried);

    PersonLookup lookup;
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
    if (!remark || !remark->ok) {
        lookup.error = remark ? remark->error : u"The remark was not looked up."_s;
        return lookup;
    }
    if (remark->hasRow())
        lookup.remark = remark->firstRow->text(u"remarks"_s);
    lookup.outcome = PersonLookup::Outcome::Found;
    return lookup;
}

} // namespace corvane::CentralQueries
