#include "api/checkpoints/checkpoint_source.h"

#include "storage/project/participants.h"
#include "storage/topology/workspace_integrity.h"
#include "storage/workspace/graph_workspace.h"
#include "storage/workspace/workspace_ontology.h"

namespace kw::api {

Status validate_checkpoint_source(const storage::GenerationHandle& generation,
                                  const std::filesystem::path* unpacked_workspace) {
  KW_TRY(storage::verify_participant_inventory(generation));
  if (unpacked_workspace != nullptr) {
    KW_TRY(storage::check_topology_layout(*unpacked_workspace));
    KW_TRY(storage::require_untorn_workspace(*unpacked_workspace));
  } else {
    // Released with its temporary directory when this scope ends, on every path.
    KW_ASSIGN_OR_RETURN(const storage::GraphWorkspace workspace,
                        storage::create_graph_workspace_dir(generation));
    KW_TRY(storage::check_topology_layout(workspace->path()));
    KW_TRY(storage::require_untorn_workspace(workspace->path()));
  }
  KW_TRY(storage::load_workspace_ontology_state(generation));
  return ok();
}

}  // namespace kw::api
