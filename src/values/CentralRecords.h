#pragma once

#include <QString>

namespace corvane {

// What the central database answers the station, as values: the station's rules and its fakes in
// tests use them without the database code.

struct MarqueeRead
{
    bool ok = false;     // the query ran
    bool hasRow = false; // bottomscroll had a row
    bool isNull = false; // its scrolltext had no value
    bool timedOut = false;
    QString text;
    QString error;
};

struct PersonLookup
{
    enum class Outcome
    {
        Found,
        NotEnrolled,
        Failed
    };
    Outcome outcome = Outcome::Failed;
    QString ssn;
    QString name;
    QString title;
    QString remark;        // the first remark valid at the transaction time; empty when none is
    bool timedOut = false; // Failed because the server did not answer in time
    QString error;
};

} // namespace corvane
