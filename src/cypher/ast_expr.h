#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cypher/ast_pattern.h"

namespace kw::cypher {

struct AstQuery;

// Literal values; the alternatives are declared in the order Int, Float, Str, Bool, Null.
struct AstLiteral {
  enum class Kind : uint8_t { kInt, kFloat, kStr, kBool, kNull };
  std::variant<int64_t, double, std::string, bool, std::monostate> value;
  Span span;

  Kind kind() const { return static_cast<Kind>(value.index()); }
};

// A variable; also "*" for a star projection item and the fixed name of a keyword function
// written without parentheses ("count", "shortestPath").
struct VarRef {
  std::string name;
  Span span;
};

struct PropertyAccess {
  ExprBox object;
  std::string key;
  Span span;
};

enum class BinaryOperator : uint8_t {
  kEq, kNeq, kLt, kLte, kGt, kGte, kAnd, kOr, kXor, kAdd, kSub, kMul, kDiv, kMod, kPow,
};

// Chained comparisons arrive as `And` over comparisons that each own a copy of the middle
// operand.
struct BinaryOp {
  BinaryOperator op = BinaryOperator::kEq;
  ExprBox left;
  ExprBox right;
  Span span;
};

enum class UnaryOperator : uint8_t { kNot, kNeg };

struct UnaryOp {
  UnaryOperator op = UnaryOperator::kNot;
  ExprBox expr;
  Span span;
};

// Also subscripts and slices: "_subscript", "_slice", "_slice_to_end", "_slice_from_start",
// whose first argument is the subscripted expression.
struct FunctionCall {
  std::vector<std::string> name;  // split at dots
  bool distinct = false;
  bool star = false;  // f(*): no arguments
  std::vector<ExprBox> args;
  Span span;
};

struct ListLiteral {
  std::vector<ExprBox> elements;
  Span span;
};

// Keys are unique. No written order is kept; the keys iterate in byte order.
struct MapLiteral {
  std::map<std::string, ExprBox> entries;
  std::map<std::string, Span> key_spans;
  Span span;
};

struct ParamRef {
  std::string name;  // without the `$`
  Span span;
};

struct WhenClause {
  // The compared value in the simple form, the condition in the searched form.
  ExprBox condition;
  ExprBox result;
  Span span;
};

struct CaseExpr {
  std::optional<ExprBox> subject;  // present for the simple form
  std::vector<WhenClause> when_clauses;
  std::optional<ExprBox> else_expr;
  Span span;
};

// `[var IN list WHERE filter | projection]`.
struct ListComprehension {
  std::string var;
  ExprBox list;
  std::optional<ExprBox> filter;
  std::optional<ExprBox> projection;
  Span span;
};

enum class QuantifierKind : uint8_t { kAll, kAny, kNone, kSingle };

// `all(var IN list WHERE predicate)` and its siblings.
struct Quantifier {
  QuantifierKind kind = QuantifierKind::kAll;
  std::string var;
  ExprBox list;
  ExprBox predicate;
  Span span;
};

// `[p = pattern WHERE filter | projection]`; the path variable lives here, not in the pattern.
struct PatternComprehension {
  std::optional<std::string> var;
  PathPattern pattern;
  std::optional<ExprBox> filter;
  ExprBox projection;
  Span span;
};

// A path pattern used as a condition.
struct PatternPredicate {
  PathPattern pattern;
  Span span;
};

// `EXISTS { pattern WHERE filter }`.
struct SimpleSubqueryBody {
  PathPattern pattern;
  std::optional<ExprBox> filter;
};

// Index 0 `Simple`, 1 `Full` (a body that starts with a clause keyword).
using SubqueryBody = std::variant<SimpleSubqueryBody, Box<AstQuery>>;

struct ExistentialSubquery {
  SubqueryBody body;
  Span span;
};

// `var:Label1:Label2`.
struct LabelPredicate {
  std::string var;
  std::vector<std::string> labels;
  Span span;
};

// `x IS NULL`, `x IS NOT NULL` (negated).
struct IsNullExpr {
  ExprBox expr;
  bool negated = false;
  Span span;
};

// `x IN l`, `x NOT IN l` (negated).
struct InListExpr {
  ExprBox expr;
  ExprBox list;
  bool negated = false;
  Span span;
};

enum class StringOperator : uint8_t { kStartsWith, kEndsWith, kContains };

struct StringOpExpr {
  ExprBox expr;
  StringOperator op = StringOperator::kStartsWith;
  ExprBox pattern;
  Span span;
};

// `x =~ pattern`.
struct RegexMatchExpr {
  ExprBox expr;
  ExprBox pattern;
  Span span;
};

// One pair of parentheses written around an expression.
struct ParenthesizedExpr {
  ExprBox inner;
  Span span;
};

template <typename T, typename Variant>
inline constexpr bool is_alternative_v = false;
template <typename T, typename... Ts>
inline constexpr bool is_alternative_v<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

// One expression. The alternatives follow the 21 kinds in their fixed order; `kind()` names them.
struct AstExpr {
  enum class Kind : uint8_t {
    kLiteral, kVar, kProperty, kBinaryOp, kUnaryOp, kFunctionCall, kList, kMap, kParam, kCase,
    kListComprehension, kQuantifier, kPatternComprehension, kPatternPredicate,
    kExistentialSubquery, kLabelPredicate, kIsNull, kInList, kStringOp, kRegexMatch,
    kParenthesized,
  };
  using Node =
      std::variant<AstLiteral, VarRef, PropertyAccess, BinaryOp, UnaryOp, FunctionCall,
                   ListLiteral, MapLiteral, ParamRef, CaseExpr, ListComprehension, Quantifier,
                   PatternComprehension, PatternPredicate, ExistentialSubquery, LabelPredicate,
                   IsNullExpr, InListExpr, StringOpExpr, RegexMatchExpr, ParenthesizedExpr>;

  Node node;

  template <typename T>
    requires is_alternative_v<T, Node>
  AstExpr(T record) : node(std::move(record)) {}  // NOLINT: implicit from any record
  AstExpr(const AstExpr& other);
  AstExpr(AstExpr&& other) noexcept;
  AstExpr& operator=(const AstExpr& other);
  AstExpr& operator=(AstExpr&& other) noexcept;
  // Frees the subtree with an explicit work list, so a deep tree cannot exhaust the stack.
  ~AstExpr();

  Kind kind() const { return static_cast<Kind>(node.index()); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&node); }
  template <typename T>
  T* as() { return std::get_if<T>(&node); }

  Span span() const;
  uint64_t span_end() const { return span().end; }
};

}  // namespace kw::cypher
