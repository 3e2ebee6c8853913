/*
 * Appends DONE, ERROR/INFO and ENVCHANGE tokens to a Writer. Tokens with a variable body are first
 * built in a separate Writer, so that the body's byte count can be written as a 16-bit length
 * ahead of the body.
 */
#include "Tokens.h"

using namespace Qt::StringLiterals;

namespace corvane::tds {

void putDone(Writer& w, uint8_t token, uint16_t status, uint16_t curCmd, uint64_t count)
{
    w.u8(token);
    w.u16(status);
    w.u16(curCmd);
    w.u64(count);
}

void putMessage(Writer& w, uint8_t token, uint32_t number, uint8_t state, uint8_t severity,
                const QString& text)
{
    Writer body;
    body.u32(number);
    body.u8(state);
    body.u8(severity);
    body.usVarChar(text);
    // Every message carries this fixed server name, an empty procedure name and line number 1.
    body.bVarChar(u"corvane-tds-test"_s);
    body.bVarChar(QString());
    body.u32(1);
    w.u8(token);
    w.u16(uint16_t(body.size()));
    w.raw(body.bytes);
}

void putEnvChange(Writer& w, uint8_t type, const std::string& values)
{
    w.u8(kEnvChange);
    w.u16(uint16_t(1 + values.size()));
    w.u8(type);
    w.raw(values);
}

void putEnvChangeText(Writer& w, uint8_t type, const QString& now, const QString& before)
{
    Writer v;
    v.bVarChar(now);
    v.bVarChar(before);
    putEnvChange(w, type, v.bytes);
}
} // namespace corvane::tds
