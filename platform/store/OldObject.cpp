/*
 * Looks up old record values by field name, giving Null when missing.
 */
#include "platform/store/OldObject.h"

namespace plat::store {

Value OldObject::operator[](const std::string& field) const {
    auto it = values_.find(field);
    return it == values_.end() ? Value(Null{}) : it->second;
}

}  // namespace plat::store
