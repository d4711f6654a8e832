#include "platform/store/Database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/store/Migration.h"

namespace plat::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Connections kept per file; unused ones beyond this are closed.
constexpr size_t kMaxIdleConnections = 16;

std::string q(const std::string& id) {
    return "\"" + id + "\"";
}

Error storeError(long code, std::string message) {
    return Error(kStoreErrorDomain, code, std::move(message));
}

std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) {
        return path;
    }
    return paths::join(cwd, path);
}

// RAII reset of a cached statement.
struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
        if (s) {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    }
};

int bindValue(sqlite3_stmt* s, int i, const Value& v) {
    switch (v.index()) {
        case 0:
            return sqlite3_bind_null(s, i);
        case 1:
            return sqlite3_bind_int64(s, i, std::get<int64_t>(v));
        case 2:
            return sqlite3_bind_double(s, i, std::get<double>(v));
        case 3: {
            const auto& t = std::get<std::string>(v);
            return sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
        default: {
            const auto& b = std::get<Bytes>(v);
            if (b.empty()) {
                return sqlite3_bind_zeroblob(s, i, 0);
            }
            return sqlite3_bind_blob64(s, i, b.data(), b.size(), SQLITE_STATIC);
        }
    }
}

Value column(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(s, i);
        case SQLITE_FLOAT:
            return sqlite3_column_double(s, i);
        case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            return std::string(p, size_t(sqlite3_column_bytes(s, i)));
        }
        case SQLITE_BLOB: {
            auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
            return Bytes(p, p + sqlite3_column_bytes(s, i));
        }
        default:
            return Null{};
    }
}

const char* columnType(FieldType t) {
    switch (t) {
        case FieldType::Integer:
            return "INTEGER";
        case FieldType::Bool:
            return "BOOLEAN";
        case FieldType::Double:
            return "REAL";
        case FieldType::Text:
            return "TEXT";
        case FieldType::OptionalText:
            return "TEXT";
        case FieldType::Data:
            return "BLOB";
    }
    return "BLOB";
}

bool columnNotNull(FieldType t) {
    return t != FieldType::OptionalText && t != FieldType::Data;
}

std::string columnDef(const FieldSpec& f) {
    std::string d = q(f.name) + " " + columnType(f.type);
    switch (f.type) {
        case FieldType::Text:
            d += " NOT NULL DEFAULT ''";
            break;
        case FieldType::Integer:
        case FieldType::Bool:
        case FieldType::Double:
            d += " NOT NULL DEFAULT 0";
            break;
        default:
            break;
    }
    return d;
}

Value typeDefault(FieldType t) {
    switch (t) {
        case FieldType::Text:
            return std::string();
        case FieldType::Integer:
        case FieldType::Bool:
            return int64_t(0);
        case FieldType::Double:
            return 0.0;
        default:
            return Null{};
    }
}

}  // namespace

// --- per-context registry of open files ---------------------------------------------------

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

namespace {

class StoreRegistry {
  public:
    // Files hold their connections and connections hold their file: break that here.
    ~StoreRegistry() {
        for (auto& [path, f] : files) {
            std::map<std::thread::id, std::shared_ptr<Database>> conns;
            {
                std::lock_guard lock(f->mutex);
                conns.swap(f->connections);
            }
        }
    }

    std::mutex mutex;
    std::optional<Configuration> defaultConfiguration;
    std::map<std::string, std::shared_ptr<Database::FileState>> files;

