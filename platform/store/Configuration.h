#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat::store {

class Migration;
class Schema;

// Called inside the opening's write transaction when a file written with an older schema
// version is opened. By then every listed class has its new fields (with their default values)
// and the old fields are still readable through Migration::enumerateObjects; fields no longer
// declared are removed after the step.
// If the step throws or an enumeration fails, nothing of the migration is kept: the file stays
// as it was and the opening fails with kStoreMigrationFailed.
using MigrationBlock = std::function<void(Migration& migration, uint64_t oldSchemaVersion)>;

// Where a database lives and which schema version it has. The default configuration (per
// application context) is what Database::openDefault() opens; without one set it is
// "default.realm" in Documents with schema version 0.
struct Configuration {
    std::string path;
    uint64_t schemaVersion = 0;
    MigrationBlock migration;
    // The record classes of this file. Empty: any class, each table made on first use.
    // Otherwise using another class with this file is an error.
    std::vector<const Schema*> classes;

    static Configuration defaultConfiguration();
    static void setDefaultConfiguration(Configuration configuration);
};

}  // namespace plat::store
