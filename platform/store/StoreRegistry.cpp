/*
 * Hands out one shared file state per path within the current application context, made on first
 * request.
 */
#include "platform/store/StoreRegistry.h"

#include "platform/foundation/AppContext.h"

namespace plat::store::detail {

StoreRegistry::~StoreRegistry() {
    for (auto& [path, f] : files) {
        std::map<std::thread::id, std::shared_ptr<Database>> conns;
        {
            std::lock_guard lock(f->mutex);
            // Swapped out under the lock but destroyed after it is released, so closing
            // connections does not run with the mutex held.
            conns.swap(f->connections);
        }
    }
}

std::shared_ptr<Database::FileState> StoreRegistry::file(const std::string& path) {
    std::lock_guard lock(mutex);
    auto& f = files[path];
    if (!f) {
        f = std::make_shared<Database::FileState>();
        f->path = path;
    }
    return f;
}

StoreRegistry& registry() {
    return AppContext::current().singleton<StoreRegistry>();
}

}  // namespace plat::store::detail
