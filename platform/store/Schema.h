#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store/Value.h"

namespace plat::store {

// Base of every stored record. A record is a plain value: reading gives copies, and a change
// is stored by writing the record again (addOrUpdate) inside a write transaction. The base
// remembers which stored row the record came from, so a record without a primary key can be
// deleted and any record can be checked for having been deleted meanwhile (Database::exists).
class Object {
  public:
    // The stored row's identity; 0 for a record that was never stored or read.
    int64_t storeId() const { return storeId_; }

  private:
    friend class Database;
    friend class Migration;
    int64_t storeId_ = 0;
};

enum FieldFlags : unsigned {
    kNoFlags = 0,
    kPrimaryKey = 1,  // unique; add-or-update and objectForPrimaryKey use it
    kIndexed = 2,     // queried often: keep an index
};

struct FieldSpec {
    std::string name;
    FieldType type;
    unsigned flags = kNoFlags;
    std::function<Value(const Object&)> get;
    std::function<void(Object&, const Value&)> set;
};

// The declaration of one record class: its name, its fields in declared order, its primary key
// (at most one) and its indexed fields. Built once with SchemaBuilder and never changed.
class Schema {
  public:
    const std::string& className() const { return className_; }
    const std::vector<FieldSpec>& fields() const { return fields_; }
    // Index of the named field, or -1.
    int fieldIndex(std::string_view name) const;
    // Index of the primary key field, or -1.
    int primaryKey() const { return primaryKey_; }
    const FieldSpec* primaryKeyField() const {
        return primaryKey_ < 0 ? nullptr : &fields_[size_t(primaryKey_)];
    }
    // Values of a default-constructed record (the defaults of fields added later).
    const std::vector<Value>& defaults() const { return defaults_; }

    // Prepared SQL texts of this class (see Database).
    struct Sql {
        std::string columns;  // "_id","f1",...
        std::string insert, upsert, update, selectAll, selectById, selectByKey, deleteById,
            deleteByKey, exists;
    };
    const Sql& sql() const { return sql_; }

  private:
    template <class T>
    friend class SchemaBuilder;
    void finish(std::vector<Value> defaults);

    std::string className_;
    std::vector<FieldSpec> fields_;
    int primaryKey_ = -1;
    std::vector<Value> defaults_;
    Sql sql_;
};

// Declares a record class. In the class's source file:
//
//   const plat::store::Schema& VBDeviceRLMObj::schema() {
//       using namespace plat::store;
//       static const Schema s = SchemaBuilder<VBDeviceRLMObj>("VBDeviceRLMObj")
//           .field("serialNum", &VBDeviceRLMObj::serialNum, kPrimaryKey | kIndexed)
//           .field("ipAddress", &VBDeviceRLMObj::ipAddress)
//           .field("timeZone", &VBDeviceRLMObj::timeZone)
//           .build();
//       return s;
//   }
//
// T derives from plat::store::Object, has a default constructor that sets the defaults, and a
// static schema(). Names are identifiers (letters, digits, "_", not starting with a digit or
// "_"); an invalid declaration stops the program at start-up with a message, since it is a
// programming error.
template <class T>
class SchemaBuilder {
  public:
    explicit SchemaBuilder(std::string className) { s_.className_ = std::move(className); }

    template <class M>
    SchemaBuilder& field(std::string name, M T::*member, unsigned flags = kNoFlags) {
        using Tr = FieldTraits<M>;
        FieldSpec f;
        f.name = std::move(name);
        f.type = Tr::type;
        f.flags = flags;
        f.get = [member](const Object& o) { return Tr::to(static_cast<const T&>(o).*member); };
        f.set = [member](Object& o, const Value& v) { Tr::from(static_cast<T&>(o).*member, v); };
        if (flags & kPrimaryKey) {
            checkNoPrimaryKey();
            s_.primaryKey_ = int(s_.fields_.size());
        }
        s_.fields_.push_back(std::move(f));
        return *this;
    }

    Schema build() {
        T defaults;
        std::vector<Value> values;
        for (auto& f : s_.fields_) {
            values.push_back(f.get(defaults));
        }
        s_.finish(std::move(values));
        return std::move(s_);
    }

  private:
    void checkNoPrimaryKey();
    Schema s_;
};

[[noreturn]] void schemaError(const std::string& className, const std::string& what);

template <class T>
void SchemaBuilder<T>::checkNoPrimaryKey() {
    if (s_.primaryKey_ >= 0) {
        schemaError(s_.className_, "declares two primary keys");
    }
}

}  // namespace plat::store
