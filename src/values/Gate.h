#pragma once

namespace corvane {

// The two gates, each with its reader and its pane: the entrance's on the left, the exit's on the
// right. The numbers are those the status line, the journal and the reader emulators use.
enum class Gate
{
    Entrance = 1,
    Exit = 2,
};

constexpr int gateNumber(Gate gate)
{
    return static_cast<int>(gate);
}

} // namespace corvane
