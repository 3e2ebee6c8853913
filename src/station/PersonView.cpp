/*
 * Turns a central lookup into one pane's content. A found person gives number, name, title and
 * remark with their photo; anything else gives the placeholder. In both cases the photo is awaited
 * before the content is returned.
 */
#include "station/PersonView.h"

#include "stages/BenchStages.h"
#include "station/PhotoLoader.h"
#include "station/TransactionText.h"

using namespace Qt::StringLiterals;

namespace corvane::PersonView {

QCoro::Task<PaneContent> forLookup(PhotoLoader::PhotoSource photos, PersonLookup lookup, qint32 enrollNumber,
                                   QSize photoSize)
{
    // Every outcome other than Found, whether the lookup failed or simply found nobody, gets the
    // placeholder.
    if (lookup.outcome != PersonLookup::Outcome::Found)
        co_return co_await placeholder(photos, enrollNumber, photoSize);
    PaneContent content;
    content.studNo = lookup.ssn;
    content.name = lookup.name;
    content.year = lookup.title;
    content.note = lookup.remark;
    // Falls back to the no-photo picture when the person's photo is missing or refused.
    content.photo = co_await PhotoLoader::personPhotoOrNoPhoto(photos, lookup.ssn, photoSize);
    // Marked only on the found path; the placeholder's decode marks nothing.
    CORVANE_STAGE(PhotoDecoded);
    co_return content;
}

QCoro::Task<PaneContent> placeholder(PhotoLoader::PhotoSource photos, qint32 enrollNumber, QSize photoSize)
{
    PaneContent content;
    content.studNo = u"---"_s;
    content.name = u"---"_s;
    content.year = u"---"_s;
    content.note = notEncodedRemark(enrollNumber);
    content.photo = co_await PhotoLoader::noPhoto(photos, photoSize);
    co_return content;
}

} // namespace corvane::PersonView