    std::shared_ptr<Database::FileState> file(const std::string& path) {
        std::lock_guard lock(mutex);
        auto& f = files[path];
        if (!f) {
            f = std::make_shared<Database::FileState>();
            f->path = path;
        }
        return f;
    }
};

StoreRegistry& registry() {
    return AppContext::current().singleton<StoreRegistry>();
}

// Opens a connection with the settings every connection uses.
Result<sqlite3*> openConnection(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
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

// Result of looking at an existing file before using it.
struct Check {
    bool usable = false;
    bool moveAside = false;  // the file is not usable and will never become so
    long code = 0;
    std::string reason;
    int64_t storedVersion = 0;
};

int64_t pragmaInt(sqlite3* db, const char* sql, int* rc) {
    sqlite3_stmt* s = nullptr;
    *rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    int64_t v = 0;
    if (*rc == SQLITE_OK) {
        *rc = sqlite3_step(s);
        if (*rc == SQLITE_ROW) {
            v = sqlite3_column_int64(s, 0);
            *rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(s);
    return v;
}

bool isDamage(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_CANTOPEN ||
           primary == SQLITE_READONLY || primary == SQLITE_PERM;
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

}  // namespace

Configuration Configuration::defaultConfiguration() {
    StoreRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.defaultConfiguration) {
        return *r.defaultConfiguration;
    }
    Configuration c;
    c.path = paths::join(paths::documents(), "default.realm");
    return c;
}

void Configuration::setDefaultConfiguration(Configuration configuration) {
    StoreRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.defaultConfiguration = std::move(configuration);
}

// --- opening ------------------------------------------------------------------------------

Result<std::shared_ptr<Database>> Database::openDefault() {
    return open(Configuration::defaultConfiguration());
}

Result<std::shared_ptr<Database>> Database::open(const Configuration& configuration) {
    if (configuration.path.empty()) {
        return storeError(kStoreOpenFailed, "no database file given");
    }
    Configuration config = configuration;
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
    if (file->prepared && file->version == config.schemaVersion) {
        auto it = file->connections.find(tid);
        if (it != file->connections.end()) {
            return it->second;
        }
        // Close connections nobody holds before opening another.
        if (file->connections.size() >= kMaxIdleConnections) {
            for (auto c = file->connections.begin(); c != file->connections.end();) {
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
        check.moveAside = files::exists(config.path);
    }
    if (!check.usable) {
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
        for (const char* ext : {"-wal", "-shm"}) {
            if (files::exists(config.path + ext)) {
                files::moveAside(config.path + ext, tag);
            }
        }
        Recovery rec{config.path, *moved, reason};
        file->recovery = rec;
        file->connections.clear();
        file->ready.clear();
        plat::logf("database %s could not be opened (%s); moved to %s and started anew",
                   config.path.c_str(), check.reason.c_str(), moved->c_str());
        recovered = rec;
        st = prepareFileMode(config.path);
        if (!st) {
            return st.error();
        }
        conn = openConnection(config.path);
        if (!conn) {
            return conn.error();
        }
        check = checkFile(*conn, config.schemaVersion);
        if (!check.usable) {
            sqlite3_close(*conn);
            return storeError(check.code, config.path + ": " + check.reason);
        }
    }

    auto db = std::make_shared<Database>(file, config, *conn);
    // Schema work for the listed classes and the migration step, in one transaction.
    st = db->beginWrite();
    if (!st) {
        return st.error();
    }
    int rc = 0;
    bool isNew = pragmaInt(db->db_,
                           "SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                           "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                           &rc) == 0;
    const uint64_t stored = uint64_t(check.storedVersion);
    const bool migrating = !isNew && stored < config.schemaVersion;
    std::vector<const Schema*> touched = config.classes;
    for (const Schema* s : config.classes) {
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
            st = m.failure();
        } catch (const std::exception& e) {
            st = storeError(kStoreMigrationFailed, std::string("the step threw: ") + e.what());
        } catch (...) {
            st = storeError(kStoreMigrationFailed, "the step threw");
        }
        for (const Schema* s : m.touched()) {
            if (std::find(touched.begin(), touched.end(), s) == touched.end()) {
                touched.push_back(s);
            }
        }
    }
    if (st && migrating) {
        for (const Schema* s : touched) {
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
    if (st) {
        st = db->commitWrite();
    } else {
        db->cancelWrite();
    }
    if (!st) {
        Error e = st.error();
        if (migrating) {
            e = storeError(kStoreMigrationFailed, "migration of " + config.path + " from version " +
                                                      std::to_string(stored) + " to " +
                                                      std::to_string(config.schemaVersion) +
                                                      " failed: " + e.message);
        }
        plat::logf("realm error : %s", e.message.c_str());
        return e;
    }
    for (const Schema* s : touched) {
        file->ready.insert(s);
        db->ready_.insert(s);
    }
    file->prepared = true;
    file->version = config.schemaVersion;
    file->connections.clear();
    file->connections[tid] = db;
    return db;
}

Database::Database(std::shared_ptr<FileState> file, Configuration config, sqlite3* db)
    : file_(std::move(file)), config_(std::move(config)), db_(db) {}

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
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    } else if (!pendingReady_.empty()) {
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
    if (!inWrite_) {
        return Status::success();  // the block cancelled
    }
    return commitWrite();
}

// --- schema ---------------------------------------------------------------------------------

Status Database::ensureClass(const Schema& schema, bool create, bool* absent) {
    if (absent) {
        *absent = false;
    }
    if (ready_.count(&schema)) {
        return Status::success();
    }
    if (!config_.classes.empty() && std::find(config_.classes.begin(), config_.classes.end(),
                                              &schema) == config_.classes.end()) {
        return storeError(kStoreInvalidQuery,
                          "class " + schema.className() + " is not part of " + config_.path);
    }
    {
        std::lock_guard lock(file_->mutex);
        if (file_->ready.count(&schema)) {
            ready_.insert(&schema);
            return Status::success();
        }
    }
    // Look first without taking the write lock: usually the table is in shape already.
    auto plan = planTable(schema, false);
    if (!plan) {
        return plan.error();
    }
    auto markReady = [&] {
        std::lock_guard lock(file_->mutex);
        file_->ready.insert(&schema);
        ready_.insert(&schema);
    };
    if (plan->steps.empty()) {
        markReady();
        return Status::success();
    }
    if (!plan->exists && !create && absent) {
        *absent = true;  // nothing stored yet; a read needs no table
        return Status::success();
    }
    if (inWrite_) {
        Status st = applyPlan(*plan);
        if (st) {
            pendingReady_.insert(&schema);  // ready once the transaction commits
        }
        return st;
    }
    Status st = beginWrite();
    if (!st) {
        return st;
    }
    plan = planTable(schema, false);  // again, now that no one else can change it
    st = plan ? applyPlan(*plan) : Status(plan.error());
    if (st) {
        st = commitWrite();
    } else {
        cancelWrite();
    }
    if (st) {
        markReady();
    }
    return st;
}

Status Database::syncTable(const Schema& schema, bool dropRemoved) {
    auto plan = planTable(schema, dropRemoved);
    return plan ? applyPlan(*plan) : Status(plan.error());
}

Status Database::applyPlan(const TablePlan& plan) {
    for (const auto& step : plan.steps) {
        if (!step.value) {
            Status st = exec(step.sql);
            if (!st) {
                return storeError(kStoreMigrationFailed, st.error().message);
            }
            continue;
        }
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, step.sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            return sqliteError(kStoreMigrationFailed, "cannot change a table");
        }
        bindValue(s, 1, *step.value);
        int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) {
            return sqliteError(kStoreMigrationFailed, "cannot change a table");
        }
    }
    return Status::success();
}

Result<Database::TablePlan> Database::planTable(const Schema& schema, bool dropRemoved) {
    TablePlan plan;
    const std::string t = q(schema.className());
    struct Col {
        std::string type;
        bool notNull;
    };
    std::map<std::string, Col> existing;
    {
        sqlite3_stmt* s = nullptr;
        const char* sql = "SELECT name, upper(type), \"notnull\" FROM pragma_table_info(?1)";
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
            return sqliteError(kStoreMigrationFailed,
                               "cannot read the table of " + schema.className());
        }
        sqlite3_bind_text(s, 1, schema.className().c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW) {
            auto n = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            auto ty = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
            existing[n ? n : ""] = Col{ty ? ty : "", sqlite3_column_int(s, 2) != 0};
        }
        sqlite3_finalize(s);
    }
    plan.exists = !existing.empty();
    if (!plan.exists) {
        std::string sql = "CREATE TABLE " + t + "(\"_id\" INTEGER PRIMARY KEY AUTOINCREMENT";
        for (auto& f : schema.fields()) {
            sql += "," + columnDef(f);
        }
        sql += ")";
        plan.steps.push_back({sql, std::nullopt});
    } else {
        for (size_t i = 0; i < schema.fields().size(); ++i) {
            const FieldSpec& f = schema.fields()[i];
            auto it = existing.find(f.name);
            if (it == existing.end()) {
                plan.steps.push_back(
                    {"ALTER TABLE " + t + " ADD COLUMN " + columnDef(f), std::nullopt});
                // Records stored before get the declared default (bound, never spliced).
                const Value& def = schema.defaults()[i];
                if (def != typeDefault(f.type)) {
                    plan.steps.push_back({"UPDATE " + t + " SET " + q(f.name) + "=?1", def});
                }
            } else if (it->second.type != columnType(f.type) ||
                       it->second.notNull != columnNotNull(f.type)) {
                return storeError(kStoreMigrationFailed,
                                  "field " + schema.className() + "." + f.name + " is stored as " +
                                      it->second.type + (it->second.notNull ? " NOT NULL" : "") +
                                      " but declared " + fieldTypeName(f.type) +
                                      "; such a change is not supported");
            }
        }
    }

    // Indexes: "<class>__pk__<field>" (unique) and "<class>__ix__<field>".
    std::map<std::string, std::string> wanted;
    for (auto& f : schema.fields()) {
        if (f.flags & kPrimaryKey) {
            std::string n = schema.className() + "__pk__" + f.name;
            wanted[n] = "CREATE UNIQUE INDEX " + q(n) + " ON " + t + "(" + q(f.name) + ")";
        } else if (f.flags & kIndexed) {
            std::string n = schema.className() + "__ix__" + f.name;
            wanted[n] = "CREATE INDEX " + q(n) + " ON " + t + "(" + q(f.name) + ")";
        }
    }
    std::set<std::string> present;
    if (plan.exists) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT name FROM pragma_index_list(?1)", -1, &s, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(s, 1, schema.className().c_str(), -1, SQLITE_TRANSIENT);
            std::string prefix = schema.className() + "__";
            while (sqlite3_step(s) == SQLITE_ROW) {
                auto n = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
                std::string name = n ? n : "";
                if (name.compare(0, prefix.size(), prefix) != 0) {
                    continue;
                }
                if (wanted.count(name)) {
                    present.insert(name);
                } else {
                    plan.steps.push_back({"DROP INDEX " + q(name), std::nullopt});
                }
            }
        }
        sqlite3_finalize(s);
    }
    for (auto& [n, sql] : wanted) {
        if (!present.count(n)) {
            plan.steps.push_back({sql, std::nullopt});
        }
    }
    if (dropRemoved) {
        for (auto& [name, col] : existing) {
            if (name != "_id" && schema.fieldIndex(name) < 0) {
                plan.steps.push_back(
                    {"ALTER TABLE " + t + " DROP COLUMN " + q(name), std::nullopt});
            }
        }
    }
    return plan;
}

