#pragma once

#include <filesystem>
#include <memory>

#include "contract/error.h"
#include "storage/topology/staged_files.h"

namespace kw::storage {

// A directory inside a graph workspace that shows the workspace as it will be once a write's
// staged files are committed: every table file appears under its own relative name, the staged
// version where there is one, each as a second link to the same file, so nothing is copied and
// no table of the workspace is touched. The reads a statement makes between its write clauses
// run over it. The index directory is left out: its readers fall back to the tables themselves,
// which an index of the stored graph would contradict. Dropping the view removes the directory.
class PendingWorkspaceView final {
 public:
  static Result<std::unique_ptr<PendingWorkspaceView>> open(const std::filesystem::path& workspace,
                                                            const StagedList& staged,
                                                            TopologyFileOps& ops =
                                                                TopologyFileOps::system());
  PendingWorkspaceView(const PendingWorkspaceView&) = delete;
  PendingWorkspaceView& operator=(const PendingWorkspaceView&) = delete;
  ~PendingWorkspaceView();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PendingWorkspaceView(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Where the views of `workspace` live: "<workspace>/.kw-pending-views/<process id>.<n>", inside
// the workspace, so that their links stay on its file system and a workspace reclaimed after
// its process died takes its views along. This is the directory that holds them.
std::filesystem::path pending_view_path(const std::filesystem::path& workspace);

// Whether `path` names a view of `workspace`.
bool is_pending_view_of(const std::filesystem::path& workspace, const std::filesystem::path& path);

}  // namespace kw::storage
