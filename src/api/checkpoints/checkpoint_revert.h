// Reverting a project to a checkpoint: a new generation whose content is the checkpoint's, with
// the previous current generation as its parent and one restoration record saying why. The
// registry is left as it is; a repeat under the same operation UUID replays or resumes.
#pragma once

#include <arrow/type_fwd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "storage/checkpoints/checkpoint_receipt.h"
#include "storage/checkpoints/revert_identities.h"
#include "storage/project/generation_handle.h"

namespace kw::api {

// Where the revert's validation leaves the facade that will serve the restored content.
struct RevertHook {
  std::optional<KnotWright> replacement;
  WriteOptions write_options;
  // The workspace of the engine being reverted, when there is one: the files the checkpoint
  // shares with it are linked from it instead of being written again.
  std::optional<std::filesystem::path> donor;
};

// The checkpoint's generation checked as a source and opened as a read-only facade, kept in
// the hook.
Status validate_revert_snapshot(RevertHook& hook, const storage::GenerationHandle& generation);

struct RevertOutcome {
  storage::CheckpointReceipt receipt;
  // The published generation, opened; absent when reopening it failed after it was published.
  std::optional<storage::GenerationHandle> restored;
  // False for a replay once later work has been published on top of the restored generation.
  bool still_current = true;
};

Result<RevertOutcome> revert_project_to_checkpoint(const std::filesystem::path& project_root,
                                                   const storage::RevertRequest& request,
                                                   const SystemClock& clock, RevertHook& hook);

// The engine-level revert: on success the engine serves the restored generation. On failure it
// serves what it served before.
Result<std::shared_ptr<arrow::RecordBatch>> revert_to_checkpoint(KnotWright& engine,
                                                                 const storage::RevertRequest& request);

}  // namespace kw::api
