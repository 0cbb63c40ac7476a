/*
 * Turns a caller's path into an opened parent directory and a last name, so that later steps can
 * act through the descriptor instead of the path. resolve_portable_path does this: it first tries
 * one link-free open of the whole parent, and goes component by component when that gives no
 * descriptor. check_export_destination adds the export's own conditions and passes the parent
 * descriptor on, and rename_no_replace moves a name between two such descriptors.
 */
#include "storage/portable/portable_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "storage/project/storage_errors.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// `what` is appended as it stands, so it brings its own leading space.
KwError filesystem_error(std::string_view label, std::string_view what) {
  return KwError::project(ProjectErrorCode::kUnsupportedFilesystem, std::string(label) + std::string(what));
}

// The error number is an argument because building the message may change errno.
KwError inspect_error(std::string_view label, int error_number) {
  return KwError::system(error_number, "failed to inspect " + std::string(label) +
                          " path components: " + IoError::from_errno(error_number).text);
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// openat2 with RESOLVE_NO_SYMLINKS: nullopt where the kernel has no such call (or a filter
// refuses it), so the caller walks instead.
std::optional<int> open_directory_no_symlinks(const fs::path& absolute) {
  // Zeroed because openat2 refuses a nonzero mode when the flags create nothing.
  struct open_how how {};
  how.flags = kDirectoryFlags;
  // This covers every component of the path, where O_NOFOLLOW would cover the last one only.
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, absolute.c_str(), &how, sizeof(how));
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) return std::nullopt;
  // A real failure comes back negated, ENOENT as -2, so that it cannot be taken for a descriptor.
  return -errno;
}

}  // namespace

// O_NOFOLLOW guards the last component only, so `name` has to be a single component for the
// no-link rule to hold.
IoResult<FileDescriptor> open_directory_at(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), kDirectoryFlags | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return FileDescriptor(fd);
}

