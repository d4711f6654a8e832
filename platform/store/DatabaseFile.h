#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "platform/foundation/Result.h"

// The file under a database: its absolute path, its mode, the settings of every connection to
// it, and the look at its contents before a context first uses it. Internal to platform/store.
namespace plat::store::detail {

// The path made absolute against the working directory.
std::string absolute(const std::string& path);

// Opens a connection with the settings every connection uses.
Result<sqlite3*> openConnection(const std::string& path);

// Result of looking at an existing file before using it.
struct Check {
    bool usable = false;
    bool moveAside = false;  // the file is not usable and will never become so
    long code = 0;
    std::string reason;
    int64_t storedVersion = 0;
};

// A one-value pragma or query; *rc is SQLite's result (SQLITE_OK when it answered).
int64_t pragmaInt(sqlite3* db, const char* sql, int* rc);

// Switches the connection to write-ahead logging, checks the file's integrity and compares its
// schema version with the wanted one.
Check checkFile(sqlite3* db, uint64_t wantedVersion);

// Creates the file with mode 0600 (SQLite would follow the umask), or tightens an existing one.
Status prepareFileMode(const std::string& path);

}  // namespace plat::store::detail
