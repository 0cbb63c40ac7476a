/*
 * Takes a statement through parse, bind, lowering and physical planning and renders each stage as
 * a titled section of one text. The bind works on a copy of the runtime catalog, and the catalogs
 * used for lowering are built from that copy afterwards, since the plan's ids are looked up there.
 * A logical plan that cannot be made becomes a note in its section, while a failed parse, bind or
 * physical plan fails the whole call.
 */
#include "api/query/explain.h"

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "api/engine/ontology_adapters.h"
#include "api/query/statement_entry.h"
#include "cypher/parse_query.h"
#include "exec/physical_planner.h"
#include "ir/binder/binder.h"
#include "ir/json/ast_json.h"
#include "ir/json/plan_json.h"
#include "rel/lowerer/lowerer.h"
#include "relational/error.h"
#include "relational/physical/execution_plan.h"
#include "storage/catalog/graph_catalog.h"

namespace kw::api {

namespace {

// The separator goes in front of a section, and only when text already stands there, so neither
// end of the text gains a blank line. The underline has one dash per byte of the title: `AST` gets
// three.
void append_section(std::string& out, std::string_view title, const std::string& body) {
  if (!out.empty()) out += "\n\n";
  out += title;
  out += '\n';
  out.append(title.size(), '-');
  out += '\n';
  out += body;
}

// The plan holds ids given by `catalog`, so the two travel together; read against another catalog,
// the same ids could stand for other names.
struct BoundForExplain {
  cypher::AstQuery ast;
  ir::GraphPlan plan;
  std::shared_ptr<ir::binder::SharedRuntimeCatalog> catalog;
};

// Parse and bind against a private copy of the catalog; the engine's catalog is only copied.
Result<BoundForExplain> bind_for_explain(const KnotWright& engine, std::string_view text) {
  auto parsed = cypher::parse_query(text);
  if (!parsed) return fail(cypher::to_explain_parse_error(parsed.error()));
  auto private_catalog = std::make_shared<ir::binder::SharedRuntimeCatalog>();
  {
    // The engine's lock is held for the copy alone: the guard ends with this block, before the
    // bind, which works on the private copy.
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_runtime_catalog());
    private_catalog->catalog = *guard;
  }
  KW_ASSIGN_OR_RETURN(auto procedures, lock_procedure_registry(engine));
  auto context = ir::binder::BindContext(ontology_lookup(engine.live_ontology.handle),
                                         private_catalog, engine.live_ontology.mode)
                     .with_procedures(std::move(procedures));
  KW_ASSIGN_OR_RETURN(auto outcome, ir::binder::bind_query(context, *parsed));
  // The bind can also refuse through its value: a list of diagnostics, folded into one error here.
  // The `std::get` further down relies on this branch having returned.
  if (auto* diagnostics = std::get_if<std::vector<ir::binder::BindDiagnostic>>(&outcome)) {
    return fail(ir::binder::bind_diagnostics_to_error(*diagnostics));
  }
  return BoundForExplain{std::move(*parsed), std::move(std::get<ir::GraphPlan>(outcome)),
                         std::move(private_catalog)};
}

struct ExplainCatalogs {
  std::shared_ptr<storage::GraphCatalog> relational;
  std::shared_ptr<const rel::StatementGraphCatalog> statement;
};

ExplainCatalogs build_explain_catalogs(const KnotWright& engine,
                                       ir::binder::SharedRuntimeCatalog& private_catalog) {
  std::optional<storage::CatalogOntology> declared;
  if (engine.live_ontology.handle) declared = catalog_ontology(*engine.live_ontology.handle);
  std::lock_guard lock(private_catalog.mutex);
  // Read after the bind, so relationship types the bind added to the copy are in the list too.
  const auto relation_types = private_catalog.catalog.relation_type_names();
  ExplainCatalogs out;
  out.relational = storage::build_graph_catalog(engine.graph_workspace_path,
                                                declared ? &*declared : nullptr, relation_types);
  auto tables = std::dynamic_pointer_cast<const storage::GraphSchema>(
      out.relational->schema(storage::kGraphSchemaName));
  out.statement = std::make_shared<const rel::StatementGraphCatalog>(
      rel::StatementGraphCatalog::from_runtime_catalog(std::move(tables),
                                                       private_catalog.catalog));
  return out;
}

Result<std::string> explain_on_worker(const KnotWright& engine, std::string_view text) {
  KW_ASSIGN_OR_RETURN(auto bound, bind_for_explain(engine, text));
  ExplainSections sections;
  sections.ast = ir::json::ast_query_json(bound.ast);
  sections.graph_ir = ir::json::graph_plan_json(bound.plan);
  const auto catalogs = build_explain_catalogs(engine, *bound.catalog);

  auto logical =
      rel::lower_plan_for_explain(bound.plan, catalogs.statement, engine.live_ontology.handle);
  sections.logical_plan = logical ? std::move(*logical) : logical_plan_unavailable_text(logical.error());

  const bool typed = engine.live_ontology.handle != nullptr;
  auto session = exec::build_executor_session(catalogs.relational, engine.live_ontology.handle,
                                              engine.graph_workspace_path, typed, nullptr, false,
                                              engine.statement_options.memory_limit_bytes);
  const auto lowerer = rel::Lowerer::make_with_dir(catalogs.statement, engine.live_ontology.handle,
                                                   engine.graph_workspace_path,
                                                   engine.live_ontology.mode);
  // The physical planner gets its own lowering, from a lowerer that also knows the workspace path
  // and the ontology mode. A failure here returns at once, and the sections already filled are
  // dropped.
  KW_ASSIGN_OR_RETURN(auto lowered, rel::lower_graph_plan(lowerer, bound.plan));
  auto physical = session.context->create_physical_plan(lowered);
  if (!physical) return fail(relational::to_kw_error(physical.error()));
  sections.physical_plan = relational::display_physical_plan(**physical);
  return assemble_explain_text(sections);
}

}  // namespace

std::string assemble_explain_text(const ExplainSections& sections) {
  std::string out;
  append_section(out, "AST", sections.ast);
  append_section(out, "GraphIR", sections.graph_ir);
  append_section(out, "LogicalPlan", sections.logical_plan);
  append_section(out, "PhysicalPlan", sections.physical_plan);
  return out;
}

std::string logical_plan_unavailable_text(const KwError& error) {
  return "(logical plan unavailable: " + error.to_string() + ")";
}

Result<std::string> explain(const KnotWright& engine, std::string_view text) {
  // The lambda borrows `engine` and `text` by reference; the finished result is handed back from
  // this call, so both outlive the work.
  return run_on_engine_worker<std::string>(
      *engine.runtime, [&]() -> Result<std::string> { return explain_on_worker(engine, text); });
}

}  // namespace kw::api
