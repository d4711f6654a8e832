/*
 * Keeps the default configuration in the shared registry and hands it in and out by value under
 * the registry's mutex.
 */
#include "platform/store/Configuration.h"

#include "platform/foundation/Paths.h"
#include "platform/store/StoreRegistry.h"

namespace plat::store {

using detail::registry;
using detail::StoreRegistry;

Configuration Configuration::defaultConfiguration() {
    StoreRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.defaultConfiguration) {
        return *r.defaultConfiguration;
    }
    // The fallback is not stored, so it is worked out again on each call until a default is set.
    Configuration c;
    c.path = paths::join(paths::documents(), "default.realm");
    return c;
}

void Configuration::setDefaultConfiguration(Configuration configuration) {
    StoreRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.defaultConfiguration = std::move(configuration);
}

}  // namespace plat::store
