#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/store/Value.h"

namespace plat::store {

class Schema;

// A condition on the fields of a record class, built from field comparisons joined with
// &&, || and !. Values are never written into SQL text: they are bound as parameters, so any
// text (quotes, "%", "_", "\") is matched literally.
//
//   using plat::store::field;
//   db->objects<VBTransmittingItem>()
//       .where(field("isUpload") == true && field("userName") == user &&
//              field("serialNum") == sn)
//       .sorted("currentIndex");
class Predicate {
  public:
    enum class Op { Eq, Ne, Lt, Le, Gt, Ge, BeginsWith, Contains, And, Or, Not };

    Predicate operator&&(const Predicate& o) const { return join(Op::And, o); }
    Predicate operator||(const Predicate& o) const { return join(Op::Or, o); }
    Predicate operator!() const;

    static Predicate compare(std::string field, Op op, Value value);

    // Appends the SQL condition to `sql` and its values to `params`; false (with `error`) when
    // a field is unknown or a value does not suit the field's type.
    bool compile(const Schema& schema, std::string& sql, std::vector<Value>& params,
                 std::string& error) const;

    struct Node;

  private:
    Predicate join(Op op, const Predicate& o) const;
    std::shared_ptr<const Node> node_;
};

// A field operand of a predicate.
class FieldRef {
  public:
    explicit FieldRef(std::string name) : name_(std::move(name)) {}

    template <class V>
    Predicate operator==(const V& v) const {
        return cmp(Predicate::Op::Eq, toValue(v));
    }
    template <class V>
    Predicate operator!=(const V& v) const {
        return cmp(Predicate::Op::Ne, toValue(v));
    }
    template <class V>
    Predicate operator<(const V& v) const {
        return cmp(Predicate::Op::Lt, toValue(v));
    }
    template <class V>
    Predicate operator<=(const V& v) const {
        return cmp(Predicate::Op::Le, toValue(v));
    }
    template <class V>
    Predicate operator>(const V& v) const {
        return cmp(Predicate::Op::Gt, toValue(v));
    }
    template <class V>
    Predicate operator>=(const V& v) const {
        return cmp(Predicate::Op::Ge, toValue(v));
    }
    // Text comparisons, case-sensitive.
    Predicate beginsWith(std::string prefix) const {
        return cmp(Predicate::Op::BeginsWith, std::move(prefix));
    }
    Predicate contains(std::string part) const {
        return cmp(Predicate::Op::Contains, std::move(part));
    }

  private:
    Predicate cmp(Predicate::Op op, Value v) const {
        return Predicate::compare(name_, op, std::move(v));
    }
    std::string name_;
};

inline FieldRef field(std::string name) {
    return FieldRef(std::move(name));
}

}  // namespace plat::store
