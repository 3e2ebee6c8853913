#include "data/CentralQueries.h"

#include "stages/BenchStages.h"

using namespace Qt::StringLiterals;

namespace corvane::CentralQueries {

QCoro::Task<MarqueeRead> readMarquee(CentralConnection& connection)
{
    MarqueeRead read;
    const CentralResult result = co_await connection.query(u"select * from bottomscroll"_s);
    read.ok = result.ok;
    read.error = result.error;
    if (result.hasRow()) {
        read.hasRow = true;
        read.isNull = result.firstRow->isNull(u"scrolltext"_s);
        read.text = result.firstRow->text(u"scrolltext"_s);
    }
    co_return read;
}

QCoro::Task<PersonLookup> lookupPerson(CentralConnection& connection, qint32 enrollNumber,
                                       QDateTime transactionTime)
{
    // Remark periods are stored in whole seconds; a moment with milliseconds would miss a period
    // that ends in the very second of the transaction.
    QDateTime moment = transactionTime;
    moment.setTime(QTime(moment.time().hour(), moment.time().minute(), moment.time().second()));
    CORVANE_STAGE(LookupSent);
    CentralConnection::Statement personQuery{u"select SSN, Name, Title from userinfo where Badgenumber = ?"_s,
                                             {QString::number(enrollNumber)}};
    CentralConnection::FollowUp remarkOf =
        [moment](const CentralResult& found) -> std::optional<CentralConnection::Statement> {
        CORVANE_STAGE(PersonQueried);
        if (!found.ok || !found.hasRow())
            return std::nullopt;
        return CentralConnection::Statement{
            u"select * from remarks where ssn = ? and dtfrom <= ? and dtto >= ?"_s,
            {found.firstRow->text(u"ssn"_s), moment, moment}};
    };
    const auto results = co_await connection.queryThen(std::move(personQuery), std::move(remarkOf));
    CORVANE_STAGE(RemarkQueried);
    const CentralResult& found = results.first;
    const std::optional<CentralResult>& remark = results.second;

    PersonLookup lookup;
    if (!found.ok) {
        lookup.error = found.error;
        co_return lookup;
    }
    if (!found.hasRow()) {
        lookup.outcome = PersonLookup::Outcome::NotEnrolled;
        co_return lookup;
    }
    lookup.ssn = found.firstRow->text(u"ssn"_s);
    lookup.name = found.firstRow->text(u"Name"_s);
    lookup.title = found.firstRow->text(u"Title"_s);
    if (!remark || !remark->ok) {
        lookup.error = remark ? remark->error : u"The remark was not looked up."_s;
        co_return lookup;
    }
    if (remark->hasRow())
        lookup.remark = remark->firstRow->text(u"remarks"_s);
    lookup.outcome = PersonLookup::Outcome::Found;
    co_return lookup;
}

} // namespace corvane::CentralQueries
