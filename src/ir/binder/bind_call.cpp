// CALL of a registered procedure, with its arguments and YIELD.

#include <algorithm>

#include "cypher/unsupported_forms.h"
#include "ir/binder/ast_analysis.h"
#include "ir/binder/binder.h"
#include "ir/binder/function_names.h"

namespace kw::ir::binder {

// Resolves a CALL against the registered procedures and appends one GraphOp::Call holding the
// procedure, its bound arguments and its yielded columns. Arguments are settled first, then YIELD
// is reduced to output and alias pairs, and last each alias gets a variable. A problem with the
// procedure or its arguments returns before any operator is pushed, while a bad YIELD item is only
// left out. The standalone_call flag decides what omitted arguments, an omitted YIELD and `YIELD
// *` mean.
void Binder::bind_call(const cypher::CallClause& clause) {
  const Span span = clause.span;
  if (clause.procedure.empty()) {
    error("CALL subqueries are not procedure calls", span, DiagnosticKind::kUnsupportedForm);
    return;
  }
  const std::string name = full_function_name(clause.procedure);
  const ProcedureTable* table = ctx->procedures.get();
  // Without a table, found is a placeholder iterator; the null test must stay first in the next
  // condition so that it is never compared or dereferenced.
  const auto found = table != nullptr ? table->find(name) : ProcedureTable::const_iterator{};
  if (table == nullptr || found == table->end()) {
    std::string message = "ProcedureNotFound: `" + name + "` is not registered";
    if (const auto remedy = cypher::procedure_remedy(name)) message += *remedy;
    error(std::move(message), span, DiagnosticKind::kSemanticError);
    return;
  }
  const ProcedureDefinition& proc = found->second;
  if (std::any_of(clause.args.begin(), clause.args.end(),
                  [](const AstExpr& a) { return contains_aggregate(a); })) {
    error("InvalidAggregation: aggregate expressions are not valid procedure arguments", span,
          DiagnosticKind::kSemanticError);
    return;
  }
  std::vector<ExprId> args;
  // With no argument list, a standalone call reads each input from the query parameter of the same
  // name. An in-query call may omit the list only when the procedure has no inputs.
  if (!clause.args_explicit) {
    if (standalone_call) {
      for (const auto& input : proc.inputs) args.push_back(push(IrExpr::Parameter{input.name}));
    } else if (!proc.inputs.empty()) {
      error("InvalidArgumentPassingMode: in-query calls require explicit arguments", span,
            DiagnosticKind::kSemanticError);
      return;
    }
  } else {
    // The counts must match before the loop below, which uses one index for both lists.
    if (clause.args.size() != proc.inputs.size()) {
      error("InvalidNumberOfArguments: `" + name + "` expects " +
                std::to_string(proc.inputs.size()) + ", found " +
                std::to_string(clause.args.size()),
            span, DiagnosticKind::kSemanticError);
      return;
    }
    for (size_t i = 0; i < clause.args.size(); ++i) {
      if (!literal_matches_declared_type(clause.args[i], proc.inputs[i])) {
        error("InvalidArgumentType: expected " + proc.inputs[i].type_name, clause.args[i].span(),
              DiagnosticKind::kSemanticError);
        return;
      }
    }
    // Binding waits until every argument has passed the type check, so a mismatch in the last one
    // leaves none bound.
    for (const auto& a : clause.args) args.push_back(bind_expr(a));
  }

  std::vector<std::pair<std::string, std::string>> yields;  // (output, alias)
  const auto all_outputs = [&] {
    for (const auto& out : proc.outputs) yields.emplace_back(out.name, out.name);
  };
  // The star arrives as a variable named `*` and counts as a wildcard only when alone; in `YIELD
  // *, a` it is looked up as an ordinary output name.
  const bool lone_star = clause.yield_items.size() == 1 &&
                         bare_var_name(clause.yield_items[0].expr) != nullptr &&
                         *bare_var_name(clause.yield_items[0].expr) == "*";
  if (lone_star) {
    if (!standalone_call) {
      error("UnexpectedSyntax: YIELD * is only valid for standalone calls", span,
            DiagnosticKind::kSemanticError);
      return;
    }
    all_outputs();
  } else if (clause.yield_items.empty()) {
    // An in-query call without YIELD still runs but adds no columns.
    if (standalone_call) all_outputs();
  } else {
    for (const auto& item : clause.yield_items) {
      const std::string* var = bare_var_name(item.expr);
      if (var == nullptr) {
        error("YIELD items must name procedure outputs", item.span,
              DiagnosticKind::kSemanticError);
        continue;
      }
      const bool known = std::any_of(proc.outputs.begin(), proc.outputs.end(),
                                     [&](const ProcedureField& f) { return f.name == *var; });
      if (!known) {
        error("ProcedureOutputNotFound: `" + name + "` has no output `" + *var + "`", item.span,
              DiagnosticKind::kSemanticError);
        continue;
      }
      // `YIELD a AS b` gives the pair (a, b), and plain `YIELD a` gives (a, a).
      yields.emplace_back(*var, item.alias.value_or(*var));
    }
  }
  std::vector<ProcedureYield> kept;
  for (const auto& [output, alias] : yields) {
    // With `a` already in scope, `YIELD a` is rejected here but `YIELD a AS b` passes, because the
    // alias is tested, not the output name.
    if (names.contains(alias)) {
      error("VariableAlreadyBound: `" + alias + "`", span, DiagnosticKind::kVariableAlreadyBound);
      continue;
    }
    kept.push_back(ProcedureYield{output, alias, variable_id(alias)});
  }
  push_op(GraphOp::Call{proc, std::move(args), std::move(kept)});
}

}  // namespace kw::ir::binder
