#include "api/query/statement_entry.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "api/query/literal_lifting.h"
#include "api/query/bound_statement.h"
#include "api/engine/ontology_adapters.h"
#include "api/query/result_shaper.h"
#include "contract/unicode_text.h"
#include "cypher/lexer.h"
#include "cypher/parse_query.h"
#include "cypher/stack_nesting.h"

namespace kw::api {

namespace {

bool is_blank(std::string_view text) {
  const auto decoded = decode_utf8(text);
  if (!decoded) return false;
  for (const char32_t c : *decoded) {
    if (!is_white_space(c)) return false;
  }
  return true;
}

// Binds against the engine's catalog; a fault that unwinds through the bind poisons it. An
// allocation failure does not: the bind works on a copy and replaces the catalog whole, so the
// statement fails for want of memory and the engine stays usable.
// With `staged`, the names the bind interns stay in the copy it leaves there.
Result<ir::binder::BindOutcome> bind_guarded(const KnotWright& engine,
                                             const ir::binder::BindContext& context,
                                             const cypher::AstQuery& query,
                                             ir::binder::StagedCatalog* staged) {
  if (engine.runtime_catalog->poisoned.load()) {
    return fail(internal_fault("runtime catalog poisoned"));
  }
  try {
    if (staged == nullptr) return ir::binder::bind_query(context, query);
    return ir::binder::bind_query_staged(context, query, *staged);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    engine.runtime_catalog->poisoned.store(true);
    throw;
  }
}

KwError missing_parameter(const std::string& name) {
  return KwError::bind("MissingParameter: no value supplied for `$" + name + "`", Span{0, 0});
}

// A parameter without a value is refused before the statement runs: a procedure's argument
// first, then any other, in the order the bind met them.
Status check_parameters(const ir::GraphPlan& plan, const ir::ParameterMap& params) {
  for (const auto& op : plan.ops) {
    const auto* call = op.get_if<ir::GraphOp::Call>();
    if (call == nullptr) continue;
    for (const ir::ExprId arg : call->args) {
      const auto* parameter = std::get_if<ir::IrExpr::Parameter>(&plan.exprs.at(arg).value);
      if (parameter != nullptr && !params.contains(parameter->name)) {
        return fail(missing_parameter(parameter->name));
      }
    }
  }
  for (const ir::IrExpr& node : plan.exprs.nodes()) {
    const auto* parameter = std::get_if<ir::IrExpr::Parameter>(&node.value);
    if (parameter != nullptr && !params.contains(parameter->name)) {
      return fail(missing_parameter(parameter->name));
    }
  }
  return ok();
}

Result<ir::GraphPlan> prepare_parsed(const KnotWright& engine, const cypher::AstQuery& parsed,
                                     const ir::ParameterMap& params, StatementRoad road,
                                     std::shared_ptr<ir::binder::InternedNames> interned,
                                     ir::binder::StagedCatalog* staged) {
  if (parsed.clauses.empty()) return fail(KwError::validation("empty query"));
  if (road != StatementRoad::kInternal) {
    KW_ASSIGN_OR_RETURN(auto snapshot, lock_procedure_registry(engine));
    KW_TRY(check_uuid_parameter_usage(parsed, params, engine, std::move(snapshot)));
  }
  KW_ASSIGN_OR_RETURN(auto procedures, lock_procedure_registry(engine));
  auto context = ir::binder::BindContext(ontology_lookup(engine.live_ontology.handle),
                                         engine.runtime_catalog->shared, engine.live_ontology.mode)
                     .with_procedures(std::move(procedures))
                     .with_null_parameters(params)
                     .with_interned_record(std::move(interned));
  KW_ASSIGN_OR_RETURN(auto outcome, bind_guarded(engine, context, parsed, staged));
  if (auto* diagnostics = std::get_if<std::vector<ir::binder::BindDiagnostic>>(&outcome)) {
    return fail(ir::binder::bind_diagnostics_to_error(*diagnostics));
  }
  auto plan = std::move(std::get<ir::GraphPlan>(outcome));
  if (road == StatementRoad::kInternal) {
    if (plan_writes(plan.ops)) {
      return fail(
          KwError::project(ProjectErrorCode::kReadOnlyView, "checkpoint views are read-only"));
    }
    return plan;
  }
  KW_TRY(check_parameters(plan, params));
  if (road == StatementRoad::kStream && plan_writes(plan.ops)) {
    return fail(KwError::validation(
        "execute_stream does not support writes; use execute for CREATE/MERGE/DELETE/SET/REMOVE"));
  }
  return plan;
}

Result<ir::GraphPlan> prepare_on_worker(const KnotWright& engine, std::string_view text,
                                        const ir::ParameterMap& params, StatementRoad road,
                                        std::shared_ptr<ir::binder::InternedNames> interned,
                                        ir::binder::StagedCatalog* staged,
                                        const cypher::NestingBounds& bounds,
                                        cypher::NestingBounds* reached = nullptr) {
  if (is_blank(text)) return fail(KwError::validation("empty query"));
  auto parsed = cypher::parse_query(text, bounds, reached);
  if (!parsed) return fail(cypher::to_parse_error(parsed.error()));
  return prepare_parsed(engine, *parsed, params, road, std::move(interned), staged);
}

// Prepares a statement through `prepare`, or takes the plan kept under `key` for the engine's
// present state. A statement bound afresh keeps its names in its staged catalog.
using PrepareStep = std::function<Result<ir::GraphPlan>(
    std::shared_ptr<ir::binder::InternedNames>, ir::binder::StagedCatalog* staged,
    cypher::NestingBounds* reached)>;

Result<std::shared_ptr<const PreparedStatement>> prepare_kept(
    const KnotWright& engine, const std::function<std::string()>& key_of,
    const cypher::NestingBounds& bounds, const PrepareStep& step) {
  auto entry = std::make_shared<PreparedStatement>();
  const auto prepare = [&]() -> Status {
    auto interned = std::make_shared<ir::binder::InternedNames>();
    ir::binder::StagedCatalog staged;
    KW_ASSIGN_OR_RETURN(auto plan, step(interned, &staged, &entry->nesting));
    entry->plan = std::make_shared<const ir::GraphPlan>(std::move(plan));
    entry->interned = std::move(*interned);
    entry->base = staged.base;
    if (staged.catalog) {
      std::lock_guard lock(staged.catalog->mutex);
      entry->new_names = ir::binder::position_of(staged.catalog->catalog) != staged.base;
    }
    entry->staged = std::move(staged.catalog);
    return ok();
  };
  StatementCache* cache = engine.statement_cache.get();
  // A poisoned catalog fails the bind; a kept plan must not hide that.
  if (cache == nullptr || engine.runtime_catalog->poisoned.load()) {
    KW_TRY(prepare());
    return std::shared_ptr<const PreparedStatement>(std::move(entry));
  }
  KW_ASSIGN_OR_RETURN(auto before, current_statement_state(engine));
  const std::string key = key_of();
  const auto fits = [&](const PreparedStatement& found) {
    return found.nesting.depth <= bounds.depth && found.nesting.height <= bounds.height;
  };
  // A kept plan's names join the catalog again when its run succeeds.
  if (auto found = cache->find(key, before); found != nullptr && fits(*found)) return found;
  KW_TRY(prepare());
  // Writes are not kept: each publishes, and so moves the engine past the state it was bound in.
  // A read is kept once it has run (`keep_prepared_statement`).
  if (!plan_writes(entry->plan->ops)) {
    entry->keep_key = key;
    entry->keep_from = std::move(before);
  }
  return std::shared_ptr<const PreparedStatement>(std::move(entry));
}

// A statement parsed with its literals lifted.
struct LiftedStatement {
  cypher::AstQuery query;
  cypher::NestingBounds reached{0, 0};
  LiftedLiterals lifted;
};

// The parser's deepest text fits in 3 MiB of stack; a thread with less parses on a worker.
constexpr size_t kParseInPlaceStack = size_t{4} << 20;

std::optional<LiftedStatement> parse_and_lift(const KnotWright& engine, std::string_view text,
                                              const ir::ParameterMap& params,
                                              const cypher::NestingBounds& bounds) {
  auto tokens = cypher::tokenize(text);
  if (!tokens || !may_lift_literals(*tokens)) return std::nullopt;
  LiftedStatement out;
  const auto parse = [&]() -> bool {
    auto parsed = cypher::parse_tokens(*tokens, text, bounds, &out.reached);
    if (!parsed || parsed->clauses.empty()) return false;
    auto lifted = lift_literals(*parsed, text, params);
    if (!lifted) return false;
    out.query = std::move(*parsed);
    out.lifted = std::move(*lifted);
    return true;
  };
  const auto remaining = cypher::remaining_stack();
  bool parsed = false;
  if (remaining && *remaining >= kParseInPlaceStack) {
    parsed = parse();
  } else {
    auto on_worker = run_on_engine_worker<bool>(
        *engine.runtime, [&]() -> Result<bool> { return parse(); });
    parsed = on_worker && *on_worker;
  }
  if (!parsed) return std::nullopt;
  return out;
}

// Lifted statements are kept apart from statements kept by their text.
constexpr uint8_t kLiftedRoad = 8;

Result<std::shared_ptr<const PreparedStatement>> prepare_lifted(
    const KnotWright& engine, const LiftedStatement& statement,
    const cypher::NestingBounds& bounds) {
  const ir::ParameterMap& params = statement.lifted.params;
  return prepare_kept(
      engine,
      [&] { return statement_cache_key(kLiftedRoad, statement.lifted.shape, params); }, bounds,
      [&](std::shared_ptr<ir::binder::InternedNames> interned, ir::binder::StagedCatalog* staged,
          cypher::NestingBounds* reached) {
        *reached = statement.reached;
        return run_on_engine_worker<ir::GraphPlan>(*engine.runtime, [&]() -> Result<ir::GraphPlan> {
          return prepare_parsed(engine, statement.query, params, StatementRoad::kExecute,
                                std::move(interned), staged);
        });
      });
}

using PrepareAgain = std::function<Result<std::shared_ptr<const PreparedStatement>>()>;

// Runs a prepared statement. One whose new names lost their ids to another statement's before
// it took its slot is bound again: a read under a read slot held through bind and run, a few
// times, so that it never queues behind writers; a write, or a read that keeps losing, under a
// write slot held throughout, where no other statement registers names.
Result<QueryResult> run_prepared(const KnotWright& engine,
                                 std::shared_ptr<const PreparedStatement> prepared,
                                 const PrepareAgain& prepare_again, const ir::ParameterMap& params,
                                 const std::vector<Uuid>* ordered_edge_inputs) {
  RunNotes notes;
  auto outcome = run_bound_statement(engine, *prepared->plan, params, ordered_edge_inputs,
                                     &*prepared, nullptr, &notes);
  for (int tries = 0; !outcome && notes.catalog_moved && tries < kReadRebindTries &&
                      !plan_writes(prepared->plan->ops);
       ++tries) {
    // Bound again under the slot it runs under: no write registers names in between.
    notes = RunNotes{};
    std::optional<ReadSlot> shared;
    KW_ASSIGN_OR_RETURN(auto slot, acquire_read_slot(engine.write_coordinator));
    shared.emplace(std::move(slot));
    KW_ASSIGN_OR_RETURN(prepared, prepare_again());
    outcome = run_bound_statement(engine, *prepared->plan, params, ordered_edge_inputs,
                                  &*prepared, nullptr, &notes, &shared);
  }
  if (!outcome && notes.catalog_moved) {
    std::optional<WriteSlot> exclusive;
    KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator));
    exclusive.emplace(std::move(slot));
    KW_ASSIGN_OR_RETURN(prepared, prepare_again());
    outcome = run_bound_statement(engine, *prepared->plan, params, ordered_edge_inputs,
                                  &*prepared, &exclusive);
  }
  if (!outcome) return fail(std::move(outcome).error());
  // Every road hands its rows to the caller, a checkpoint view's too: values of mixed kinds
  // leave in their readable form.
  return finish_query_result(std::move(*outcome), *prepared->plan, engine.live_ontology.mode,
                             engine.live_ontology.handle);
}

