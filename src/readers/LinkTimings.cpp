#include "readers/LinkTimings.h"

namespace corvane::reader {
namespace {
LinkTimings g_timings;
}

const LinkTimings& linkTimings()
{
    return g_timings;
}

void setLinkTimingsForTesting(const LinkTimings& timings)
{
    g_timings = timings;
}

} // namespace corvane::reader
