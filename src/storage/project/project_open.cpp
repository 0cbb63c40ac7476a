#include "storage/project/project_open.h"

#include "storage/project/file_io.h"
#include "storage/project/recovery/interrupted_init.h"
#include "storage/project/project_checks.h"
#include "storage/project/project_layout.h"
#include "storage/project/recovery/recovery.h"
#include "storage/project/root_lock.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

bool is_missing_format(const KwError& error) {
  return error.is_project(ProjectErrorCode::kUnsupportedProjectFormat) &&
         (error.message() == "project root does not contain the supported FORMAT marker" ||
          error.message() == "project FORMAT marker is not supported");
}

}  // namespace

Result<GenerationHandle> open_or_create_project(const fs::path& root) {
  KW_TRY(check_project_root(root));
  KW_ASSIGN_OR_RETURN(const ProjectRootLock lock, lock_project_root(root));
  auto entries = list_directory(root, 1);
  if (!entries) return fail(storage_error_with("failed to inspect new project root: ", entries.error()));
  if (entries->empty()) return create_project_layout(root, true, std::nullopt);

  auto opened = open_project_current(root);
  if (opened) {
    // Settle transactions whose writers died. Best effort: a busy writer lock or a failure
    // here leaves them for the next writer, whose begin settles every orphan.
    (void)recover_interrupted_transactions(root);
    return opened;
  }
  if (opened.error().is_project(ProjectErrorCode::kProjectUninitialized)) {
    KW_ASSIGN_OR_RETURN(const Uuid uuid, reset_interrupted_generation(root));
    return create_project_layout(root, false, uuid);
  }
  // A creation stopped before its marker was whole: recognised only when nothing but what
  // that creation writes is present, and never when CURRENT exists.
  if (is_missing_format(opened.error()) && !stat_no_follow(root / "CURRENT")) {
    auto reset = reset_interrupted_creation_before_format(root);
    if (!reset) {
      if (reset.error().kind() == KwError::Kind::kStorage) return fail(reset.error());
      return opened;  // not ours: report the marker problem, touch nothing
    }
    return create_project_layout(root, true, *reset);
  }
  return opened;
}

}  // namespace kw::storage