Result<QueryResult> execute_on_road(const KnotWright& engine, std::string_view text,
                                    const ir::ParameterMap& params, StatementRoad road,
                                    const std::vector<Uuid>* ordered_edge_inputs = nullptr) {
  // Lifting pays only where a plan is kept. A lifted statement that does not prepare is prepared
  // as written, which reports its own fault; one that prepares runs once, and its failure is the
  // statement's: the lifted values keep the literals' places and no name of the caller's meets
  // theirs.
  if (road == StatementRoad::kExecute && ordered_edge_inputs == nullptr &&
      engine.statement_cache != nullptr &&
      engine.live_ontology.mode == ir::OntologyMode::kExploratory) {
    const cypher::NestingBounds bounds = cypher::nesting_bounds_of_this_thread();
    if (const auto lifted = parse_and_lift(engine, text, params, bounds)) {
      const auto prepare = [&] { return prepare_lifted(engine, *lifted, bounds); };
      if (auto prepared = prepare()) {
        return run_prepared(engine, std::move(*prepared), prepare, lifted->lifted.params,
                            nullptr);
      }
    }
  }
  const auto prepare = [&] { return prepare_cached_statement(engine, text, params, road); };
  KW_ASSIGN_OR_RETURN(auto prepared, prepare());
  return run_prepared(engine, std::move(prepared), prepare, params, ordered_edge_inputs);
}

}  // namespace

