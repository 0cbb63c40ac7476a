/*
 * Builds the project store's errors and checks what it is handed: text, relative paths, the
 * project root, directories and the format version. The path, directory and version checks return
 * an ok status or a finished error, so a caller can pass the result straight up. They stop at the
 * first failure and change nothing on disk; the directory sync at the end is the one operation
 * that acts on the file system.
 */
#include "storage/project/project_checks.h"

#include <cerrno>
#include <string>
#include <vector>

#include "storage/project/storage_errors.h"

namespace kw::storage {

namespace fs = std::filesystem;

KwError project_error(ProjectErrorCode code, std::string message) {
  return KwError::project(code, std::move(message));
}

// The prefix is joined to the system text as it stands, so callers end it with ": " themselves.
KwError storage_error_with(std::string_view prefix, const IoError& error) {
  return KwError::system(error.code, std::string(prefix) + error.text);
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      // A lead byte of 0xC0 or 0xC1 could only spell an ASCII character in two bytes, so two-byte
      // sequences start at 0xC2.
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the text: with a three-byte lead at i = 4, index
    // 6 has to exist, so a size of 6 fails and 7 passes. This keeps the loop below in bounds.
    if (extra > 0 && i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

Status check_relative_path(std::string_view text) {
  if (!is_normalized_relative_path(text)) {
    return fail(corrupt("participant path is not a normalized relative path"));
  }
  return ok();
}

Status check_project_root(const fs::path& root) {
  const auto st = stat_no_follow(root);
  if (!st) {
    return fail(project_error(ProjectErrorCode::kUnsupportedProjectFormat,
                              "project root does not exist or is inaccessible"));
  }
  if (entry_kind(*st) != EntryKind::kDirectory) return fail(project_root_not_directory(*st));
  return ok();
}

Status check_project_path_exists(const fs::path& path, std::string_view as_given) {
  const auto st = stat_no_follow(path);
  // ENOTDIR means that a component before the last is not a directory, so the path cannot exist
  // either.
  if (!st && (st.error().code == ENOENT || st.error().code == ENOTDIR)) {
    return fail(KwError::storage("path does not exist: " + std::string(as_given)));
  }
  return ok();
}

KwError project_root_not_directory(const struct stat& st) {
  std::string_view what = "a link";
  if (S_ISFIFO(st.st_mode)) {
    what = "a FIFO";
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    what = "a device";
  } else if (S_ISSOCK(st.st_mode)) {
    what = "a socket";
  }
  return project_error(ProjectErrorCode::kUnsupportedProjectFormat,
                       "project root must be a real local directory, not " + std::string(what));
}

Status require_directory(const fs::path& path) {
  const auto st = stat_no_follow(path);
  if (!st) return fail(corrupt("required directory is missing"));
  if (entry_kind(*st) != EntryKind::kDirectory) {
    return fail(corrupt("required directory is linked or not a directory"));
  }
  return ok();
}

Status check_project_format_version(std::string_view format, uint32_t format_version) {
  if (format != "knotwright-project" || format_version != 1) {
    return fail(project_error(ProjectErrorCode::kUnsupportedProjectFormat,
                              "project format version is not supported"));
  }
  return ok();
}

Status sync_project_directory(const fs::path& path) {
  if (auto synced = sync_directory_io(path); !synced) {
    return fail(storage_error_with("failed to sync project directory: ", synced.error()));
  }
  return ok();
}

}  // namespace kw::storage
