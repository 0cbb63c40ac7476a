// The ontology authority of a committed generation, as an engine installs it at open.
#pragma once

#include <optional>

#include "contract/error.h"
#include "ir/ids.h"
#include "ontology/ontology_doc.h"
#include "ontology/ontology_handle.h"
#include "storage/project/generation_handle.h"

namespace kw::storage {

struct WorkspaceOntologyState {
  ontology::SharedOntologyHandle handle;  // present exactly when an ontology is adopted
  ir::OntologyMode mode = ir::OntologyMode::kExploratory;
  std::optional<ontology::OntologyDoc> document;
};

// Reads the workspace ontology and configuration records of the generation, checks their
// contract and that they agree on the mode, and compiles an adopted ontology.
Result<WorkspaceOntologyState> load_workspace_ontology_state(
    const GenerationHandle& generation);

}  // namespace kw::storage
