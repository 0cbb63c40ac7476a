/*
 * Builds, publishes and describes the adjacency index of a graph workspace, and stores single node
 * vectors for search labels. A rebuild writes into a staging directory beside the workspace, moves
 * the prior index aside, renames the new one into place and publishes; a failed swap or
 * publication moves the prior index back. The vector path captures a rollback of the workspace
 * instead of swapping a directory. Both compare the generation UUID from before and after the
 * publication, because a publication may report an error after its generation has taken effect.
 */
#include "api/engine/adjacency_verbs.h"

#include <filesystem>
#include <system_error>

#include "storage/adjacency/adjacency_build.h"
#include "storage/adjacency/adjacency_files.h"
#include "api/engine/text_index_verbs.h"
#include "api/write/graph_publication.h"
#include "api/write/write_coordinator.h"
#include "runtime/memory_cap.h"
#include "storage/project/io_fault_state.h"
#include "storage/vectors/vector_artifact_update.h"
#include "storage/workspace/graph_workspace.h"
#include "storage/workspace/workspace_rollback.h"
#include "ir/debug_text.h"
#include "relational/memory_budget.h"

namespace kw::api {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagePrefix = ".knotwright-adjacency-stage.";
constexpr std::string_view kBackupPrefix = ".knotwright-adjacency-backup.";
// Below this many bytes ahead of the index's files, the snapshot's digest gains less from
// starting early than a thread of its own costs.
constexpr uint64_t kSnapshotAheadLead = uint64_t{8} << 20;

// Restores the prior index after a failed swap or publication.
Status restore_backup(const std::optional<fs::path>& backup, const fs::path& destination,
                      std::string& restore_error) {
  // Without a backup there was no prior index, so there is nothing to put back and this counts as
  // success.
  if (!backup) return ok();
  std::error_code ec;
  fs::rename(*backup, destination, ec);
  if (ec) {
    // The text also goes out through the parameter, as the callers weave it into a message that
    // names the first failure too.
    restore_error = ec.message();
    return fail(KwError::storage(restore_error));
  }
  return ok();
}

}  // namespace

// Writes the issues as one bracketed line for an error message. No issues give [], and a single
// stale index gives [StaleGeneration { manifest: 3, current: 5 }].
std::string adjacency_issues_text(const std::vector<storage::AdjacencyValidationIssue>& issues) {
  using Kind = storage::AdjacencyValidationIssue::Kind;
  std::string out = "[";
  for (size_t i = 0; i < issues.size(); ++i) {
    const auto& issue = issues[i];
    if (i > 0) out += ", ";
    // Used by the three CSR kinds only; a stale generation concerns the index as a whole and
    // prints no direction.
    const std::string direction =
        issue.direction == storage::AdjacencyDirection::kOut ? "Out" : "In";
    switch (issue.kind) {
      case Kind::kStaleGeneration:
        out += "StaleGeneration { manifest: " + std::to_string(issue.manifest) +
               ", current: " + std::to_string(issue.current) + " }";
        break;
      case Kind::kMissingCsr:
        out += "MissingCsr { rel: " + ir::debug_quoted(issue.rel) + ", direction: " + direction +
               " }";
        break;
      case Kind::kUnreadableCsr:
        out += "UnreadableCsr { rel: " + ir::debug_quoted(issue.rel) + ", direction: " + direction +
               ", error: " + ir::debug_quoted(issue.error) + " }";
        break;
      case Kind::kMismatch:
        out += "Mismatch { rel: " + ir::debug_quoted(issue.rel) + ", direction: " + direction +
               " }";
        break;
    }
  }
  out += "]";
  return out;
}

