#pragma once

#include "support/StationRig.h"

namespace corvane::bench {

// The tests' station rig on addresses of the benchmarks' own, so a bench and a test run never meet.
class StationRig : public test::StationRig
{
public:
    StationRig() : test::StationRig({QStringLiteral("127.0.0.41"), 4141, QStringLiteral("127.0.0.42"), 4242})
    {
    }
};

} // namespace corvane::bench
