#include "station/PersonView.h"

#include "stages/BenchStages.h"
#include "station/PhotoLoader.h"
#include "station/TransactionText.h"

using namespace Qt::StringLiterals;

namespace corvane::PersonView {

PaneContent forLookup(const CentralQueries::PersonLookup& lookup, qint32 enrollNumber, const QSize& photoSize)
{
    if (lookup.outcome != CentralQueries::PersonLookup::Outcome::Found)
        return placeholder(enrollNumber, photoSize);
    PaneContent content;
    content.studNo = lookup.ssn;
    content.name = lookup.name;
    content.year = lookup.title;
    content.note = lookup.remark;
    content.photo = PhotoLoader::personPhotoOrNoPhoto(lookup.ssn, photoSize);
    CORVANE_STAGE(PhotoDecoded);
    return content;
}

PaneContent placeholder(qint32 enrollNumber, const QSize& photoSize)
{
    PaneContent content;
    content.studNo = u"---"_s;
    content.name = u"---"_s;
    content.year = u"---"_s;
    content.note = notEncodedRemark(enrollNumber);
    content.photo = PhotoLoader::noPhoto(photoSize);
    return content;
}

} // namespace corvane::PersonView
