#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Result.h"
#include "platform/store/Configuration.h"
#include "platform/store/Predicate.h"
#include "platform/store/Schema.h"
#include "platform/store/Value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace plat::store {

template <class T>
class Query;

// Codes of errors in plat::kStoreErrorDomain ("plat.store").
enum StoreErrorCode : long {
    kStoreOpenFailed = 1,         // the file could not be opened or created
    kStoreNewerSchema = 2,        // written by a later schema version (moved aside)
    kStoreCorrupt = 3,            // not a database or damaged (moved aside)
    kStoreMigrationFailed = 4,    // the migration step or a schema change failed
    kStoreDuplicateKey = 5,       // add() of a primary key that is stored already
    kStoreInvalidQuery = 6,       // unknown field, unsuitable value, class not in the file
    kStoreWriteFailed = 7,        // the disk refused a write
    kStoreTransactionMisuse = 8,  // nested write transaction, commit without begin
    kStoreNotFound = 9,           // the record to delete is not stored
};

// Posted on the default notification center, on the opening thread, when a database file that
// could not be opened was moved aside and recreated. userInfo: "path", "movedTo", "reason".
inline constexpr const char* kStoreFileMovedAsideNotification = "plat.store.fileMovedAside";

// What happened to a file that could not be opened.
struct Recovery {
    std::string path;
    std::string movedTo;
    Error reason;
};

// One open database file, over SQLite (write-ahead log, file mode 0600, prepared statements
// with bound values only). Records are classes declared with SchemaBuilder; they are stored in
// insertion order ("store order"), which is the order of every query without a sort and the
// tie-break of sorted ones; updating a record keeps its place.
//
// Threads: open() gives each thread its own connection (and the same object again on the same
// thread); use a Database only on the thread that opened it. Connections of one file within a
// context share its schema work. Reads see committed writes of other threads.
//
// Files: the first opening of a file in an application context checks it. A file that is not
// a database, is damaged, or was written by a later schema version is moved aside (never
// deleted: "<file>.corrupt-<date>" or "<file>.newer-<date>", with its "-wal" and "-shm"
// companions), a new empty file is made, the event is logged and posted
// (kStoreFileMovedAsideNotification), and recovery() tells the caller. An older schema version
// runs the configuration's migration step in one transaction; if it fails the file is left as
// it was and open() fails.
//
// Writes: group changes in write(); outside a write transaction every change is its own
// transaction (one disk flush each). Never write a record per progress chunk.
class Database : public std::enable_shared_from_this<Database> {
  public:
    static Result<std::shared_ptr<Database>> open(const Configuration& configuration);
    static Result<std::shared_ptr<Database>> openDefault();

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const Configuration& configuration() const { return config_; }
    // Set when this file was moved aside and recreated at its first opening in this context.
    std::optional<Recovery> recovery() const;

    // --- write transactions ---
    // Runs `block` in a write transaction and commits it, unless the block calls
    // cancelWrite(). If the block throws, the transaction is rolled back and the exception
    // passes on.
    Status write(const std::function<void()>& block);
    Status beginWrite();
    Status commitWrite();
    void cancelWrite();
    bool isInWriteTransaction() const { return inWrite_; }

    // --- changes ---
    // Stores a new record; fails with kStoreDuplicateKey when its primary key is stored.
    template <class T>
    Status add(T& record) {
        return addRecord(T::schema(), record, false, nullptr);
    }
    // Stores the record, replacing every field of the stored record with the same primary key
    // (the class must have one). The stored record keeps its place in store order.
    template <class T>
    Status addOrUpdate(T& record) {
        return addRecord(T::schema(), record, true, nullptr);
    }
    // As addOrUpdate, but an existing record only takes the named fields; a new record takes
    // all of them.
    template <class T>
    Status addOrUpdate(T& record, std::initializer_list<std::string_view> fields) {
        std::vector<std::string_view> f(fields);
        return addRecord(T::schema(), record, true, &f);
    }
    // Deletes the stored record (by its store identity, else by its primary key).
    template <class T>
    Status remove(const T& record) {
        return removeRecord(T::schema(), record);
    }
    template <class T>
    Status removeAll() {
        return removeWhere(T::schema(), nullptr);
    }
    // Deletes every record of every class in the file.
    Status deleteAll();

    // --- reads ---
    template <class T>
    Query<T> objects();
    template <class T, class K>
    std::optional<T> objectForPrimaryKey(const K& key);
    // Whether the record (read or stored before) is still stored.
    template <class T>
    bool exists(const T& record) {
        return recordExists(T::schema(), record);
    }

    // --- used by Query and Migration ---
    struct Selection {
        const Predicate* where = nullptr;
        std::vector<std::pair<std::string, bool>> sort;  // field, ascending
        int64_t limit = -1;
    };
    using RowFn = std::function<void(int64_t id, const std::vector<Value>& values)>;
    bool select(const Schema& schema, const Selection& sel, const RowFn& row);
    int64_t count(const Schema& schema, const Predicate* where);
    Status removeWhere(const Schema& schema, const Predicate* where);
    template <class T>
    T materialize(int64_t id, const std::vector<Value>& values) const;

    struct FileState;
    Database(std::shared_ptr<FileState> file, Configuration config, sqlite3* db);

  private:
    friend class Migration;
    static Result<std::shared_ptr<Database>> openLocked(const std::shared_ptr<FileState>& file,
                                                        const Configuration& config,
                                                        std::optional<Recovery>& recovered);
    Status addRecord(const Schema& schema, Object& record, bool update,
                     const std::vector<std::string_view>* onlyFields);
    Status removeRecord(const Schema& schema, const Object& record);
    bool recordExists(const Schema& schema, const Object& record);
    bool readByKey(const Schema& schema, const Value& key, const RowFn& row);
    Status updateById(const Schema& schema, const Object& record, int64_t id);

    // Makes sure the class's table has its fields and indexes (once per file and context).
    // With create false and a non-null `absent`, a missing table is not made: *absent is set
    // instead (a read of a class never stored needs no write lock).
    Status ensureClass(const Schema& schema, bool create, bool* absent);
    struct TablePlan {
        struct Step {
            std::string sql;
            std::optional<Value> value;  // bound as ?1
        };
        bool exists = false;
        std::vector<Step> steps;  // empty: the table is in shape
    };
    Result<TablePlan> planTable(const Schema& schema, bool dropRemoved);
    Status applyPlan(const TablePlan& plan);
    Status syncTable(const Schema& schema, bool dropRemoved);

    sqlite3_stmt* prepare(const std::string& sql, Error* error);
    Status exec(const std::string& sql);
    Error sqliteError(long code, const std::string& what) const;
    void reportQueryError(const std::string& what) const;

    std::shared_ptr<FileState> file_;
    Configuration config_;
    sqlite3* db_;
    bool inWrite_ = false;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
    std::set<const Schema*> ready_;         // classes this connection knows to be in shape
    std::set<const Schema*> pendingReady_;  // made in the open write transaction
};

template <class T>
T Database::materialize(int64_t id, const std::vector<Value>& values) const {
    T record;
    const Schema& s = T::schema();
    for (size_t i = 0; i < s.fields().size() && i < values.size(); ++i) {
        s.fields()[i].set(record, values[i]);
    }
    static_cast<Object&>(record).storeId_ = id;
    return record;
}

template <class T, class K>
std::optional<T> Database::objectForPrimaryKey(const K& key) {
    std::optional<T> out;
    readByKey(T::schema(), toValue(key),
              [&](int64_t id, const std::vector<Value>& v) { out = materialize<T>(id, v); });
    return out;
}

}  // namespace plat::store
