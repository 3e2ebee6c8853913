#pragma once

#include "data/DBConnection.h"
#include "data/SettingsService.h"

namespace corvane::test {

// A station's databases of a test's own, made fresh for each case where the test needs no live
// services, with the settings service that works on them.
class TestDatabases : public StationDatabases
{
public:
    TestDatabases() = default;
    TestDatabases(const TestDatabases&) = delete;
    TestDatabases& operator=(const TestDatabases&) = delete;

    SettingsService service{*this};
};

} // namespace corvane::test
