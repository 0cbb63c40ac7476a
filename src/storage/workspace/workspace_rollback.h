// The copy of a graph workspace that a failed write puts back.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "contract/error.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::storage {

// The graph's writers never change a workspace file in place: they write a new file and rename
// it over the old name. A hard link therefore keeps a file's bytes as they were when it was
// taken, and the copy costs one link per file instead of reading the whole graph. Where the
// file system has no hard links (or the copy lands on another one) the file is copied.
// The copies of a process live in one directory made once (another one only for a rollback
// taken while the first is held), so a capture costs a link per file and its release an unlink
// per file.
class WorkspaceRollback final {
 public:
  static Result<WorkspaceRollback> capture(const std::filesystem::path& workspace);

  // Empties the workspace and puts every captured file back, byte for byte. Refuses, before
  // touching the workspace, when a captured file was changed in place after all.
  Status restore(const std::filesystem::path& workspace) const;

 private:
  struct File {
    std::string relative;
    uint64_t size = 0;
    timespec modified{};
  };

  // The linked copies: released (unlinked) when the last holder of the rollback goes.
  struct Copy;
  static Result<std::shared_ptr<Copy>> take_copy(bool may_share);
  static Result<WorkspaceRollback> link_copies(const std::filesystem::path& workspace,
                                               const std::vector<std::filesystem::path>& paths,
                                               std::shared_ptr<Copy> copy);

  std::shared_ptr<Copy> copy_;
  std::vector<File> files_;
};

}  // namespace kw::storage
