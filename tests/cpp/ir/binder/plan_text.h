#pragma once

// Test support: binds statement text and writes plans in a compact, readable form, one
// operation per line, with expressions spelled out from the arena.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/binder/binder.h"

namespace kw::ir::binder::testing {

struct Bound {
  std::optional<GraphPlan> plan;
  std::vector<BindDiagnostic> errors;
  std::vector<BindDiagnostic> advisories;
};

struct BindOptions {
  OntologyMode mode = OntologyMode::kExploratory;
  std::shared_ptr<const OntologyLookup> ontology;
  std::shared_ptr<SharedRuntimeCatalog> catalog;
  ParameterMap params;
  std::shared_ptr<const ProcedureTable> procedures;
};

inline BindOptions in_mode(OntologyMode mode) {
  BindOptions options;
  options.mode = mode;
  return options;
}

// Parses and binds; a syntax error fails the calling test.
Bound bind_text(std::string_view text, const BindOptions& options = {});

// Expressions: v3 for variables, #2 for property ids, 'x' for strings.
std::string expr_text(const GraphPlan& plan, ExprId id);
// One line per operation; nested plans are indented by two spaces.
std::string plan_text(const GraphPlan& plan);

// "kind:message@start..end" per diagnostic, joined by "\n".
std::string diagnostics_text(const std::vector<BindDiagnostic>& diags);

}  // namespace kw::ir::binder::testing
