/*
 * Holds one SQLite connection: its statement cache, its error texts and its write transaction. The
 * data calls get their statements from prepare(), which keeps them by SQL text until the
 * destructor. inWrite_ mirrors whether a transaction begun by beginWrite() is open, and both
 * commitWrite() and cancelWrite() clear it. Classes gathered in pendingReady_ during a transaction
 * become known to the file's other connections only once it commits.
 */
#include "platform/store/Database.h"

#include <sqlite3.h>

#include "platform/foundation/Log.h"
#include "platform/store/FileState.h"
#include "platform/store/StoreSqlite.h"

namespace plat::store {

using namespace detail;

// --- the connection -------------------------------------------------------------------------

Database::Database(std::shared_ptr<FileState> file, Configuration config, sqlite3* db)
    : file_(std::move(file)), config_(std::move(config)), db_(db) {}

// The order matters: sqlite3_close refuses with SQLITE_BUSY while a prepared statement is left,
// and the handle would stay open.
Database::~Database() {
    if (inWrite_) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    for (auto& [sql, s] : statements_) {
        sqlite3_finalize(s);
    }
    sqlite3_close(db_);
}

std::optional<Recovery> Database::recovery() const {
    std::lock_guard lock(file_->mutex);
    return file_->recovery;
}

// --- statements -----------------------------------------------------------------------------

sqlite3_stmt* Database::prepare(const std::string& sql, Error* error) {
    // The cache owns the statement. Callers get a borrowed pointer and must not finalize it.
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
        return it->second;
    }
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                                nullptr);
    if (rc != SQLITE_OK) {
        if (error) {
            *error = sqliteError(kStoreInvalidQuery, "cannot prepare statement");
        }
        sqlite3_finalize(s);
        return nullptr;
    }
    statements_.emplace(sql, s);
    return s;
}

Status Database::exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return storeError(kStoreWriteFailed, msg + " (" + sql.substr(0, 80) + ")");
    }
    return Status::success();
}

Error Database::sqliteError(long code, const std::string& what) const {
    return storeError(code, what + ": " + sqlite3_errmsg(db_) + " (" +
                                std::to_string(sqlite3_extended_errcode(db_)) + ")");
}

void Database::reportQueryError(const std::string& what) const {
    plat::logf("store query error (%s): %s", config_.path.c_str(), what.c_str());
}

// --- transactions -------------------------------------------------------------------------

Status Database::beginWrite() {
    if (inWrite_) {
        return storeError(kStoreTransactionMisuse, "already in a write transaction");
    }
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
    // at the first change inside the block.
    Status st = exec("BEGIN IMMEDIATE");
    if (st) {
        inWrite_ = true;
    }
    return st;
}

Status Database::commitWrite() {
    if (!inWrite_) {
        return storeError(kStoreTransactionMisuse, "commit without a write transaction");
    }
    Status st = exec("COMMIT");
    if (!st) {
        // A COMMIT that fails, for example on a busy file, can leave the transaction open. Without
        // the rollback the next BEGIN would fail although inWrite_ is false.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    } else if (!pendingReady_.empty()) {
        // The shared set belongs to all connections of the file, hence the lock. On a failed
        // commit this is skipped, since tables made in the transaction are gone.
        std::lock_guard lock(file_->mutex);
        for (const Schema* s : pendingReady_) {
            file_->ready.insert(s);
            ready_.insert(s);
        }
    }
    pendingReady_.clear();
    inWrite_ = false;
    return st;
}

void Database::cancelWrite() {
    if (!inWrite_) {
        return;
    }
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    pendingReady_.clear();
    inWrite_ = false;
}

Status Database::write(const std::function<void()>& block) {
    Status st = beginWrite();
    if (!st) {
        return st;
    }
    try {
        block();
    } catch (...) {
        cancelWrite();
        throw;
    }
    // This also holds when the block called commitWrite() itself: no transaction is left to end.
    if (!inWrite_) {
        return Status::success();  // the block cancelled
    }
    return commitWrite();
}

}  // namespace plat::store
