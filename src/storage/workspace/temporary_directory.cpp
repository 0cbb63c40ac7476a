// Temporary directories and the process-wide list of the live ones, removed at normal exit so
// that an engine still referenced when the interpreter ends leaves nothing behind.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/fork_safe_mutex.h"
#include "contract/uuid/uuid.h"
#include "storage/project/file_io.h"
#include "storage/project/reclaim_removal.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnerSuffix = ".kw-owner";

fs::path owner_file(const fs::path& directory) {
  fs::path file = directory;
  file += kOwnerSuffix;
  return file;
}

struct LiveTemporaryDirectories {
  runtime::ForkSafeMutex lock;
  std::set<const TemporaryDirectory*> live;
};

// The owner file goes last: until the directory is gone, a reclaiming open still sees it locked.
void remove_owned(const TemporaryDirectory& directory, bool has_owner_file) {
  if (directory.owner() != ::getpid()) return;
  std::error_code failed;
  fs::remove_all(directory.path(), failed);
  // A tree left half-removed (refused memory, say) keeps its owner file, which the close
  // unlocks, so a later open reclaims what is left; without it nothing would.
  if (has_owner_file && !failed) ::unlink(owner_file(directory.path()).c_str());
}

LiveTemporaryDirectories& live_temporary_directories();

// Runs at normal exit, after the interpreter has finished, possibly while a thread is still
// inside a statement: losing the files under it makes that statement fail, never the process
// (open mappings stay valid). Entries stay listed; their holders may still be destroyed later.
void remove_live_at_exit() {
  LiveTemporaryDirectories& registry = live_temporary_directories();
  const std::lock_guard guard(registry.lock);
  for (const TemporaryDirectory* directory : registry.live) {
    remove_owned(*directory, directory->has_owner_file());
  }
}

// Never destroyed: holders may outlive static destruction (other statics, threads still running).
LiveTemporaryDirectories& live_temporary_directories() {
  static LiveTemporaryDirectories* const registry = [] {
    auto* made = std::make_unique<LiveTemporaryDirectories>().release();
    std::atexit(remove_live_at_exit);
    return made;
  }();
  return *registry;
}
[[maybe_unused]] LiveTemporaryDirectories& g_live_temporary_directories_at_load = live_temporary_directories();

}  // namespace

TemporaryDirectory::TemporaryDirectory(fs::path path, int owner_lock)
    : path_(std::move(path)), owner_(::getpid()), owner_lock_(owner_lock) {
  LiveTemporaryDirectories& registry = live_temporary_directories();
  const std::lock_guard guard(registry.lock);
  registry.live.insert(this);
}

void TemporaryDirectory::hold_volatile() {
  if (!volatile_) volatile_ = std::make_unique<VolatileTree>(path_);
}

TemporaryDirectory::~TemporaryDirectory() {
  {
    LiveTemporaryDirectories& registry = live_temporary_directories();
    const std::lock_guard guard(registry.lock);
    registry.live.erase(this);
  }
  remove_owned(*this, owner_lock_ >= 0);
  if (owner_lock_ >= 0) {
    // Unlocked before the close, which alone releases nothing while a forked child keeps its
    // copy; a child leaves its parent's lock alone.
    if (owner_ == ::getpid()) (void)::flock(owner_lock_, LOCK_UN);
    ::close(owner_lock_);
  }
}

namespace {

// The owner file is made under a passing name, locked, then linked to its name, which fails
// rather than replace another directory's owner file: a reclaiming open never finds it
// unlocked while its owner lives. It precedes the directory, so a kill between the two leaves
// an owner file alone, which the next open removes, never a directory nothing would reclaim.
// Returns the locked descriptor or an errno.
std::expected<int, int> lock_owner_file(const fs::path& directory) {
  fs::path passing = owner_file(directory);
  passing += "-new";
  const int fd =
      ::open(passing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::link(passing.c_str(), owner_file(directory).c_str()) != 0) {
    const int error = errno;
    ::unlink(passing.c_str());
    ::close(fd);
    return std::unexpected(error);
  }
  ::unlink(passing.c_str());
  return fd;
}

bool same_owner_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A directory of this user whose owner file this process could lock: its owner is gone.
void reclaim_one(const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat held {};
  struct stat named {};
  struct stat directory {};
  std::string text = lock_path.string();
  const fs::path dir_path = text.substr(0, text.size() - kOwnerSuffix.size());
  FileDescriptor owner(fd);
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(lock_path.c_str(), &named) == 0 &&
      same_owner_inode(held, named)) {
    if (::lstat(dir_path.c_str(), &directory) == 0 && S_ISDIR(directory.st_mode) &&
        directory.st_uid == ::geteuid()) {
      // Removed after the open returns, a killed engine's workspace being as large as its
      // graph; the mark, locked meanwhile, goes after it.
      remove_abandoned_later(dir_path, lock_path, std::move(owner));
      return;
    }
    ::unlink(lock_path.c_str());
  }
}

}  // namespace

void reclaim_abandoned_temporary_directories() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return;
  fs::directory_iterator it(base, ec);
  if (ec) return;
  std::vector<fs::path> marks;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() > kOwnerSuffix.size() && name.ends_with(kOwnerSuffix)) {
      marks.push_back(it->path());
    }
  }
  std::sort(marks.begin(), marks.end());
  for (const fs::path& mark : marks) reclaim_one(mark);
}

Result<std::shared_ptr<TemporaryDirectory>> create_temporary_directory(std::string_view prefix,
                                                                       std::string_view what) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    return fail(KwError::system(ec, "failed to create " + std::string(what) + ": " + ec.message()));
  }
  return create_temporary_directory_in(base, prefix, what);
}

Result<std::shared_ptr<TemporaryDirectory>> create_temporary_directory_in(
    const fs::path& base, std::string_view prefix, std::string_view what) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::array<uint8_t, 6> random{};
    fill_random(random);
    std::string name(prefix);
    for (const uint8_t b : random) name.push_back(kAlphabet[b % kAlphabet.size()]);
    const fs::path path = base / name;
    auto lock = lock_owner_file(path);
    if (!lock) {
      if (lock.error() == EEXIST) continue;
      return fail(KwError::system(lock.error(), "failed to create " + std::string(what) + ": " +
                                   IoError::from_errno(lock.error()).text));
    }
    if (::mkdir(path.c_str(), 0700) == 0) return std::make_shared<TemporaryDirectory>(path, *lock);
    const int error = errno;
    ::unlink(owner_file(path).c_str());
    ::close(*lock);
    if (error != EEXIST) {
      return fail(KwError::system(error, "failed to create " + std::string(what) + ": " +
                                   IoError::from_errno(error).text));
    }
  }
  return fail(KwError::storage("failed to create " + std::string(what) + ": " +
                               IoError::from_errno(EEXIST).text));
}

}  // namespace kw::storage
