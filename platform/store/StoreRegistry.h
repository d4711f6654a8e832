#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/store/Configuration.h"
#include "platform/store/FileState.h"

namespace plat::store::detail {

// The open files of an application context, by absolute path, and its default configuration.
class StoreRegistry {
  public:
    // Files hold their connections and connections hold their file: break that here.
    ~StoreRegistry();

    std::mutex mutex;
    std::optional<Configuration> defaultConfiguration;
    std::map<std::string, std::shared_ptr<Database::FileState>> files;

    // The file's state, made on first use.
    std::shared_ptr<Database::FileState> file(const std::string& path);
};

// The current application context's registry.
StoreRegistry& registry();

}  // namespace plat::store::detail
