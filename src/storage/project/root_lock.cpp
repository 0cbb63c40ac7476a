#include "storage/project/root_lock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "storage/project/ids.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

struct RootRegistry {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> held;
};

RootRegistry& registry() {
  static RootRegistry instance;
  return instance;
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
  return KwError::storage("failed to lock project root: " + error.text);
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

Result<ProjectRootLock> lock_project_root(const fs::path& root) {
  auto canonical = canonicalize(root);
  if (!canonical) return fail(storage_error_with_prefix(canonical.error()));
  std::string name = project_root_lock_name(*canonical);
  claim(name);
  const auto give_up = [&](KwError error) -> Result<ProjectRootLock> {
    unclaim(name);
    return fail(std::move(error));
  };
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return give_up(storage_error_with_prefix(IoError::from_errno(errno)));
  FileDescriptor guard(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL byte, then the name without terminator.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (auto fault = io_fault_point("lock", *canonical); !fault) {
    return give_up(storage_error_with_prefix(fault.error()));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error_number = errno;
    if (error_number == EADDRINUSE) {
      return give_up(KwError::project(ProjectErrorCode::kWriterBusy,
                                      "phase=PROJECT_ROOT_LOCK committed=false cause=busy"));
    }
    return give_up(storage_error_with_prefix(IoError::from_errno(error_number)));
  }
  // From here a failure unbinds the socket before the claim goes, so a waiting thread of this
  // process finds both free.
  // A descriptor root is locked in the directory it names, not wherever its path text leads now.
  const fs::path& locked_dir = is_descriptor_root(root) ? root : *canonical;
  const int dir_fd = ::open(locked_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_fd < 0) {
    const IoError error = IoError::from_errno(errno);
    guard.reset();
    return give_up(storage_error_with_prefix(error));
  }
  FileDescriptor directory_guard(dir_fd);
  auto locked = try_lock_exclusive(dir_fd, *canonical);
  if (!locked || *locked == LockOutcome::kBusy) {
    guard.reset();
    directory_guard.reset();
    if (!locked) return give_up(storage_error_with_prefix(locked.error()));
    return give_up(KwError::project(ProjectErrorCode::kWriterBusy,
                                    "phase=PROJECT_ROOT_LOCK committed=false cause=busy"));
  }
  return ProjectRootLock(std::move(name), std::move(guard), std::move(directory_guard));
}

}  // namespace kw::storage
