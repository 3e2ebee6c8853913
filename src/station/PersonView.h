#pragma once

#include "station/PhotoLoader.h"
#include "values/CentralRecords.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <qcoro/qcorotask.h>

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
QCoro::Task<PaneContent> forLookup(PhotoLoader::PhotoSource photos, PersonLookup lookup, qint32 enrollNumber,
                                   QSize photoSize);

// "---" three times, the not-encoded remark and the no-photo picture.
QCoro::Task<PaneContent> placeholder(PhotoLoader::PhotoSource photos, qint32 enrollNumber, QSize photoSize);

} // namespace PersonView
} // namespace corvane
