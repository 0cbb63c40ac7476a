// `explain`: the syntax tree, the graph IR, the logical plan and the physical plan of a
// statement, without running it and without touching the engine's runtime catalog.
#pragma once

#include <string>
#include <string_view>

#include "api/engine/engine.h"

namespace kw::api {

struct ExplainSections {
  std::string ast;
  std::string graph_ir;
  std::string logical_plan;
  std::string physical_plan;
};

// Titles, underlines, blank lines between sections, no final line break.
std::string assemble_explain_text(const ExplainSections& sections);

std::string logical_plan_unavailable_text(const KwError& error);

Result<std::string> explain(const KnotWright& engine, std::string_view text);

}  // namespace kw::api