// --- changes --------------------------------------------------------------------------------

Status Database::addRecord(const Schema& schema, Object& record, bool update,
                           const std::vector<std::string_view>* onlyFields) {
    Status st = ensureClass(schema, true, nullptr);
    if (!st) {
        return st;
    }
    if (update && schema.primaryKey() < 0) {
        return storeError(kStoreInvalidQuery,
                          "class " + schema.className() + " has no primary key to update by");
    }
    std::string customSql;
    const std::string* sql = update ? &schema.sql().upsert : &schema.sql().insert;
    if (update && onlyFields) {
        std::string sets;
        for (auto name : *onlyFields) {
            int idx = schema.fieldIndex(name);
            if (idx < 0) {
                return storeError(
                    kStoreInvalidQuery,
                    "class " + schema.className() + " has no field \"" + std::string(name) + "\"");
            }
            if (idx == schema.primaryKey()) {
                continue;
            }
            const std::string c = q(std::string(name));
            sets += (sets.empty() ? "" : ",") + c + "=excluded." + c;
        }
        const std::string& up = schema.sql().upsert;
        customSql = up.substr(0, up.find(" DO ") + 4) +
                    (sets.empty() ? std::string("NOTHING") : "UPDATE SET " + sets) +
                    " RETURNING \"_id\"";
        sql = &customSql;
    }
    Error err;
    sqlite3_stmt* s = prepare(*sql, &err);
    if (!s) {
        return err;
    }
    Reset reset{s};
    std::vector<Value> values;
    values.reserve(schema.fields().size());
    for (auto& f : schema.fields()) {
        values.push_back(f.get(record));
    }
    for (size_t i = 0; i < values.size(); ++i) {
        bindValue(s, int(i + 1), values[i]);
    }
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        record.storeId_ = sqlite3_column_int64(s, 0);
        return Status::success();
    }
    if (rc == SQLITE_DONE && update) {
        // Conflict with nothing to update: the stored record is unchanged; find its identity.
        int64_t id = 0;
        readByKey(schema, values[size_t(schema.primaryKey())],
                  [&](int64_t rowId, const std::vector<Value>&) { id = rowId; });
        record.storeId_ = id;
        return Status::success();
    }
    if ((rc & 0xff) == SQLITE_CONSTRAINT && schema.primaryKey() >= 0) {
        return storeError(kStoreDuplicateKey, "a " + schema.className() + " with primary key " +
                                                  describe(values[size_t(schema.primaryKey())]) +
                                                  " is stored already (" + sqlite3_errmsg(db_) +
                                                  ")");
    }
    return sqliteError(kStoreWriteFailed, "cannot store a " + schema.className());
}

