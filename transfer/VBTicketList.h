#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The tickets of the items that each entry of a VBTicketList stands for, found by item: an
// open-addressed table of (item, ticket) pairs, linear probing, at most half full, an item may
// have several. It holds no node per pair, so adding thousands of entries in a burst costs no
// allocation but the table's growth. Not thread-safe.
class VBItemTickets {
  public:
    // Room for `count` pairs in all.
    void reserve(size_t count) {
        size_t capacity = 16;
        while (capacity < count * 2) {
            capacity *= 2;
        }
        if (capacity > slots_.size()) {
            rehash(capacity);
        }
    }

    void insert(const void* item, uint64_t ticket) {
        if ((used_ + 1) * 2 > slots_.size()) {
            rehash(std::max<size_t>(16, slots_.size() * 2));
        }
        const size_t mask = slots_.size() - 1;
        size_t i = home(item);
        while (slots_[i].item) {
            i = (i + 1) & mask;
        }
        slots_[i] = {item, ticket};
        ++used_;
    }

    void erase(const void* item, uint64_t ticket) {
        if (slots_.empty()) {
            return;
        }
        const size_t mask = slots_.size() - 1;
        size_t i = home(item);
        for (;; i = (i + 1) & mask) {
            if (!slots_[i].item) {
                return;  // not there
            }
            if (slots_[i].item == item && slots_[i].ticket == ticket) {
                break;
            }
        }
        // Closes the gap: a later pair of the run moves into it unless its home lies
        // (cyclically) after the gap and up to where it is, where a search would not pass the gap.
        for (size_t j = i;;) {
            j = (j + 1) & mask;
            if (!slots_[j].item) {
                break;
            }
            const size_t k = home(slots_[j].item);
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Slot{};
        --used_;
    }

    // The tickets of `item`, ascending, into `out` (cleared first).
    void ticketsOf(const void* item, std::vector<uint64_t>& out) const {
        out.clear();
        if (slots_.empty() || !item) {
            return;
        }
        const size_t mask = slots_.size() - 1;
        for (size_t i = home(item); slots_[i].item; i = (i + 1) & mask) {
            if (slots_[i].item == item) {
                out.push_back(slots_[i].ticket);
            }
        }
        std::sort(out.begin(), out.end());
    }

    size_t size() const { return used_; }

  private:
    struct Slot {
        const void* item = nullptr;  // null: free
        uint64_t ticket = 0;
    };

    size_t home(const void* item) const {
        // Fibonacci hashing: the high bits of the product, spread over the whole table.
        return size_t((uint64_t(reinterpret_cast<uintptr_t>(item)) * 0x9E3779B97F4A7C15ull) >>
                      shift_);
    }

    void rehash(size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        unsigned bits = 0;
        while ((size_t(1) << bits) < capacity) {
            ++bits;
        }
        shift_ = 64 - bits;
        used_ = 0;
        for (const Slot& s : old) {
            if (s.item) {
                insert(s.item, s.ticket);
            }
        }
    }

    std::vector<Slot> slots_;  // a power of two in size, or empty
    unsigned shift_ = 63;
    size_t used_ = 0;
};

// Entries in the order of their tickets, which only grow: a new entry goes at the end, an
// entry is found by a binary search, a removed one stays as a gap until gaps make up half the
// list, when they are dropped in one pass. Each entry names the item it follows and a set of
// names (bits). The entries of an item are found through VBItemTickets, brought up to date when
// they are asked for: a burst of adds that nobody asks about in between costs no hashing.
// Holds no node per entry. Not thread-safe.
template <class Row>
class VBTicketList {
  public:
    struct Entry {
        uint64_t ticket = 0;
        std::weak_ptr<Row> row;
        const void* item = nullptr;
        unsigned names = 0;
        bool live = true;
    };

    // Room for `more` entries beyond the ones there.
    void reserve(size_t more) {
        if (entries_.size() + more > entries_.capacity()) {
            entries_.reserve(std::max(entries_.size() + more, entries_.capacity() * 2));
        }
    }

    // A new entry with the next ticket, which it returns.
    uint64_t add(std::weak_ptr<Row> row, const void* item, unsigned names) {
        const uint64_t ticket = ++next_;
        entries_.push_back(Entry{ticket, std::move(row), item, names, true});
        return ticket;
    }

    // The live entry of `ticket`, or null; valid until the list changes.
    Entry* find(uint64_t ticket) {
        if (!entries_.empty() && entries_.back().ticket == ticket) {
            return entries_.back().live ? &entries_.back() : nullptr;  // the newest: no search
        }
        auto it = std::lower_bound(entries_.begin(), entries_.end(), ticket,
                                   [](const Entry& e, uint64_t t) { return e.ticket < t; });
        return it != entries_.end() && it->ticket == ticket && it->live ? &*it : nullptr;
    }

    void remove(uint64_t ticket) {
        Entry* e = find(ticket);
        if (!e) {
            return;
        }
        if (e->item && ticket <= indexed_) {
            byItem_.erase(e->item, ticket);
        }
        e->live = false;
        e->names = 0;
        e->row.reset();
        e->item = nullptr;
        if (++removed_ * 2 > entries_.size()) {
            std::erase_if(entries_, [](const Entry& x) { return !x.live; });
            removed_ = 0;
        }
    }

    // The first live entry with a ticket above `after` and at most `limit` that has one of
    // `names`; null when there is none. `hint` is where the last call left off (0 at first): a
    // walk over the list in ticket order searches only when the list changed in between.
    const Entry* next(uint64_t after, uint64_t limit, unsigned names, size_t& hint) const {
        size_t i = hint;
        const bool hintHolds = i <= entries_.size() &&
                               (i == entries_.size() || entries_[i].ticket > after) &&
                               (i == 0 || entries_[i - 1].ticket <= after);
        if (!hintHolds) {
            i = size_t(std::upper_bound(entries_.begin(), entries_.end(), after,
                                        [](uint64_t t, const Entry& e) { return t < e.ticket; }) -
                       entries_.begin());
        }
        for (; i < entries_.size() && entries_[i].ticket <= limit; ++i) {
            if (entries_[i].live && (entries_[i].names & names)) {
                hint = i + 1;
                return &entries_[i];
            }
        }
        hint = i;
        return nullptr;
    }

    // The live tickets of `item`'s entries, ascending.
    void ticketsOf(const void* item, std::vector<uint64_t>& out) {
        if (indexed_ < next_) {
            // The entries added since the last question join the index.
            auto from = std::upper_bound(entries_.begin(), entries_.end(), indexed_,
                                         [](uint64_t t, const Entry& e) { return t < e.ticket; });
            byItem_.reserve(byItem_.size() + size_t(entries_.end() - from));
            for (auto it = from; it != entries_.end(); ++it) {
                if (it->live && it->item) {
                    byItem_.insert(it->item, it->ticket);
                }
            }
            indexed_ = next_;
        }
        byItem_.ticketsOf(item, out);
    }

    uint64_t lastTicket() const { return next_; }
    size_t size() const { return entries_.size() - removed_; }

  private:
    std::vector<Entry> entries_;
    size_t removed_ = 0;
    uint64_t next_ = 0;
    VBItemTickets byItem_;  // the live entries up to ticket indexed_
    uint64_t indexed_ = 0;
};
