#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Received packets not yet read, indexed by sequence position from the next one to deliver. At
// most kMaxSpan positions are held: a packet further ahead is refused (its sender retransmits it
// later), which bounds the memory a channel can hold for a slow reader or a long gap. Not
// synchronised: the owner's lock guards it.
class RdxReceiveList {
  public:
    static constexpr uint64_t kMaxSpan = 32768;

    RdxReceiveList();

    // Next position to deliver.
    uint64_t base() const { return base_; }
    // Packets held.
    uint32_t count() const { return count_; }
    // Payload bytes held and not yet read (the part of the head packet already read excluded).
    uint32_t unreadBytes() const { return unread_; }
    // Of those, the bytes held behind a missing packet (not readable until it comes).
    uint32_t heldBytes() const { return held_; }
    // Whether a packet at this position fits the span.
    bool fits(uint64_t index) const { return index >= base_ && index - base_ < kMaxSpan; }
    bool has(uint64_t index) const;

    enum class Insert { kStored, kDuplicate, kOutOfSpan, kNoMemory };
    Insert insert(uint64_t index, const uint8_t* payload, uint16_t length);

    // Whether the packet at base() is there (bytes can be read).
    bool headReady() const { return has(base_); }
    // Copies up to len bytes from the in-order packets at the base, advancing past each packet
    // that is fully read. Returns the bytes copied.
    size_t read(uint8_t* out, size_t len);

    void clear();
    void resetAt(uint64_t index);

  private:
    struct Slot {
        std::unique_ptr<uint8_t[]> data;
        uint16_t length = 0;
        bool present = false;
    };

    Slot& slot(uint64_t index) { return slots_[index & (slots_.size() - 1)]; }
    const Slot& slot(uint64_t index) const { return slots_[index & (slots_.size() - 1)]; }
    bool growTo(uint64_t span);

    std::vector<Slot> slots_;
    uint64_t base_ = 0;
    uint16_t readOffset_ = 0;  // bytes of the base packet already read
    uint32_t count_ = 0;
    uint32_t unread_ = 0;
    uint64_t highest_ = 0;   // one past the highest position held
    uint64_t frontier_ = 0;  // the first position from the base not held
    uint32_t held_ = 0;      // payload bytes of the packets beyond the frontier
};