bool value_contains_uuid(const ir::LiteralValue& value) {
  return ir::binder::classify_uuid_parameter(value).has_value();
}

Result<std::shared_ptr<const ir::binder::ProcedureTable>> lock_procedure_registry(
    const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(auto guard, engine.procedures->lock("procedure registry poisoned"));
  return std::make_shared<const ir::binder::ProcedureTable>(*guard);
}

Status check_uuid_parameter_usage(const cypher::AstQuery& query, const ir::ParameterMap& params,
                                  const KnotWright& engine,
                                  std::shared_ptr<const ir::binder::ProcedureTable> procedures) {
  bool any = false;
  for (const auto& [name, value] : params) {
    if (value_contains_uuid(value)) {
      any = true;
      break;
    }
  }
  if (!any) return ok();
  auto private_catalog = std::make_shared<ir::binder::SharedRuntimeCatalog>();
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_runtime_catalog());
    private_catalog->catalog = *guard;
  }
  auto context = ir::binder::BindContext(ontology_lookup(engine.live_ontology.handle),
                                         private_catalog, engine.live_ontology.mode)
                     .with_procedures(std::move(procedures))
                     .with_typed_uuid_parameters(params)
                     .with_null_parameters(params);
  KW_ASSIGN_OR_RETURN(auto outcome, ir::binder::bind_query(context, query));
  if (auto* diagnostics = std::get_if<std::vector<ir::binder::BindDiagnostic>>(&outcome)) {
    return fail(ir::binder::bind_diagnostics_to_error(*diagnostics));
  }
  return ok();
}

