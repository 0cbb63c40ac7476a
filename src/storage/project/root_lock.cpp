#include "storage/project/root_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "storage/project/ids.h"
#include "runtime/fork_module.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

struct RootRegistry {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> held;
};

std::atomic<RootRegistry*> g_root_registry{nullptr};

// A forked child starts a registry of its own: a parent thread may have held the parent's, or
// waited on it, at the fork, and the child has none of the parent's threads to let it go.
// Registered as the library loads, so that no fork runs beside the registration.
[[maybe_unused]] const bool g_root_registry_forgotten =
    runtime::on_fork_child(runtime::ChildReset::kRootLocks,
                           [] { g_root_registry.store(nullptr, std::memory_order_relaxed); });

// Never destroyed: a thread may still be inside it at exit, and a child leaves its parent's be.
RootRegistry& registry() {
  RootRegistry* kept = g_root_registry.load(std::memory_order_acquire);
  if (kept != nullptr) return *kept;
  auto fresh = std::make_unique<RootRegistry>();
  if (g_root_registry.compare_exchange_strong(kept, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();
  }
  return *kept;
}

void claim(const std::string& name) {
  RootRegistry& reg = registry();
  std::unique_lock lock(reg.mutex);
  reg.released.wait(lock, [&] { return !reg.held.contains(name); });
  reg.held.insert(name);
}

void unclaim(const std::string& name) {
  RootRegistry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    reg.held.erase(name);
  }
  reg.released.notify_all();
}

KwError storage_error_with_prefix(const IoError& error) {
  return KwError::system(error.code, "failed to lock project root: " + error.text);
}

constexpr std::string_view kRootLockBusy =
    "another process or engine is opening or using this project; try again: "
    "phase=PROJECT_ROOT_LOCK committed=false cause=busy";

struct Guards {
  FileDescriptor socket;
  FileDescriptor directory;
};

// One attempt at both machine-wide parts of the lock; nothing when another process holds one.
// Each failure drops what this attempt bound, so a waiting thread of this process or the next
// attempt finds both free.
Result<std::optional<Guards>> try_take(const std::string& name, const fs::path& canonical,
                                       const fs::path& locked_dir) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(storage_error_with_prefix(IoError::from_errno(errno)));
  FileDescriptor guard(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL byte, then the name without terminator.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (auto fault = io_fault_point("lock", canonical); !fault) {
    return fail(storage_error_with_prefix(fault.error()));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error_number = errno;
    if (error_number == EADDRINUSE) return std::optional<Guards>();
    return fail(storage_error_with_prefix(IoError::from_errno(error_number)));
  }
  const int dir_fd = ::open(locked_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_fd < 0) return fail(storage_error_with_prefix(IoError::from_errno(errno)));
  FileDescriptor directory_guard(dir_fd);
  auto locked = try_lock_exclusive(dir_fd, canonical);
  if (!locked) return fail(storage_error_with_prefix(locked.error()));
  if (*locked == LockOutcome::kBusy) return std::optional<Guards>();
  return std::optional<Guards>(Guards{std::move(guard), std::move(directory_guard)});
}

}  // namespace

std::string project_root_lock_name(const fs::path& canonical_root) {
  // ICU replaces ill-formed UTF-8 by U+FFFD; the root locale gives full lower-casing.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(canonical_root.native());
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  return "KnotWright.ProjectRoot." + sha256_hex(sha256(lowered));
}

ProjectRootLock::~ProjectRootLock() {
  if (claim_.empty()) return;  // moved from
  guard_.reset();
  directory_guard_.reset();
  unclaim(claim_);
}

Result<ProjectRootLock> lock_project_root(const fs::path& root,
                                          std::chrono::milliseconds patience) {
  auto canonical = canonicalize(root);
  if (!canonical) return fail(storage_error_with_prefix(canonical.error()));
  std::string name = project_root_lock_name(*canonical);
  claim(name);
  // A descriptor root is locked in the directory it names, not wherever its path text leads now.
  const fs::path& locked_dir = is_descriptor_root(root) ? root : *canonical;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto taken = try_take(name, *canonical, locked_dir);
    if (!taken) {
      unclaim(name);
      return fail(std::move(taken.error()));
    }
    if (*taken) {
      auto& [guard, directory_guard] = **taken;
      return ProjectRootLock(std::move(name), std::move(guard), std::move(directory_guard));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  unclaim(name);
  return fail(KwError::project(ProjectErrorCode::kWriterBusy, std::string(kRootLockBusy)));
}

}  // namespace kw::storage
