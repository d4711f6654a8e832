#pragma once

#include <json/value.h>

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/Number.h"

// A field table maps a record class to and from a JSON object: each declared field has a name
// (what ignore lists name) and a JSON key (the name unless renamed). Declare it once per class:
//
//   struct VBRenameParam : VBRequestParam {
//       std::optional<std::string> oldName, neoName;
//       static const plat::json::Table<VBRenameParam>& jsonTable();
//   };
//   const plat::json::Table<VBRenameParam>& VBRenameParam::jsonTable() {
//       static const auto t = plat::json::Table<VBRenameParam>()
//           .inherit(VBRequestParam::jsonTable())
//           .field("oldName", &VBRenameParam::oldName, "old_name")
//           .field("neoName", &VBRenameParam::neoName, "new_name");
//       return t;
//   }
//
// Member types and how they map:
//   std::optional<std::string>   text; absent is not written. Read: a text as is, a number as
//                                its decimal text, a boolean as "1" or "0"; null and other
//                                values leave it absent.
//   std::optional<Number>        number; absent is not written. Read with Number::fromJson
//                                (numbers, numeric texts, "yes"/"true"/"no"/"false").
//   std::optional<bool>          written as 1 or 0; read like a number (non-zero is true).
//   int64_t, int, bool, double   always written (bool as 1 or 0); read like a number, a value
//                                that is no number leaves the member as it was.
//   Json::Value                  written and read as it is (null: not written).
//   std::optional<E>             E a record class with its own table: a nested object.
//   std::optional<std::vector<E>> a list of such objects; elements that are no objects are
//                                skipped when read.
// Reading takes, for every field, the value under its key when the object has the key (keys
// without a field are dropped); JSON null makes an optional field absent.
namespace plat::json {

template <class T>
class Table;

template <class E>
concept Record = requires {
    { E::jsonTable() } -> std::same_as<const Table<E>&>;
};

template <class M, class = void>
struct Convert;  // an unsupported member type: use one of the types above

template <>
struct Convert<std::optional<std::string>> {
    static Json::Value write(const std::optional<std::string>& m) {
        return m ? Json::Value(*m) : Json::Value();
    }
    static void read(std::optional<std::string>& m, const Json::Value& v) {
        if (v.isString()) {
            m = v.asString();
        } else if (v.isBool()) {
            m = std::string(1, v.asBool() ? '1' : '0');
        } else if (v.isNumeric()) {
            m = Number::fromJson(v)->text();
        } else {
            m.reset();
        }
    }
};

template <>
struct Convert<std::optional<Number>> {
    static Json::Value write(const std::optional<Number>& m) {
        return m ? m->toJson() : Json::Value();
    }
    static void read(std::optional<Number>& m, const Json::Value& v) { m = Number::fromJson(v); }
};

template <>
struct Convert<std::optional<bool>> {
    static Json::Value write(const std::optional<bool>& m) {
        return m ? Json::Value(*m ? 1 : 0) : Json::Value();
    }
    static void read(std::optional<bool>& m, const Json::Value& v) {
        auto n = Number::fromJson(v);
        m = n ? std::optional<bool>(n->toBool()) : std::nullopt;
    }
};

template <>
struct Convert<bool> {
    static Json::Value write(const bool& m) { return Json::Value(m ? 1 : 0); }
    static void read(bool& m, const Json::Value& v) {
        if (auto n = Number::fromJson(v)) {
            m = n->toBool();
        }
    }
};

template <class M>
struct Convert<M, std::enable_if_t<std::is_integral_v<M> && !std::is_same_v<M, bool>>> {
    static Json::Value write(const M& m) { return Number(static_cast<long long>(m)).toJson(); }
    static void read(M& m, const Json::Value& v) {
        if (auto n = Number::fromJson(v)) {
            m = static_cast<M>(n->toInt64());
        }
    }
};

template <>
struct Convert<double> {
    static Json::Value write(const double& m) { return Json::Value(m); }
    static void read(double& m, const Json::Value& v) {
        if (auto n = Number::fromJson(v)) {
            m = n->toDouble();
        }
    }
};

template <>
struct Convert<Json::Value> {
    static Json::Value write(const Json::Value& m) { return m; }
    static void read(Json::Value& m, const Json::Value& v) { m = v; }
};

template <Record E>
struct Convert<std::optional<E>> {
    static Json::Value write(const std::optional<E>& m) {
        return m ? E::jsonTable().write(*m) : Json::Value();
    }
    static void read(std::optional<E>& m, const Json::Value& v) {
        if (!v.isObject()) {
            m.reset();
            return;
        }
        E e;
        E::jsonTable().read(v, e);
        m = std::move(e);
    }
};

template <Record E>
struct Convert<std::optional<std::vector<E>>> {
    static Json::Value write(const std::optional<std::vector<E>>& m) {
        if (!m) {
            return Json::Value();
        }
        Json::Value out(Json::arrayValue);
        for (const E& e : *m) {
            out.append(E::jsonTable().write(e));
        }
        return out;
    }
    static void read(std::optional<std::vector<E>>& m, const Json::Value& v) {
        if (!v.isArray()) {
            m.reset();
            return;
        }
        std::vector<E> list;
        list.reserve(v.size());
        for (const Json::Value& item : v) {
            if (item.isObject()) {
                E e;
                E::jsonTable().read(item, e);
                list.push_back(std::move(e));
            }
        }
        m = std::move(list);
    }
};

template <class T>
class Table {
  public:
    struct Field {
        std::string name;
        std::string key;
        // The value to write; null means absent (not written).
        std::function<Json::Value(const T&)> get;
        // Empty for a computed field, which is only written.
        std::function<void(T&, const Json::Value&)> set;
    };

