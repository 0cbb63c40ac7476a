// The two lock files of checkpoint work, locks/writer.lock and locks/checkpoints.lock: taken
// whole-file with flock and never waited for, so a held lock fails the caller at once.
#pragma once

#include <filesystem>
#include <optional>

#include "contract/error.h"
#include "storage/project/file_io.h"

namespace kw::storage {

// The canonical form of a project root that is a real directory, never a link to one.
Result<std::filesystem::path> resolve_project_root(const std::filesystem::path& path);
inline std::filesystem::path checkpoints_directory(const std::filesystem::path& root) {
  return root / "checkpoints";
}

// Both mutation locks. Released on every path in the reverse order of taking: checkpoints.lock
// is unlocked before writer.lock, failures ignored, then both files are closed. A slot emptied
// by a hand-off is skipped.
class CheckpointLockGuard final {
 public:
  CheckpointLockGuard(FileDescriptor writer, FileDescriptor checkpoint)
      : writer_(std::move(writer)), checkpoint_(std::move(checkpoint)) {}
  CheckpointLockGuard(CheckpointLockGuard&&) noexcept = default;
  CheckpointLockGuard& operator=(CheckpointLockGuard&&) = delete;
  CheckpointLockGuard(const CheckpointLockGuard&) = delete;
  CheckpointLockGuard& operator=(const CheckpointLockGuard&) = delete;
  ~CheckpointLockGuard();

  bool holds_writer() const { return writer_.valid(); }
  bool holds_checkpoint() const { return checkpoint_.valid(); }

 private:
  friend Result<FileDescriptor> take_writer_lock(CheckpointLockGuard& guard);
  friend Status hand_off_revert_replay_locks(CheckpointLockGuard& guard);
  FileDescriptor writer_;
  FileDescriptor checkpoint_;
};

// A shared lock on checkpoints.lock, unlocked as it is released (a close alone would leave it
// held while a forked child keeps its copy of the descriptor).
class CheckpointReadLock final {
 public:
  explicit CheckpointReadLock(FileDescriptor file) : file_(std::move(file)) {}
  bool held() const { return file_.valid(); }
  void release() { file_.reset(); }

 private:
  FileDescriptor file_;
};

// writer.lock, then checkpoints.lock, both exclusive; the project root is flushed first.
Result<CheckpointLockGuard> lock_checkpoint_mutation(const std::filesystem::path& root);
Result<CheckpointReadLock> lock_checkpoint_read(const std::filesystem::path& root);

// The still locked writer.lock, moved out for a publication that runs under it; the guard then
// releases only checkpoints.lock.
Result<FileDescriptor> take_writer_lock(CheckpointLockGuard& guard);
// Unlocks checkpoints.lock, then writer.lock, reporting the first failure; both files are
// closed whatever happens.
Status hand_off_revert_replay_locks(CheckpointLockGuard& guard);

}  // namespace kw::storage