Status Database::updateById(const Schema& schema, const Object& record, int64_t id) {
    Error err;
    sqlite3_stmt* s = prepare(schema.sql().update, &err);
    if (!s) {
        return err;
    }
    Reset reset{s};
    std::vector<Value> values;
    for (auto& f : schema.fields()) {
        values.push_back(f.get(record));
    }
    for (size_t i = 0; i < values.size(); ++i) {
        bindValue(s, int(i + 1), values[i]);
    }
    sqlite3_bind_int64(s, int(values.size() + 1), id);
    if (sqlite3_step(s) != SQLITE_DONE) {
        return sqliteError(kStoreWriteFailed, "cannot update a " + schema.className());
    }
    return Status::success();
}

Status Database::removeRecord(const Schema& schema, const Object& record) {
    bool absent = false;
    Status st = ensureClass(schema, false, &absent);
    if (!st) {
        return st;
    }
    if (absent) {
        return storeError(kStoreNotFound, "the " + schema.className() + " is not stored");
    }
    Error err;
    sqlite3_stmt* s;
    if (record.storeId() != 0) {
        s = prepare(schema.sql().deleteById, &err);
        if (s) {
            sqlite3_bind_int64(s, 1, record.storeId());
        }
    } else if (schema.primaryKey() >= 0) {
        s = prepare(schema.sql().deleteByKey, &err);
        if (s) {
            Value key = schema.primaryKeyField()->get(record);
            Reset reset{s};
            bindValue(s, 1, key);
            if (sqlite3_step(s) != SQLITE_DONE) {
                return sqliteError(kStoreWriteFailed, "cannot delete a " + schema.className());
            }
            return sqlite3_changes(db_) > 0
                       ? Status::success()
                       : Status(storeError(kStoreNotFound,
                                           "the " + schema.className() + " is not stored"));
        }
    } else {
        return storeError(kStoreNotFound, "the " + schema.className() + " was never stored");
    }
    if (!s) {
        return err;
    }
    Reset reset{s};
    if (sqlite3_step(s) != SQLITE_DONE) {
        return sqliteError(kStoreWriteFailed, "cannot delete a " + schema.className());
    }
    if (sqlite3_changes(db_) == 0) {
        return storeError(kStoreNotFound, "the " + schema.className() + " is not stored");
    }
    return Status::success();
}

