/*
 * Builds or inspects the text index of one label in the engine's graph workspace. A build runs
 * under the write slot: it resolves the label, captures the workspace, brings the index up to date
 * and publishes the workspace, and a failure in the last two steps goes through the rollback. Both
 * verbs end in the same inspection, which pairs the index report with the engine's generation
 * UUID. Inspecting alone takes no write slot.
 */
#include "api/engine/text_index_verbs.h"

#include "api/write/graph_publication.h"
#include "api/write/write_coordinator.h"
#include "contract/hashing/fingerprint.h"
#include "contract/unicode_text.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/search/search_key.h"
#include "storage/text/text_index_build.h"
#include "storage/workspace/workspace_rollback.h"

namespace kw::api {

namespace {

// Copies the UUID out and drops its lock on return, so the caller holds a snapshot.
Result<Uuid> current_generation(const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
  return *guard;
}

Result<TextIndexInspection> inspect_resolved(
    const KnotWright& engine, std::string_view label, uint32_t label_id,
    const std::optional<std::vector<std::string>>& properties) {
  storage::TextInspectionRequest request;
  request.graph_dir = engine.graph_workspace_path;
  request.search_root = engine.graph_workspace_path;
  request.label = std::string(label);
  request.label_id = label_id;
  request.cache = &storage::DecodedFileCache::shared();
  // Three requests stay apart: no list leaves the field unset, an empty list sets it to an empty
  // one without asking for a key, and a list with names goes through the key. For example, "name",
  // "age", "name" is looked up as "age", "name".
  if (properties && properties->empty()) {
    request.properties.emplace();
  } else if (properties) {
    // The names as the index keys them: trimmed, sorted, once each.
    auto key = storage::canonical_text_key(label, std::span<const std::string>(*properties));
    if (!key) return fail(storage::search_storage_error_to_api(key.error()));
    request.properties = std::move(key->properties);
  }
  auto report = storage::inspect_text_index_state(request);
  if (!report) return fail(storage::search_storage_error_to_api(report.error()));
  TextIndexInspection out;
  out.artifact = std::move(*report);
  KW_ASSIGN_OR_RETURN(out.project_generation_uuid, current_generation(engine));
  return out;
}

}  // namespace

Status check_search_label_text(std::string_view label) {
  // The order of the tests matters: text that is not UTF-8 or is empty stops the chain before the
  // first and last code points are read. "New York" passes, while " York" is refused for its
  // leading space.
  const auto code_points = decode_utf8(label);
  bool valid = code_points && !code_points->empty() && !is_white_space(code_points->front()) &&
               !is_white_space(code_points->back());
  if (valid) {
    for (const char32_t c : *code_points) {
      if (is_control(c)) {
        valid = false;
        break;
      }
    }
  }
  if (!valid) return fail(KwError::validation("invalid search label " + quote_literal(label)));
  return ok();
}

Result<uint32_t> resolve_search_label(const KnotWright& engine, std::string_view label) {
  KW_TRY(check_search_label_text(label));
  // Writes store the runtime id; the ontology's own id names only nodes older builds wrote
  // under it, and then the runtime catalog does not know the label.
  std::optional<uint32_t> id;
  {
    // The scope ends the catalog lock before the ontology is asked.
    KW_ASSIGN_OR_RETURN(auto catalog, engine.lock_runtime_catalog());
    id = catalog->find_label(label);
  }
  // The catalog wins when both know the label: with id 7 there and 3 in the ontology, the result
  // is 7.
  if (!id && engine.live_ontology.handle) id = engine.live_ontology.handle->entity_type_id(label);
  if (!id) return fail(KwError::validation("unknown search label " + quote_literal(label)));
  return *id;
}

Result<TextIndexInspection> index_text_label(const KnotWright& engine, std::string_view label,
                                             const TextIndexOrder& order) {
  // Held until return, so the label id, the capture, the publication and the closing inspection
  // all fall within one turn of the write slot. The steps before the capture return their errors
  // directly, as there is nothing to put back yet.
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator));
  KW_ASSIGN_OR_RETURN(const uint32_t label_id, resolve_search_label(engine, label));
  KW_ASSIGN_OR_RETURN(const Uuid generation_at_start, current_generation(engine));
  const auto& workspace = engine.graph_workspace_path;
  KW_ASSIGN_OR_RETURN(const auto rollback, storage::WorkspaceRollback::capture(workspace));
  // Puts the workspace back unless the generation was published after all: a version left
  // behind unpublished would travel with the next graph write instead.
  const auto restore = [&](KwError error) -> KwError {
    // When the generation cannot be read, that error replaces the first one and the workspace
    // stays as it is, since nothing tells whether the publication went through.
    auto now = current_generation(engine);
    if (!now) return now.error();
    // Started at generation A and still at A, the files go back; now at B, they stay and the error
    // is returned all the same. An error from this verb therefore does not prove that nothing was
    // published.
    if (*now != generation_at_start) return error;
    if (auto restored = rollback.restore(workspace); !restored) return restored.error();
    // Reached only once the files were put back; a failed restore returns its own error before
    // this.
    engine.adjacency->invalidate();
    return error;
  };

  storage::TextIndexRequest request;
  request.graph_dir = workspace;
  request.search_root = workspace;
  request.label = std::string(label);
  request.label_id = label_id;
  request.properties = order.properties;
  request.rebuild = order.rebuild;
  request.cache = &storage::DecodedFileCache::shared();
  request.generation_room = storage::GenerationRoom{workspace};
  auto ready = storage::ensure_text_index(request);
  if (!ready) return fail(restore(storage::search_storage_error_to_api(ready.error())));
  if (auto published = publish_graph_workspace(engine); !published) {
    return fail(restore(std::move(published).error()));
  }
  return inspect_resolved(engine, label, label_id, order.properties);
}

Result<TextIndexInspection> inspect_text_index(
    const KnotWright& engine, std::string_view label,
    const std::optional<std::vector<std::string>>& properties) {
  KW_ASSIGN_OR_RETURN(const uint32_t label_id, resolve_search_label(engine, label));
  return inspect_resolved(engine, label, label_id, properties);
}

}  // namespace kw::api
