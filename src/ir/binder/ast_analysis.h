#pragma once

// Read-only questions the binder asks of syntax-tree expressions before binding them. All look
// through parentheses; none changes the tree.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "cypher/ast.h"
#include "ir/expr_arena.h"
#include "ir/plan_items.h"

namespace kw::ir::binder {

using cypher::AstExpr;

// The expression with every enclosing pair of parentheses removed.
const AstExpr& unparen(const AstExpr& expr);

// The bare variable name of a `Var` expression (not looked through parentheses).
const std::string* bare_var_name(const AstExpr& expr);

// Whether `name` is one the walked expression binds itself (comprehension and pattern names).
bool is_local(const std::vector<std::string>& locals, std::string_view name);

// The aggregate kind of a call named count, sum, avg, min, max, collect, percentileDisc or
// percentileCont (any letter case, one name part).
std::optional<AggFunc> agg_func_of(const AstExpr& expr);
std::optional<AggFunc> agg_func_of_call(const cypher::FunctionCall& call);

bool contains_aggregate(const AstExpr& expr);
// Appends copies of the outermost aggregate calls, each kept once up to equivalence.
void collect_aggregate_calls(const AstExpr& expr, std::vector<AstExpr>& out);
bool contains_nested_aggregate(const AstExpr& expr);
bool contains_rand_call(const AstExpr& expr);
bool contains_pattern_predicate(const AstExpr& expr);
bool contains_pattern_comprehension(const AstExpr& expr);
// Appends the variables and property-access chains used outside aggregate calls and not bound
// locally; label predicates contribute their variable.
void collect_free_references(const AstExpr& expr, std::vector<std::string> locals,
                             std::vector<AstExpr>& out);

// Appends every name the expression writes, in patterns, label tests and loop variables too,
// without regard to which of them are bound locally.
void collect_mentioned_names(const AstExpr& expr, std::vector<std::string>& out);
// An EXISTS whose body is a whole query, whose names cannot be listed from here.
bool contains_full_subquery(const AstExpr& expr);
bool contains_existential_subquery(const AstExpr& expr);

void split_conjunction(const AstExpr& expr, std::vector<const AstExpr*>& out);
bool split_pattern_predicate_disjunction(const AstExpr& expr,
                                         std::vector<const cypher::PatternPredicate*>& out);
struct PredicateBranch {
  std::vector<const AstExpr*> others;
  const cypher::PatternPredicate* predicate = nullptr;
};
bool split_pattern_predicate_branches(const AstExpr& expr, std::vector<PredicateBranch>& out);

bool is_type_function_call(const std::vector<std::string>& name);
std::optional<std::string> property_root_variable_name(const AstExpr& expr);
bool literal_matches_declared_type(const AstExpr& arg, const ProcedureField& field);

// One copy of the pattern per type of its first relationship when that names two or more.
std::vector<cypher::PathPattern> expand_relationship_type_alternatives(
    const cypher::PathPattern& pattern);

// The variable of a variable-reference node; the lowering's error for any other node.
Result<VarId> node_argument_variable(const ExprArena& arena, ExprId id);

}  // namespace kw::ir::binder
