#pragma once

#include "data/DBConnection.h"
#include "data/SettingsService.h"
#include "eventloop/AsyncWait.h"

namespace corvane::test {

// A station's databases of a test's own, made fresh for each case where the test needs no live
// services, with the settings service that works on them. Their waits belong to `waits`, which
// must outlive them (the test's queue's, when it has one).
class TestDatabases : public StationDatabases
{
public:
    explicit TestDatabases(WaitsInProgress& waits) : StationDatabases(waits) {}
    TestDatabases(const TestDatabases&) = delete;
    TestDatabases& operator=(const TestDatabases&) = delete;

    SettingsService service{*this};
};

} // namespace corvane::test
