/*
 * Opens databases and hands each thread its own connection. open() finds the shared FileState for
 * the absolute path, and openLocked() works under that state's mutex. If the file is already
 * prepared at the wanted version, it returns or adds a connection. Otherwise it checks the file,
 * moves an unusable one aside and starts a new one, then runs schema changes and the migration
 * step in one transaction. The FileState is marked prepared only after that transaction commits,
 * so a failed opening is tried in full again next time.
 */
#include <sqlite3.h>

#include <algorithm>
#include <exception>

#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/store/Database.h"
#include "platform/store/DatabaseFile.h"
#include "platform/store/FileState.h"
#include "platform/store/Migration.h"
#include "platform/store/StoreRegistry.h"
#include "platform/store/StoreSqlite.h"

namespace plat::store {

using namespace detail;

namespace {

// Connections kept per file; unused ones beyond this are closed.
constexpr size_t kMaxIdleConnections = 16;

}  // namespace

// --- opening ------------------------------------------------------------------------------

Result<std::shared_ptr<Database>> Database::openDefault() {
    return open(Configuration::defaultConfiguration());
}

Result<std::shared_ptr<Database>> Database::open(const Configuration& configuration) {
    if (configuration.path.empty()) {
        return storeError(kStoreOpenFailed, "no database file given");
    }
    Configuration config = configuration;
    // Relative and absolute spellings of one path must lead to the same shared state; otherwise
    // the file would be prepared twice.
    config.path = absolute(config.path);
    auto file = registry().file(config.path);
    std::optional<Recovery> recovered;
    auto result = openLocked(file, config, recovered);
    // Told after the file's lock is released, so an observer may open the database itself.
    if (recovered) {
        NotificationCenter::defaultCenter().post(kStoreFileMovedAsideNotification, {},
                                                 Dict{{"path", recovered->path},
                                                      {"movedTo", recovered->movedTo},
                                                      {"reason", recovered->reason.message}});
    }
    return result;
}

Result<std::shared_ptr<Database>> Database::openLocked(const std::shared_ptr<FileState>& file,
                                                       const Configuration& config,
                                                       std::optional<Recovery>& recovered) {
    std::lock_guard lock(file->mutex);
    auto tid = std::this_thread::get_id();
    if (file->prepared && config.schemaVersion < file->version) {
        // Never treat a file this context already uses at a later version as foreign.
        return storeError(kStoreNewerSchema, config.path + " is open with schema version " +
                                                 std::to_string(file->version) + ", not " +
                                                 std::to_string(config.schemaVersion));
    }
    // Only an equal version takes this short way. A higher one falls through to the check and
    // migration below, even when the file is in use.
    if (file->prepared && file->version == config.schemaVersion) {
        auto it = file->connections.find(tid);
        if (it != file->connections.end()) {
            // The thread gets its earlier connection with the configuration that one was opened
            // with; a different migration or class list in config has no effect here.
            return it->second;
        }
        // Close connections nobody holds before opening another.
        if (file->connections.size() >= kMaxIdleConnections) {
            for (auto c = file->connections.begin(); c != file->connections.end();) {
                // A use count of 1 means that only this map holds the connection, and erasing it
                // closes the database. The limit is soft: with 16 connections all in use, none is
                // dropped and a 17th is still opened.
                c = c->second.use_count() == 1 ? file->connections.erase(c) : std::next(c);
            }
        }
        auto conn = openConnection(config.path);
        if (!conn) {
            return conn.error();
        }
        auto db = std::make_shared<Database>(file, config, *conn);
        file->connections[tid] = db;
        return db;
    }

    // First opening in this context (or a new schema version): check, recover, migrate.
    Status st = prepareFileMode(config.path);
    if (!st) {
        return st.error();
    }
    auto conn = openConnection(config.path);
    Check check;
    if (conn) {
        check = checkFile(*conn, config.schemaVersion);
    } else {
        check.reason = conn.error().message;
        check.code = kStoreOpenFailed;
        // Without a connection there is no result code to judge by, so an existing file is set
        // aside, while a missing one leaves a plain error.
        check.moveAside = files::exists(config.path);
    }
    if (!check.usable) {
        // The raw handle has no owner until a Database is made from it, so it must be closed here,
        // and before the file is renamed. If opening failed, openConnection() has closed it
        // already.
        if (conn) {
            sqlite3_close(*conn);
        }
        Error reason = storeError(check.code, config.path + ": " + check.reason);
        if (!check.moveAside) {
            plat::logf("realm error : %s", reason.message.c_str());
            return reason;
        }
        const char* tag = check.code == kStoreNewerSchema ? "newer" : "corrupt";
        auto moved = files::moveAside(config.path, tag);
        if (!moved) {
            plat::logf("cannot move the database file aside: %s", moved.error().message.c_str());
            return reason;
        }
        // The old log must leave with its file, since SQLite could otherwise take it for the log
        // of the new one. Closing the last connection normally removes both companions, hence the
        // check.
        for (const char* ext : {"-wal", "-shm"}) {
            if (files::exists(config.path + ext)) {
                files::moveAside(config.path + ext, tag);
            }
        }
        Recovery rec{config.path, *moved, reason};
        file->recovery = rec;
        // Connections made earlier still point to the moved file, and classes marked ready have no
        // table in the new one.
        file->connections.clear();
        file->ready.clear();
        plat::logf("database %s could not be opened (%s); moved to %s and started anew",
                   config.path.c_str(), check.reason.c_str(), moved->c_str());
        // Set before the remaining steps, so open() posts the notification even if starting anew
        // fails below.
        recovered = rec;
        st = prepareFileMode(config.path);
        if (!st) {
            return st.error();
        }
        conn = openConnection(config.path);
        if (!conn) {
            return conn.error();
        }
        // The new file needs this pass too, because checkFile() switches it to write-ahead
        // logging. A second failure is returned as an error, with no further move.
        check = checkFile(*conn, config.schemaVersion);
        if (!check.usable) {
            sqlite3_close(*conn);
            return storeError(check.code, config.path + ": " + check.reason);
        }
    }

    // From here the Database owns the handle, so the early returns below close it through its
    // destructor, which also rolls back an open transaction.
    auto db = std::make_shared<Database>(file, config, *conn);
    // Schema work for the listed classes and the migration step, in one transaction.
    st = db->beginWrite();
    if (!st) {
        return st.error();
    }
    int rc = 0;
    // The version cannot tell a new file from an old one, as user_version is 0 in a new file and
    // also in one stored at version 0. Having no tables does.
    bool isNew = pragmaInt(db->db_,
                           "SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                           "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                           &rc) == 0;
    const uint64_t stored = uint64_t(check.storedVersion);
    // Stored 1 and wanted 3 migrates if there are tables. An empty file skips the step and only
    // gets the version number.
    const bool migrating = !isNew && stored < config.schemaVersion;
    std::vector<const Schema*> touched = config.classes;
    for (const Schema* s : config.classes) {
        // This first pass keeps fields that are no longer declared, so the migration step can
        // still read them.
        st = db->syncTable(*s, false);
        if (!st) {
            break;
        }
    }
    if (st && migrating && config.migration) {
        Migration m(*db, stored);
        // A step that throws (say, on a value it did not expect in an old file) fails the
        // opening like any other migration error; it never escapes into the caller.
        try {
            config.migration(m, stored);
            // The step may return normally although an operation in it failed; the error is then
            // picked up from the Migration object.
            st = m.failure();
        } catch (const std::exception& e) {
            st = storeError(kStoreMigrationFailed, std::string("the step threw: ") + e.what());
        } catch (...) {
            st = storeError(kStoreMigrationFailed, "the step threw");
        }
        // Classes the step used without being listed need the final pass too. Each is added once.
        for (const Schema* s : m.touched()) {
            if (std::find(touched.begin(), touched.end(), s) == touched.end()) {
                touched.push_back(s);
            }
        }
    }
    if (st && migrating) {
        for (const Schema* s : touched) {
            // The second pass drops the undeclared fields, which is possible only now that the
            // step has read them.
            st = db->syncTable(*s, true);
            if (!st) {
                break;
            }
        }
    }
    if (st && (isNew || migrating)) {
        // The version is our own number, not outside input.
        st = db->exec("PRAGMA user_version=" + std::to_string(int64_t(config.schemaVersion)));
    }
    // Tables, migrated records and the version number commit together, so a failure at any point
    // leaves the old version with the old data.
    if (st) {
        st = db->commitWrite();
    } else {
        db->cancelWrite();
    }
    if (!st) {
        Error e = st.error();
        // While migrating, any failure, including one of the commit, is reported as
        // kStoreMigrationFailed; the original message is kept at the end.
        if (migrating) {
            e = storeError(kStoreMigrationFailed, "migration of " + config.path + " from version " +
                                                      std::to_string(stored) + " to " +
                                                      std::to_string(config.schemaVersion) +
                                                      " failed: " + e.message);
        }
        plat::logf("realm error : %s", e.message.c_str());
        return e;
    }
    // Marked only after the commit, so no connection relies on a table that was rolled back.
    for (const Schema* s : touched) {
        file->ready.insert(s);
        db->ready_.insert(s);
    }
    file->prepared = true;
    file->version = config.schemaVersion;
    // Drops the connections of the earlier version from the map. Whoever still holds one keeps it
    // alive, but the next open() on that thread gets a new one.
    file->connections.clear();
    file->connections[tid] = db;
    return db;
}

}  // namespace plat::store
