/*
 * Carries out file steps so that they survive a crash: data is flushed first, then the directory
 * that holds its name. The durable writers get the parent from parent_of and finish with
 * sync_directory; the readers report a missing entry as an empty optional, not as an error.
 * Storage failures become a KwError through repository_io_error. A failed directory flush does not
 * undo the step before it, so an error can follow a change that is already visible on disk.
 */
#include "config/repository_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "storage/portable/portable_paths.h"
#include "storage/project/storage_errors.h"
#include "storage/records/partial_file.h"

namespace kw::config {
namespace fs = std::filesystem;

namespace {

// Refuses what names no entry inside a directory: "a" has an empty parent, and "dir/" has no file
// name.
Result<fs::path> parent_of(const fs::path& path, std::string_view message) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return fail(KwError::validation(std::string(message)));
  }
  return parent;
}

Result<storage::FileDescriptor> open_directory(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(repository_io_error(storage::IoError::from_errno(errno)));
  return storage::FileDescriptor(fd);
}

}  // namespace

KwError repository_io_error(const storage::IoError& error) {
  return storage::storage_error_from_io(error);
}

Result<storage::FileDescriptor> open_below_parent(const fs::path& path, int flags,
                                                  std::string_view no_parent_message) {
  KW_ASSIGN_OR_RETURN(const fs::path parent, parent_of(path, no_parent_message));
  KW_ASSIGN_OR_RETURN(const storage::FileDescriptor directory, open_directory(parent));
  // openat looks the name up in the directory already opened, so renaming the parent between the
  // two opens does not redirect this one. The mode 0644 matters when `flags` include O_CREAT, and
  // the umask still reduces it.
  const int fd = ::openat(directory.get(), path.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                          0644);
  if (fd < 0) return fail(repository_io_error(storage::IoError::from_errno(errno)));
  return storage::FileDescriptor(fd);
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path, uint64_t limit,
                                                        std::string_view too_large) {
  using Absent = std::optional<std::string>;
  // A bare name such as "a.yaml" is read from the current directory, where parent_of would refuse
  // it.
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const int directory_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory_fd < 0) {
    if (errno == ENOENT) return Absent();
    return fail(repository_io_error(storage::IoError::from_errno(errno)));
  }
  const storage::FileDescriptor directory(directory_fd);
  // O_NONBLOCK lets the open of a FIFO return without a writer, so that the regular-file check
  // below gets to refuse it.
  const int fd = ::openat(directory.get(), path.filename().c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Absent();
    // Under O_NOFOLLOW, open reports a link in the last component as ELOOP.
    if (errno == ELOOP) {
      return fail(KwError::validation("symlinks are not allowed in managed paths"));
    }
    return fail(repository_io_error(storage::IoError::from_errno(errno)));
  }
  const storage::FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return fail(repository_io_error(storage::IoError::from_errno(errno)));
  }
  if (!S_ISREG(info.st_mode)) return fail(KwError::storage("not a regular file"));
  if (static_cast<uint64_t>(info.st_size) > limit) {
    return fail(KwError::validation(std::string(too_large)));
  }
  // The file may grow after fstat, so one byte past the limit is asked for: with a limit of 10, a
  // result of 11 bytes shows the file is too large, while 10 bytes are accepted.
  auto bytes = storage::read_up_to(file.get(), limit + 1);
  if (!bytes) return fail(repository_io_error(bytes.error()));
  if (bytes->size() > limit) return fail(KwError::validation(std::string(too_large)));
  // An empty file gives an empty string, which is distinct from nullopt.
  return Absent(std::move(*bytes));
}

Result<std::optional<struct stat>> stat_if_present(const fs::path& path) {
  struct stat info {};
  // lstat succeeds on a dangling link, which therefore counts as present.
  if (::lstat(path.c_str(), &info) == 0) return std::optional<struct stat>(info);
  if (errno == ENOENT) return std::optional<struct stat>();
  return fail(repository_io_error(storage::IoError::from_errno(errno)));
}

