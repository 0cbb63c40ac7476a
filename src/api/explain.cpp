/*
 * Parses and binds a statement for explaining, and lays out the texts of the four plan sections.
 * The public explain call runs the parse and bind steps on an engine worker, and an error from
 * either step is returned to the caller. Binding works on a copy of the runtime catalog, so
 * whatever it registers there does not reach the engine's own.
 */
#include "api/explain.h"

#include <memory>
#include <variant>

#include "api/ontology_adapters.h"
#include "api/statement_entry.h"
#include "cypher/parse_query.h"
#include "ir/binder/binder.h"

namespace kw::api {

namespace {

// The underline has one dash per byte of the title, so "AST" is followed by a line of three
// dashes. The blank line is written only between sections, so the first title opens the text.
void append_section(std::string& out, std::string_view title, const std::string& body) {
  if (!out.empty()) out += "\n\n";
  out += title;
  out += '\n';
  out.append(title.size(), '-');
  out += '\n';
  out += body;
}

// Parse and bind against a private copy of the catalog; the engine's catalog is only copied.
Result<ir::GraphPlan> bind_for_explain(const KnotWright& engine, std::string_view text) {
  auto parsed = cypher::parse_query(text);
  if (!parsed) return fail(cypher::to_explain_parse_error(parsed.error()));
  auto private_catalog = std::make_shared<ir::binder::SharedRuntimeCatalog>();
  {
    // The inner block ends the guard's life right after the copy, so binding does not run while
    // the engine's catalog is locked.
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_runtime_catalog());
    private_catalog->catalog = *guard;
  }
  KW_ASSIGN_OR_RETURN(auto procedures, lock_procedure_registry(engine));
  auto context = ir::binder::BindContext(ontology_lookup(engine.ontology), private_catalog,
                                         engine.ontology_mode)
                     .with_procedures(std::move(procedures));
  KW_ASSIGN_OR_RETURN(auto outcome, ir::binder::bind_query(context, *parsed));
  // Statement problems found by the binder arrive as a successful outcome that holds diagnostics,
  // so they must be turned into an error here before the plan is taken out of the variant.
  if (auto* diagnostics = std::get_if<std::vector<ir::binder::BindDiagnostic>>(&outcome)) {
    return fail(ir::binder::bind_diagnostics_to_error(*diagnostics));
  }
  return std::move(std::get<ir::GraphPlan>(outcome));
}

}  // namespace

// The order of the calls is the order in the output, and a section with an empty body still gets
// its title and underline.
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
  KW_ASSIGN_OR_RETURN(auto plan, run_on_engine_worker<ir::GraphPlan>(
                                     *engine.runtime, [&]() -> Result<ir::GraphPlan> {
                                       return bind_for_explain(engine, text);
                                     }));
  static_cast<void>(plan);
  // The JSON forms of the syntax tree and the graph IR and the lowering come with the query IR
  // serialization and the relational lowering.
  return fail(KwError::not_implemented("explain"));
}

}  // namespace kw::api
