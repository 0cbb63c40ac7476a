#pragma once

// The Cypher syntax tree: the statement, its clauses and items. Expressions are in ast_expr.h,
// path patterns in ast_pattern.h. Every record owns its children and copies deeply; spans are
// byte offsets into the statement text and take no part in comparing trees.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cypher/ast_expr.h"
#include "cypher/ast_pattern.h"

namespace kw::cypher {

enum class Dialect : uint8_t { kOpenCypher9 };

struct WhereClause {
  AstExpr predicate;
  Span span;  // from WHERE to the token after the predicate
};

// A projection item of WITH or RETURN, or a YIELD item. The star item is `Var` "*" with no alias
// and no display text.
struct ReturnItem {
  AstExpr expr;
  std::optional<std::string> alias;
  // The text under the expression's span, trimmed of white space.
  std::optional<std::string> display;
  Span span;
};

enum class SortOrder : uint8_t { kAscending, kDescending };

struct SortItem {
  AstExpr expr;
  SortOrder order = SortOrder::kAscending;
  Span span;
};

struct OrderByClause {
  std::vector<SortItem> items;
  Span span;
};

// SET v.key = value.
struct SetPropertyItem {
  PropertyAccess target;
  AstExpr value;
  Span span;
};

// SET v += map.
struct SetPropertyMergeItem {
  std::string var;
  AstExpr map;
  Span span;
};

// SET v = map.
struct SetPropertyReplaceItem {
  std::string var;
  AstExpr map;
  Span span;
};

// SET v:A:B and REMOVE v:A:B.
struct LabelsItem {
  std::string var;
  std::vector<std::string> labels;
  Span span;
};

// Index order: Property, PropertyMerge, PropertyReplace, Label.
using SetItem =
    std::variant<SetPropertyItem, SetPropertyMergeItem, SetPropertyReplaceItem, LabelsItem>;

// REMOVE v.key.
struct RemovePropertyItem {
  PropertyAccess target;
  Span span;
};

// Index order: Property, Label.
using RemoveItem = std::variant<RemovePropertyItem, LabelsItem>;

Span span_of(const SetItem& item);
Span span_of(const RemoveItem& item);

// MATCH and OPTIONAL MATCH; the clause kind tells which.
struct MatchClause {
  std::vector<PathPattern> patterns;
  std::optional<WhereClause> where_clause;
  Span span;
};

struct WithClause {
  bool distinct = false;
  std::vector<ReturnItem> items;
  std::optional<OrderByClause> order_by;
  std::optional<AstExpr> skip;
  std::optional<AstExpr> limit;
  std::optional<WhereClause> where_clause;
  Span span;
};

struct ReturnClause {
  bool distinct = false;
  std::vector<ReturnItem> items;
  std::optional<OrderByClause> order_by;
  std::optional<AstExpr> skip;
  std::optional<AstExpr> limit;
  Span span;
};

struct CreateClause {
  std::vector<PathPattern> patterns;
  Span span;
};

struct MergeClause {
  PathPattern pattern;
  std::vector<SetItem> on_create;  // every ON CREATE SET group, in source order
  std::vector<SetItem> on_match;   // every ON MATCH SET group, in source order
  Span span;
};

struct SetClause {
  std::vector<SetItem> items;
  Span span;
};

struct RemoveClause {
  std::vector<RemoveItem> items;
  Span span;
};

struct DeleteClause {
  bool detach = false;
  std::vector<AstExpr> exprs;
  Span span;
};

struct UnwindClause {
  AstExpr expr;
  std::string alias;
  Span span;
};

// CALL proc.name(args) YIELD …, and CALL { … } whose body is skipped (empty procedure).
struct CallClause {
  std::vector<std::string> procedure;
  std::vector<AstExpr> args;
  bool args_explicit = false;  // a parenthesised argument list was written
  std::vector<ReturnItem> yield_items;
  Span span;
};

// UNION splits nothing in the tree: it stands between the clauses of its two parts.
struct UnionClause {
  bool all = false;
  Span span;
};

struct Clause {
  enum class Kind : uint8_t {
    kMatch, kOptionalMatch, kWith, kReturn, kCreate, kMerge, kSet, kRemove, kDelete, kUnwind,
    kCall, kUnion,
  };
  using Record = std::variant<MatchClause, WithClause, ReturnClause, CreateClause, MergeClause,
                              SetClause, RemoveClause, DeleteClause, UnwindClause, CallClause,
                              UnionClause>;

  Kind kind = Kind::kMatch;
  Record record;

  template <typename T>
  const T* as() const { return std::get_if<T>(&record); }
  template <typename T>
  T* as() { return std::get_if<T>(&record); }
  Span span() const;
};

// One parsed statement.
struct AstQuery {
  Dialect dialect = Dialect::kOpenCypher9;
  std::vector<Clause> clauses;
  // From the first token (the text length when none) to the end of the whole statement text,
  // also for a nested query.
  Span span;
};

}  // namespace kw::cypher
