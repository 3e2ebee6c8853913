#pragma once

#include "data/DBConnection.h"
#include "data/SettingsService.h"

namespace corvane::test {

// A station's databases of a test's own, made fresh for each case where the test needs no live
// services; the settings service works on them while they live.
class TestDatabases : public StationDatabases
{
public:
    TestDatabases() { SettingsService::useDatabases(this); }
    ~TestDatabases()
    {
        if (SettingsService::worksOn(*this))
            SettingsService::useDatabases(nullptr);
    }
    TestDatabases(const TestDatabases&) = delete;
    TestDatabases& operator=(const TestDatabases&) = delete;
};

} // namespace corvane::test