Status Database::removeWhere(const Schema& schema, const Predicate* where) {
    bool absent = false;
    Status st = ensureClass(schema, false, &absent);
    if (!st) {
        return st;
    }
    std::string sql = "DELETE FROM " + q(schema.className());
    std::vector<Value> params;
    if (where) {
        std::string cond, error;
        if (!where->compile(schema, cond, params, error)) {
            reportQueryError(error);
            return storeError(kStoreInvalidQuery, error);
        }
        sql += " WHERE " + cond;
    }
    if (absent) {
        return Status::success();  // nothing stored, nothing to delete
    }
    Error err;
    sqlite3_stmt* s = prepare(sql, &err);
    if (!s) {
        return err;
    }
    Reset reset{s};
    for (size_t i = 0; i < params.size(); ++i) {
        bindValue(s, int(i + 1), params[i]);
    }
    if (sqlite3_step(s) != SQLITE_DONE) {
        return sqliteError(kStoreWriteFailed, "cannot delete " + schema.className() + " records");
    }
    return Status::success();
}

Status Database::deleteAll() {
    std::vector<std::string> tables;
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_,
                               "SELECT name FROM sqlite_master WHERE type='table' AND name NOT "
                               "LIKE 'sqlite\\_%' ESCAPE '\\'",
                               -1, &s, nullptr) != SQLITE_OK) {
            return sqliteError(kStoreWriteFailed, "cannot list the classes");
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        }
        sqlite3_finalize(s);
    }
    const bool own = !inWrite_;
    if (own) {
        Status st = beginWrite();
        if (!st) {
            return st;
        }
    }
    Status st;
    for (auto& t : tables) {
        // Table names come from the file; quote them as identifiers.
        std::string quoted = "\"";
        for (char c : t) {
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        quoted += "\"";
        if (!(st = exec("DELETE FROM " + quoted))) {
            break;
        }
    }
    if (own) {
        if (st) {
            st = commitWrite();
        } else {
            cancelWrite();
        }
    }
    return st;
}

