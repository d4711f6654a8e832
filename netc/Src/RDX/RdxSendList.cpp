/*
 * Keeps unacknowledged packets in a ring whose slots are reached by masking the position. Removal
 * leaves a hole with a forward link; nextPresent follows and shortens those links, while the head
 * moves over leading holes.
 */
#include "netc/Src/RDX/RdxSendList.h"

#include <new>
#include <utility>

RdxSendList::RdxSendList() : slots_(64) {}

bool RdxSendList::grow() {
    std::vector<Slot> bigger;
    try {
        bigger.resize(slots_.size() * 2);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The size starts at 64 and doubles, so size - 1 is a bit mask: position 70 moves from slot 6
    // to slot 70 of 128.
    const size_t mask = bigger.size() - 1;
    for (uint64_t i = head_; i < tail_; ++i) {
        bigger[i & mask] = std::move(slot(i));
    }
    slots_.swap(bigger);
    return true;
}

bool RdxSendList::append(RdxSendEntry&& entry) {
    if (tail_ - head_ == slots_.size() && !grow()) {
        return false;
    }
    Slot& s = slot(tail_);
    s.entry = std::move(entry);
    s.present = true;
    s.skip = 0;
    ++tail_;
    ++count_;
    bytes_ += s.entry.payloadLength;
    return true;
}

RdxSendEntry* RdxSendList::find(uint64_t index) {
    if (index < head_ || index >= tail_) {
        return nullptr;
    }
    Slot& s = slot(index);
    return s.present ? &s.entry : nullptr;
}

bool RdxSendList::remove(uint64_t index) {
    if (index < head_ || index >= tail_) {
        return false;
    }
    Slot& s = slot(index);
    if (!s.present) {
        return false;
    }
    s.present = false;
    s.skip = index + 1;
    --count_;
    // Must come before the entry is reset, which zeroes payloadLength.
    bytes_ -= s.entry.payloadLength;
    s.entry = RdxSendEntry{};
    while (head_ < tail_ && !slot(head_).present) {
        ++head_;
        ++steps_;
    }
    return true;
}

uint64_t RdxSendList::nextPresent(uint64_t index) {
    if (index < head_) {
        index = head_;
    }
    uint64_t at = index;
    while (at < tail_ && !slot(at).present) {
        at = slot(at).skip > at ? slot(at).skip : at + 1;
        ++steps_;
    }
    // Compress: every removed slot passed on the way now links straight to the answer.
    uint64_t walk = index;
    while (walk < at) {
        Slot& s = slot(walk);
        const uint64_t next = s.skip > walk ? s.skip : walk + 1;
        // With 5, 6 and 7 removed, nextPresent(5) links all three to 8. If 8 is removed later, its
        // own link leads on to 9, so the older links stay valid.
        s.skip = at;
        walk = next;
        ++steps_;
    }
    return at;
}

void RdxSendList::clear() {
    for (uint64_t i = head_; i < tail_; ++i) {
        Slot& s = slot(i);
        s.entry = RdxSendEntry{};
        s.present = false;
    }
    head_ = tail_;
    count_ = 0;
    bytes_ = 0;
}

void RdxSendList::resetAt(uint64_t index) {
    clear();
    head_ = index;
    tail_ = index;
}
