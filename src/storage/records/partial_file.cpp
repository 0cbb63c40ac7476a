#include "storage/records/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "contract/uuid/uuid.h"

namespace kw::storage {

namespace fs = std::filesystem;

std::string new_partial_file_name() {
  return std::string(kPartialFilePrefix) + Uuid::new_v4().to_string();
}

bool is_partial_file_name(std::string_view name) {
  if (!name.starts_with(kPartialFilePrefix)) return false;
  const std::string_view id = name.substr(kPartialFilePrefix.size());
  const auto parsed = Uuid::parse(id);
  return parsed && parsed->to_string() == id;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void remove_abandoned_partial_files(int dir) {
  auto entries = list_directory(descriptor_root_path(dir));
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!is_partial_file_name(entry.name)) continue;
    // Non-blocking and never through a link: a FIFO or a link of that name is not ours.
    const int fd = ::openat(dir, entry.name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    const FileDescriptor file(fd);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    auto locked = try_lock_exclusive(file.get(), fs::path(entry.name));
    if (!locked || *locked != LockOutcome::kAcquired) continue;
    // Still the file locked: a name removed and made again meanwhile is another writer's.
    struct stat named {};
    if (::fstatat(dir, entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(opened, named)) {
      continue;
    }
    ::unlinkat(dir, entry.name.c_str(), 0);
  }
}

IoResult<PartialFile> create_partial_file(int dir, const fs::path& shown, mode_t mode) {
  remove_abandoned_partial_files(dir);
  // Between a file's creation and its lock, a writer sweeping the directory may take it for a
  // killed writer's: the lock is then refused, or taken on a file no longer linked, and another
  // name is tried.
  for (int attempt = 0;; ++attempt) {
    PartialFile out;
    out.name = new_partial_file_name();
    if (auto fault = io_fault_point("create", shown / out.name); !fault) {
      return std::unexpected(fault.error());
    }
    const int fd = ::openat(dir, out.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    out.file = FileDescriptor(fd);
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
      const IoError error = IoError::from_errno(errno);
      out.file.reset();
      ::unlinkat(dir, out.name.c_str(), 0);
      return std::unexpected(error);
    }
    out.hold = FileDescriptor(held);
    auto locked = try_lock_exclusive(out.hold.get(), shown / out.name);
    if (!locked) {
      out.file.reset();
      ::unlinkat(dir, out.name.c_str(), 0);
      return std::unexpected(locked.error());
    }
    struct stat st {};
    const bool linked = ::fstat(out.hold.get(), &st) == 0 && st.st_nlink > 0;
    if (*locked == LockOutcome::kAcquired && linked) return out;
    if (attempt >= 8) return std::unexpected(IoError::from_errno(EBUSY));
  }
}

}  // namespace kw::storage
