#include "station/TransactionText.h"

using namespace Qt::StringLiterals;

namespace corvane {
namespace {

QString twoDigits(int value)
{
    return u"%1"_s.arg(value, 2, 10, QLatin1Char('0'));
}

int twelveHour(int hour)
{
    const int h = hour % 12;
    return h == 0 ? 12 : h;
}

QString meridiem(int hour)
{
    return hour < 12 ? u"AM"_s : u"PM"_s;
}

} // namespace

TransactionTime transactionTime(const ReaderEvent& values, const QDateTime& stationNow)
{
    const QDate date(values.year, values.month, values.day);
    const QTime time(values.hour, values.minute, values.second);
    TransactionTime result;
    if (date.isValid() && time.isValid() && values.year >= 1753 && values.year <= 9999) {
        result.moment = QDateTime(date, time);
    } else {
        result.moment = stationNow;
        result.fromReader = false;
    }
    result.transaction = transactionText(result.moment);
    result.time = paneTimeText(result.moment.time());
    return result;
}

QString transactionText(const QDateTime& moment)
{
    const QDate date = moment.date();
    return twoDigits(date.month()) + u'/' + twoDigits(date.day()) + u'/' +
           u"%1"_s.arg(date.year(), 4, 10, QLatin1Char('0')) + u' ' + paneTimeText(moment.time());
}

QString paneTimeText(const QTime& time)
{
    return twoDigits(twelveHour(time.hour())) + u':' + twoDigits(time.minute()) + u':' +
           twoDigits(time.second()) + u' ' + meridiem(time.hour());
}

QString clockText(const QTime& time)
{
    return QString::number(twelveHour(time.hour())) + u':' + twoDigits(time.minute()) + u':' +
           twoDigits(time.second()) + u' ' + meridiem(time.hour());
}

QString notEncodedRemark(qint32 enrollNumber)
{
    return u"AC Number - "_s + QString::number(enrollNumber) + u".  Not Encoded."_s;
}

} // namespace corvane
