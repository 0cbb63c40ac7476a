// Whether the topology tables of a graph workspace form one committed state, and the repair
// of a workspace that an interrupted commit left torn.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"

namespace kw::storage {

// Lies in "topology" while a commit replaces tables; only an interrupted commit leaves it. The
// ".kw-stage-" prefix keeps it out of workspace snapshots.
inline constexpr std::string_view kCommitMarkerName = ".kw-stage-commit";
std::filesystem::path commit_marker_path(const std::filesystem::path& workspace);

// "topology", "topology/edges", "properties" and "edge_properties" must each be absent or a
// real directory: a link there would let the writer replace files outside the workspace.
Status check_topology_layout(const std::filesystem::path& workspace);

// True when a commit was interrupted between its renames (its marker is still there).
Result<bool> topology_workspace_torn(const std::filesystem::path& workspace);
// The check the writer makes before it reads or writes any table.
Status require_untorn_workspace(const std::filesystem::path& workspace);

// Whether a file name is what a write leaves behind only when it dies: a staged table or
// counters file ("<name>.<6 letters or digits>.tmp"), a commit's saved copy (".bak") or a
// working file beginning with ".kw-stage-".
bool is_topology_leftover(std::string_view file_name);

// One file of a generation's graph: its path below the workspace root, "/"-separated, and its
// bytes.
struct WorkspaceFile {
  std::string_view relative_path;
  std::string_view content;
};

// What `reconcile_topology_workspace` changed, as workspace-relative paths in byte order.
struct WorkspaceRepair {
  std::vector<std::string> leftovers_removed;
  std::vector<std::string> files_restored;
  std::vector<std::string> files_removed;
  bool changed() const {
    return !leftovers_removed.empty() || !files_restored.empty() || !files_removed.empty();
  }
};

// Makes the topology files of the workspace (everything below "topology", "properties" and
// "edge_properties") equal to `committed`, the files of the generation the workspace belongs
// to: leftovers are removed, files that differ or are missing are written again, files the
// generation does not hold are removed, and links, FIFOs and other non-regular entries are
// removed without being followed. Files of `committed` outside those directories are not
// looked at. Until it has finished the workspace counts as torn, so a repair that is itself
// interrupted is simply run again.
Result<WorkspaceRepair> reconcile_topology_workspace(const std::filesystem::path& workspace,
                                                     std::span<const WorkspaceFile> committed);

}  // namespace kw::storage

namespace kw::storage {

// Every topology table of the workspace (the node table and each relationship table) has the
// schema the engine writes, its field names, types (time zones included), nullability and
// metadata alike: a table replaced by another one, or a footer whose stored schema was damaged,
// is refused before anything reads ids from it.
Status check_topology_table_schemas(const std::filesystem::path& workspace);

}  // namespace kw::storage
