/*
 * Checks a finished record class declaration and builds the SQL texts for reading and writing its
 * rows. SchemaBuilder::build() passes the field values of a default-constructed record to
 * finish(), which validates the names first and only then splices them into SQL. A bad declaration
 * goes to schemaError(), which aborts, so code after a check may rely on it. Parameter numbers
 * follow field order, and whoever binds values must keep to that order.
 */
#include "platform/store/Schema.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/foundation/Log.h"

namespace plat::store {

namespace {

// Refusing a leading underscore keeps field names apart from the store's own "_id" column. Quotes
// cannot pass either, which q() depends on.
bool isIdentifier(const std::string& s) {
    if (s.empty() || s[0] == '_' || (s[0] >= '0' && s[0] <= '9')) {
        return false;
    }
    for (char c : s) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string q(const std::string& id) {
    return "\"" + id + "\"";
}

}  // namespace

void schemaError(const std::string& className, const std::string& what) {
    plat::logf("record class %s %s", className.c_str(), what.c_str());
    std::fprintf(stderr, "fatal: record class %s %s\n", className.c_str(), what.c_str());
    std::abort();
}

int Schema::fieldIndex(std::string_view name) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name == name) {
            return int(i);
        }
    }
    return -1;
}

void Schema::finish(std::vector<Value> defaults) {
    if (!isIdentifier(className_)) {
        schemaError(className_, "has an invalid name");
    }
    if (fields_.empty()) {
        schemaError(className_, "declares no fields");
    }
    std::set<std::string> seen;
    for (auto& f : fields_) {
        if (!isIdentifier(f.name)) {
            schemaError(className_, "has an invalid field name \"" + f.name + "\"");
        }
        if (!seen.insert(f.name).second) {
            schemaError(className_, "declares field " + f.name + " twice");
        }
        if ((f.flags & kPrimaryKey) && f.type == FieldType::Data) {
            schemaError(className_, "cannot key on a data field");
        }
    }
    defaults_ = std::move(defaults);

    // SQL texts. Only identifiers checked above are spliced; values are always bound.
    const std::string t = q(className_);
    std::string cols, params, sets;
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i) {
            cols += ",";
            params += ",";
        }
        cols += q(fields_[i].name);
        params += param(i + 1);
        // The key is left out because on a conflict it already holds the same value. With key a
        // and field b, sets becomes "b"=excluded."b".
        if (int(i) != primaryKey_) {
            if (!sets.empty()) {
                sets += ",";
            }
            sets += q(fields_[i].name) + "=excluded." + q(fields_[i].name);
        }
    }
    std::string updateSets;
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i) {
            updateSets += ",";
        }
        updateSets += q(fields_[i].name) + "=" + param(i + 1);
    }
    // The row id takes the number after the last field: with three fields the values are ?1 to ?3
    // and the id is ?4.
    const std::string idParam = param(fields_.size() + 1);
    sql_.columns = "\"_id\"," + cols;
    sql_.insert = "INSERT INTO " + t + "(" + cols + ") VALUES(" + params + ") RETURNING \"_id\"";
    // Without a primary key the three keyed texts stay empty.
    if (primaryKey_ >= 0) {
        const std::string pk = q(fields_[size_t(primaryKey_)].name);
        // A class whose only field is its key has nothing to set, so a conflict does nothing, and
        // SQLite then returns no "_id" row for the existing record.
        sql_.upsert = "INSERT INTO " + t + "(" + cols + ") VALUES(" + params + ") ON CONFLICT(" +
                      pk + ") DO " +
                      (sets.empty() ? std::string("NOTHING") : "UPDATE SET " + sets) +
                      " RETURNING \"_id\"";
        sql_.selectByKey = "SELECT " + sql_.columns + " FROM " + t + " WHERE " + pk + "=?1";
        sql_.deleteByKey = "DELETE FROM " + t + " WHERE " + pk + "=?1";
    }
    // Unlike the upsert this also sets the key field, since the row is found by "_id".
    sql_.update = "UPDATE " + t + " SET " + updateSets + " WHERE \"_id\"=" + idParam;
    sql_.selectAll = "SELECT " + sql_.columns + " FROM " + t;
    sql_.selectById = "SELECT " + sql_.columns + " FROM " + t + " WHERE \"_id\"=?1";
    sql_.deleteById = "DELETE FROM " + t + " WHERE \"_id\"=?1";
    sql_.exists = "SELECT 1 FROM " + t + " WHERE \"_id\"=?1";
}

}  // namespace plat::store
