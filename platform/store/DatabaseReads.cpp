/*
 * Runs the store's read queries: filtered and sorted selection, counting, lookup by primary key
 * and an existence test. They all call ensureClass with create off, so a class without a table
 * reads as empty instead of having one created. Schema and prepare errors go to reportQueryError
 * and come back as false or 0, while recordExists just answers false.
 */
#include <sqlite3.h>

#include "platform/store/Database.h"
#include "platform/store/StoreSqlite.h"

namespace plat::store {

using namespace detail;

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
    // The order ends in _id, so records that tie on the requested fields still come out in a fixed
    // sequence. Sorting by age descending gives ORDER BY "age" DESC,"_id".
    sql += " ORDER BY ";
    for (auto& [name, asc] : sel.sort) {
        if (schema.fieldIndex(name) < 0) {
            reportQueryError("class " + schema.className() + " has no field \"" + name + "\"");
            return false;
        }
        sql += q(name) + (asc ? " ASC," : " DESC,");
    }
    sql += "\"_id\"";
    // A negative limit means no limit; 0 is passed on and yields no rows.
    if (sel.limit >= 0) {
        sql += " LIMIT " + std::to_string(sel.limit);
    }
    // Tested only after the condition and sort fields were checked, so a bad query fails the same
    // way with or without a table.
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
    // SQLite numbers parameters from 1, so params[0] binds to parameter 1.
    for (size_t i = 0; i < params.size(); ++i) {
        bindValue(s, int(i + 1), params[i]);
    }
    const int n = int(schema.fields().size());
    std::vector<Value> values(static_cast<size_t>(n));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        int64_t id = sqlite3_column_int64(s, 0);
        // Result column 0 is read as the id, so field i sits in column i + 1. The column order of
        // selectAll has to match schema.fields().
        for (int i = 0; i < n; ++i) {
            values[size_t(i)] = column(s, i + 1);
        }
        row(id, values);
    }
    // The loop also ends on an error. Rows already handed to the callback are not taken back, so
    // false can follow partial results.
    if (rc != SQLITE_DONE) {
        reportQueryError(sqliteError(kStoreInvalidQuery, "query failed").message);
        return false;
    }
    return true;
}

// A result of 0 stands for failure as well as for no matches.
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

// Calls row at most once. False covers both a missing record and a failure.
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
    // SQLITE_DONE means that no record has this key, which is an ordinary false and is not
    // reported.
    if (rc != SQLITE_DONE) {
        reportQueryError(sqliteError(kStoreInvalidQuery, "lookup failed").message);
    }
    return false;
}

bool Database::recordExists(const Schema& schema, const Object& record) {
    bool absent = false;
    // A storeId of 0 is answered without a query. The order matters, as absent is filled in by
    // ensureClass.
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

}  // namespace plat::store
