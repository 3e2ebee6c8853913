#pragma once

#include "readers/ReaderProtocol.h"

namespace corvane::reader {

// The intervals both ends of a reader link keep, and the station's reconnect back-off, handed to
// each reader when it is made. The protocol's values unless a test shortens them, so that it drives
// heartbeats, silence and back-off through events instead of waiting seconds for them.
struct LinkTimings
{
    int handshakeTimeoutMs = kHandshakeTimeoutMs;
    int heartbeatIntervalMs = kHeartbeatIntervalMs;
    int silenceLimitMs = kSilenceLimitMs;
    int firstRetryMs = 500;
    int longestRetryMs = 8000;
    // After a refused key the wait starts at longestRetryMs and doubles up to this: a peer at the
    // reader's address that is not the reader gets one guess of the key per attempt.
    int longestBackOffMs = 600000;
    // An OSDP line's tty that does not open is tried again this often, and at once when its path
    // appears (the adapter plugged back in).
    int ttyRetryMs = 1000;

    // How often an end looks at its limits: a heartbeat or a close is due at most this late.
    int checkIntervalMs() const { return heartbeatIntervalMs / 4; }
};

// How long an ended link's socket may still take to hand its last frame (an ERROR or a CLOSE) on.
constexpr int kCloseLingerMs = 1000;

} // namespace corvane::reader
