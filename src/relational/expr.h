#pragma once

#include <arrow/type_fwd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relational/error.h"
#include "relational/plan_schema.h"

namespace kw::relational {

class ScalarFunction;
class AggregateFunction;
struct ExprNode;

enum class Operator : uint8_t {
  kEq,
  kNotEq,
  kLt,
  kLtEq,
  kGt,
  kGtEq,
  kPlus,
  kMinus,
  kMultiply,
  kDivide,
  kModulo,
  kAnd,
  kOr,
  kIsDistinctFrom,
  kIsNotDistinctFrom,
  kStringConcat,
  kRegexMatch,
  kRegexIMatch,
  kRegexNotMatch,
  kRegexNotIMatch,
};

// "=", "!=", "<", "+", "AND", "IS NOT DISTINCT FROM", "||", "~", …
std::string_view operator_text(Operator op);

// A logical expression: an immutable tree shared by reference, compared and hashed by value.
class Expr final {
 public:
  Expr();  // a null literal of type Null
  explicit Expr(std::shared_ptr<const ExprNode> node) : node_(std::move(node)) {}

  const ExprNode& node() const { return *node_; }
  template <typename T>
  const T* as() const;
  template <typename T>
  bool is() const {
    return as<T>() != nullptr;
  }

  // The sub-expressions in a fixed order, and the same expression over new sub-expressions
  // given in that order (as many as `children` gives, else an internal error).
  std::vector<Expr> children() const;
  RelResult<Expr> with_children(std::vector<Expr> children) const;

  // The output field against an input schema: the name is `schema_name()`, the type is
  // inferred, nullability is conservative. Fails with a plan error naming the column or
  // function that cannot be typed.
  RelResult<std::shared_ptr<arrow::Field>> to_field(const PlanSchema& schema) const;
  RelResult<std::shared_ptr<arrow::DataType>> get_type(const PlanSchema& schema) const;
  RelResult<bool> nullable(const PlanSchema& schema) const;
  // The qualifier the output column keeps: a column's relation, an alias's relation.
  std::optional<std::string> output_qualifier() const;

  // The name the engine gives the expression's output column.
  std::string schema_name() const;
  // The display form used by EXPLAIN.
  std::string to_string() const;

  bool operator==(const Expr& other) const;
  size_t hash() const;

  // Builders.
  Expr alias(std::string name) const;
  Expr alias_qualified(std::optional<std::string> relation, std::string name) const;
  // Removes an outer alias.
  Expr unalias() const;

 private:
  friend RelResult<Expr> transform_up(const Expr& e, const std::function<RelResult<std::optional<Expr>>(const Expr&)>& f);
  Expr rebuild(std::vector<Expr> children) const;

  std::shared_ptr<const ExprNode> node_;
};

struct ExprHash {
  size_t operator()(const Expr& e) const { return e.hash(); }
};

struct Literal {
  std::shared_ptr<arrow::Scalar> value;
};
// `$name`; its type comes from the value bound to it.
struct Placeholder {
  std::string id;
  std::shared_ptr<arrow::DataType> type;  // may be null: untyped
};
struct BinaryExpr {
  Expr left;
  Operator op;
  Expr right;
};
struct NotExpr {
  Expr expr;
};
struct NegativeExpr {
  Expr expr;
};
struct IsNullExpr {
  Expr expr;
};
struct IsNotNullExpr {
  Expr expr;
};
// `safe` casts turn values that cannot be cast into nulls (TRY_CAST).
struct CastExpr {
  Expr expr;
  std::shared_ptr<arrow::DataType> type;
  bool safe = false;
};
struct WhenThen {
  Expr when;
  Expr then;
};
struct CaseExpr {
  std::optional<Expr> operand;
  std::vector<WhenThen> when_then;
  std::optional<Expr> else_expr;
};
struct InListExpr {
  Expr expr;
  std::vector<Expr> list;
  bool negated = false;
};
struct ScalarFunctionExpr {
  std::shared_ptr<const ScalarFunction> func;
  std::vector<Expr> args;
};
struct SortExpr {
  Expr expr;
  bool asc = true;
  bool nulls_first = false;
  bool operator==(const SortExpr& other) const = default;
};
// "{expr} ASC|DESC NULLS FIRST|LAST", as plans and calls display a sort key.
std::string sort_text(const SortExpr& s);
struct AggregateFunctionExpr {
  std::shared_ptr<const AggregateFunction> func;
  std::vector<Expr> args;
  bool distinct = false;
  std::optional<Expr> filter;
  std::vector<SortExpr> order_by;
};
struct AliasExpr {
  Expr expr;
  std::optional<std::string> relation;
  std::string name;
};
// Placeholder for "every column" in a COUNT(*).
struct WildcardExpr {};

// The type last inferred for a node and the serial of the schema it was inferred against. A
// chain of operators is typed again at each level above it; remembering the answer keeps that
// linear. A copied node starts with nothing remembered.
class TypeMemo final {
 public:
  struct Entry {
    uint64_t schema_serial;
    std::shared_ptr<arrow::DataType> type;
  };
  TypeMemo() = default;
  TypeMemo(const TypeMemo&) {}
  TypeMemo& operator=(const TypeMemo&) { return *this; }

