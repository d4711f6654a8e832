#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "netc/Src/RDX/RdxPacket.h"

class RdxSink;

// Per-packet acknowledgements built by the receive path and sent by the send thread ("ack_que").
// It has its own lock so that the send thread can send them without the session lock. Bounded: an
// acknowledgement that does not fit is dropped (its packet is sent again and acknowledged again).
class RdxAckQueue {
  public:
    static constexpr size_t kMaxItems = 8192;

    // Queues one 20-byte acknowledgement stamped with the time; false when full. becameNonEmpty
    // tells whether the queue was empty before.
    bool push(const uint8_t* ack, uint64_t nowUs, bool* becameNonEmpty);
    // Sends every queued acknowledgement through the sink, oldest first, outside the queue's lock.
    // Returns the first negative send result, or 0.
    int sendAll(RdxSink& sink);
    size_t size() const;
    void clear();

  private:
    struct Item {
        uint8_t bytes[kRdxHeaderSize];
        uint64_t queuedUs;
    };

    mutable std::mutex mutex_;
    std::deque<Item> items_;
};
