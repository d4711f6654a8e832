#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/store/Database.h"
#include "platform/store/OldObject.h"

namespace plat::store {

// Handed to a configuration's migration step; valid only during the step.
class Migration {
  public:
    Migration(Database& db, uint64_t oldVersion) : db_(db), oldVersion_(oldVersion) {}

    uint64_t oldSchemaVersion() const { return oldVersion_; }
    // The file, inside the migration's write transaction.
    Database& database() { return db_; }

    // Calls `fn` for every stored record of T in store order with its old values and the
    // record as the new schema reads it; what `fn` changes in the record is stored. A failure
    // also fails the migration as a whole, even if the step goes on.
    template <class T>
    Status enumerateObjects(const std::function<void(const OldObject& old, T& record)>& fn) {
        return enumerate(
            T::schema(),
            [&](const OldObject& old, int64_t id, const std::vector<Value>& values) -> Status {
                T record = db_.template materialize<T>(id, values);
                fn(old, record);
                return db_.updateById(T::schema(), record, id);
            });
    }

    // Classes enumerated by the step (their removed fields are dropped afterwards).
    const std::vector<const Schema*>& touched() const { return touched_; }
    // The first enumeration that failed, if any.
    const Status& failure() const { return failure_; }

  private:
    using Visit = std::function<Status(const OldObject&, int64_t, const std::vector<Value>&)>;
    Status enumerate(const Schema& schema, const Visit& visit);

    Database& db_;
    uint64_t oldVersion_;
    std::vector<const Schema*> touched_;
    Status failure_;
};

}  // namespace plat::store
