/*
 * Builds, prints, compares and rewrites expression trees whose nodes are immutable and shared by
 * pointer. The factory functions wrap a value in a new node, and most other code dispatches on the
 * node's variant. Generic walks such as visit, transform_up and hash reach subexpressions through
 * children(), and transform_up puts changed ones back through rebuild(), so those two must agree
 * on their order. A tree has two texts, schema_name() for naming output columns and to_string()
 * for showing the expression, and both shorten large literals to a size and a hash.
 */
#include "relational/expr.h"

#include <arrow/api.h>

#include <cstdio>
#include <set>

#include "contract/overloaded.h"
#include "relational/expr_typing.h"
#include "relational/functions/function.h"

namespace kw::relational {

namespace {

// The node is held through a pointer to const, so copying an Expr shares its subtree, and a change
// means making a new node.
template <typename T>
Expr make(T value) {
  return Expr(std::make_shared<const ExprNode>(ExprNode{std::move(value)}));
}

// Mixes one value into a running hash. The result depends on the order of the calls, so swapped
// operands, as in a - b and b - a, normally hash apart.
size_t combine(size_t seed, size_t v) { return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

// `schema` picks the naming text of each item instead of its display text; an empty list gives an
// empty string.
std::string join_names(const std::vector<Expr>& args, bool schema, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += sep;
    out += schema ? args[i].schema_name() : args[i].to_string();
  }
  return out;
}

}  // namespace

// Direction and null placement are both written out even where a statement left them to defaults,
// so sort keys that differ in either one read differently.
std::string sort_text(const SortExpr& s) {
  return s.expr.to_string() + (s.asc ? " ASC" : " DESC") +
         (s.nulls_first ? " NULLS FIRST" : " NULLS LAST");
}

std::string_view operator_text(Operator op) {
  switch (op) {
    case Operator::kEq:
      return "=";
    case Operator::kNotEq:
      return "!=";
    case Operator::kLt:
      return "<";
    case Operator::kLtEq:
      return "<=";
    case Operator::kGt:
      return ">";
    case Operator::kGtEq:
      return ">=";
    case Operator::kPlus:
      return "+";
    case Operator::kMinus:
      return "-";
    case Operator::kMultiply:
      return "*";
    case Operator::kDivide:
      return "/";
    case Operator::kModulo:
      return "%";
    case Operator::kAnd:
      return "AND";
    case Operator::kOr:
      return "OR";
    case Operator::kIsDistinctFrom:
      return "IS DISTINCT FROM";
    case Operator::kIsNotDistinctFrom:
      return "IS NOT DISTINCT FROM";
    case Operator::kStringConcat:
      return "||";
    case Operator::kRegexMatch:
      return "~";
    case Operator::kRegexIMatch:
      return "~*";
    case Operator::kRegexNotMatch:
      return "!~";
    case Operator::kRegexNotIMatch:
      return "!~*";
  }
  // Reached just for a value outside the enumerators listed above.
  return "?";
}

// A default Expr is a null literal of the null type, so node_ is set from the start and the
// visitors dereference it without a check.
Expr::Expr() : node_(std::make_shared<const ExprNode>(ExprNode{Literal{arrow::MakeNullScalar(arrow::null())}})) {}

// Direct subexpressions in a fixed order that rebuild() consumes again. A new node kind, or a new
// Expr inside an existing one, has to be added to both, or rewrites will drop or misplace it. The
// list is made afresh on each call, but the entries share their nodes with this tree.
std::vector<Expr> Expr::children() const {
  return std::visit(
      Overloaded{
          [](const Column&) { return std::vector<Expr>{}; },
          [](const Literal&) { return std::vector<Expr>{}; },
          [](const Placeholder&) { return std::vector<Expr>{}; },
          [](const WildcardExpr&) { return std::vector<Expr>{}; },
          [](const BinaryExpr& b) { return std::vector<Expr>{b.left, b.right}; },
          [](const NotExpr& e) { return std::vector<Expr>{e.expr}; },
          [](const NegativeExpr& e) { return std::vector<Expr>{e.expr}; },
          [](const IsNullExpr& e) { return std::vector<Expr>{e.expr}; },
          [](const IsNotNullExpr& e) { return std::vector<Expr>{e.expr}; },
          [](const CastExpr& e) { return std::vector<Expr>{e.expr}; },
          [](const AliasExpr& e) { return std::vector<Expr>{e.expr}; },
          [](const CaseExpr& c) {
            // CASE x WHEN 1 THEN 2 ELSE 3 END gives x, 1, 2, 3. An absent operand or ELSE leaves
            // no gap, so the flat list alone does not tell which slot an entry came from.
            std::vector<Expr> out;
            if (c.operand) out.push_back(*c.operand);
            for (const auto& wt : c.when_then) {
              out.push_back(wt.when);
              out.push_back(wt.then);
            }
            if (c.else_expr) out.push_back(*c.else_expr);
            return out;
          },
          [](const InListExpr& e) {
            std::vector<Expr> out{e.expr};
            out.insert(out.end(), e.list.begin(), e.list.end());
            return out;
          },
          [](const ScalarFunctionExpr& f) { return f.args; },
          [](const AggregateFunctionExpr& a) {
            // Sort keys give up just their expression here; direction and null placement stay with
            // the node.
            std::vector<Expr> out = a.args;
            if (a.filter) out.push_back(*a.filter);
            for (const auto& s : a.order_by) out.push_back(s.expr);
            return out;
          },
      },
      node_->value);
}

// The checked way to swap subexpressions: a wrong count becomes an internal error here, where
// rebuild() would throw on a short list and ignore surplus entries for most kinds.
RelResult<Expr> Expr::with_children(std::vector<Expr> c) const {
  if (c.size() != children().size()) {
    return rel_fail(EngineError::internal("expression " + to_string() + " rebuilt with " +
                                          std::to_string(c.size()) + " children, expected " +
                                          std::to_string(children().size())));
  }
  return rebuild(std::move(c));
}

// Makes a node of the same kind around new subexpressions, taking everything else from the old
// one. `c` must hold as many entries as children() returns, in that order. Kinds without
// subexpressions give back this same node, and a scalar function takes the whole vector as its
// arguments.
Expr Expr::rebuild(std::vector<Expr> c) const {
  size_t i = 0;
  // Each call moves out the next entry, so an entry can be taken once and the order of the calls
  // below is the order of children().
  auto next = [&]() { return std::move(c.at(i++)); };
  return std::visit(
      Overloaded{
          [&](const Column&) { return *this; },
          [&](const Literal&) { return *this; },
          [&](const Placeholder&) { return *this; },
          [&](const WildcardExpr&) { return *this; },
          [&](const BinaryExpr& b) {
            Expr l = next();
            Expr r = next();
            return make(BinaryExpr{std::move(l), b.op, std::move(r)});
          },
          [&](const NotExpr&) { return make(NotExpr{next()}); },
          [&](const NegativeExpr&) { return make(NegativeExpr{next()}); },
          [&](const IsNullExpr&) { return make(IsNullExpr{next()}); },
          [&](const IsNotNullExpr&) { return make(IsNotNullExpr{next()}); },
          [&](const CastExpr& e) { return make(CastExpr{next(), e.type, e.safe}); },
          [&](const AliasExpr& e) { return make(AliasExpr{next(), e.relation, e.name}); },
          [&](const CaseExpr& e) {
            // The old node tells which optional slots exist and how many WHEN pairs to read. With
            // an operand, one pair and an ELSE, four entries are taken: operand, when, then, else.
            CaseExpr out;
            if (e.operand) out.operand = next();
            for (size_t k = 0; k < e.when_then.size(); ++k) {
              Expr w = next();
              Expr t = next();
              out.when_then.push_back({std::move(w), std::move(t)});
            }
            if (e.else_expr) out.else_expr = next();
            return make(std::move(out));
          },
          [&](const InListExpr& e) {
            InListExpr out{next(), {}, e.negated};
            for (size_t k = 0; k < e.list.size(); ++k) out.list.push_back(next());
            return make(std::move(out));
          },
          [&](const ScalarFunctionExpr& f) { return make(ScalarFunctionExpr{f.func, std::move(c)}); },
          [&](const AggregateFunctionExpr& a) {
            // Arguments, filter and sort keys are taken back in that order; the distinct flag and
            // each key's direction and null placement are copied from the old node.
            AggregateFunctionExpr out{a.func, {}, a.distinct, std::nullopt, {}};
            for (size_t k = 0; k < a.args.size(); ++k) out.args.push_back(next());
            if (a.filter) out.filter = next();
            for (const auto& s : a.order_by) out.order_by.push_back({next(), s.asc, s.nulls_first});
            return make(std::move(out));
          },
      },
      node_->value);
}

RelResult<std::shared_ptr<arrow::DataType>> Expr::get_type(const PlanSchema& schema) const {
  return infer_type(*this, schema);
}

RelResult<bool> Expr::nullable(const PlanSchema& schema) const {
  return infer_nullable(*this, schema);
}

// The output field of this expression over `schema`. Columns, aliases and scalar functions build
// on an existing field, so they keep whatever it carries beyond type and nullability; the other
// kinds get a new field from the two inference calls at the end.
RelResult<std::shared_ptr<arrow::Field>> Expr::to_field(const PlanSchema& schema) const {
  if (const auto* c = as<Column>()) {
    KW_ASSIGN_OR_RETURN(const size_t i, schema.index_of_column(*c));
    return schema.field(i);
  }
  // Renaming the inner field keeps its type, nullability and metadata. The alias's relation is not
  // part of an arrow field; output_qualifier() reports it.
  if (const auto* a = as<AliasExpr>()) {
    KW_ASSIGN_OR_RETURN(auto inner, a->expr.to_field(schema));
    return inner->WithName(a->name);
  }
  if (const auto* f = as<ScalarFunctionExpr>()) {
    if (!f->func) return rel_fail(EngineError::plan("call of a missing function"));
    // The argument count is checked before any argument is resolved, so a wrong call is reported
    // as such and not as an error inside one of its arguments.
    if (!f->func->signature().accepts(f->args.size())) {
      return rel_fail(EngineError::plan("Function '" + f->func->name() + "' does not accept " +
                                        std::to_string(f->args.size()) + " arguments"));
    }
    // The function sees its arguments both as expressions and as fields, so the fields are
    // resolved recursively first; the first argument that fails ends the call.
    Fields arg_fields;
    for (const auto& arg : f->args) {
      KW_ASSIGN_OR_RETURN(auto af, arg.to_field(schema));
      arg_fields.push_back(std::move(af));
    }
    KW_ASSIGN_OR_RETURN(auto rf, f->func->return_field_for_call(f->args, arg_fields));
    return rf->WithName(schema_name());
  }
  // An aggregate without a function has to be caught before type inference is asked about it.
  if (const auto* a = as<AggregateFunctionExpr>(); a && !a->func) {
    return rel_fail(EngineError::plan("call of a missing aggregate function"));
  }
  KW_ASSIGN_OR_RETURN(auto type, get_type(schema));
  KW_ASSIGN_OR_RETURN(const bool n, nullable(schema));
  return arrow::field(schema_name(), std::move(type), n);
}

// The relation that qualifies the output column. Only a column or an alias can carry one; a
// computed expression has none until it is aliased.
std::optional<std::string> Expr::output_qualifier() const {
  if (const auto* c = as<Column>()) return c->relation;
  if (const auto* a = as<AliasExpr>()) return a->relation;
  return std::nullopt;
}

namespace {

// A literal list or map is shown in full while it is small. A large or deeply nested one (a
// parameter of a million items, a literal nested hundreds deep) is named by its size and hash:
// plans name their columns by these texts again and again, and the full text would make each
// time cost the whole value, or more at every level of its nesting.
constexpr int64_t kShownValues = 256;
// The literal's own values are at depth 1 and each further level of nesting adds one, so values
// eight levels down are still shown and a ninth level is not.
constexpr int kShownNesting = 8;

// Tells whether the values here and in all nested arrays exceed what is left of `budget`. The
// budget is shared by reference, so siblings and levels add up: a list of 100 lists holding 200
// numbers costs 100 + 200 = 300, past 256. The walk stops as soon as the answer is known and reads
// array lengths, not the values.
bool past_shown(const arrow::ArrayData& data, int64_t& budget, int depth) {
  budget -= data.length;
  if (budget < 0 || depth > kShownNesting) return true;
  for (const auto& child : data.child_data) {
    if (child != nullptr && past_shown(*child, budget, depth + 1)) return true;
  }
  return false;
}

// The same test for a scalar. A list or map hands over to its value array; a struct pays one per
// field before descending. Since map entries are structs of key and value, a map of 100 entries
// costs 100 + 100 + 100 and is past the limit.
bool past_shown(const arrow::Scalar& s, int64_t& budget, int depth) {
  if (depth > kShownNesting) return true;
  if (const auto* list = dynamic_cast<const arrow::BaseListScalar*>(&s)) {
    return list->value != nullptr && past_shown(*list->value->data(), budget, depth + 1);
  }
  if (const auto* fields = dynamic_cast<const arrow::StructScalar*>(&s)) {
    for (const auto& field : fields->value) {
      if (--budget < 0) return true;
      if (field != nullptr && past_shown(*field, budget, depth + 1)) return true;
    }
  }
  return false;
}

// Text and bytes are shown in full up to this length, for the same reason.
constexpr int64_t kShownBytes = 1024;

// Decides between full text and abbreviation. Text and bytes go by their length, so 1024 bytes are
// still shown and 1025 are not. Nested types go by the shared budget, and every other type is
// shown in full.
bool shown_abbreviated(const arrow::Scalar& s) {
  const auto id = s.type->id();
  if (const auto* bytes = dynamic_cast<const arrow::BaseBinaryScalar*>(&s)) {
    return bytes->value != nullptr && bytes->value->size() > kShownBytes;
  }
  // The budget walk is limited to these type ids; a scalar of another type leaves here.
  if (id != arrow::Type::LIST && id != arrow::Type::LARGE_LIST &&
      id != arrow::Type::FIXED_SIZE_LIST && id != arrow::Type::MAP && id != arrow::Type::STRUCT) {
    return false;
  }
  int64_t budget = kShownValues;
  return past_shown(s, budget, 0);
}

// Gives for example "List(300 items, hash …)". Two literals of the same kind and size are told
// apart by the hash alone. For text and bytes the value buffer is dereferenced unchecked, which
// holds because shown_abbreviated() answers true for them only when the buffer is set.
std::string abbreviated_literal(const arrow::Scalar& s) {
  // Sixteen hex digits and the terminating zero.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016zx", s.hash());
  if (const auto* bytes = dynamic_cast<const arrow::BaseBinaryScalar*>(&s)) {
    const auto id = s.type->id();
    const bool text = id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING ||
                      id == arrow::Type::STRING_VIEW;
    return std::string(text ? "Text(" : "Bytes(") + std::to_string(bytes->value->size()) +
           " bytes, hash " + hash + ")";
  }
  // Counts the outermost level only: a list of 3 lists is 3 items however many values lie below,
  // and a map counts its entries.
  int64_t items = 0;
  if (const auto* list = dynamic_cast<const arrow::BaseListScalar*>(&s)) {
    items = list->value != nullptr ? list->value->length() : 0;
  } else if (const auto* fields = dynamic_cast<const arrow::StructScalar*>(&s)) {
    items = static_cast<int64_t>(fields->value.size());
  }
  const auto id = s.type->id();
  const std::string kind = id == arrow::Type::STRUCT ? "Struct"
                           : id == arrow::Type::MAP  ? "Map"
                                                     : "List";
  return kind + "(" + std::to_string(items) + " items, hash " + hash + ")";
}

}  // namespace

// The name an expression gives its output column. It leaves out what does not belong in a name: a
// cast is named after its operand, so CAST(a AS …) is still a, and an alias is its bare name
// without the relation. Different expressions can therefore share a name, and operator== is what
// tells them apart.
std::string Expr::schema_name() const {
  return std::visit(
      Overloaded{
          [](const Column& c) { return c.flat_name(); },
          [&](const Literal&) { return to_string(); },
          [](const Placeholder& p) { return p.id; },
          [](const WildcardExpr&) { return std::string("*"); },
          [](const BinaryExpr& b) {
            return b.left.schema_name() + " " + std::string(operator_text(b.op)) + " " +
                   b.right.schema_name();
          },
          [](const NotExpr& e) { return "NOT " + e.expr.schema_name(); },
          [](const NegativeExpr& e) { return "(- " + e.expr.schema_name() + ")"; },
          [](const IsNullExpr& e) { return e.expr.schema_name() + " IS NULL"; },
          [](const IsNotNullExpr& e) { return e.expr.schema_name() + " IS NOT NULL"; },
          [](const CastExpr& e) { return e.expr.schema_name(); },
          [](const AliasExpr& e) { return e.name; },
          [](const CaseExpr& c) {
            std::string out = "CASE ";
            if (c.operand) out += c.operand->schema_name() + " ";
            for (const auto& wt : c.when_then) {
              out += "WHEN " + wt.when.schema_name() + " THEN " + wt.then.schema_name() + " ";
            }
            if (c.else_expr) out += "ELSE " + c.else_expr->schema_name() + " ";
            return out + "END";
          },
          [](const InListExpr& e) {
            return e.expr.schema_name() + (e.negated ? " NOT IN (" : " IN (") +
                   join_names(e.list, true, ", ") + ")";
          },
          [](const ScalarFunctionExpr& f) {
            return f.func ? f.func->schema_name(f.args) : std::string("<missing function>");
          },
          [](const AggregateFunctionExpr& a) {
            return a.func ? a.func->schema_name(a) : std::string("<missing function>");
          },
      },
      node_->value);
}

// The display text. Unlike schema_name() it shows casts with their target type, the expression
// behind an alias and the alias's relation.
std::string Expr::to_string() const {
  return std::visit(
      Overloaded{
          [](const Column& c) { return c.flat_name(); },
          [](const Literal& l) {
            const auto& s = *l.value;
            // Tested before ToString() so that a large value is not written out in full first. A
            // null literal skips it and keeps its type in the text, as in the type's name followed
            // by (NULL).
            if (s.is_valid && shown_abbreviated(s)) return abbreviated_literal(s);
            std::string v = s.is_valid ? s.ToString() : "NULL";
            if (s.is_valid && (s.type->id() == arrow::Type::STRING ||
                               s.type->id() == arrow::Type::LARGE_STRING)) {
              v = "\"" + v + "\"";
            }
            return type_display(*s.type) + "(" + v + ")";
          },
          [](const Placeholder& p) { return p.id; },
          [](const WildcardExpr&) { return std::string("*"); },
          [](const BinaryExpr& b) {
            return b.left.to_string() + " " + std::string(operator_text(b.op)) + " " +
                   b.right.to_string();
          },
          [](const NotExpr& e) { return "NOT " + e.expr.to_string(); },
          [](const NegativeExpr& e) { return "(- " + e.expr.to_string() + ")"; },
          [](const IsNullExpr& e) { return e.expr.to_string() + " IS NULL"; },
          [](const IsNotNullExpr& e) { return e.expr.to_string() + " IS NOT NULL"; },
          [](const CastExpr& e) {
            return std::string(e.safe ? "TRY_CAST(" : "CAST(") + e.expr.to_string() + " AS " +
                   type_display(*e.type) + ")";
          },
          [](const AliasExpr& e) {
            return e.expr.to_string() + " AS " + (e.relation ? *e.relation + "." : "") + e.name;
          },
          [](const CaseExpr& c) {
            std::string out = "CASE ";
            if (c.operand) out += c.operand->to_string() + " ";
            for (const auto& wt : c.when_then) {
              out += "WHEN " + wt.when.to_string() + " THEN " + wt.then.to_string() + " ";
            }
            if (c.else_expr) out += "ELSE " + c.else_expr->to_string() + " ";
            return out + "END";
          },
          [](const InListExpr& e) {
            return e.expr.to_string() + (e.negated ? " NOT IN ([" : " IN ([") +
                   join_names(e.list, false, ", ") + "])";
          },
          [](const ScalarFunctionExpr& f) {
            return f.func ? f.func->display_name(f.args) : std::string("<missing function>");
          },
          [](const AggregateFunctionExpr& a) {
            if (!a.func) return std::string("<missing function>");
            // Built here part by part, while schema_name() leaves the text to the function itself.
            // FILTER and ORDER BY appear only when present.
            std::string out = a.func->name() + "(" + (a.distinct ? "DISTINCT " : "") +
                              join_names(a.args, false, ", ") + ")";
            if (a.filter) out += " FILTER (WHERE " + a.filter->to_string() + ")";
            if (!a.order_by.empty()) {
              out += " ORDER BY [";
              for (size_t i = 0; i < a.order_by.size(); ++i) {
                if (i) out += ", ";
                out += sort_text(a.order_by[i]);
              }
              out += "]";
            }
            return out;
          },
      },
      node_->value);
}

namespace {

// Equality of literals as parts of a tree, not as SQL values: two nulls of one type are equal, and
// 1 as int32 differs from 1 as int64.
bool scalar_equal(const arrow::Scalar& a, const arrow::Scalar& b) {
  if (!a.type->Equals(*b.type)) return false;
  if (a.is_valid != b.is_valid) return false;
  return !a.is_valid || a.Equals(b);
}

// A missing type equals just another missing type.
bool type_equal(const std::shared_ptr<arrow::DataType>& a, const std::shared_ptr<arrow::DataType>& b) {
  if (!a || !b) return a == b;
  return a->Equals(*b);
}

bool exprs_equal(const std::vector<Expr>& a, const std::vector<Expr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace

// Structural equality: same kinds, same attributes and equal subexpressions in the same places.
// The pointer test answers at once for shared subtrees, which unchanged parts of a rewritten tree
// are.
bool Expr::operator==(const Expr& other) const {
  if (node_ == other.node_) return true;
  // Past this line both nodes hold the same alternative, so the as<…>() results below are
  // dereferenced without a null check.
  if (node_->value.index() != other.node_->value.index()) return false;
  return std::visit(
      Overloaded{
          [&](const Column& c) { return c == *other.as<Column>(); },
          [&](const Literal& l) { return scalar_equal(*l.value, *other.as<Literal>()->value); },
          [&](const Placeholder& p) {
            const auto* o = other.as<Placeholder>();
            return p.id == o->id && type_equal(p.type, o->type);
          },
          [&](const WildcardExpr&) { return true; },
          [&](const BinaryExpr& b) {
            const auto* o = other.as<BinaryExpr>();
            return b.op == o->op && b.left == o->left && b.right == o->right;
          },
          [&](const NotExpr& e) { return e.expr == other.as<NotExpr>()->expr; },
          [&](const NegativeExpr& e) { return e.expr == other.as<NegativeExpr>()->expr; },
          [&](const IsNullExpr& e) { return e.expr == other.as<IsNullExpr>()->expr; },
          [&](const IsNotNullExpr& e) { return e.expr == other.as<IsNotNullExpr>()->expr; },
          [&](const CastExpr& e) {
            const auto* o = other.as<CastExpr>();
            return e.safe == o->safe && type_equal(e.type, o->type) && e.expr == o->expr;
          },
          [&](const AliasExpr& e) {
            const auto* o = other.as<AliasExpr>();
            return e.name == o->name && e.relation == o->relation && e.expr == o->expr;
          },
          [&](const CaseExpr& c) {
            const auto* o = other.as<CaseExpr>();
            // The operand and ELSE are compared on their own because the flat lists can coincide:
            // CASE x WHEN a THEN b END and CASE WHEN x THEN a ELSE b END both have the children x,
            // a, b.
            return c.operand == o->operand && c.else_expr == o->else_expr &&
                   children().size() == other.children().size() &&
                   exprs_equal(children(), other.children());
          },
          [&](const InListExpr& e) {
            const auto* o = other.as<InListExpr>();
            return e.negated == o->negated && e.expr == o->expr && exprs_equal(e.list, o->list);
          },
          [&](const ScalarFunctionExpr& f) {
            const auto* o = other.as<ScalarFunctionExpr>();
            // Functions are compared by their own equals(), so two instances can match. If either
            // one is missing, the pointers decide: both missing is equal, one missing is not.
            const bool same_fn = f.func && o->func ? f.func->equals(*o->func) : f.func == o->func;
            return same_fn && exprs_equal(f.args, o->args);
          },
          [&](const AggregateFunctionExpr& a) {
            const auto* o = other.as<AggregateFunctionExpr>();
            const bool same_fn = a.func && o->func ? a.func->equals(*o->func) : a.func == o->func;
            return same_fn && a.distinct == o->distinct && a.filter == o->filter &&
                   a.order_by == o->order_by && exprs_equal(a.args, o->args);
          },
      },
      node_->value);
}

// Must give equal expressions equal hashes, so a field may enter here only if operator== compares
// it too. The reverse is not needed: an alias's relation, a placeholder's type and sort directions
// are left out, and operator== settles such collisions. The whole subtree is walked on each call;
// nothing is cached.
size_t Expr::hash() const {
  size_t h = node_->value.index();
  std::visit(Overloaded{
                 [&](const Column& c) {
                   h = combine(h, std::hash<std::string>()(c.flat_name()));
                 },
                 [&](const Literal& l) {
                   // A null literal is hashed by its type, which is what separates one null from
                   // another in scalar_equal().
                   h = combine(h, l.value->is_valid ? l.value->hash() : l.value->type->Hash());
                 },
                 [&](const Placeholder& p) { h = combine(h, std::hash<std::string>()(p.id)); },
                 [&](const BinaryExpr& b) { h = combine(h, static_cast<size_t>(b.op)); },
                 [&](const CastExpr& c) { h = combine(h, c.type->Hash() + c.safe); },
                 [&](const AliasExpr& a) { h = combine(h, std::hash<std::string>()(a.name)); },
                 [&](const InListExpr& e) { h = combine(h, e.negated); },
                 [&](const ScalarFunctionExpr& f) {
                   h = combine(h, f.func ? f.func->hash_value() : 0);
                 },
                 [&](const AggregateFunctionExpr& a) {
                   h = combine(h, (a.func ? a.func->hash_value() : 0) + a.distinct);
                 },
                 [&](const auto&) {},
             },
             node_->value);
  // Kinds without a case above are told apart by the variant index and their children alone.
  for (const auto& c : children()) h = combine(h, c.hash());
  return h;
}

// Replaces an outer alias instead of stacking a second one: `a AS x` aliased to y is `a AS y`.
Expr Expr::alias(std::string name) const { return make(AliasExpr{unalias(), std::nullopt, std::move(name)}); }

Expr Expr::alias_qualified(std::optional<std::string> relation, std::string name) const {
  return make(AliasExpr{unalias(), std::move(relation), std::move(name)});
}

// Removes one outer alias; aliases deeper in the tree stay.
Expr Expr::unalias() const {
  if (const auto* a = as<AliasExpr>()) return a->expr;
  return *this;
}

// The text form leaves the split into relation and name to Column::from_qualified_name, while
// qualified_col takes the two parts separately.
Expr col(std::string_view qualified_name) { return make(Column::from_qualified_name(qualified_name)); }
Expr col(Column column) { return make(std::move(column)); }
Expr qualified_col(std::string relation, std::string name) {
  return make(Column(std::move(relation), std::move(name)));
}
Expr lit(std::shared_ptr<arrow::Scalar> value) { return make(Literal{std::move(value)}); }
// The null keeps the given type, so type inference and to_string() still see it.
Expr lit_null(std::shared_ptr<arrow::DataType> type) {
  return lit(arrow::MakeNullScalar(std::move(type)));
}
Expr lit_i64(int64_t v) { return lit(std::make_shared<arrow::Int64Scalar>(v)); }
Expr lit_f64(double v) { return lit(std::make_shared<arrow::DoubleScalar>(v)); }
Expr lit_bool(bool v) { return lit(std::make_shared<arrow::BooleanScalar>(v)); }
Expr lit_str(std::string v) { return lit(std::make_shared<arrow::StringScalar>(std::move(v))); }
Expr placeholder(std::string id, std::shared_ptr<arrow::DataType> type) {
  return make(Placeholder{std::move(id), std::move(type)});
}
Expr binary(Expr left, Operator op, Expr right) {
  return make(BinaryExpr{std::move(left), op, std::move(right)});
}
Expr eq(Expr left, Expr right) { return binary(std::move(left), Operator::kEq, std::move(right)); }
Expr and_(Expr left, Expr right) { return binary(std::move(left), Operator::kAnd, std::move(right)); }
Expr or_(Expr left, Expr right) { return binary(std::move(left), Operator::kOr, std::move(right)); }
Expr not_(Expr e) { return make(NotExpr{std::move(e)}); }
Expr negative(Expr e) { return make(NegativeExpr{std::move(e)}); }
Expr is_null(Expr e) { return make(IsNullExpr{std::move(e)}); }
Expr is_not_null(Expr e) { return make(IsNotNullExpr{std::move(e)}); }
// cast and try_cast make the same node kind and differ in the `safe` flag, which operator==,
// hash() and the display text all take into account.
Expr cast(Expr e, std::shared_ptr<arrow::DataType> type) {
  return make(CastExpr{std::move(e), std::move(type), false});
}
Expr try_cast(Expr e, std::shared_ptr<arrow::DataType> type) {
  return make(CastExpr{std::move(e), std::move(type), true});
}
Expr case_when(std::optional<Expr> operand, std::vector<WhenThen> when_then,
               std::optional<Expr> else_expr) {
  return make(CaseExpr{std::move(operand), std::move(when_then), std::move(else_expr)});
}
Expr in_list(Expr e, std::vector<Expr> list, bool negated) {
  return make(InListExpr{std::move(e), std::move(list), negated});
}
Expr call(std::shared_ptr<const ScalarFunction> func, std::vector<Expr> args) {
  return make(ScalarFunctionExpr{std::move(func), std::move(args)});
}
Expr aggregate(std::shared_ptr<const AggregateFunction> func, std::vector<Expr> args, bool distinct,
               std::vector<SortExpr> order_by, std::optional<Expr> filter) {
  return make(AggregateFunctionExpr{std::move(func), std::move(args), distinct, std::move(filter),
                                    std::move(order_by)});
}
Expr wildcard() { return make(WildcardExpr{}); }

// Joins from the left, so a, b, c becomes (a AND b) AND c. One expression comes back as it is, and
// an empty list gives nothing, leaving the caller to decide what no condition means.
std::optional<Expr> conjunction(const std::vector<Expr>& exprs) {
  if (exprs.empty()) return std::nullopt;
  Expr out = exprs[0];
  for (size_t i = 1; i < exprs.size(); ++i) out = and_(out, exprs[i]);
  return out;
}

// Takes nested ANDs apart into their conditions, left to right. Aliases met on the way are
// dropped, whether around an AND or around a single condition. An expression without AND gives a
// list of one. The explicit stack keeps long AND chains from deepening the call stack.
std::vector<Expr> split_conjunction(const Expr& e) {
  std::vector<Expr> out;
  std::vector<Expr> stack{e};
  while (!stack.empty()) {
    // A copy, not a reference: `b` and `a` point into this node, and it must outlive the pop and
    // the pushes below.
    Expr cur = stack.back();
    stack.pop_back();
    const auto* b = cur.as<BinaryExpr>();
    if (b && b->op == Operator::kAnd) {
      // The right side goes in first so that the left one is popped first. For (a AND b) AND c the
      // stack is c, (a AND b), then c, b, a, and the output is a, b, c.
      stack.push_back(b->right);
      stack.push_back(b->left);
    } else if (const auto* a = cur.as<AliasExpr>()) {
      stack.push_back(a->expr);
    } else {
      out.push_back(cur);
    }
  }
  return out;
}

// Rewrites a tree from the leaves up. `f` sees each node after its children were rewritten and
// returns a replacement, or nothing to keep the node. A replacement is not walked again, so `f`
// may return an expression that contains the kind it replaces. The first error ends the whole
// rewrite.
RelResult<Expr> transform_up(const Expr& e, const ExprRewriter& f) {
  auto kids = e.children();
  bool changed = false;
  for (auto& k : kids) {
    KW_ASSIGN_OR_RETURN(Expr nk, transform_up(k, f));
    // The same node is the common case and is told apart without hashing the subtree.
    if (&nk.node() != &k.node() && !(nk.hash() == k.hash() && nk == k)) changed = true;
    k = std::move(nk);
  }
  // With no real change the original node is kept, so the caller one level up sees the same
  // pointer and skips the comparison. The list came from e.children(), so its count fits the
  // unchecked rebuild().
  Expr rebuilt = changed ? e.rebuild(std::move(kids)) : e;
  KW_ASSIGN_OR_RETURN(auto replaced, f(rebuilt));
  if (replaced) return *replaced;
  return rebuilt;
}

// Walks the parent before its children. A false from `f` skips the subtree below that node, but
// its siblings are still visited.
void visit(const Expr& e, const std::function<bool(const Expr&)>& f) {
  if (!f(e)) return;
  for (const auto& c : e.children()) visit(c, f);
}

// Each column appears once, in the order of Column's own comparison and not in the order of the
// expression.
std::vector<Column> expr_columns(const Expr& e) {
  std::set<Column> cols;
  visit(e, [&](const Expr& x) {
    if (const auto* c = x.as<Column>()) cols.insert(*c);
    return true;
  });
  return {cols.begin(), cols.end()};
}

// Finds an aggregate at any depth. Once one is found, the remaining siblings are still passed to
// the callback but not descended into, so the flag must not be reset there.
bool contains_aggregate(const Expr& e) {
  bool found = false;
  visit(e, [&](const Expr& x) {
    if (x.is<AggregateFunctionExpr>()) found = true;
    return !found;
  });
  return found;
}

bool contains_placeholder(const Expr& e) {
  bool found = false;
  visit(e, [&](const Expr& x) {
    if (x.is<Placeholder>()) found = true;
    return !found;
  });
  return found;
}

// True when the value depends on no row, parameter or changing function: 1 + 2 is constant, while
// a column, an aggregate, a placeholder or a wildcard anywhere in the tree makes it false.
bool is_constant(const Expr& e) {
  bool ok = true;
  visit(e, [&](const Expr& x) {
    if (x.is<Column>() || x.is<AggregateFunctionExpr>() || x.is<Placeholder>() ||
        x.is<WildcardExpr>()) {
      ok = false;
    } else if (const auto* f = x.as<ScalarFunctionExpr>()) {
      // A function must be declared immutable to count, and its arguments are then checked by the
      // same walk. A missing function is not constant.
      if (!f->func || f->func->signature().volatility != Volatility::kImmutable) ok = false;
    }
    return ok;
  });
  return ok;
}

// One leading `$` is removed and then written back, so the ids "$1" and "1" give the same message.
EngineError missing_placeholder_value(std::string_view id) {
  if (id.starts_with('$')) id.remove_prefix(1);
  return EngineError::plan("MissingParameter: no value supplied for `$" + std::string(id) + "`");
}

// Puts a literal in place of each placeholder. The keys of `values` carry no `$`, so "$1" is
// looked up as "1". One missing value fails the whole binding; entries that no placeholder uses
// are ignored.
RelResult<Expr> bind_placeholders(
    const Expr& e, const std::map<std::string, std::shared_ptr<arrow::Scalar>>& values) {
  return transform_up(e, [&](const Expr& x) -> RelResult<std::optional<Expr>> {
    const auto* p = x.as<Placeholder>();
    if (!p) return std::nullopt;
    std::string_view id = p->id;
    // The empty test comes first because id[0] must not be read on an empty view.
    if (!id.empty() && id[0] == '$') id.remove_prefix(1);
    const auto it = values.find(std::string(id));
    if (it == values.end()) {
      return rel_fail(missing_placeholder_value(p->id));
    }
    // The literal has the type of the supplied scalar; the type noted on the placeholder is not
    // consulted. Repeated placeholders share one scalar.
    return lit(it->second);
  });
}

}  // namespace kw::relational
