#include "storage/project/reclaim_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/side_thread.h"
#include "storage/project/file_io.h"
#include "storage/project/io_fault_state.h"
#include "storage/project/machine_files.h"
#include "storage/project/process_helper.h"
#include "storage/project/storage_errors.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Trees moved out of one directory together: their moves are made durable (that directory
// flushed) before anything inside them is removed, so no torn generation can come back there.
// Retired names come in batches of their own, with no directory to flush.
struct AbandonedDirectory {
  fs::path directory;
  fs::path owner_file;
  FileDescriptor locked_owner;
};

struct Batch {
  fs::path moved_from;
  std::vector<fs::path> trees;
  std::vector<RetiredFile> retired;
  std::vector<AbandonedDirectory> abandoned;

  bool holds(const fs::path& path) const {
    return std::find(trees.begin(), trees.end(), path) != trees.end() ||
           std::any_of(retired.begin(), retired.end(),
                       [&](const RetiredFile& r) { return r.path == path; });
  }
};

// A settle of another process may have removed the name already, and a scratch file of the
// same name made since is not the one retired.
void remove_retired(const RetiredFile& retired) {
  const auto st = stat_no_follow(retired.path);
  if (!st || st->st_dev != retired.device || st->st_ino != retired.inode) return;
  (void)remove_file(retired.path);
}

// The owner file goes only while it names the file still locked: an owner that made a directory
// under the same name since has put its own owner file there.
void remove_abandoned(const AbandonedDirectory& abandoned) {
  std::error_code ignored;
  fs::remove_all(abandoned.directory, ignored);
  struct stat held {};
  const auto named = stat_no_follow(abandoned.owner_file);
  if (::fstat(abandoned.locked_owner.get(), &held) == 0 && named &&
      named->st_dev == held.st_dev && named->st_ino == held.st_ino) {
    (void)::unlink(abandoned.owner_file.c_str());
  }
}

Status remove_batch(const Batch& batch) {
  for (const auto& retired : batch.retired) remove_retired(retired);
  for (const auto& abandoned : batch.abandoned) remove_abandoned(abandoned);
  if (batch.trees.empty()) return ok();
  KW_TRY(sync_machine_directory(batch.moved_from));
  for (const auto& tree : batch.trees) KW_TRY(remove_reclaimed_tree(tree));
  return ok();
}

// One helper thread per process, started with the first hand-over and kept: it waits for the
// next batch instead of ending, so a write pays no thread start.
class Remover final {
 public:
  Remover() = default;
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;

