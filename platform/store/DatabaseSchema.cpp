/*
 * Brings the table of a class into line with its declared schema. planTable compares the two and
 * returns the needed SQL as a list of steps, and applyPlan runs that list in order. ensureClass
 * wraps both for ordinary use: it remembers classes known to be in shape, in ready_ for this
 * connection and in file_->ready for the file, and plans again once it has begun a write.
 * syncTable skips those caches and opens no transaction, so its caller must supply one if the
 * steps are to succeed or fail together.
 */
#include <sqlite3.h>

#include <algorithm>

#include "platform/store/Database.h"
#include "platform/store/FileState.h"
#include "platform/store/StoreSqlite.h"

namespace plat::store {

using namespace detail;

namespace {

// planTable compares these names with the stored upper(type) and refuses a difference, so changing
// a string here would make existing tables with that field type fail.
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

// Must agree with the NOT NULL clauses in columnDef. A mismatch would make planTable reject tables
// that were created from columnDef itself.
bool columnNotNull(FieldType t) {
    return t != FieldType::OptionalText && t != FieldType::Data;
}

// SQLite adds a NOT NULL column to an existing table only if it has a non-null default, hence the
// DEFAULT beside each NOT NULL. An Integer field age gives "age" INTEGER NOT NULL DEFAULT 0.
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

// The value that old rows show after columnDef has added a column of this type. It has to mirror
// the DEFAULT clauses there, because planTable uses it to decide whether an UPDATE is needed.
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

// --- schema ---------------------------------------------------------------------------------

Status Database::ensureClass(const Schema& schema, bool create, bool* absent) {
    if (absent) {
        *absent = false;
    }
    if (ready_.count(&schema)) {
        return Status::success();
    }
    // An empty class list admits every schema. Entries are compared by address, so an equal copy
    // of a listed schema does not count.
    if (!config_.classes.empty() && std::find(config_.classes.begin(), config_.classes.end(),
                                              &schema) == config_.classes.end()) {
        return storeError(kStoreInvalidQuery,
                          "class " + schema.className() + " is not part of " + config_.path);
    }
    {
        std::lock_guard lock(file_->mutex);
        // Another connection to the same file may have done the work already. Copying the entry
        // into ready_ lets the next call return before taking the lock.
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
    // Used only when the shape is settled: either the plan had no steps or the transaction begun
    // here was committed.
    auto markReady = [&] {
        std::lock_guard lock(file_->mutex);
        file_->ready.insert(&schema);
        ready_.insert(&schema);
    };
    if (plan->steps.empty()) {
        markReady();
        return Status::success();
    }
    // This shortcut is for a missing table only. A table that exists but lacks a column or an
    // index is altered even when a read asked for it.
    if (!plan->exists && !create && absent) {
        *absent = true;  // nothing stored yet; a read needs no table
        return Status::success();
    }
    // The caller's transaction may still be rolled back, so the class must not enter the shared
    // ready set yet.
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
    // If another connection made the change in the meantime, the new plan is empty, applyPlan does
    // nothing and the commit simply ends the transaction.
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

// With dropRemoved set, columns the schema no longer declares are deleted together with their
// data. ensureClass never asks for that.
Status Database::syncTable(const Schema& schema, bool dropRemoved) {
    auto plan = planTable(schema, dropRemoved);
    return plan ? applyPlan(*plan) : Status(plan.error());
}

// Stops at the first step that fails. Undoing the steps before it is left to the surrounding
// transaction.
Status Database::applyPlan(const TablePlan& plan) {
    for (const auto& step : plan.steps) {
        if (!step.value) {
            Status st = exec(step.sql);
            if (!st) {
                return storeError(kStoreMigrationFailed, st.error().message);
            }
            continue;
        }
        // Steps with a value have it bound as parameter 1. The statement is finalized before the
        // result is checked, so the failure path releases it too.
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

// Changes nothing in the database; it only reads the table's description and collects steps. Their
// order matters: columns are added before the indexes that may use them, and stale indexes are
// dropped before removed columns, since SQLite refuses to drop a column that is still indexed.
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
        // AUTOINCREMENT keeps SQLite from giving the id of a deleted record to a new one.
        std::string sql = "CREATE TABLE " + t + "(\"_id\" INTEGER PRIMARY KEY AUTOINCREMENT";
        for (auto& f : schema.fields()) {
            sql += ',';  // (not "," + ...: g++ 12's -Wrestrict misreads that at -O3)
            sql += columnDef(f);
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
                // ADD COLUMN already shows the type's default in old rows. An Integer field
                // declared with default 5 needs an UPDATE that binds 5, while one declared with 0
                // needs none.
                if (def != typeDefault(f.type)) {
                    plan.steps.push_back({"UPDATE " + t + " SET " + q(f.name) + "=?1", def});
                }
            } else if (it->second.type != columnType(f.type) ||
                       it->second.notNull != columnNotNull(f.type)) {
                // A change in nullability alone is refused too: Text and OptionalText are both
                // stored as TEXT, but only Text is NOT NULL.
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
        // The primary key flag wins when both are set. As the name carries the kind, turning an
        // indexed field into the key changes the wanted name, so the old __ix__ index is dropped
        // and a __pk__ one is created.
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
                // Indexes without the class prefix are left alone.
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
    // The _id column is not looked up as a declared field, so it has to be spared by name.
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

}  // namespace plat::store