// Cancellation is looked at on entry, by the build through its callback, and once more before the
// swap. From there on the rebuild runs to its end, so a cancel cannot leave the workspace between
// two indexes.
Result<AdjacencyInspection> rebuild_adjacency(
    const KnotWright& engine, const std::optional<CancellationToken>& cancellation) {
  {
    // The write slot comes before the visibility lock, as in inspect_adjacency; taking them in
    // opposite orders could leave the two waiting for each other.
    KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator));
    KW_ASSIGN_OR_RETURN(auto visibility, engine.adjacency_visibility->lock_exclusive(
                                             "adjacency visibility lock poisoned"));
    const CancellationToken token = cancellation.value_or(CancellationToken{});
    if (token.cancelled()) return fail(storage::adjacency_build_cancelled());

    const fs::path& workspace = engine.graph_workspace_path;
    const fs::path destination = storage::adjacency_index_dir(workspace);
    const fs::path parent = workspace.parent_path();
    // Staging and backup are moved by rename, which does not cross filesystems, so both need a
    // directory next to the workspace. A bare relative name such as graph has an empty parent, and
    // the root is its own parent; both are refused.
    if (parent.empty() || parent == workspace) {
      return fail(KwError::storage("graph workspace has no same-filesystem parent"));
    }
    // Owner-locked beside the workspace: removed however the rebuild ends, and by the next open
    // when a kill ends it.
    KW_ASSIGN_OR_RETURN(const auto staging,
                        storage::create_temporary_directory_in(parent, kStagePrefix,
                                                               "adjacency staging"));

    int64_t built_at = 0;
    {
      // The scope keeps the clock locked for this one reading and not for the whole build.
      KW_ASSIGN_OR_RETURN(auto clock, engine.lock_clock());
      KW_ASSIGN_OR_RETURN(built_at, (*clock)->now_micros());
    }
    const auto cancelled = [&token] { return token.cancelled(); };
    // The snapshot the publication needs is streamed while the index is built: the files before
    // the index's own in its order go through the digest meanwhile. Under a fault hook or a
    // memory cap everything stays on this thread.
    std::unique_ptr<storage::GraphSnapshotAhead> ahead;
    storage::IndexPlanned planned;
    if (!storage::io_fault_hook_installed() && !runtime::memory_capped()) {
      planned = [&](std::vector<storage::PlannedIndexFile> files) {
        std::vector<storage::GraphSnapshotAhead::PromisedFile> promised;
        for (auto& file : files) promised.push_back({std::move(file.relative), file.size});
        // Asking for the index directory under an empty path gives its location relative to the
        // workspace. A digest that does not start is no error: ahead stays null and the plain
        // publication is used below.
        auto started = storage::GraphSnapshotAhead::start(
            workspace, engine.generation.root,
            storage::adjacency_index_dir(fs::path()).generic_string(), std::move(promised),
            kSnapshotAheadLead);
        if (started) ahead = std::move(*started);
      };
    }
    // Each staged file is checked against the rows it was written from while the build holds
    // them: the topology is read and its rows derived once.
    KW_ASSIGN_OR_RETURN(const auto built,
                        storage::build_checked_adjacency_index(workspace, staging->path(),
                                                               built_at, cancelled, planned));
    // Checked while the prior index is still in place, so a bad build costs only the staging
    // directory.
    if (!built.issues.empty()) {
      return fail(KwError::validation("staged adjacency failed validation: " +
                                      adjacency_issues_text(built.issues)));
    }
    // The last point at which a cancel is honoured; the workspace's own index has not been touched
    // yet.
    if (token.cancelled()) return fail(storage::adjacency_build_cancelled());

    std::error_code ec;
    if (destination.parent_path().empty()) {
      return fail(KwError::storage("adjacency path has no workspace parent"));
    }
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(KwError::system(ec,
        "cannot prepare adjacency destination: " + ec.message()));
    std::optional<fs::path> backup;
    // Owns the directory that holds the prior index, so it must live past the publication:
    // released earlier, it would take the only copy with it.
    std::shared_ptr<storage::TemporaryDirectory> backup_holder;
    if (fs::exists(destination)) {
      KW_ASSIGN_OR_RETURN(backup_holder,
                          storage::create_temporary_directory_in(parent, kBackupPrefix,
                                                                 "adjacency backup"));
      backup = backup_holder->path() / destination.filename();
      // The prior index has to leave its place first, because a directory cannot be renamed onto
      // one that is not empty.
      fs::rename(destination, *backup, ec);
      if (ec) {
        return fail(KwError::system(ec,
            "cannot preserve prior adjacency artifact: " + ec.message()));
      }
    }
    // The staging directory is laid out like a workspace, so the same helper finds the index
    // inside it.
    fs::rename(storage::adjacency_index_dir(staging->path()), destination, ec);
    if (ec) {
      engine.adjacency->invalidate();
      const std::string message = "cannot publish staged adjacency into workspace: " + ec.message();
      std::string restore_error;
      if (!restore_backup(backup, destination, restore_error)) {
        return fail(KwError::storage(message + "; rollback restore failed: " + restore_error));
      }
      return fail(KwError::storage(message));
    }

    // The digest was started with these files only promised. They lie at their final path from
    // here on, so it must not be released before the rename.
    if (ahead) ahead->release_promised();
    engine.adjacency->invalidate();
    Uuid before;
    {
      KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
      before = *guard;
    }
    auto published = ahead ? publish_graph_workspace(engine, *ahead)
                           : publish_graph_workspace(engine);
    // Dropped before the rollback below can remove the files it was promised.
    ahead.reset();
    Uuid after;
    {
      KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
      after = *guard;
    }
    // An error alone does not undo the swap. If the UUID went from A to B, the new generation
    // stands and relies on this index, so the rebuild goes on and returns B; if it is still A,
    // nothing was published and the prior index comes back.
    if (!published && after == before) {
      engine.adjacency->invalidate();
      const std::string cause = published.error().to_string();
      // The new index goes first, since the rename in restore_backup needs its destination free.
      fs::remove_all(destination, ec);
      if (ec) {
        return fail(KwError::system(ec, "adjacency publication failed (" + cause +
                                     "); rollback cleanup failed: " + ec.message()));
      }
      std::string restore_error;
      if (!restore_backup(backup, destination, restore_error)) {
        return fail(KwError::storage("adjacency publication failed (" + cause +
                                     "); rollback restore failed: " + restore_error));
      }
      engine.adjacency->invalidate();
      return fail(published.error());
    }
    engine.adjacency->invalidate();
    // The error is left unread: the new index is published by now, and a leftover backup does not
    // change the result.
    if (backup) fs::remove_all(*backup, ec);
    // Described while the write slot still holds the topology the build read.
    AdjacencyInspection out;
    KW_ASSIGN_OR_RETURN(out.artifact, storage::inspect_built_adjacency_index(workspace, built));
    out.project_generation_uuid = after;
    return out;
  }
}

