#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A packet's fast-retransmission mark: none, marked as lost (to be sent again), sent again.
enum class RdxLossMark : uint8_t { None = 0, Marked = 1, Retransmitted = 2 };

// One packet waiting for its acknowledgement. wire holds the 20-byte header and the payload, ready
// to be written as one message.
struct RdxSendEntry {
    std::unique_ptr<uint8_t[]> wire;
    uint16_t wireLength = 0;
    uint16_t payloadLength = 0;
    uint8_t type = 0;
    uint64_t sendTimeUs = 0;  // 0: never sent
    uint16_t windowAtSend = 0;
    RdxLossMark mark = RdxLossMark::None;
    uint8_t sends = 0;  // transmissions so far (saturating)
    // The path model's delivery-rate snapshot at the latest transmission: packets delivered by
    // then, when the latest of them was acknowledged, and when that one had been sent.
    uint64_t deliveredAtSend = 0;
    uint64_t deliveredTimeAtSendUs = 0;
    uint64_t firstSentAtSendUs = 0;
};

// The unacknowledged packets of a channel, indexed by sequence position. Entries live in a ring
// from head() to tail() (one past the newest); an acknowledged entry is removed in place and the
// head moves over removed entries, so removal is O(1) wherever the entry is. Walks over the
// present entries of a range skip removed ones through links compressed as they are followed, so
// every entry is visited a bounded number of times however acknowledgements arrive. Not
// synchronised: the owner's lock guards it.
class RdxSendList {
  public:
    RdxSendList();

    uint64_t head() const { return head_; }
    uint64_t tail() const { return tail_; }
    // Present (unacknowledged) entries.
    uint32_t count() const { return count_; }
    uint32_t payloadBytes() const { return bytes_; }
    bool empty() const { return count_ == 0; }

    // Appends the entry of position tail() (the caller's next sequence); false when out of memory.
    bool append(RdxSendEntry&& entry);
    // The present entry at a position, or nullptr.
    RdxSendEntry* find(uint64_t index);
    // Removes the present entry at a position; false when there is none.
    bool remove(uint64_t index);
    // The first present position at or after index, or tail() when there is none.
    uint64_t nextPresent(uint64_t index);
    // Drops every entry.
    void clear();
    // Slots stepped over by walks and head moves since construction (shows the cost per packet).
    uint64_t steps() const { return steps_; }
    // Restarts the positions at index (empty list only).
    void resetAt(uint64_t index);

  private:
    struct Slot {
        RdxSendEntry entry;
        bool present = false;
        uint64_t skip = 0;  // for a removed slot: a position at or before the next present one
    };

    Slot& slot(uint64_t index) { return slots_[index & (slots_.size() - 1)]; }
    bool grow();

    std::vector<Slot> slots_;
    uint64_t head_ = 0;
    uint64_t tail_ = 0;
    uint32_t count_ = 0;
    uint32_t bytes_ = 0;
    uint64_t steps_ = 0;
};