  std::shared_ptr<arrow::DataType> find(uint64_t schema_serial) const;
  void remember(uint64_t schema_serial, std::shared_ptr<arrow::DataType> type) const;

 private:
  mutable std::atomic<std::shared_ptr<const Entry>> entry_;
};

struct ExprNode {
  std::variant<Column, Literal, Placeholder, BinaryExpr, NotExpr, NegativeExpr, IsNullExpr,
               IsNotNullExpr, CastExpr, CaseExpr, InListExpr, ScalarFunctionExpr,
               AggregateFunctionExpr, AliasExpr, WildcardExpr>
      value;
  TypeMemo type_memo{};
};

template <typename T>
const T* Expr::as() const {
  return std::get_if<T>(&node_->value);
}

// Builders.
Expr col(std::string_view qualified_name);
Expr col(Column column);
Expr qualified_col(std::string relation, std::string name);
Expr lit(std::shared_ptr<arrow::Scalar> value);
Expr lit_null(std::shared_ptr<arrow::DataType> type);
Expr lit_i64(int64_t v);
Expr lit_f64(double v);
Expr lit_bool(bool v);
Expr lit_str(std::string v);
// `$id`; `type` is the type of the value it will be bound to, when that is known.
Expr placeholder(std::string id, std::shared_ptr<arrow::DataType> type = nullptr);
Expr binary(Expr left, Operator op, Expr right);
Expr eq(Expr left, Expr right);
Expr and_(Expr left, Expr right);
Expr or_(Expr left, Expr right);
Expr not_(Expr e);
Expr negative(Expr e);
Expr is_null(Expr e);
Expr is_not_null(Expr e);
Expr cast(Expr e, std::shared_ptr<arrow::DataType> type);
Expr try_cast(Expr e, std::shared_ptr<arrow::DataType> type);
Expr case_when(std::optional<Expr> operand, std::vector<WhenThen> when_then,
               std::optional<Expr> else_expr);
Expr in_list(Expr e, std::vector<Expr> list, bool negated);
Expr call(std::shared_ptr<const ScalarFunction> func, std::vector<Expr> args);
Expr aggregate(std::shared_ptr<const AggregateFunction> func, std::vector<Expr> args,
               bool distinct = false, std::vector<SortExpr> order_by = {},
               std::optional<Expr> filter = std::nullopt);
Expr wildcard();
// Conjunction of a list (true literal when empty) and its inverse.
std::optional<Expr> conjunction(const std::vector<Expr>& exprs);
std::vector<Expr> split_conjunction(const Expr& e);

// Rewrites bottom-up: children first, then `f` on the rebuilt node; `f` answers a replacement
// or nothing to keep the node.
using ExprRewriter = std::function<RelResult<std::optional<Expr>>(const Expr&)>;
RelResult<Expr> transform_up(const Expr& e, const ExprRewriter& f);
// Visits every node, parents before children; `f` returns false to skip a subtree.
void visit(const Expr& e, const std::function<bool(const Expr&)>& f);
// The columns an expression reads, sorted and without repeats.
std::vector<Column> expr_columns(const Expr& e);
bool contains_aggregate(const Expr& e);
bool contains_placeholder(const Expr& e);
// Whether the expression may be computed once while planning: no column, no aggregate, no
// placeholder, no volatile function.
bool is_constant(const Expr& e);

// The refusal of a placeholder (`$name`) that no value was given for, whichever step meets it.
EngineError missing_placeholder_value(std::string_view id);

// Replaces every `$name` placeholder by the value named in the map; a placeholder without a
// value is a plan error.
RelResult<Expr> bind_placeholders(const Expr& e,
                                  const std::map<std::string, std::shared_ptr<arrow::Scalar>>& values);

}  // namespace kw::relational
