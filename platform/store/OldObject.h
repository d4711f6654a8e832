#pragma once

#include <map>
#include <string>

#include "platform/store/Value.h"

namespace plat::store {

// The stored values of one record as they were before the migration, by field name, including
// fields the new schema no longer declares.
class OldObject {
  public:
    bool has(const std::string& field) const { return values_.count(field) != 0; }
    // The value, or absent when the field did not exist.
    Value operator[](const std::string& field) const;
    std::map<std::string, Value> values_;
};

}  // namespace plat::store
