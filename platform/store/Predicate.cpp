/*
 * Builds query conditions as a tree and turns the tree into SQL text with numbered parameters.
 * compare makes a leaf, join and operator! put a new node above existing ones, and compile walks
 * the result recursively, checking fields and value types against the schema. Compared values
 * travel in params, not in the SQL. After a failure sql and params may hold a partial result, so
 * the caller has to discard both.
 */
#include "platform/store/Predicate.h"

#include "platform/store/Schema.h"

namespace plat::store {

// Leaves use field and value, And and Or use both children, and Not uses only left. Children are
// shared and const, so combining predicates copies no subtrees.
struct Predicate::Node {
    Op op;
    std::string field;
    Value value;
    std::shared_ptr<const Node> left, right;
};

Predicate Predicate::compare(std::string field, Op op, Value value) {
    Predicate p;
    p.node_ =
        std::make_shared<Node>(Node{op, std::move(field), std::move(value), nullptr, nullptr});
    return p;
}

Predicate Predicate::join(Op op, const Predicate& o) const {
    Predicate p;
    // An empty operand is accepted here as a null child and becomes an error only when the tree is
    // compiled.
    p.node_ = std::make_shared<Node>(Node{op, {}, Null{}, node_, o.node_});
    return p;
}

Predicate Predicate::operator!() const {
    Predicate p;
    p.node_ = std::make_shared<Node>(Node{Op::Not, {}, Null{}, node_, nullptr});
    return p;
}

namespace {

// Whether `v` may be compared with a field of type `t`.
bool suits(FieldType t, const Value& v) {
    // An integer may be compared with a Double field, but a double may not be compared with an
    // Integer field. Null suits only the two nullable types.
    switch (t) {
        case FieldType::Integer:
        case FieldType::Bool:
            return std::holds_alternative<int64_t>(v);
        case FieldType::Double:
            return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v);
        case FieldType::Text:
            return std::holds_alternative<std::string>(v);
        case FieldType::OptionalText:
            return std::holds_alternative<std::string>(v) || std::holds_alternative<Null>(v);
        case FieldType::Data:
            return std::holds_alternative<Bytes>(v) || std::holds_alternative<Null>(v);
    }
    return false;
}

// Works left to right, so values enter params in the order their numbers appear. For age > 30 And
// name == "Ann", 30 becomes parameter 1 and "Ann" parameter 2.
bool compileNode(const Predicate::Node* n, const Schema& schema, std::string& sql,
                 std::vector<Value>& params, std::string& error) {
    using Op = Predicate::Op;
    if (!n) {
        error = "empty predicate";
        return false;
    }
    switch (n->op) {
        case Op::And:
        case Op::Or:
            // Each node brackets its own output, so grouping follows the tree and not SQL
            // precedence. An Or below an And stays together.
            sql += "(";
            if (!compileNode(n->left.get(), schema, sql, params, error)) {
                return false;
            }
            sql += n->op == Op::And ? " AND " : " OR ";
            if (!compileNode(n->right.get(), schema, sql, params, error)) {
                return false;
            }
            sql += ")";
            return true;
        case Op::Not:
            sql += "(NOT ";
            if (!compileNode(n->left.get(), schema, sql, params, error)) {
                return false;
            }
            sql += ")";
            return true;
        default:
            break;
    }
    int idx = schema.fieldIndex(n->field);
    if (idx < 0) {
        error = "class " + schema.className() + " has no field \"" + n->field + "\"";
        return false;
    }
    const FieldSpec& f = schema.fields()[size_t(idx)];
    const std::string col = "\"" + f.name + "\"";
    const bool isNull = std::holds_alternative<Null>(n->value);
    if (!suits(f.type, n->value)) {
        error = "field " + schema.className() + "." + f.name + " (" + fieldTypeName(f.type) +
                ") cannot be compared with " + describe(n->value);
        return false;
    }
    // Pushed first because the placeholder number is the new size: with two values already
    // present, this one becomes parameter 3.
    params.push_back(n->value);
    const std::string p = param(params.size());
    switch (n->op) {
        case Op::Eq:
            // In SQL, = is never true for NULL, so an absent value needs IS NULL. That form has no
            // placeholder, and the pushed value is removed again to keep later numbers and
            // bindings in step.
            sql += isNull ? "(" + col + " IS NULL)" : "(" + col + "=" + p + ")";
            params.resize(isNull ? params.size() - 1 : params.size());
            return true;
        case Op::Ne:
            // "Not equal" includes absent values, as the object layer compares them.
            sql += isNull ? "(" + col + " IS NOT NULL)" : "(" + col + " IS NOT " + p + ")";
            params.resize(isNull ? params.size() - 1 : params.size());
            return true;
        case Op::Lt:
            sql += "(" + col + "<" + p + ")";
            break;
        case Op::Le:
            sql += "(" + col + "<=" + p + ")";
            break;
        case Op::Gt:
            sql += "(" + col + ">" + p + ")";
            break;
        case Op::Ge:
            sql += "(" + col + ">=" + p + ")";
            break;
        case Op::BeginsWith:
            if (f.type != FieldType::Text && f.type != FieldType::OptionalText) {
                error = "beginsWith needs a text field";
                return false;
            }
            // substr and length both count characters; no pattern characters exist.
            sql += "(substr(" + col + ",1,length(" + p + "))=" + p + ")";
            return true;
        case Op::Contains:
            if (f.type != FieldType::Text && f.type != FieldType::OptionalText) {
                error = "contains needs a text field";
                return false;
            }
            // instr gives the 1-based position of the first match and 0 when there is none.
            sql += "(instr(" + col + "," + p + ")>0)";
            return true;
        default:
            break;
    }
    // The ordering operators break out of the switch to reach this test, since < or > against NULL
    // would match nothing.
    if (isNull) {
        error = "an absent value can only be compared with == or !=";
        return false;
    }
    return true;
}

}  // namespace

bool Predicate::compile(const Schema& schema, std::string& sql, std::vector<Value>& params,
                        std::string& error) const {
    return compileNode(node_.get(), schema, sql, params, error);
}

}  // namespace plat::store
