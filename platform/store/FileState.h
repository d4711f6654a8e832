#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/store/Database.h"

namespace plat::store {

// One database file as an application context uses it: whether it was checked and at which
// schema version, the classes known to be in shape, and one connection per thread.
struct Database::FileState {
    // Guards everything below. Recursive: the migration step runs with it held and may use
    // the database it is given.
    std::recursive_mutex mutex;
    std::string path;
    bool prepared = false;
    uint64_t version = 0;
    std::optional<Recovery> recovery;
    std::set<const Schema*> ready;
    std::map<std::thread::id, std::shared_ptr<Database>> connections;
};

}  // namespace plat::store
