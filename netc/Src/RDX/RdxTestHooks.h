#pragma once

#include <cstdint>

// Settings for tests only; the SDK never calls them. Each applies to channels created after it.
namespace rdx_test {

// Runs RDX's clock this many times faster than real time (heartbeats, time-outs, watchdog).
void setTimeScale(double scale);
// Version byte written into the packets of new channels (5; 4 plays an older peer).
void setSendVersion(uint8_t version);
// Position of the first data sequence of new channels (0; tests start near the low word's carry).
void setFirstSequence(uint64_t index);
// The channel id a channel gives itself (the id its heartbeats carry); 0 for a bad id.
uint8_t ownChannelId(int rdxId);
// Counters of a channel's core: retransmissions and dropped packets.
uint64_t retransmissions(int rdxId);
// What a channel's core was told of its session's path: relayed, and over TCP on this side.
struct Leg {
    bool relayed = false;
    bool tcp = false;
    bool operator==(const Leg&) const = default;
};
Leg leg(int rdxId);
// API calls (create, read, write, close) waiting right now for something to happen on a channel:
// a test acts on a call it started on another thread once that call has reached its wait.
int waitingCalls();
// Makes the next RDX_Create fail as when its buffers cannot be allocated (-10003) or its send
// thread cannot be started (-10004); any other code clears it.
void failNextCreate(int code);

}  // namespace rdx_test
