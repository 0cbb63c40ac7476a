/*
 * Gives checkpoint code its locks on a project. Changes take writer.lock and then checkpoints.lock
 * through one shared helper, while reads take only a shared lock on checkpoints.lock. A held lock
 * comes back as a busy error and nothing waits. The mutation guard owns both descriptors until it
 * is destroyed, or until a hand-off moves one or both out and leaves the slot empty for the
 * destructor to skip.
 */
#include "storage/checkpoints/checkpoint_locks.h"

#include <string>
#include <string_view>

#include "storage/project/machine_files.h"
#include "storage/project/project_checks.h"
#include "storage/project/storage_errors.h"
#include "storage/records/registry_intent.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

KwError busy(std::string message) {
  return KwError::project(ProjectErrorCode::kWriterBusy, std::move(message));
}

// kExclusive and kWriter open the file the same way and differ only in the lock call; kShared
// differs in both.
enum class LockMode : uint8_t { kShared, kExclusive, kWriter };

// A busy refusal says what happened and what helps before the text a program matches.
constexpr std::string_view kWriterBusyLead =
    "another process or engine is writing to this project; try again: ";
constexpr std::string_view kCheckpointsBusyLead =
    "another process or engine is changing this project's checkpoints; try again: ";

// Opens (creating it when missing) and locks one lock file of `locks` without waiting on
// another writer.
Result<FileDescriptor> take_lock_file(const fs::path& locks, const char* name, LockMode mode,
                                      std::string_view busy_lead, std::string_view busy_text) {
  const fs::path path = locks / name;
  KW_ASSIGN_OR_RETURN(FileDescriptor file, mode == LockMode::kShared
                                                ? open_reader_lock_file(path)
                                                : open_writer_lock_file(path));
  // A descriptor that is not valid is passed on as a success with no lock behind it, so success
  // alone does not prove a lock: the holders answer that with held(), holds_writer() and
  // holds_checkpoint().
  if (!file.valid()) return file;
  auto outcome = mode == LockMode::kShared   ? try_lock_shared(file.get(), path)
                 : mode == LockMode::kWriter ? try_lock_writer(file.get(), path)
                                             : try_lock_exclusive(file.get(), path);
  if (!outcome) return fail(registry_io_error(outcome.error()));
  // A busy lock is a successful outcome with its own value, separate from an I/O error above.
  // Either return closes the file opened here.
  if (*outcome == LockOutcome::kBusy) {
    return fail(busy(std::string(busy_lead) + std::string(busy_text)));
  }
  return file;
}

}  // namespace

Result<fs::path> resolve_project_root(const fs::path& path) {
  // The entry itself is examined before canonicalize resolves links; in the other order a link to
  // a directory would already look like a real one.
  auto st = stat_no_follow(path);
  if (!st) return fail(registry_io_error(st.error()));
  if (entry_kind(*st) != EntryKind::kDirectory) return fail(project_root_not_directory(*st));
  auto canonical = canonicalize(path);
  if (!canonical) return fail(registry_io_error(canonical.error()));
  return std::move(*canonical);
}

CheckpointLockGuard::~CheckpointLockGuard() {
  // Unlocking explicitly matters because a flock lock lasts as long as any copy of the descriptor,
  // so closing ours would not free it while a forked child has one.
  if (checkpoint_.valid()) unlock_ignoring_errors(checkpoint_.get());
  if (writer_.valid()) unlock_ignoring_errors(writer_.get());
  writer_.reset();
  checkpoint_.reset();
}

Result<CheckpointLockGuard> lock_checkpoint_mutation(const fs::path& root) {
  KW_ASSIGN_OR_RETURN(const fs::path locks, ensure_machine_directory(root, "locks"));
  // Runs before either lock is tried, so a failed flush returns with nothing held.
  if (auto synced = sync_directory_io(root); !synced) {
    return fail(storage_error_from_io(synced.error()));
  }
  KW_ASSIGN_OR_RETURN(FileDescriptor writer,
                      take_lock_file(locks, "writer.lock", LockMode::kWriter,
                                     kWriterBusyLead,
                                     "checkpoint mutation could not acquire writer.lock"));
  // On failure `writer` closes here, which releases it.
  KW_ASSIGN_OR_RETURN(FileDescriptor checkpoint,
                      take_lock_file(locks, "checkpoints.lock", LockMode::kExclusive,
                                     kCheckpointsBusyLead,
                                     "checkpoint mutation could not acquire checkpoints.lock"));
  return CheckpointLockGuard(std::move(writer), std::move(checkpoint));
}

Result<CheckpointReadLock> lock_checkpoint_read(const fs::path& root) {
  KW_ASSIGN_OR_RETURN(const fs::path locks, ensure_machine_directory(root, "locks"));
  KW_ASSIGN_OR_RETURN(FileDescriptor file,
                      take_lock_file(locks, "checkpoints.lock", LockMode::kShared,
                                     kCheckpointsBusyLead,
                                     "checkpoint read could not acquire checkpoints.lock"));
  return CheckpointReadLock(std::move(file));
}

Result<FileDescriptor> take_writer_lock(CheckpointLockGuard& guard) {
  if (!guard.writer_.valid()) {
    return fail(KwError::execution("writer lock must be present until revert publication"));
  }
  // The move empties the guard's slot, so a second call fails on the check above and the caller's
  // descriptor now decides how long the lock lasts.
  return std::move(guard.writer_);
}

Status hand_off_revert_replay_locks(CheckpointLockGuard& guard) {
  // Both slots are checked before either is moved, so a refusal leaves the guard still owning what
  // it had.
  if (!guard.checkpoint_.valid()) return fail(KwError::execution("checkpoint lock must be present"));
  if (!guard.writer_.valid()) return fail(KwError::execution("writer lock must be present"));
  FileDescriptor checkpoint = std::move(guard.checkpoint_);
  FileDescriptor writer = std::move(guard.writer_);
  // Both unlocks run before either result is looked at, so a failure on checkpoints.lock does not
  // keep writer.lock locked. When both fail, only the first is reported.
  auto first = unlock_file(checkpoint.get(), "checkpoints.lock");
  auto second = unlock_file(writer.get(), "writer.lock");
  if (!first) {
    return fail(KwError::system(first.error().code,
        "checkpoint revert replay lock handoff failed at checkpoints.lock: " +
                                 first.error().text));
  }
  if (!second) {
    return fail(KwError::system(second.error().code,
        "checkpoint revert replay lock handoff failed at writer.lock: " +
                                 second.error().text));
  }
  return ok();
}

}  // namespace kw::storage
