#pragma once

#include "data/CentralQueries.h"

#include <QImage>
#include <QSize>
#include <QString>

namespace corvane {

// What one pane shows for one transaction: decided in full before any label changes, so a pane
// never mixes one person's name with another's photo.
struct PaneContent
{
    QString studNo;
    QString name;
    QString year;
    QString note;
    QImage photo;
};

namespace PersonView {

// The person found, or the "---" placeholder for a number nobody carries, or for a lookup that failed
// half-way.
PaneContent forLookup(const CentralQueries::PersonLookup& lookup, qint32 enrollNumber,
                      const QSize& photoSize);

// "---" three times, the not-encoded remark and the no-photo picture.
PaneContent placeholder(qint32 enrollNumber, const QSize& photoSize);

} // namespace PersonView
} // namespace corvane
