/*
 * Carries out the changes to stored records: add, update, and delete by identity, key, condition
 * or for the whole file. The record calls first have ensureClass() bring the table into shape,
 * then prepare a cached statement, bind values in the schema's field order and step it once.
 * addRecord() writes the row's identity back into the record, and removeRecord() later prefers
 * that identity to the primary key. deleteAll() works from the tables found in the file instead of
 * from schemas.
 */
#include <sqlite3.h>

#include "platform/store/Database.h"
#include "platform/store/StoreSqlite.h"

namespace plat::store {

using namespace detail;

// --- changes --------------------------------------------------------------------------------

Status Database::addRecord(const Schema& schema, Object& record, bool update,
                           const std::vector<std::string_view>* onlyFields) {
    // This must come before prepare(): SQLite cannot prepare a statement for a table that does not
    // exist yet.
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
            // On a conflict the key is equal on both sides, so there is nothing to set. If only
            // the key was named, sets stays empty and the statement becomes DO NOTHING.
            if (idx == schema.primaryKey()) {
                continue;
            }
            // "excluded" is SQLite's name for the row that was to be inserted. Quoting aside, the
            // fields a and b give a=excluded.a,b=excluded.b.
            const std::string c = q(std::string(name));
            sets += (sets.empty() ? "" : ",") + c + "=excluded." + c;
        }
        const std::string& up = schema.sql().upsert;
        // Reuses the full upsert up to and including " DO " (the 4 is its length), so the inserted
        // columns and the conflict target stay the same and only the action changes. This relies
        // on the first " DO " being the one of the conflict clause.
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
    // SQLite numbers parameters from 1, so values[0] goes to ?1. The generated SQL must list the
    // fields in schema order.
    for (size_t i = 0; i < values.size(); ++i) {
        bindValue(s, int(i + 1), values[i]);
    }
    // A statement with RETURNING makes its change in the first step and then yields the row, so
    // one step both stores the record and gives its identity.
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        record.storeId_ = sqlite3_column_int64(s, 0);
        return Status::success();
    }
    if (rc == SQLITE_DONE && update) {
        // Conflict with nothing to update: the stored record is unchanged; find its identity.
        int64_t id = 0;
        // Only the row's identity is taken; the stored field values are not copied into the
        // record.
        readByKey(schema, values[size_t(schema.primaryKey())],
                  [&](int64_t rowId, const std::vector<Value>&) { id = rowId; });
        record.storeId_ = id;
        return Status::success();
    }
    // Extended result codes are on, so the low byte holds the primary code:
    // SQLITE_CONSTRAINT_PRIMARYKEY is 1555, and 1555 & 0xff is 19, SQLITE_CONSTRAINT.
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
    // The identity follows the fields: with 3 fields they take ?1 to ?3 and the id takes ?4.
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
    // The table was never made, so the record cannot be stored. Asking with create false avoids
    // making a table just to delete from it.
    if (absent) {
        return storeError(kStoreNotFound, "the " + schema.className() + " is not stored");
    }
    Error err;
    sqlite3_stmt* s;
    // An identity of 0 means the record was neither read nor stored through this object; then the
    // primary key, if the class has one, must find it.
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
    // A DELETE that matches no row also ends with SQLITE_DONE; only the change count tells that
    // the record was gone already.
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
        // Compiled before the check for an absent table, so a wrong condition is reported even for
        // a class that was never stored.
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
        // In LIKE a bare _ matches any character. Escaped, it skips SQLite's own tables such as
        // sqlite_sequence but keeps a class named sqliteCache.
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
    // Joins the caller's transaction if one is open. Otherwise it opens its own, so that either
    // all tables are emptied or none; in a joined one, undoing a partial delete is up to the
    // caller.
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
        // A quote inside an identifier is doubled: a"b becomes "a""b".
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

}  // namespace plat::store
