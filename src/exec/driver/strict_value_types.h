#pragma once

// Strict mode refuses a write that leaves a declared property holding a value of another type.
// The check looks at the property tables the statement staged, just before they are published:
// every write road (CREATE, MERGE and its actions, SET of one property or of a map, a parameter
// or a row's map, the construction verbs, an algorithm's write-back, the graph mutations of a
// composite publication) ends in those tables, so none can pass it by.

#include <filesystem>

#include "contract/error.h"
#include "ir/binder/ontology_lookup.h"
#include "storage/topology/staged_files.h"

namespace kw::exec::driver {

// Succeeds when every staged column of a typed property table either fits the type its label or
// relation type declares, or already failed to fit in the committed table (an earlier write's
// column is not this statement's to answer for). Columns without a declaration are judged by name
// elsewhere.
Status check_strict_value_types(const ir::binder::OntologyLookup& ontology,
                                const storage::StagedList& staged,
                                const std::filesystem::path& root);

}  // namespace kw::exec::driver
