/*
 * Reorders received packets in a ring whose slot is the position masked by the ring size. insert()
 * copies payloads in at any position within the span, and read() drains them in order from base_.
 * The positions keep base_ <= frontier_ <= highest_, and the byte counters follow them, so both
 * methods must update them together.
 */
#include "netc/Src/RDX/RdxReceiveList.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

RdxReceiveList::RdxReceiveList() : slots_(64) {}

bool RdxReceiveList::has(uint64_t index) const {
    if (index < base_ || index >= highest_) {
        return false;
    }
    return slot(index).present;
}

// The size stays a power of two because slot() masks with size - 1. Packets are placed anew since
// the mask changes: position 70 sits in slot 6 of 64 but slot 70 of 128. If allocation fails, the
// old ring is untouched.
bool RdxReceiveList::growTo(uint64_t span) {
    size_t size = slots_.size();
    while (size < span) {
        size *= 2;
    }
    if (size == slots_.size()) {
        return true;
    }
    std::vector<Slot> bigger;
    try {
        bigger.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint64_t i = base_; i < highest_; ++i) {
        bigger[i & (size - 1)] = std::move(slot(i));
    }
    slots_.swap(bigger);
    return true;
}

RdxReceiveList::Insert RdxReceiveList::insert(uint64_t index, const uint8_t* payload,
                                              uint16_t length) {
    if (!fits(index)) {
        return Insert::kOutOfSpan;
    }
    if (has(index)) {
        return Insert::kDuplicate;
    }
    if (!growTo(index - base_ + 1)) {
        return Insert::kNoMemory;
    }
    // Allocated before any counter or position changes, so a failure leaves the list's contents as
    // they were.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length > 0 ? length : 1]);
    if (!copy) {
        return Insert::kNoMemory;
    }
    if (length > 0) {
        std::memcpy(copy.get(), payload, length);
    }
    if (index >= highest_) {
        // Positions between the old highest and this one were never filled in this round of the
        // ring; clear what an earlier round left there.
        for (uint64_t i = std::max(highest_, base_); i < index; ++i) {
            Slot& gap = slot(i);
            gap.present = false;
            gap.data.reset();
        }
        highest_ = index + 1;
    }
    Slot& s = slot(index);
    s.data = std::move(copy);
    s.length = length;
    s.present = true;
    ++count_;
    unread_ += length;
    // With base 5 and packets 6 and 7 of 100 bytes waiting, held_ is 200; storing 5 moves the
    // frontier to 8 and held_ to 0.
    if (index != frontier_) {
        held_ += length;
    } else {
        // The missing packet came: what was held behind it up to the next gap is readable.
        for (++frontier_; has(frontier_); ++frontier_) {
            held_ -= slot(frontier_).length;
        }
    }
    return Insert::kStored;
}

size_t RdxReceiveList::read(uint8_t* out, size_t len) {
    size_t copied = 0;
    // A packet may be read over several calls, with readOffset_ keeping the place. Empty packets
    // copy nothing but still advance base_.
    while (copied < len && has(base_)) {
        Slot& s = slot(base_);
        const size_t take = std::min<size_t>(len - copied, s.length - readOffset_);
        if (take > 0) {
            std::memcpy(out + copied, s.data.get() + readOffset_, take);
        }
        copied += take;
        readOffset_ = static_cast<uint16_t>(readOffset_ + take);
        // held_ stays as it is, because packets read here lie before the frontier.
        unread_ -= static_cast<uint32_t>(take);
        if (readOffset_ >= s.length) {
            s.data.reset();
            s.present = false;
            s.length = 0;
            --count_;
            readOffset_ = 0;
            ++base_;
        }
    }
    return copied;
}

void RdxReceiveList::clear() {
    for (Slot& s : slots_) {
        s.data.reset();
        s.present = false;
        s.length = 0;
    }
    // base_ is kept, so a partly read head packet is expected again from its first byte.
    highest_ = base_;
    frontier_ = base_;
    readOffset_ = 0;
    count_ = 0;
    unread_ = 0;
    held_ = 0;
}

void RdxReceiveList::resetAt(uint64_t index) {
    clear();
    base_ = index;
    highest_ = index;
    frontier_ = index;
}
