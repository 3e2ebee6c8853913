#pragma once

// An RPC parameter's TDS value ([MS-TDS] 2.2.5), read and turned into the text PostgreSQL is given.

#include "TdsWire.h"

#include <QDate>
#include <cstdint>
#include <string>

namespace corvane::tds {

// Day 0 of DATETIME and SMALLDATETIME.
inline const QDate kDateTimeEpoch(1900, 1, 1);

// Reads TYPE_INFO and the value of one RPC parameter ([MS-TDS] 2.2.6.6).
bool readTypedValue(Reader& r, uint8_t& type, bool& isNull, std::string& text, int64_t& integer,
                    bool& isInteger);

} // namespace corvane::tds
