/*
 * Carries values between the store's Value and SQLite statements. bindValue() picks the call by
 * the variant's index, while column() goes by the type SQLite reports for the row, which may
 * differ from the field's declared kind. Text and bytes are bound without a copy, so the Value
 * must outlive its use by the statement.
 */
#include "platform/store/StoreSqlite.h"

#include "platform/store/Database.h"

namespace plat::store::detail {

std::string q(const std::string& id) {
    return "\"" + id + "\"";
}

Error storeError(long code, std::string message) {
    return Error(kStoreErrorDomain, code, std::move(message));
}

Reset::~Reset() {
    if (s) {
        sqlite3_reset(s);
        // Resetting alone keeps the old bindings, which would still point into the caller's
        // values.
        sqlite3_clear_bindings(s);
    }
}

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
            // An empty vector may have a null data pointer, which SQLite would bind as NULL; a
            // zero-length blob keeps empty distinct from absent.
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
            // The text is fetched before its length, so the byte count refers to the UTF-8 form.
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

}  // namespace plat::store::detail
