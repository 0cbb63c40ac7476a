/*
 * Builds a revert preview from two reads, the project's current generation and the one pinned for
 * the named checkpoint; the first failure ends it.
 */
#include "cli/revert_preview.h"

#include "api/checkpoints/checkpoint_views.h"
#include "storage/project/generation_handle.h"

namespace kw::cli {

Result<RevertPreview> preview_checkpoint_revert(const std::filesystem::path& project,
                                                std::string_view name) {
  KW_ASSIGN_OR_RETURN(const storage::GenerationHandle current,
                      storage::open_project_current(project));
  KW_ASSIGN_OR_RETURN(const api::PinnedCheckpoint pinned,
                      api::pin_checkpoint_generation(project, name));
  RevertPreview preview;
  // The source is the checkpoint's generation, which a revert would restore; `current` supplies
  // only the generation that would be replaced.
  preview.source_manifest_sha256 = pinned.record.generation_manifest_sha256;
  preview.checkpoint_uuid = pinned.record.checkpoint_uuid;
  preview.source_generation_uuid = pinned.record.generation_uuid;
  preview.current_generation_uuid = current.generation_uuid;
  return preview;
}

}  // namespace kw::cli
