#include "storage/workspace/workspace_rollback.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "storage/project/file_io.h"
#include "storage/project/storage_errors.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Links `from` as `to`, creating the parent directories; copies where no link can be made.
Status link_or_copy(const fs::path& from, const fs::path& to, std::string_view operation) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail(workspace_path_error(operation, to.parent_path(), ec.value()));
  if (::link(from.c_str(), to.c_str()) == 0) return ok();
  const int err = errno;
  if (err != EXDEV && err != EPERM && err != EMLINK && err != EOPNOTSUPP) {
    return fail(workspace_path_error(operation, to, err));
  }
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return fail(workspace_path_error(operation, to, ec.value()));
  return ok();
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Result<WorkspaceRollback> WorkspaceRollback::capture(const fs::path& workspace) {
  std::vector<fs::path> paths;
  KW_TRY(collect_graph_workspace_files(workspace, paths));
  WorkspaceRollback rollback;
  KW_ASSIGN_OR_RETURN(rollback.copy_, create_temporary_directory("knotwright-graph-rollback-",
                                                                 "graph workspace rollback"));
  const std::string root = workspace.native();
  rollback.files_.reserve(paths.size());
  for (const auto& path : paths) {
    const std::string& full = path.native();
    if (!full.starts_with(root) || full.size() <= root.size() + 1 || full[root.size()] != '/') {
      return fail(KwError::validation("graph snapshot path escaped workspace"));
    }
    File file;
    file.relative = full.substr(root.size() + 1);
    const fs::path copy = rollback.copy_->path() / file.relative;
    KW_TRY(link_or_copy(path, copy, "capture graph workspace rollback"));
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) {
      return fail(workspace_path_error("inspect graph workspace rollback", copy, errno));
    }
    if (!S_ISREG(st.st_mode)) {
      return fail(KwError::validation("graph snapshot contains a non-regular file"));
    }
    file.size = static_cast<uint64_t>(st.st_size);
    file.modified = st.st_mtim;
    rollback.files_.push_back(std::move(file));
  }
  return rollback;
}

Status WorkspaceRollback::restore(const fs::path& workspace) const {
  if (!copy_) return fail(KwError::execution("graph workspace rollback was not captured"));
  // The fault seam: a restore that cannot run is what poisons the engine above.
  if (auto fault = io_fault_point("restore", workspace); !fault) {
    return fail(storage_error_from_io(fault.error()));
  }
  for (const File& file : files_) {
    const fs::path copy = copy_->path() / file.relative;
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) {
      return fail(workspace_path_error("inspect graph workspace rollback", copy, errno));
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != file.size ||
        !same_time(st.st_mtim, file.modified)) {
      return fail(
          KwError::storage("graph workspace file was rewritten in place: " + file.relative));
    }
  }
  KW_TRY(empty_graph_workspace(workspace));
  for (const File& file : files_) {
    KW_TRY(link_or_copy(copy_->path() / file.relative, workspace / file.relative,
                        "restore graph workspace file"));
  }
  return ok();
}

}  // namespace kw::storage