Result<ResolvedPortablePath> resolve_portable_path(const fs::path& path, std::string_view label) {
  ResolvedPortablePath out;
  if (path.is_absolute()) {
    // Normalising works on the text alone: "/a/x/../b" becomes "/a/b" without a look at x, and the
    // walk meets no "..".
    out.absolute = path.lexically_normal();
  } else {
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (error) {
      return fail(KwError::system(error.value(), "failed to resolve current directory: " +
                                   IoError::from_errno(error.value()).text));
    }
    out.absolute = (cwd / path).lexically_normal();
  }
  // A trailing separator names the same entry.
  if (out.absolute.has_parent_path() && out.absolute.filename().empty()) {
    // "/a/b/" becomes "/a/b"; the root is its own parent and stays "/".
    out.absolute = out.absolute.parent_path();
  }
  std::vector<std::string> components;
  for (const auto& part : out.absolute.relative_path()) {
    if (!part.empty()) components.push_back(part.string());
  }
  // The root has no last component: `name` and `leaf` stay empty, which check_export_destination
  // reports as having no parent.
  if (components.empty()) {
    const int fd = ::open("/", kDirectoryFlags);
    if (fd < 0) return fail(inspect_error(label, errno));
    out.parent = FileDescriptor(fd);
    out.parent_is_direct = true;
    return out;
  }
  out.name = components.back();

  // The usual case in one resolution: the parent opened with no link anywhere on its way.
  const fs::path parent_path = out.absolute.parent_path();
  if (const auto direct = open_directory_no_symlinks(parent_path); direct && *direct >= 0) {
    out.parent = FileDescriptor(*direct);
    out.parent_is_direct = true;
  } else {
    // Component by component, to say which rule a failure breaks, or where the call is missing.
    const int root = ::open("/", kDirectoryFlags);
    if (root < 0) return fail(inspect_error(label, errno));
    out.parent = FileDescriptor(root);
    out.parent_is_direct = true;
    // Stops one short of the end: for "/a/b/c" it opens a and b and leaves c to the leaf check
    // below.
    for (size_t i = 0; i + 1 < components.size(); ++i) {
      struct stat st {};
      if (::fstatat(out.parent.get(), components[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing ancestor is no error here: the caller gets the deepest directory opened so far
        // and parent_is_direct false.
        if (errno == ENOENT || errno == ENOTDIR) {
          out.parent_is_direct = false;
          return out;
        }
        return fail(inspect_error(label, errno));
      }
      if (S_ISLNK(st.st_mode)) return fail(filesystem_error(label, " has a symbolic-link path component"));
      if (!S_ISDIR(st.st_mode)) return fail(filesystem_error(label, " has a non-directory ancestor"));
      // The entry can change after the fstatat above, so the open refuses a link again and a
      // vanished entry counts as missing.
      auto next = open_directory_at(out.parent.get(), components[i]);
      if (!next) {
        if (next.error().code == ELOOP) {
          return fail(filesystem_error(label, " has a symbolic-link path component"));
        }
        if (next.error().code == ENOENT) {
          out.parent_is_direct = false;
          return out;
        }
        return fail(inspect_error(label, next.error().code));
      }
      // The assignment closes the directory above, so the walk holds two descriptors at most.
      out.parent = std::move(*next);
    }
  }
  struct stat st {};
  // A missing leaf leaves `leaf` empty and succeeds; whether it must exist is the caller's rule.
  if (::fstatat(out.parent.get(), out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(filesystem_error(label, " has a symbolic-link path component"));
    out.leaf = st;
  } else if (errno != ENOENT) {
    return fail(inspect_error(label, errno));
  }
  return out;
}

Status check_path_components(const fs::path& path, std::string_view label) {
  KW_TRY(resolve_portable_path(path, label));
  return ok();
}

Status check_size_limit(uint64_t size, uint64_t limit, std::string_view label) {
  // A size equal to the limit passes.
  if (size <= limit) return ok();
  return fail(KwError::project(ProjectErrorCode::kResourceLimit, std::string(label) + " exceeds limit"));
}

FileSnapshot file_snapshot(const struct stat& st) {
  // The values are matched by position, so their order must follow the fields of FileSnapshot.
  return FileSnapshot{st.st_dev,
                      st.st_ino,
                      static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec),
                      static_cast<int64_t>(st.st_ctim.tv_sec),
                      static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

Result<ExportDestination> check_export_destination(const fs::path& destination) {
  KW_ASSIGN_OR_RETURN(ResolvedPortablePath resolved,
                      resolve_portable_path(destination, kExportDestinationLabel));
  if (resolved.leaf) {
    return fail(KwError::project(ProjectErrorCode::kUnsupportedProjectFormat,
                                 "portable export destination already exists"));
  }
  if (resolved.name.empty()) {
    return fail(KwError::project(ProjectErrorCode::kUnsupportedFilesystem,
                                 "portable export destination has no parent"));
  }
  // The walk ended without an error number, so ENOENT supplies the text.
  if (!resolved.parent_is_direct) {
    return fail(KwError::storage("failed to inspect portable export parent: " +
                                 IoError::from_errno(ENOENT).text));
  }
  // The walk opened the parent as a directory without following a link.
  return ExportDestination{std::move(resolved.parent), resolved.name,
                           resolved.absolute.parent_path()};
}

IoStatus rename_no_replace(int from_dir, const std::string& from_name, int to_dir,
                           const std::string& to_name) {
  if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  // Only errors that can mean the no-replace form is unsupported go on; EEXIST returns here.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return std::unexpected(IoError::from_errno(errno));
  }
  // linkat also fails with EEXIST on a taken name, so nothing is replaced. It cannot link
  // directories, so this way serves files only.
  if (::linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  // Until this succeeds the file has both names, and after a failure here both remain.
  if (::unlinkat(from_dir, from_name.c_str(), 0) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace kw::storage
