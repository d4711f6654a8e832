#pragma once

#include <cstdint>

namespace rdx {

// Waits, without holding the session lock, until the channel's unacknowledged bytes fall below
// `below`: 0 when they do (at once when they already do), RDX_ER_TIMEOUT after timeoutMs, or the
// channel's error (aborted, closing, not writable, gone). The acknowledgement that makes the room
// ends the wait at once.
int waitForRoom(int rdxId, uint64_t below, int timeoutMs);

}  // namespace rdx
