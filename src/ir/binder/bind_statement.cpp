// The bind entry, statement and UNION binding, and the mapping of diagnostics to the engine
// error.

#include <algorithm>
#include <mutex>
#include <set>

#include "contract/text_join.h"
#include "ir/binder/binder.h"

namespace kw::ir::binder {
namespace {

constexpr std::string_view kTypedUuidPrefix = "typed UUID parameter `$";

GraphPlan statement_plan(const BindContext& ctx) {
  GraphPlan plan = new_plan(ctx.ontology_mode);
  if (ctx.ontology) {
    plan.ontology_version =
        OntologyVersion{ctx.ontology->version() + ":" + ctx.ontology->checksum()};
  }
  return plan;
}

// The result columns of a branch: those of its last projection. Trailing ORDER BY, SKIP and
// LIMIT operations keep the columns of the projection before them.
std::optional<std::vector<std::string>> branch_columns(const GraphPlan& plan) {
  for (auto it = plan.ops.rbegin(); it != plan.ops.rend(); ++it) {
    const GraphOp& op = *it;
    if (op.get_if<GraphOp::Sort>() || op.get_if<GraphOp::Skip>() ||
        op.get_if<GraphOp::SkipParam>() || op.get_if<GraphOp::SkipExpr>() ||
        op.get_if<GraphOp::Limit>() || op.get_if<GraphOp::LimitParam>() ||
        op.get_if<GraphOp::LimitExpr>()) {
      continue;
    }
    const auto aliases = [](const std::vector<ProjectItem>& items) {
      std::vector<std::string> out;
      for (const auto& item : items) out.push_back(item.alias.value_or(""));
      return out;
    };
    if (const auto* p = op.get_if<GraphOp::Project>()) return aliases(p->items);
    if (const auto* w = op.get_if<GraphOp::With>()) return aliases(w->items);
    if (const auto* a = op.get_if<GraphOp::Aggregate>()) {
      std::vector<std::string> out;
      for (const auto& alias : a->group_aliases) out.push_back(alias.value_or(""));
      for (const auto& agg : a->aggs) out.push_back(agg.alias);
      return out;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Result<BindOutcome> bind_single(const BindContext& ctx, const std::vector<Clause>& clauses) {
  Binder binder(ctx);
  binder.plan = statement_plan(ctx);
  binder.standalone_call = clauses.size() == 1 && clauses[0].kind == Clause::Kind::kCall;
  for (const auto& clause : clauses) binder.bind_clause(clause);
  if (binder.internal) return fail(*binder.internal);
  if (!binder.diagnostics.empty()) return BindOutcome(std::move(binder.diagnostics));
  return BindOutcome(std::move(binder.plan));
}

}  // namespace

Result<BindOutcome> Binder::bind_statement(const BindContext& ctx, const AstQuery& query) {
  std::vector<size_t> unions;
  for (size_t i = 0; i < query.clauses.size(); ++i) {
    if (query.clauses[i].kind == Clause::Kind::kUnion) unions.push_back(i);
  }
  if (unions.empty()) return bind_single(ctx, query.clauses);

  const auto* first = query.clauses[unions[0]].as<cypher::UnionClause>();
  for (const size_t pos : unions) {
    if (query.clauses[pos].as<cypher::UnionClause>()->all != first->all) {
      return BindOutcome(std::vector<BindDiagnostic>{
          {"InvalidCombinationOfUnion: UNION and UNION ALL cannot be mixed", first->span,
           static_cast<uint8_t>(DiagnosticKind::kSemanticError)}});
    }
  }
  std::vector<BindDiagnostic> errors;
  std::vector<GraphPlan> branches;
  size_t begin = 0;
  for (size_t b = 0; b <= unions.size(); ++b) {
    const size_t end = b < unions.size() ? unions[b] : query.clauses.size();
    if (begin == end) {
      errors.push_back({"UNION requires a query on both sides", query.span,
                        static_cast<uint8_t>(DiagnosticKind::kSemanticError)});
    } else {
      const std::vector<Clause> branch(query.clauses.begin() + static_cast<ptrdiff_t>(begin),
                                       query.clauses.begin() + static_cast<ptrdiff_t>(end));
      // Read in place: moved out of its result, GCC takes the variant for uninitialized.
      Result<BindOutcome> outcome = bind_single(ctx, branch);
      if (!outcome) return fail(std::move(outcome).error());
      if (auto* diags = std::get_if<std::vector<BindDiagnostic>>(&*outcome)) {
        errors.insert(errors.end(), diags->begin(), diags->end());
      } else {
        branches.push_back(std::move(std::get<GraphPlan>(*outcome)));
      }
    }
    begin = end + 1;
  }
  if (!errors.empty()) return BindOutcome(std::move(errors));

  const auto reference = branch_columns(branches[0]);
  const bool same = reference && std::all_of(branches.begin() + 1, branches.end(),
                                             [&](const GraphPlan& p) {
                                               return branch_columns(p) == reference;
                                             });
  if (!same) {
    return BindOutcome(std::vector<BindDiagnostic>{
        {"DifferentColumnsInUnion: all UNION branches must return the same columns", query.span,
         static_cast<uint8_t>(DiagnosticKind::kSemanticError)}});
  }
  GraphPlan combined = statement_plan(ctx);
  combined.push_op(GraphOp::Union{first->all, std::move(branches)});
  return BindOutcome(std::move(combined));
}

namespace {

// Binds against a staged copy of the shared catalog while holding the shared lock. With
// `commit`, a plan replaces the shared catalog by the copy before the lock is given back.
Result<BindOutcome> bind_holding_catalog(const BindContext& ctx, const AstQuery& query,
                                         StagedCatalog& staged, bool commit) {
  if (!ctx.catalog) return fail(KwError::plan("bind context has no runtime catalog"));
  // Held for the whole bind: binds of one engine run one at a time, and the write-back below
  // is exactly the catalog as it was plus what this statement interned.
  std::lock_guard shared_lock(ctx.catalog->mutex);
  staged.catalog = std::make_shared<SharedRuntimeCatalog>(ctx.catalog->catalog);
  staged.base = position_of(ctx.catalog->catalog);
  BindContext statement_ctx(ctx.ontology, staged.catalog, ctx.ontology_mode);
  statement_ctx.procedures = ctx.procedures;
  statement_ctx.typed_uuid_params = ctx.typed_uuid_params;
  statement_ctx.null_params = ctx.null_params;
  statement_ctx.interned = ctx.interned;

  KW_ASSIGN_OR_RETURN(BindOutcome outcome, Binder::bind_statement(statement_ctx, query));
  // Moved, not copied: the shared catalog is replaced whole or not at all, so a bind that runs
  // out of memory leaves it as it was. It only gained names, so its epoch stays.
  if (commit && std::holds_alternative<GraphPlan>(outcome)) {
    std::lock_guard staged_lock(staged.catalog->mutex);
    ctx.catalog->catalog.take_grown(std::move(staged.catalog->catalog));
  }
  return outcome;
}

}  // namespace

Result<BindOutcome> bind_query(const BindContext& ctx, const AstQuery& query) {
  StagedCatalog staged;
  return bind_holding_catalog(ctx, query, staged, /*commit=*/true);
}

Result<BindOutcome> bind_query_staged(const BindContext& ctx, const AstQuery& query,
                                      StagedCatalog& staged) {
  return bind_holding_catalog(ctx, query, staged, /*commit=*/false);
}

KwError bind_diagnostics_to_error(const std::vector<BindDiagnostic>& diagnostics) {
  const BindDiagnostic* typed = nullptr;
  for (const auto& d : diagnostics) {
    if (d.kind != static_cast<uint8_t>(DiagnosticKind::kSemanticError) ||
        !d.message.starts_with(kTypedUuidPrefix)) {
      continue;
    }
    if (typed == nullptr || d.span.start < typed->span.start ||
        (d.span.start == typed->span.start && d.message < typed->message)) {
      typed = &d;
    }
  }
  if (typed != nullptr) return KwError::validation(typed->message);
  for (const auto& d : diagnostics) {
    if (d.kind == static_cast<uint8_t>(DiagnosticKind::kInvalidWriteTarget) &&
        d.message.starts_with(kInvalidWrittenName)) {
      return KwError::validation(d.message);
    }
  }
  // A name met twice (in two patterns, or in WHERE and RETURN) is reported at each place, but
  // the error tells each fault once.
  std::vector<std::string_view> messages;
  messages.reserve(diagnostics.size());
  std::set<std::string_view> told;
  for (const auto& d : diagnostics) {
    if (told.insert(d.message).second) messages.push_back(d.message);
  }
  return KwError::bind(join_str_slices(messages, "; "),
                       diagnostics.empty() ? Span{} : diagnostics[0].span);
}

Result<GraphPlan> bind_query_to_plan(const BindContext& ctx, const AstQuery& query) {
  KW_ASSIGN_OR_RETURN(BindOutcome outcome, bind_query(ctx, query));
  if (auto* plan = std::get_if<GraphPlan>(&outcome)) return std::move(*plan);
  return fail(bind_diagnostics_to_error(std::get<std::vector<BindDiagnostic>>(outcome)));
}

}  // namespace kw::ir::binder
