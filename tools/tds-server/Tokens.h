#pragma once

// The tokens every answer is made of ([MS-TDS] 2.2.7): DONE, ERROR/INFO and ENVCHANGE.

#include "TdsWire.h"

#include <QString>
#include <cstdint>
#include <string>

namespace corvane::tds {

void putDone(Writer& w, uint8_t token, uint16_t status, uint16_t curCmd, uint64_t count);
void putMessage(Writer& w, uint8_t token, uint32_t number, uint8_t state, uint8_t severity,
                const QString& text);
void putEnvChange(Writer& w, uint8_t type, const std::string& values);
void putEnvChangeText(Writer& w, uint8_t type, const QString& now, const QString& before);

} // namespace corvane::tds
