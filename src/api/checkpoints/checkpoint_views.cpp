/*
 * Turns a checkpoint name into a registry record plus an open generation, then builds either a
 * one-row table or an engine on that generation. Both show_checkpoint and open_checkpoint go
 * through pin_checkpoint_generation, which reads the registry, opens the generation and reads the
 * registry again before it hands the pair out. The functions at the end take only a CheckpointView
 * and run against the engine inside it.
 */
#include "api/checkpoints/checkpoint_views.h"

#include <algorithm>
#include <string>

#include "api/checkpoints/checkpoint_tables.h"
#include "api/checkpoints/checkpoints.h"
#include "api/engine/capabilities.h"
#include "contract/hashing/sha256.h"
#include "storage/checkpoints/registry_commit.h"

namespace kw::api {

namespace fs = std::filesystem;

namespace {

KwError not_found(std::string message) {
  return KwError::project(ProjectErrorCode::kCheckpointNotFound, std::move(message));
}

}  // namespace

Result<PinnedCheckpoint> pin_checkpoint_generation(const fs::path& project_root,
                                                   std::string_view name_text) {
  KW_ASSIGN_OR_RETURN(const std::string name, storage::validate_checkpoint_name(name_text));
  KW_ASSIGN_OR_RETURN(const fs::path root, storage::resolve_project_root(project_root));
  const fs::path dir = storage::checkpoints_directory(root);
  // `first` carries the shared lock and stays in scope to the end of the function, so the lock
  // also covers the opening of the generation and the second read.
  KW_ASSIGN_OR_RETURN(auto first, storage::open_checkpoint_registry_for_read(root, dir));
  const auto& active = first.registry.active;
  const auto found = std::find_if(active.begin(), active.end(),
                                  [&](const auto& record) { return record.name == name; });
  if (found == active.end()) return fail(not_found("checkpoint name does not exist"));
  const storage::CheckpointRecord record = *found;
  const auto digest = parse_digest_hex(record.generation_manifest_sha256);
  // The name does exist here, so a digest that does not parse is reported as a corrupt registry
  // and not as a missing checkpoint.
  if (!digest) return fail(storage::registry_corrupt("checkpoint digest is noncanonical"));
  KW_ASSIGN_OR_RETURN(auto generation,
                      storage::open_pinned_generation(root, record.generation_uuid, *digest));
  // Still under the shared lock: no mutation can have committed, but the registry file is read
  // again so that the pin answers for exactly the record that was found.
  KW_ASSIGN_OR_RETURN(const storage::Registry again, storage::read_checkpoint_registry(dir));
  // Both tests must hold: a record found at revision 7 passes only if the second read also shows
  // revision 7 and still holds an equal active record.
  const bool unchanged =
      again.revision == first.registry.revision &&
      std::find(again.active.begin(), again.active.end(), record) != again.active.end();
  if (!unchanged) return fail(not_found("checkpoint changed while its generation was being pinned"));
  return PinnedCheckpoint{record, std::move(generation)};
}

Result<std::shared_ptr<arrow::RecordBatch>> show_checkpoint(const KnotWright& engine,
                                                            std::string_view name) {
  KW_ASSIGN_OR_RETURN(PinnedCheckpoint pinned,
                      pin_checkpoint_generation(engine_project_root(engine), name));
  const storage::CheckpointRecord record = std::move(pinned.record);
  // The table needs only the record, so the generation is let go before the table is built.
  pinned.generation = {};
  return build_checkpoint_list_table({&record, 1}, std::nullopt);
}

Result<CheckpointView> open_checkpoint(const KnotWright& engine, std::string_view name) {
  KW_ASSIGN_OR_RETURN(PinnedCheckpoint pinned,
                      pin_checkpoint_generation(engine_project_root(engine), name));
  // Copied first because the call below moves the generation away, and C++ fixes no order in which
  // arguments are evaluated.
  const fs::path root = pinned.generation.root;
  // A checkpoint shares most of its files with the graph the engine holds: those are linked
  // from the engine's workspace once their bytes are checked, instead of being written again.
  KW_ASSIGN_OR_RETURN(KnotWright view_engine,
                      KnotWright::open_project(root, std::move(pinned.generation), true,
                                               WriteOptions{}, &engine.graph_workspace_path));
  return CheckpointView{std::move(pinned.record), std::move(view_engine)};
}

Result<QueryResult> checkpoint_view_execute(const CheckpointView& view, std::string_view query) {
  return run_internal_query(view.engine, query);
}

Result<std::shared_ptr<arrow::RecordBatch>> checkpoint_view_project_capabilities(
    const CheckpointView& view) {
  return project_capabilities(view.engine);
}

Result<AdjacencyInspection> checkpoint_view_inspect_adjacency(const CheckpointView& view) {
  return inspect_adjacency(view.engine);
}

}  // namespace kw::api
