#pragma once

// PostgreSQL's result sets as TDS: COLMETADATA from the result's columns, ROW per row, and the SQL
// Server error number a client may recognise for a SQLSTATE.

#include "TdsWire.h"

#include <QString>
#include <cstdint>
#include <libpq-fe.h>
#include <vector>

namespace corvane::tds {

enum class ColumnKind
{
    Text,
    TextMax,
    Int2,
    Int4,
    Int8,
    Bit,
    Float,
    DateTime
};

struct Column
{
    QString name;
    ColumnKind kind = ColumnKind::TextMax;
    uint16_t maxBytes = 0;
};

std::vector<Column> describe(const PGresult* result);
void putColMetadata(Writer& w, const std::vector<Column>& columns);
void putRow(Writer& w, const PGresult* result, int row, const std::vector<Column>& columns);
// SQLSTATE -> a SQL Server error number the client may recognise.
uint32_t errorNumber(const char* sqlstate);

} // namespace corvane::tds
