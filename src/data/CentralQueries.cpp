#include "data/CentralQueries.h"

#include "stages/BenchStages.h"

using namespace Qt::StringLiterals;

namespace corvane::CentralQueries {

QCoro::Task<MarqueeRead> readMarquee(CentralConnection& connection)
{
    MarqueeRead read;
    const CentralResult result = co_await connection.query(u"select * from bottomscroll"_s);
    read.ok = result.ok;
    read.timedOut = result.timedOut;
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
    // One statement, so a server across the town is asked once: the person and the remark valid at
    // the moment come back in the same row, never half a person.
    const QVariantList binds{moment, moment, QString::number(enrollNumber)};
    const CentralResult found = co_await connection.query(QString::fromUtf16(kPersonLookupSql), binds);
    CORVANE_STAGE(LookupAnswered);

    PersonLookup lookup;
    if (!found.ok) {
        lookup.error = found.error;
        lookup.timedOut = found.timedOut;
        co_return lookup;
    }
    if (!found.hasRow()) {
        lookup.outcome = PersonLookup::Outcome::NotEnrolled;
        co_return lookup;
    }
    lookup.ssn = found.firstRow->text(u"ssn"_s);
    lookup.name = found.firstRow->text(u"Name"_s);
    lookup.title = found.firstRow->text(u"Title"_s);
    lookup.remark = found.firstRow->text(u"remarks"_s);
    lookup.outcome = PersonLookup::Outcome::Found;
    co_return lookup;
}

} // namespace corvane::CentralQueries