    Table() = default;

    // Takes over the fields and the ignore list of a base class's table (T derives from B).
    template <class B>
    requires std::is_base_of_v<B, T> Table& inherit(const Table<B>& base) {
        for (const auto& f : base.fields()) {
            Field g;
            g.name = f.name;
            g.key = f.key;
            g.get = [get = f.get](const T& t) { return get(static_cast<const B&>(t)); };
            if (f.set) {
                g.set = [set = f.set](T& t, const Json::Value& v) { set(static_cast<B&>(t), v); };
            }
            fields_.push_back(std::move(g));
        }
        ignored_ = base.ignored();
        return *this;
    }

    // A member field; its key is `key`, or the name when none is given.
    template <class M, class C>
    requires std::is_base_of_v<C, T> Table& field(std::string name, M C::*member,
                                                  std::string key = {}) {
        Field f;
        f.key = key.empty() ? name : std::move(key);
        f.name = std::move(name);
        f.get = [member](const T& t) {
            return Convert<M>::write(static_cast<const C&>(t).*member);
        };
        f.set = [member](T& t, const Json::Value& v) {
            Convert<M>::read(static_cast<C&>(t).*member, v);
        };
        fields_.push_back(std::move(f));
        return *this;
    }

    // A field whose value is computed when the record is written; never read.
    Table& computed(std::string name, std::function<Json::Value(const T&)> get,
                    std::string key = {}) {
        Field f;
        f.key = key.empty() ? name : std::move(key);
        f.name = std::move(name);
        f.get = std::move(get);
        fields_.push_back(std::move(f));
        return *this;
    }

    // Field names never written. Replaces the list taken over from a base class.
    Table& ignore(std::vector<std::string> names) {
        ignored_ = std::move(names);
        return *this;
    }

    // The JSON object of a record: every field that is not ignored and not absent.
    Json::Value write(const T& record) const {
        Json::Value out(Json::objectValue);
        for (const auto& f : fields_) {
            if (isIgnored(f.name)) {
                continue;
            }
            Json::Value v = f.get(record);
            if (!v.isNull()) {
                out[f.key] = std::move(v);
            }
        }
        return out;
    }

    // Fills the record from a JSON object; false (and the record untouched) when `json` is no
    // object.
    bool read(const Json::Value& json, T& record) const {
        if (!json.isObject()) {
            return false;
        }
        for (const auto& f : fields_) {
            if (!f.set) {
                continue;
            }
            if (const Json::Value* v = json.find(f.key.data(), f.key.data() + f.key.size())) {
                f.set(record, *v);
            }
        }
        return true;
    }

    const std::vector<Field>& fields() const { return fields_; }
    const std::vector<std::string>& ignored() const { return ignored_; }

  private:
    bool isIgnored(const std::string& name) const {
        for (const auto& n : ignored_) {
            if (n == name) {
                return true;
            }
        }
        return false;
    }

    std::vector<Field> fields_;
    std::vector<std::string> ignored_;
};

// A new record of class T made from a JSON object with T's table, or null when `json` is no
// object.
template <Record T>
std::shared_ptr<T> makeRecord(const Json::Value& json) {
    if (!json.isObject()) {
        return nullptr;
    }
    auto record = std::make_shared<T>();
    T::jsonTable().read(json, *record);
    return record;
}

}  // namespace plat::json