Result<ir::GraphPlan> prepare_statement(const KnotWright& engine, std::string_view text,
                                        const ir::ParameterMap& params, StatementRoad road) {
  // The statement runs on this thread after it is prepared on a worker: its stack decides.
  const cypher::NestingBounds bounds = cypher::nesting_bounds_of_this_thread();
  return run_on_engine_worker<ir::GraphPlan>(*engine.runtime, [&]() -> Result<ir::GraphPlan> {
    return prepare_on_worker(engine, text, params, road, nullptr, nullptr, bounds);
  });
}

Result<std::shared_ptr<const PreparedStatement>> prepare_cached_statement(
    const KnotWright& engine, std::string_view text, const ir::ParameterMap& params,
    StatementRoad road) {
  // The statement runs on this thread after it is prepared on a worker: its stack decides, also
  // for a statement kept from a thread with more of it.
  const cypher::NestingBounds bounds = cypher::nesting_bounds_of_this_thread();
  return prepare_kept(
      engine, [&] { return statement_cache_key(static_cast<uint8_t>(road), text, params); },
      bounds,
      [&](std::shared_ptr<ir::binder::InternedNames> interned, ir::binder::StagedCatalog* staged,
          cypher::NestingBounds* reached) {
        return run_on_engine_worker<ir::GraphPlan>(*engine.runtime, [&]() -> Result<ir::GraphPlan> {
          return prepare_on_worker(engine, text, params, road, std::move(interned), staged,
                                   bounds, reached);
        });
      });
}

bool plan_contains_aggregate(std::span<const ir::GraphOp> ops) {
  return ir::ops_have_aggregate(ops);
}

Result<QueryResult> finish_query_result(StatementOutcome outcome, const ir::GraphPlan& plan,
                                        ir::OntologyMode mode,
                                        const ontology::SharedOntologyHandle& ontology) {
  QueryResult result;
  result.summary = outcome.summary;
  const auto schema = outcome.schema ? outcome.schema : arrow::schema(arrow::FieldVector{});
  const auto shaper =
      build_result_shaper(*schema, mode, ontology, projected_names(plan));
  result.schema = shaper.schema;
  for (const auto& batch : outcome.batches) {
    KW_ASSIGN_OR_RETURN(auto shaped, shape_result_batch(shaper, batch));
    result.row_count += shaped->num_rows();
    result.batches.push_back(std::move(shaped));
  }
  return result;
}

Result<QueryResult> execute(const KnotWright& engine, std::string_view text) {
  return execute_with_params(engine, text, ir::ParameterMap{});
}

Result<QueryResult> execute_with_params(const KnotWright& engine, std::string_view text,
                                        const ir::ParameterMap& params) {
  return execute_on_road(engine, text, params, StatementRoad::kExecute);
}

Result<QueryResult> execute_ordered_edge(const KnotWright& engine, std::string_view text,
                                         const ir::ParameterMap& params,
                                         const std::vector<Uuid>& endpoints) {
  return execute_on_road(engine, text, params, StatementRoad::kExecute, &endpoints);
}

Result<QueryResult> run_internal_query(const KnotWright& engine, std::string_view text) {
  return execute_on_road(engine, text, ir::ParameterMap{}, StatementRoad::kInternal);
}

}  // namespace kw::api