  // The process's exit waits for the trees already handed over, as an engine's drop does, and
  // for the helper to leave.
  void shut_down() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_ready_.notify_all();
    idle_.wait(lock, [&] { return !helper_ && !inline_ && queue_.empty(); });
  }

  // May throw when memory is short, and then queues nothing.
  void add(Batch batch) {
    {
      std::unique_lock lock(mutex_);
      queue_.push_back(std::move(batch));
      if (helper_) {
        // Woken once the lock is free, so it does not wait for it at once.
        lock.unlock();
        work_ready_.notify_one();
        return;
      }
      if (inline_) return;  // the caller draining the queue takes this one too
      if (!stopping_ && start_helper()) return;
      // No thread to spare, or no memory for one: removed on the caller's thread below.
      inline_ = true;
    }
    drain_inline();
  }

  bool pending(const fs::path& staged) {
    std::lock_guard lock(mutex_);
    if (current_ && current_->holds(staged)) return true;
    return std::any_of(queue_.begin(), queue_.end(),
                       [&](const Batch& batch) { return batch.holds(staged); });
  }

  void wait() {
    std::unique_lock lock(mutex_);
    ++waiters_;
    work_ready_.notify_all();
    idle_.wait(lock, [&] { return queue_.empty() && !current_; });
    --waiters_;
  }

  void defer(bool on) {
    {
      std::lock_guard lock(mutex_);
      deferrals_ += on ? 1 : -1;
    }
    work_ready_.notify_all();
  }

 private:
  // Under the lock. The helper takes no signals: those meant for the process go to the threads
  // that handle them. It takes its thread storage first, while there is memory for it.
  bool start_helper() {
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
    bool started = false;
    try {
      runtime::SideThread([this]() mutable {
        (void)::pthread_setname_np(::pthread_self(), kHelperName);
        serve();
      }).detach();
      started = true;
    } catch (...) {
    }
    if (masked) (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    helper_ = started;
    return started;
  }

  // Removes the first queued batch; called and returns with the lock held. Nothing waits for
  // the outcome: a tree that could not be removed (also for want of memory) is left in staging/
  // for the next settle of the project.
  void remove_next(std::unique_lock<std::mutex>& lock) {
    current_ = std::move(queue_.front());
    queue_.erase(queue_.begin());
    lock.unlock();
    // Only the one draining the queue changes `current_`; `pending` reads it under the lock.
    try {
      (void)remove_batch(*current_);
    } catch (...) {
    }
    lock.lock();
    current_.reset();
    if (queue_.empty()) idle_.notify_all();
  }

  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_ready_.wait(lock, [&] {
        return stopping_ || (!queue_.empty() && (deferrals_ == 0 || waiters_ > 0));
      });
      if (queue_.empty()) break;  // stopping, with nothing left
      remove_next(lock);
    }
    helper_ = false;
    // Notified under the lock: a waiter destroying the remover at exit gets the lock only
    // after this thread is done with it.
    idle_.notify_all();
  }

  void drain_inline() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) remove_next(lock);
    inline_ = false;
    idle_.notify_all();
  }

  static constexpr const char* kHelperName = "knotwright-recl";

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::vector<Batch> queue_;  // a vector: made empty without memory, unlike a deque
  std::optional<Batch> current_;
  bool helper_ = false;   // the helper thread runs and serves the queue
  bool inline_ = false;   // a caller with no helper drains the queue on its own thread
  bool stopping_ = false;
  int deferrals_ = 0;  // test seam: queued batches wait for a waiter
  int waiters_ = 0;
};

// The trees a parent queued before a fork stay the parent's to remove.
const ProcessHelper<Remover> g_remover;


}  // namespace

namespace {

bool vanished(int error_number) { return error_number == ENOENT; }

// Removes the entry `name` of the open directory `parent_fd` as `remove_tree` does (never
// following a link, every step through the descriptor of the directory it was found in), where
// an entry that is gone by the time it is reached counts as removed: another remover took it.
IoStatus remove_entry_tolerant(int parent_fd, const std::string& name, const fs::path& path) {
  struct stat st{};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (vanished(errno)) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    const int opened =
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
      if (vanished(errno)) return {};
      if (errno != ENOTDIR && errno != ELOOP) return std::unexpected(IoError::from_errno(errno));
    } else {
      const FileDescriptor directory(opened);
      const int listing_fd = ::dup(directory.get());
      if (listing_fd < 0) return std::unexpected(IoError::from_errno(errno));
      DIR* listing = ::fdopendir(listing_fd);
      if (listing == nullptr) {
        const int error_number = errno;
        ::close(listing_fd);
        return std::unexpected(IoError::from_errno(error_number));
      }
      std::vector<std::string> names;
      while (true) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
          const int error_number = errno;
          ::closedir(listing);
          if (error_number != 0) return std::unexpected(IoError::from_errno(error_number));
          break;
        }
        const std::string_view child(entry->d_name);
        if (child != "." && child != "..") names.emplace_back(child);
      }
      for (const std::string& child : names) {
        if (auto removed = remove_entry_tolerant(directory.get(), child, path / child); !removed) {
          return removed;
        }
      }
      if (auto fault = io_fault_point("remove", path); !fault) return fault;
      if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && !vanished(errno)) {
        return std::unexpected(IoError::from_errno(errno));
      }
      return {};
    }
  }
  if (auto fault = io_fault_point("remove", path); !fault) return fault;
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && !vanished(errno)) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

