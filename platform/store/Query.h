#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/store/Database.h"

namespace plat::store {

// A query over one record class: conditions (ANDed together), sort keys, and the reads.
// Results are copies taken when a read runs. Errors (an unknown field, a value that does not
// suit the field) are logged and give no records.
template <class T>
class Query {
  public:
    explicit Query(std::shared_ptr<Database> db) : db_(std::move(db)) {}

    Query& where(const Predicate& p) {
        where_ = where_ ? (*where_ && p) : p;
        return *this;
    }
    // Adds a sort key; earlier keys sort first. Store order breaks ties.
    Query& sorted(std::string field, bool ascending = true) {
        sort_.emplace_back(std::move(field), ascending);
        return *this;
    }

    std::vector<T> all() const {
        std::vector<T> out;
        db_->select(T::schema(), selection(-1), [&](int64_t id, const std::vector<Value>& v) {
            out.push_back(db_->template materialize<T>(id, v));
        });
        return out;
    }
    std::optional<T> first() const {
        std::optional<T> out;
        db_->select(T::schema(), selection(1), [&](int64_t id, const std::vector<Value>& v) {
            out = db_->template materialize<T>(id, v);
        });
        return out;
    }
    int64_t count() const { return db_->count(T::schema(), where_ ? &*where_ : nullptr); }
    // Deletes every matching record.
    Status remove() const { return db_->removeWhere(T::schema(), where_ ? &*where_ : nullptr); }

  private:
    Database::Selection selection(int64_t limit) const {
        Database::Selection s;
        s.where = where_ ? &*where_ : nullptr;
        s.sort = sort_;
        s.limit = limit;
        return s;
    }
    std::shared_ptr<Database> db_;
    std::optional<Predicate> where_;
    std::vector<std::pair<std::string, bool>> sort_;
};

template <class T>
Query<T> Database::objects() {
    return Query<T>(shared_from_this());
}

}  // namespace plat::store
