#include "tools/boxsim/BoxJournal.h"

namespace boxsim {

BoxJournal::Record BoxJournal::begin(std::string action, std::string path, int64_t offset) {
    std::lock_guard lock(mu_);
    Entry e;
    e.action = std::move(action);
    e.path = std::move(path);
    e.offset = offset;
    e.begun = ++seq_;
    entries_.push_back(std::move(e));
    generations_.push_back(generation_);
    return Record(this, entries_.size() - 1);
}

std::vector<BoxJournal::Entry> BoxJournal::entries() const {
    std::lock_guard lock(mu_);
    return entries_;
}

void BoxJournal::clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    generations_.clear();
    ++generation_;
}

// A record whose entry was cleared meanwhile writes nothing: clear() drops the entries, and an
// index may then point at a later one, so records only write while their index is still below
// the size and was issued in the current generation (the index list is rebuilt on clear).
namespace {
template <class F>
void withEntry(std::mutex& mu, std::vector<BoxJournal::Entry>& entries,
               const std::vector<uint64_t>& gens, uint64_t gen, size_t index, F f) {
    std::lock_guard lock(mu);
    if (index < entries.size() && gens[index] == gen) {
        f(entries[index]);
    }
}
}  // namespace

void BoxJournal::Record::addBytes(int64_t n) {
    if (journal_) {
        auto* j = journal_;
        withEntry(j->mu_, j->entries_, j->generations_, j->generation_, index_,
                  [&](Entry& e) { e.bytes += n; });
    }
}

void BoxJournal::Record::setOffset(int64_t offset) {
    if (journal_) {
        auto* j = journal_;
        withEntry(j->mu_, j->entries_, j->generations_, j->generation_, index_,
                  [&](Entry& e) { e.offset = offset; });
    }
}

void BoxJournal::Record::setCode(std::optional<int> code) {
    if (journal_) {
        auto* j = journal_;
        withEntry(j->mu_, j->entries_, j->generations_, j->generation_, index_,
                  [&](Entry& e) { e.code = code; });
    }
}

void BoxJournal::Record::setRange(const std::string& range) {
    if (journal_) {
        auto* j = journal_;
        withEntry(j->mu_, j->entries_, j->generations_, j->generation_, index_,
                  [&](Entry& e) { e.range = range; });
    }
}

void BoxJournal::Record::end() {
    if (journal_) {
        auto* j = journal_;
        std::lock_guard lock(j->mu_);
        if (index_ < j->entries_.size() && j->generations_[index_] == j->generation_ &&
            j->entries_[index_].ended == 0) {
            j->entries_[index_].ended = ++j->seq_;
        }
        journal_ = nullptr;
    }
}

BoxJournal::Record::~Record() {
    end();
}

BoxJournal::Record::Record(Record&& o) noexcept : journal_(o.journal_), index_(o.index_) {
    o.journal_ = nullptr;
}

BoxJournal::Record& BoxJournal::Record::operator=(Record&& o) noexcept {
    if (this != &o) {
        end();
        journal_ = o.journal_;
        index_ = o.index_;
        o.journal_ = nullptr;
    }
    return *this;
}

}  // namespace boxsim
