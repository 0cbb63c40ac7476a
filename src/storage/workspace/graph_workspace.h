// The graph workspace: the private directory in which an engine keeps the files of its graph,
// and the snapshot table ("graph_snapshot/1") that carries those files as one participant.
#pragma once

#include <arrow/type_fwd.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication_request.h"

namespace kw::storage {

class VolatileTree;

inline constexpr uint64_t kSnapshotFileLimit = 100'000;
inline constexpr uint64_t kSnapshotFileSizeLimit = 1ull << 30;
inline constexpr uint64_t kSnapshotTotalSizeLimit = 2ull << 30;
inline constexpr std::string_view kGraphSnapshotDescriptor =
    "graph_snapshot/1|relative_path:utf8:not-null|content:binary:not-null";

// A temporary directory deleted (recursively, ignoring failures) with its last holder, or at
// normal process exit when a holder is still alive then. Only the process that made it removes
// it: a forked child inherits the holders but never the folders.
//
// One made by `create_temporary_directory` also has an owner file beside it ("<name>.kw-owner")
// whose lock its owner holds while it lives, so a directory left by an owner that was killed is
// known as abandoned and reclaimed by the next open.
class TemporaryDirectory final {
 public:
  explicit TemporaryDirectory(std::filesystem::path path, int owner_lock = -1);
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  pid_t owner() const { return owner_; }
  bool has_owner_file() const { return owner_lock_ >= 0; }
  // From now on, while this holder lives, nothing written in the directory is flushed to the
  // disk: no one opens it again after a crash.
  void hold_volatile();

 private:
  std::filesystem::path path_;
  pid_t owner_;
  int owner_lock_;  // the locked owner file, or -1
  std::unique_ptr<VolatileTree> volatile_;
};

using GraphWorkspace = std::shared_ptr<TemporaryDirectory>;

// Creates "<system temp>/<prefix><6 random characters>" with mode 0700; `what` names the
// failure ("failed to create " + what + ": " + system text).
Result<std::shared_ptr<TemporaryDirectory>> create_temporary_directory(std::string_view prefix,
                                                                       std::string_view what);
// The same in `base`, which must be a directory the reclaiming open scans (the system temp, or
// the directory a workspace made there lives in).
Result<std::shared_ptr<TemporaryDirectory>> create_temporary_directory_in(
    const std::filesystem::path& base, std::string_view prefix, std::string_view what);

// Removes, from the system's temporary directory, every directory whose owner file is no longer
// locked by a living owner, with its owner file. Best effort: what cannot be removed stays.
void reclaim_abandoned_temporary_directories();

// The shared schema of the snapshot table.
const std::shared_ptr<arrow::Schema>& graph_snapshot_schema();

// A storage error naming the operation, the path and the system's reason.
KwError workspace_path_error(std::string_view operation, const std::filesystem::path& path,
                             int error_number);

// The directory inside a workspace that holds the views of its writes in progress
// (PendingWorkspaceView): links to the workspace's own files, no part of the graph. Inside, so
// that whatever reclaims a workspace reclaims its views too.
inline constexpr std::string_view kPendingViewsDirectory = ".kw-pending-views";

// The files of a workspace below `dir`, depth first in byte order of their names; working files
// (".lock", ".kw-stage-") and the views directory are left out and a symbolic link fails the
// walk.
Status collect_graph_workspace_files(const std::filesystem::path& dir,
                                     std::vector<std::filesystem::path>& out);

// Removes everything in the workspace, links as links.
Status empty_graph_workspace(const std::filesystem::path& workspace);

// With `donor`, another workspace this process holds (an engine's own), a large file whose
// bytes the donor holds under the same name is linked from it instead of being written again;
// every byte is still read and checked against the participant's digest.
Result<GraphWorkspace> create_graph_workspace_dir(const GenerationHandle& generation,
                                                  const std::filesystem::path* donor = nullptr);
Result<StagedParticipant> capture_graph_workspace_snapshot(const std::filesystem::path& workspace);
// The same snapshot, byte for byte, written in pieces to a streamed file of the project at
// `project_root` and hashed as it is written; its bytes are never held in memory whole.
Result<StagedParticipant> stream_graph_workspace_snapshot(
    const std::filesystem::path& workspace, const std::filesystem::path& project_root);

// The snapshot of a workspace as it will be once files still being made are in place, streamed
// ahead: the files already there go at once, while the others are made, so the publication waits
// only for the bytes that are new. The digest is the one `stream_graph_workspace_snapshot` would
// give the finished workspace; `take` hands it over only when the workspace then holds exactly
// the files streamed, each unchanged since its read.
class GraphSnapshotAhead final {
 public:
  struct PromisedFile {
    std::string relative;  // below the workspace
    uint64_t size = 0;     // exactly what the file will hold
  };
  // Lays out the workspace's files but those below `replaced` (a directory relative to it),
  // with the promised files in their places, and starts streaming on a thread of its own. None
  // when fewer than `minimum_lead` bytes come before the first promised file, or no thread is
  // free: the publication then streams as usual.
  static Result<std::unique_ptr<GraphSnapshotAhead>> start(
      const std::filesystem::path& workspace, const std::filesystem::path& project_root,
      std::string_view replaced, std::vector<PromisedFile> promised, uint64_t minimum_lead);
  ~GraphSnapshotAhead();
  GraphSnapshotAhead(const GraphSnapshotAhead&) = delete;
  GraphSnapshotAhead& operator=(const GraphSnapshotAhead&) = delete;

  // The promised files are in place in the workspace: the stream goes on through them.
  void release_promised();
  // The streamed snapshot, when the stream went through and the workspace holds what it laid
  // out; none otherwise, and the caller streams the snapshot again (which then reports whatever
  // failed here).
  std::optional<StagedParticipant> take(const std::filesystem::path& workspace);

 private:
  GraphSnapshotAhead() = default;
  struct State;
  std::unique_ptr<State> state_;
};

Status hydrate_graph_workspace(std::string_view snapshot, const std::filesystem::path& workspace);
Status apply_graph_workspace_snapshot(std::string_view snapshot,
                                      const std::filesystem::path& workspace);
// The restore from a generation's snapshot participant, read from its file in pieces and checked
// against its manifest digest as it is read (a digest mismatch is reported before anything the
// bytes would make of the table).
Status apply_graph_workspace_participant(OpenedParticipant& participant,
                                         const std::filesystem::path& workspace);

}  // namespace kw::storage
