/*
 * Walks the stored records of a class during a migration and hands each one's old values, id and
 * new-schema values to a callback. The table is synced first without dropping columns, so values
 * of removed fields can still be read. The class is noted in touched_ once, even if it is
 * enumerated again.
 */
#include "platform/store/Migration.h"

#include <sqlite3.h>

#include <algorithm>

#include "platform/store/StoreSqlite.h"

namespace plat::store {

using namespace detail;

Status Migration::enumerate(const Schema& schema, const Visit& visit) {
    // The first failure fails the whole migration, whatever the step does with it.
    auto fail = [this](Status st) {
        // A Status tests true on success, so st is stored only while no earlier failure is held.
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
        // Columns are matched by name because SELECT * follows the table's order, not the
        // schema's. A column without a declared field reaches only the old values.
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
