#pragma once

#include <cstdint>

namespace rdx {

// Waits, without holding the session lock, until the channel's unacknowledged bytes fall below
// `below`: 0 when they do (at once when they already do), RDX_ER_TIMEOUT after timeoutMs, or the
// channel's error (aborted, closing, not writable, gone). The acknowledgement that makes the room
// ends the wait at once.
int waitForRoom(int rdxId, uint64_t below, int timeoutMs);

// Waits, without holding the session lock, until at least `atLeast` bytes can be read in order:
// 0 when they can (at once when they already can), and 0 too as soon as a read would not wait
// any more for another reason (the peer finished or aborted, the channel failed or ends: the read
// then says which); RDX_ER_TIMEOUT after timeoutMs; RDX_ER_INVALID_RDX_ID for a channel not
// taken. Packets that leave the channel short of `atLeast` do not wake the caller, so a reader
// of whole messages wakes once per message rather than once per packet.
int waitForData(int rdxId, uint64_t atLeast, int timeoutMs);

}  // namespace rdx