Result<AdjacencyInspection> index_adjacency(const KnotWright& engine) {
  // What the allocators kept from earlier work would otherwise lie under the build's own.
  relational::release_unused_memory();
  auto built = rebuild_adjacency(engine, std::nullopt);
  // Runs after a failed build too, because the result is only returned afterwards.
  relational::release_unused_memory();
  return built;
}

Status index_by_label(const KnotWright& engine, std::string_view label) {
  if (label != "adjacency") {
    return fail(KwError::not_implemented("index"));
  }
  KW_TRY(index_adjacency(engine));
  return ok();
}

// Both shared locks are held to the return. A rebuild needs the write slot and the exclusive
// visibility lock, so the artifact and the UUID reported here belong together.
Result<AdjacencyInspection> inspect_adjacency(const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(auto slot, acquire_read_slot(engine.write_coordinator));
  KW_ASSIGN_OR_RETURN(auto visibility, engine.adjacency_visibility->lock_shared(
                                           "adjacency visibility lock poisoned"));
  AdjacencyInspection out;
  KW_ASSIGN_OR_RETURN(out.artifact, storage::inspect_adjacency_index(engine.graph_workspace_path));
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    out.project_generation_uuid = *guard;
  }
  return out;
}

Status index_search_label(const KnotWright& engine, std::string_view label,
                          const VectorIndexOrder& order) {
  return index_search_label(engine, label, order, storage::VectorSearchLimits{},
                            storage::GenerationRoom{engine.graph_workspace_path});
}

// Stores one vector for a node under a label and publishes it, all under a single write slot. The
// label and the node are resolved before anything is written, so an unknown one fails with nothing
// to undo.
Status index_search_label(const KnotWright& engine, std::string_view label,
                          const VectorIndexOrder& order, const storage::VectorSearchLimits& limits,
                          const storage::GenerationRoom& room) {
  KW_ASSIGN_OR_RETURN(auto slot, acquire_write_slot(engine.write_coordinator));
  KW_ASSIGN_OR_RETURN(const uint32_t label_id, resolve_search_label(engine, label));
  KW_ASSIGN_OR_RETURN(const Uuid node, resolve_node_selector(engine, order.node));
  // Read before the first write; restore compares against it to learn whether this call's
  // generation was published.
  Uuid generation_at_start;
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    generation_at_start = *guard;
  }
  int64_t updated_at = 0;
  {
    KW_ASSIGN_OR_RETURN(auto clock, engine.lock_clock());
    KW_ASSIGN_OR_RETURN(updated_at, (*clock)->now_micros());
  }
  const auto& workspace = engine.graph_workspace_path;
  // Captured ahead of the store, so that every failure from the store onwards can go through
  // restore.
  KW_ASSIGN_OR_RETURN(const auto rollback, storage::WorkspaceRollback::capture(workspace));
  // Puts the workspace back unless the generation was published after all: a version left
  // behind unpublished would travel with the next graph write instead.
  const auto restore = [&](KwError error) -> KwError {
    Uuid now;
    {
      auto guard = engine.lock_generation_uuid();
      // Without the current UUID it is unknown whether the generation took effect, so the files
      // stay as they are and this error replaces the first one.
      if (!guard) return guard.error();
      now = **guard;
    }
    // A changed UUID means the published generation includes these files, so they are kept. The
    // caller still receives the error, whereas a rebuild in the same position reports success.
    if (now != generation_at_start) return error;
    if (auto restored = rollback.restore(workspace); !restored) return restored.error();
    // The files under the workspace have just been replaced, so adjacency loaded before that must
    // not be used further.
    engine.adjacency->invalidate();
    return error;
  };
  storage::VectorIndexRequest request;
  request.label = std::string(label);
  request.label_id = label_id;
  request.space = order.space;
  request.node_uuid = node.bytes();
  request.vector = order.vector;
  request.updated_at = updated_at;
  auto stored = storage::index_node_vector(workspace, request, limits, room);
  // A store that fails partway may already have written files, so it takes the same way back as a
  // failed publication.
  if (!stored) return fail(restore(storage::search_storage_error_to_api(stored.error())));
  if (auto published = publish_graph_workspace(engine); !published) {
    return fail(restore(std::move(published).error()));
  }
  return ok();
}

}  // namespace kw::api