// --- reads ----------------------------------------------------------------------------------

bool Database::select(const Schema& schema, const Selection& sel, const RowFn& row) {
    bool absent = false;
    Status st = ensureClass(schema, false, &absent);
    if (!st) {
        reportQueryError(st.error().message);
        return false;
    }
    std::string sql = schema.sql().selectAll;
    std::vector<Value> params;
    if (sel.where) {
        std::string cond, error;
        if (!sel.where->compile(schema, cond, params, error)) {
            reportQueryError(error);
            return false;
        }
        sql += " WHERE " + cond;
    }
    sql += " ORDER BY ";
    for (auto& [name, asc] : sel.sort) {
        if (schema.fieldIndex(name) < 0) {
            reportQueryError("class " + schema.className() + " has no field \"" + name + "\"");
            return false;
        }
        sql += q(name) + (asc ? " ASC," : " DESC,");
    }
    sql += "\"_id\"";
    if (sel.limit >= 0) {
        sql += " LIMIT " + std::to_string(sel.limit);
    }
    if (absent) {
        return true;  // the query is valid; nothing is stored yet
    }
    Error err;
    sqlite3_stmt* s = prepare(sql, &err);
    if (!s) {
        reportQueryError(err.message);
        return false;
    }
    Reset reset{s};
    for (size_t i = 0; i < params.size(); ++i) {
        bindValue(s, int(i + 1), params[i]);
    }
    const int n = int(schema.fields().size());
    std::vector<Value> values(static_cast<size_t>(n));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        int64_t id = sqlite3_column_int64(s, 0);
        for (int i = 0; i < n; ++i) {
            values[size_t(i)] = column(s, i + 1);
        }
        row(id, values);
    }
    if (rc != SQLITE_DONE) {
        reportQueryError(sqliteError(kStoreInvalidQuery, "query failed").message);
        return false;
    }
    return true;
}

