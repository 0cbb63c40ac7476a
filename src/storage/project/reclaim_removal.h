// The removal of reclaimed generation trees, after the write that reclaimed them returns.
//
// A reclaimed generation has already left generations/ for staging/ when it is handed over here,
// so nothing can read it and nothing depends on when it goes: one helper thread per process
// makes the moves durable and removes the trees, in the order they came. A process killed
// meanwhile leaves them in staging/ (or, before the flush, perhaps back in generations/ whole),
// and the next writer or open of the project finishes the reclaim.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "contract/error.h"
#include "storage/project/file_io.h"

namespace kw::storage {

// Removes a tree under staging/, also when another remover (a settle in another process)
// works on the same tree at the same time: whatever it took away is not an error.
Status remove_reclaimed_tree(const std::filesystem::path& staged);

// Moves a tree under staging/ to `target`; whatever is in the way there (left by an earlier
// reclaim that did not finish) goes first.
Status move_into_staging(const std::filesystem::path& dir, const std::filesystem::path& target);

// Hands over trees just moved out of `moved_from` into staging/: the helper thread flushes
// `moved_from`, so the moves are durable, and then removes them. They are handled here instead
// where no thread can be started, and where this thread has an I/O fault hook (so the hook sees
// every step).
void remove_reclaimed_later(std::filesystem::path moved_from,
                            std::vector<std::filesystem::path> staged) noexcept;

// A name that was the last one of a replaced or removed record, moved aside under a scratch
// name (which the settle of a project removes, should the process die first), and the file it
// named. Removing the last name of a file whose blocks are on the disk makes the file system
// free them, and on a file system mounted with discard also trim them, which the writer need
// not wait for.
struct RetiredFile {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Hands over such names: the helper removes each that still names the same file. Nothing is
// flushed for them; a removal lost to a crash leaves a scratch name the next settle removes.
void remove_retired_later(std::vector<RetiredFile> retired) noexcept;

// Retired names gathered while a publication runs and handed over together when it ends (or
// when this is dropped), so that the helper's removals wait for the writer's own flushes.
class RetiredFiles final {
 public:
  RetiredFiles() = default;
  RetiredFiles(RetiredFiles&& other) noexcept : files_(std::move(other.files_)) {}
  RetiredFiles& operator=(RetiredFiles&& other) noexcept;
  RetiredFiles(const RetiredFiles&) = delete;
  RetiredFiles& operator=(const RetiredFiles&) = delete;
  ~RetiredFiles() { hand_over(); }

  // Short of memory, the name is handed over at once instead.
  void add(RetiredFile file) noexcept;
  void hand_over() noexcept;

 private:
  std::vector<RetiredFile> files_;
};

// Hands over a temporary directory whose owner died, with `locked_owner` holding the lock of the
// owner file beside it: the helper removes the directory, then the owner file while it is still
// the one locked. Until then the lock keeps every other reclaim away, and a process killed
// meanwhile leaves the owner file, unlocked, for the next one.
void remove_abandoned_later(std::filesystem::path directory, std::filesystem::path owner_file,
                            FileDescriptor locked_owner) noexcept;

// Whether a tree or a retired name was handed over and is not removed yet: a settle leaves it
// to the helper.
bool reclaim_removal_pending(const std::filesystem::path& staged);

// Returns once every tree handed over so far (by any thread of the process) is removed or its
// removal failed. An engine waits for it before it goes, and so does the process at its exit.
void wait_for_reclaim_removals() noexcept;

// Test seam: while one lives, the helper leaves what is handed over queued until someone waits
// for the removals, as a helper held up on a loaded machine would.
class ScopedReclaimRemovalsDeferred final {
 public:
  ScopedReclaimRemovalsDeferred();
  ~ScopedReclaimRemovalsDeferred();
  ScopedReclaimRemovalsDeferred(const ScopedReclaimRemovalsDeferred&) = delete;
  ScopedReclaimRemovalsDeferred& operator=(const ScopedReclaimRemovalsDeferred&) = delete;

 private:
  bool deferred_ = false;
};

}  // namespace kw::storage
