// The registered knowledge tables, as far as they are built: looked up by table name wherever
// the knowledge tables are staged, loaded or checked alike.
#pragma once

#include <string_view>
#include <vector>

#include "knowledge/table_spec.h"

namespace kw::knowledge {

// In registration order; the schemas and fingerprints are the shared registered instances.
std::vector<KnowledgeTableSpec> knowledge_table_specs();

// The spec of `table`. The list is fixed, so a miss is a programming error: the process stops
// with a text naming `lookup` (for example "algorithm run registry").
const KnowledgeTableSpec& knowledge_table_spec(std::string_view table,
                                             std::string_view lookup);

}  // namespace kw::knowledge