int64_t Database::count(const Schema& schema, const Predicate* where) {
    bool absent = false;
    Status st = ensureClass(schema, false, &absent);
    if (!st) {
        reportQueryError(st.error().message);
        return 0;
    }
    std::string sql = "SELECT count(*) FROM " + q(schema.className());
    std::vector<Value> params;
    if (where) {
        std::string cond, error;
        if (!where->compile(schema, cond, params, error)) {
            reportQueryError(error);
            return 0;
        }
        sql += " WHERE " + cond;
    }
    if (absent) {
        return 0;
    }
    Error err;
    sqlite3_stmt* s = prepare(sql, &err);
    if (!s) {
        reportQueryError(err.message);
        return 0;
    }
    Reset reset{s};
    for (size_t i = 0; i < params.size(); ++i) {
        bindValue(s, int(i + 1), params[i]);
    }
    return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
}

bool Database::readByKey(const Schema& schema, const Value& key, const RowFn& row) {
    bool absent = false;
    Status st = ensureClass(schema, false, &absent);
    if (!st) {
        reportQueryError(st.error().message);
        return false;
    }
    if (schema.primaryKey() < 0) {
        reportQueryError("class " + schema.className() + " has no primary key");
        return false;
    }
    if (absent) {
        return false;
    }
    Error err;
    sqlite3_stmt* s = prepare(schema.sql().selectByKey, &err);
    if (!s) {
        reportQueryError(err.message);
        return false;
    }
    Reset reset{s};
    bindValue(s, 1, key);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        const int n = int(schema.fields().size());
        std::vector<Value> values(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            values[size_t(i)] = column(s, i + 1);
        }
        row(sqlite3_column_int64(s, 0), values);
        return true;
    }
    if (rc != SQLITE_DONE) {
        reportQueryError(sqliteError(kStoreInvalidQuery, "lookup failed").message);
    }
    return false;
}

bool Database::recordExists(const Schema& schema, const Object& record) {
    bool absent = false;
    if (record.storeId() == 0 || !ensureClass(schema, false, &absent) || absent) {
        return false;
    }
    Error err;
    sqlite3_stmt* s = prepare(schema.sql().exists, &err);
    if (!s) {
        return false;
    }
    Reset reset{s};
    sqlite3_bind_int64(s, 1, record.storeId());
    return sqlite3_step(s) == SQLITE_ROW;
}

// --- migration ------------------------------------------------------------------------------

Value OldObject::operator[](const std::string& field) const {
    auto it = values_.find(field);
    return it == values_.end() ? Value(Null{}) : it->second;
}

Status Migration::enumerate(const Schema& schema, const Visit& visit) {
    // The first failure fails the whole migration, whatever the step does with it.
    auto fail = [this](Status st) {
        if (failure_) {
            failure_ = st;
        }
        return st;
    };
    Status st = db_.syncTable(schema, false);
    if (!st) {
        return fail(st);
    }
    if (std::find(touched_.begin(), touched_.end(), &schema) == touched_.end()) {
        touched_.push_back(&schema);
    }
    // Read everything first: the visits write to the same table.
    struct Row {
        int64_t id;
        OldObject old;
        std::vector<Value> values;
    };
    std::vector<Row> rows;
    sqlite3_stmt* s = nullptr;
    std::string sql = "SELECT * FROM \"" + schema.className() + "\" ORDER BY \"_id\"";
    if (sqlite3_prepare_v2(db_.db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        return fail(db_.sqliteError(kStoreMigrationFailed, "cannot read " + schema.className()));
    }
    int n = sqlite3_column_count(s);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        Row r;
        r.values.resize(schema.fields().size());
        for (int i = 0; i < n; ++i) {
            std::string name = sqlite3_column_name(s, i);
            Value v = column(s, i);
            if (name == "_id") {
                r.id = std::get<int64_t>(v);
                continue;
            }
            int idx = schema.fieldIndex(name);
            if (idx >= 0) {
                r.values[size_t(idx)] = v;
            }
            r.old.values_[name] = std::move(v);
        }
        rows.push_back(std::move(r));
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
        return fail(db_.sqliteError(kStoreMigrationFailed, "cannot read " + schema.className()));
    }
    for (auto& r : rows) {
        if (!(st = visit(r.old, r.id, r.values))) {
            return fail(st);
        }
    }
    return Status::success();
}

}  // namespace plat::store
