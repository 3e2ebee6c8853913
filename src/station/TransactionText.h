#pragma once

#include "readers/GateReader.h"

#include <QDateTime>
#include <QString>

namespace corvane {

// When and what a transaction says, by the reader's clock.
struct TransactionTime
{
    QDateTime moment;       // the transaction's date and time
    QString transaction;    // "mm/dd/yyyy HH:MM:SS AM/PM"
    QString time;           // "HH:MM:SS AM/PM", for the pane's time label
    bool fromReader = true; // false when the reader's clock gave no real date and the station's was used
};

// A reader clock that names no real moment (month 13, 31 February, hour 25) cannot date a remark;
// the station's clock stands in then, so the person is still shown.
TransactionTime transactionTime(const ReaderEvent& values, const QDateTime& stationNow);

QString transactionText(const QDateTime& moment); // "03/09/2011 02:05:07 PM"
QString paneTimeText(const QTime& time);          // "02:05:07 PM"
QString clockText(const QTime& time);             // "2:05:07 PM"

// The text shown for an enroll number that no person carries.
QString notEncodedRemark(qint32 enrollNumber);

} // namespace corvane
