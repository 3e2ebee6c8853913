#pragma once

#include <QString>

namespace corvane::test {

// The address that swallows every packet inside the test's private network namespace; empty when
// the test does not run in one.
QString silentHost();

// Inside the namespace: route `address` into the silent device (true) or back to loopback (false),
// so a host that answered goes quiet and returns.
bool setAddressSilent(const QString& address, bool silent);

} // namespace corvane::test