Status write_durable_file(const fs::path& path, std::string_view bytes) {
  KW_ASSIGN_OR_RETURN(const fs::path parent, parent_of(path, "file has no parent"));
  // Comes before the open because O_TRUNC discards the old content: a fault here leaves an
  // existing file as it was.
  if (auto fault = storage::io_fault_point("create", path); !fault) {
    return fail(repository_io_error(fault.error()));
  }
  KW_ASSIGN_OR_RETURN(const storage::FileDescriptor file,
                      open_below_parent(path, O_WRONLY | O_CREAT | O_TRUNC, "file has no parent"));
  if (auto written = storage::write_all(file.get(), bytes, path); !written) {
    return fail(repository_io_error(written.error()));
  }
  if (auto flushed = storage::fsync_file(file.get(), path); !flushed) {
    return fail(repository_io_error(flushed.error()));
  }
  // Flushing the file does not by itself store its name, so without this step a newly created file
  // could be gone after a crash.
  return sync_directory(parent);
}

Status durable_rename(const fs::path& from, const fs::path& to) {
  if (auto renamed = storage::rename_path(from, to); !renamed) {
    return fail(repository_io_error(renamed.error()));
  }
  KW_TRY(sync_directory(from.parent_path()));
  if (to.parent_path() != from.parent_path()) KW_TRY(sync_directory(to.parent_path()));
  return ok();
}

Status sync_directory(const fs::path& path) {
  if (auto synced = storage::sync_directory_io(path); !synced) {
    return fail(repository_io_error(synced.error()));
  }
  return ok();
}

Status create_directory_durable(const fs::path& path) {
  KW_ASSIGN_OR_RETURN(const fs::path parent, parent_of(path, "directory has no parent"));
  if (auto made = storage::make_directory(path); !made) {
    return fail(repository_io_error(made.error()));
  }
  KW_TRY(sync_directory(path));
  return sync_directory(parent);
}

Status remove_durable_file(const fs::path& path) {
  KW_ASSIGN_OR_RETURN(const fs::path parent, parent_of(path, "removed file has no parent"));
  if (auto removed = storage::remove_file(path); !removed) {
    return fail(repository_io_error(removed.error()));
  }
  return sync_directory(parent);
}

Status remove_tree_if_present(const fs::path& path) {
  KW_ASSIGN_OR_RETURN(const auto present, stat_if_present(path));
  if (!present) return ok();
  if (auto removed = storage::remove_tree(path); !removed) {
    return fail(repository_io_error(removed.error()));
  }
  return ok();
}

Result<bool> place_new_file(const fs::path& path, std::string_view bytes) {
  KW_ASSIGN_OR_RETURN(const fs::path parent, parent_of(path, "file has no parent"));
  KW_ASSIGN_OR_RETURN(const storage::FileDescriptor directory, open_directory(parent));
  // Locked until it is renamed or removed, so that a write beside it cannot take it for a
  // killed writer's.
  auto created = storage::create_partial_file(directory.get(), parent, 0644);
  if (!created) return fail(repository_io_error(created.error()));
  const std::string temp_name = created->name;
  // Lies beside the final path, so the rename stays within one directory and the name appears with
  // its full content.
  const fs::path temp = parent / temp_name;
  storage::FileDescriptor file = std::move(created->file);
  // `written` keeps the first failure and the later steps are skipped, so a failed write, flush or
  // rename reaches the one cleanup below. The flush must precede the rename, or a crash could
  // leave `path` naming incomplete data.
  auto written = storage::write_all(file.get(), bytes, temp);
  if (written) written = storage::fsync_file(file.get(), temp);
  file.reset();
  if (written) {
    if (auto fault = storage::io_fault_point("rename", path); !fault) written = fault;
  }
  if (written) {
    written = storage::rename_no_replace(directory.get(), temp_name, directory.get(),
                                         path.filename().string());
  }
  if (!written) {
    ::unlinkat(directory.get(), temp_name.c_str(), 0);
    // The code was saved in `written`, so the unlink above cannot disturb it. EEXIST means that
    // another entry took the name first, which is an answer and not an error.
    if (written.error().code == EEXIST) return false;
    return fail(repository_io_error(written.error()));
  }
  KW_TRY(sync_directory(parent));
  return true;
}

}  // namespace kw::config
