/*
 * Prepares a database file for use and judges whether its contents can be used. The opening code
 * first calls prepareFileMode(), then openConnection(), then checkFile() with the wanted schema
 * version. The resulting Check separates a file to be moved aside from a failure that may pass,
 * such as a lock held elsewhere. Nothing here moves or deletes a file, and the caller owns the
 * returned connection.
 */
#include "platform/store/DatabaseFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/Paths.h"
#include "platform/store/Database.h"
#include "platform/store/StoreSqlite.h"

namespace plat::store::detail {

namespace {

// How long SQLite keeps retrying on a locked file before a call fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// "/data/a.db" gives "/data", "/a.db" gives "/" and "a.db" gives ".".
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Decides on the primary code in the low byte, as extended codes are on. Codes not listed, such as
// SQLITE_BUSY, SQLITE_IOERR or SQLITE_FULL, leave the file where it is.
bool isDamage(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_CANTOPEN ||
           primary == SQLITE_READONLY || primary == SQLITE_PERM;
}

}  // namespace

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char cwd[4096];
    // If the working directory cannot be read, the path stays relative.
    if (!::getcwd(cwd, sizeof cwd)) {
        return path;
    }
    return paths::join(cwd, path);
}

// Opens a connection with the settings every connection uses.
Result<sqlite3*> openConnection(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // SQLite usually hands out a handle even when opening fails, and it must be closed.
        // Closing null does nothing, but the message has to be read before this.
        sqlite3_close(db);
        return Error(kStoreErrorDomain, kStoreOpenFailed,
                     "cannot open " + path + ": " + msg + " (" + std::to_string(rc) + ")");
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF;", nullptr, nullptr,
                 nullptr);
    return db;
}

int64_t pragmaInt(sqlite3* db, const char* sql, int* rc) {
    sqlite3_stmt* s = nullptr;
    *rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    int64_t v = 0;
    if (*rc == SQLITE_OK) {
        *rc = sqlite3_step(s);
        // A statement that yields no row leaves *rc at SQLITE_DONE, so callers comparing with
        // SQLITE_OK take it as a failure, not as the value 0.
        if (*rc == SQLITE_ROW) {
            v = sqlite3_column_int64(s, 0);
            *rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(s);
    return v;
}

Check checkFile(sqlite3* db, uint64_t wantedVersion) {
    Check c;
    // Switching to write-ahead logging reads the header: a file that is not a database fails.
    char* err = nullptr;
    int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        c.reason = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        c.moveAside = isDamage(rc);
        c.code = c.moveAside ? kStoreCorrupt : kStoreOpenFailed;
        return c;
    }
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s, nullptr);
    std::string verdict;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            auto t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            verdict = t ? t : "";
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(s);
    // quick_check answers with the single row "ok" for a sound file; otherwise its first row
    // describes a problem. So a query that ran but gave another verdict means damage, while a
    // query that failed is judged by its code.
    if (rc != SQLITE_OK || verdict != "ok") {
        c.reason = rc != SQLITE_OK ? sqlite3_errstr(rc) : "integrity check: " + verdict;
        c.moveAside = rc == SQLITE_OK || isDamage(rc);
        c.code = c.moveAside ? kStoreCorrupt : kStoreOpenFailed;
        return c;
    }
    c.storedVersion = pragmaInt(db, "PRAGMA user_version", &rc);
    if (rc != SQLITE_OK) {
        c.reason = sqlite3_errstr(rc);
        c.code = kStoreOpenFailed;
        return c;
    }
    // With wanted version 2, a stored 3 is refused as newer, while 2 and 1 pass; the older one is
    // left for the caller to migrate. A negative number is refused before the cast would turn it
    // into a huge one.
    if (c.storedVersion < 0 || uint64_t(c.storedVersion) > wantedVersion) {
        c.reason = "written with schema version " + std::to_string(c.storedVersion) +
                   ", later than " + std::to_string(wantedVersion);
        c.moveAside = true;
        c.code = kStoreNewerSchema;
        return c;
    }
    c.usable = true;
    return c;
}

// Creates the file with mode 0600 (SQLite would follow the umask), or tightens an existing one.
Status prepareFileMode(const std::string& path) {
    // The open below creates the file but not its folders, so they must exist first.
    if (!paths::makeDirectories(parentOf(path), 0700)) {
        return storeError(kStoreOpenFailed, "cannot create the folder of " + path);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    // Companion files take the database file's mode; tighten left-overs too.
    for (const char* ext : {"-wal", "-shm"}) {
        ::chmod((path + ext).c_str(), 0600);
    }
    return Status::success();
}

}  // namespace plat::store::detail
