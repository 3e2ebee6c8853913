#pragma once

#include <QString>

namespace corvane {

// The network readers' stored row, as its columns are named.
struct ReaderSettings
{
    QString IPaddressentrance;
    QString commkeyentrance;
    QString IPaddressexit;
    QString commkeyexit;
};

// One read of the settings: a row, no row yet, or a failure with its reason.
template <typename Values> struct SettingsRead
{
    enum class State
    {
        Row,
        NoRow,
        Failed
    };
    State state = State::Failed;
    Values values;
    QString error;

    bool hasRow() const { return state == State::Row; }
    bool failed() const { return state == State::Failed; }
};

} // namespace corvane
