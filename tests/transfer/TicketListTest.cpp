// The rows' listener list: entries in ticket order with gaps compacted, and the tickets of each
// item, checked against plain ordered containers over long mixed runs of adds and removals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "transfer/VBTicketList.h"

namespace {

struct FakeRow {
    int id = 0;
};

// What the list must answer, kept the plain way.
struct Reference {
    struct Entry {
        const void* item;
        unsigned names;
        int row;
    };
    std::map<uint64_t, Entry> entries;
    std::multimap<const void*, uint64_t> byItem;

    std::vector<uint64_t> ticketsOf(const void* item) const {
        std::vector<uint64_t> out;
        auto [from, to] = byItem.equal_range(item);
        for (auto i = from; i != to; ++i) {
            out.push_back(i->second);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The walk a delivery makes: tickets in order up to `limit` having one of `names`.
    std::vector<uint64_t> walk(uint64_t limit, unsigned names) const {
        std::vector<uint64_t> out;
        for (const auto& [ticket, e] : entries) {
            if (ticket <= limit && (e.names & names)) {
                out.push_back(ticket);
            }
        }
        return out;
    }
};

std::vector<uint64_t> walk(const VBTicketList<FakeRow>& list, uint64_t limit, unsigned names) {
    std::vector<uint64_t> out;
    size_t hint = 0;
    uint64_t last = 0;
    while (const auto* e = list.next(last, limit, names, hint)) {
        out.push_back(e->ticket);
        last = e->ticket;
    }
    return out;
}

// Runs of adds and removals, some items shown by several rows, against the reference: every
// item's tickets, the walks for each name, finding each ticket (removed ones not found), the
// row each entry names. Cases differ in how many items the entries share (few items: long
// probe runs of equal keys in the item table, whose removals must close their gaps right) and
// in how often entries are removed (often: many compactions of the ticket order).
TEST(TicketListTest, AddsAndRemovalsAnswerAsOrderedContainersDo) {
    struct Case {
        const char* name;
        int items;
        int steps;
        int removePercent;
        size_t reserveAhead;
    };
    const Case cases[] = {
        {"distinct items, few removals", 5000, 6000, 10, 0},
        {"distinct items, as many removals as adds", 5000, 6000, 50, 0},
        {"many rows per item", 7, 3000, 40, 0},
        {"mostly removed", 300, 4000, 70, 0},
        {"room made ahead", 2000, 3000, 30, 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(1234);
        std::vector<int> items(size_t(c.items));  // their addresses are the items
        std::vector<std::shared_ptr<FakeRow>> rows;
        VBTicketList<FakeRow> list;
        Reference ref;
        if (c.reserveAhead) {
            list.reserve(c.reserveAhead);
        }
        for (int step = 0; step < c.steps; ++step) {
            const bool remove = !ref.entries.empty() && int(random() % 100) < c.removePercent;
            if (remove) {
                // Any live ticket: the oldest, the newest or one between.
                auto it = ref.entries.begin();
                std::advance(it, long(random() % ref.entries.size()));
                const uint64_t ticket = it->first;
                auto [from, to] = ref.byItem.equal_range(it->second.item);
                for (auto i = from; i != to; ++i) {
                    if (i->second == ticket) {
                        ref.byItem.erase(i);
                        break;
                    }
                }
                ref.entries.erase(it);
                list.remove(ticket);
                list.remove(ticket);  // a second removal changes nothing
                ASSERT_EQ(list.find(ticket), nullptr);
            } else {
                const void* item = &items[random() % items.size()];
                const unsigned names = 1u + random() % 63;
                rows.push_back(std::make_shared<FakeRow>(FakeRow{step}));
                const uint64_t ticket = list.add(rows.back(), item, names);
                ASSERT_EQ(ticket, list.lastTicket());
                ASSERT_TRUE(ref.entries.empty() || ticket > ref.entries.rbegin()->first);
                ref.entries[ticket] = {item, names, step};
                ref.byItem.emplace(item, ticket);
            }
            ASSERT_EQ(list.size(), ref.entries.size());
            if (step % 97 != 0 && step != c.steps - 1) {
                continue;
            }
            std::vector<uint64_t> got;
            for (const int& item : items) {
                list.ticketsOf(&item, got);
                ASSERT_EQ(got, ref.ticketsOf(&item)) << "step " << step;
            }
            for (unsigned names : {1u, 8u, 48u, 63u}) {
                ASSERT_EQ(walk(list, list.lastTicket(), names), ref.walk(list.lastTicket(), names))
                    << "step " << step;
            }
            // A walk that began before the newest entries came ends where it began.
            const uint64_t limit = list.lastTicket() / 2;
            ASSERT_EQ(walk(list, limit, 63u), ref.walk(limit, 63u)) << "step " << step;
            for (const auto& [ticket, e] : ref.entries) {
                const auto* found = list.find(ticket);
                ASSERT_NE(found, nullptr) << "ticket " << ticket;
                EXPECT_EQ(found->item, e.item);
                EXPECT_EQ(found->names, e.names);
                auto row = found->row.lock();
                ASSERT_NE(row, nullptr);
                EXPECT_EQ(row->id, e.row);
            }
        }
    }
}

// A delivery walks the list while the rows it reaches add and remove entries: the walk goes on
// after the last entry it reached, whatever moved in the list in between.
TEST(TicketListTest, AWalkGoesOnInTicketOrderWhileTheListChanges) {
    VBTicketList<FakeRow> list;
    std::vector<std::shared_ptr<FakeRow>> rows;
    int item = 0;
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 400; ++i) {
        rows.push_back(std::make_shared<FakeRow>(FakeRow{i}));
        tickets.push_back(list.add(rows.back(), &item, 1));
    }
    const uint64_t limit = list.lastTicket();
    std::vector<uint64_t> reached;
    std::set<uint64_t> removed;
    size_t hint = 0;
    uint64_t last = 0;
    while (const auto* e = list.next(last, limit, 1, hint)) {
        last = e->ticket;
        reached.push_back(last);
        // Each reaction removes the next two entries and the one it reached before (so that
        // compactions on the way move the entries still to come), and adds one after the
        // walk's limit.
        for (uint64_t t : {last + 1, last + 2}) {
            if (t <= limit && removed.insert(t).second) {
                list.remove(t);
            }
        }
        if (reached.size() > 1) {
            list.remove(reached[reached.size() - 2]);
        }
        rows.push_back(std::make_shared<FakeRow>(FakeRow{-1}));
        list.add(rows.back(), &item, 1);
    }
    std::vector<uint64_t> expected;
    for (uint64_t t : tickets) {
        if (!removed.count(t)) {
            expected.push_back(t);
        }
    }
    EXPECT_EQ(reached, expected);
    EXPECT_EQ(reached.size(), 134u);  // every third of the 400
}

}  // namespace
