// Temporary directories and the process-wide list of the live ones, removed at normal exit so
// that an engine still referenced when the interpreter ends leaves nothing behind.
#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "contract/uuid.h"
#include "storage/project/file_io.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

struct LiveTemporaryDirectories {
  std::mutex lock;
  std::set<const TemporaryDirectory*> live;
};

void remove_owned(const TemporaryDirectory& directory) {
  if (directory.owner() != ::getpid()) return;
  std::error_code ignored;
  fs::remove_all(directory.path(), ignored);
}

LiveTemporaryDirectories& live_temporary_directories();

// Runs at normal exit, after the interpreter has finished, possibly while a thread is still
// inside a statement: losing the files under it makes that statement fail, never the process
// (open mappings stay valid). Entries stay listed; their holders may still be destroyed later.
void remove_live_at_exit() {
  LiveTemporaryDirectories& registry = live_temporary_directories();
  const std::lock_guard guard(registry.lock);
  for (const TemporaryDirectory* directory : registry.live) remove_owned(*directory);
}

// Never destroyed: holders may outlive static destruction (other statics, threads still running).
LiveTemporaryDirectories& live_temporary_directories() {
  static LiveTemporaryDirectories* const registry = [] {
    auto* made = std::make_unique<LiveTemporaryDirectories>().release();
    std::atexit(remove_live_at_exit);
    // A fork while another thread holds the lock must not leave the child's copy locked.
    ::pthread_atfork([] { live_temporary_directories().lock.lock(); },
                     [] { live_temporary_directories().lock.unlock(); },
                     [] { live_temporary_directories().lock.unlock(); });
    return made;
  }();
  return *registry;
}

}  // namespace

TemporaryDirectory::TemporaryDirectory(fs::path path)
    : path_(std::move(path)), owner_(::getpid()) {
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
  remove_owned(*this);
}

Result<std::shared_ptr<TemporaryDirectory>> create_temporary_directory(std::string_view prefix,
                                                                       std::string_view what) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    return fail(KwError::storage("failed to create " + std::string(what) + ": " + ec.message()));
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::array<uint8_t, 6> random{};
    fill_random(random);
    std::string name(prefix);
    for (const uint8_t b : random) name.push_back(kAlphabet[b % kAlphabet.size()]);
    const fs::path path = base / name;
    if (::mkdir(path.c_str(), 0700) == 0) return std::make_shared<TemporaryDirectory>(path);
    if (errno != EEXIST) {
      return fail(KwError::storage("failed to create " + std::string(what) + ": " +
                                   IoError::from_errno(errno).text));
    }
  }
  return fail(KwError::storage("failed to create " + std::string(what) + ": " +
                               IoError::from_errno(EEXIST).text));
}

}  // namespace kw::storage
