#pragma once

#include <sqlite3.h>

#include <string>

#include "platform/foundation/Error.h"
#include "platform/store/Value.h"

// What every part of the store shares of SQLite: identifier quoting, the store's errors, the
// reset of a cached statement, and binding and reading values. Internal to platform/store.
namespace plat::store::detail {

// The identifier in double quotes (our own names only: class and field names).
std::string q(const std::string& id);
// An error in kStoreErrorDomain.
Error storeError(long code, std::string message);

// RAII reset of a cached statement.
struct Reset {
    sqlite3_stmt* s;
    ~Reset();
};

// Binds the value as parameter i (1-based); SQLite's result code.
int bindValue(sqlite3_stmt* s, int i, const Value& v);
// The value of result column i (0-based) of the current row.
Value column(sqlite3_stmt* s, int i);

}  // namespace plat::store::detail