Status remove_reclaimed_tree(const fs::path& staged) {
  const int opened = ::open(staged.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) {
    if (vanished(errno)) return ok();
    return fail(storage_error_from_io(IoError::from_errno(errno)));
  }
  const FileDescriptor parent(opened);
  if (auto removed = remove_entry_tolerant(parent.get(), staged.filename().string(), staged);
      !removed) {
    return fail(storage_error_from_io(removed.error()));
  }
  return ok();
}

Status move_into_staging(const fs::path& dir, const fs::path& target) {
  auto moved = rename_path(dir, target);
  if (!moved) {
    const int code = moved.error().code;
    if (code != EEXIST && code != ENOTEMPTY && code != ENOTDIR && code != EISDIR) {
      return fail(storage_error_from_io(moved.error()));
    }
    KW_TRY(remove_reclaimed_tree(target));
    if (auto again = rename_path(dir, target); !again) {
      return fail(storage_error_from_io(again.error()));
    }
  }
  return ok();
}

namespace {

void hand_over(Batch batch) noexcept {
  // The write is committed by now: short of memory, what was handed over waits for the next
  // settle instead of failing it.
  try {
    if (io_fault_hook_installed()) {
      (void)remove_batch(batch);
      return;
    }
    if (Remover* remover = ProcessHelper<Remover>::get()) {
      remover->add(std::move(batch));
      return;
    }
    (void)remove_batch(batch);
  } catch (...) {
  }
}

}  // namespace

void remove_reclaimed_later(fs::path moved_from, std::vector<fs::path> staged) noexcept {
  if (staged.empty()) return;
  hand_over(Batch{std::move(moved_from), std::move(staged), {}, {}});
}

void remove_retired_later(std::vector<RetiredFile> retired) noexcept {
  if (retired.empty()) return;
  hand_over(Batch{fs::path(), {}, std::move(retired), {}});
}

void remove_abandoned_later(fs::path directory, fs::path owner_file,
                            FileDescriptor locked_owner) noexcept {
  try {
    Batch batch;
    batch.abandoned.push_back(
        AbandonedDirectory{std::move(directory), std::move(owner_file), std::move(locked_owner)});
    hand_over(std::move(batch));
  } catch (...) {
    // Short of memory: the owner file, unlocked as the descriptor goes, waits for a later open.
  }
}

RetiredFiles& RetiredFiles::operator=(RetiredFiles&& other) noexcept {
  if (this != &other) {
    hand_over();
    files_ = std::move(other.files_);
    other.files_.clear();
  }
  return *this;
}

void RetiredFiles::add(RetiredFile file) noexcept {
  try {
    files_.push_back(std::move(file));
  } catch (...) {
    std::vector<RetiredFile> one;
    try {
      one.push_back(std::move(file));
    } catch (...) {
      return;  // left for the next settle
    }
    remove_retired_later(std::move(one));
  }
}

void RetiredFiles::hand_over() noexcept {
  if (files_.empty()) return;
  remove_retired_later(std::move(files_));
  files_.clear();
}

bool reclaim_removal_pending(const fs::path& staged) {
  Remover* remover = ProcessHelper<Remover>::existing();
  return remover != nullptr && remover->pending(staged);
}

void wait_for_reclaim_removals() noexcept {
  // None made yet: nothing was handed over to wait for.
  Remover* remover = ProcessHelper<Remover>::existing();
  if (remover == nullptr) return;
  try {
    remover->wait();
  } catch (...) {
  }
}

ScopedReclaimRemovalsDeferred::ScopedReclaimRemovalsDeferred() {
  if (Remover* remover = ProcessHelper<Remover>::get()) {
    remover->defer(true);
    deferred_ = true;
  }
}

ScopedReclaimRemovalsDeferred::~ScopedReclaimRemovalsDeferred() {
  if (Remover* remover = ProcessHelper<Remover>::existing(); remover && deferred_) {
    remover->defer(false);
  }
}

}  // namespace kw::storage
