#pragma once

// What the clients send as SQL Server SQL, turned into what PostgreSQL runs.

#include <cstddef>
#include <string>

namespace corvane::tds {

// @P1-style placeholders outside quotes become $1; everything else is left as it is.
std::string translateSql(const std::string& sql);
std::string trimmedLower(const std::string& text);
// Where a batch's or RPC's own bytes start after ALL_HEADERS.
size_t skipAllHeaders(const std::string& payload);
// The fixed answers to the session settings and probes FreeTDS and QODBC send.
bool isSessionSetting(const std::string& lower);
std::string translateProbes(const std::string& sql);

} // namespace corvane::tds
