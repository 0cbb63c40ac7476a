#include "exec/adjacency/adjacency_stamp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "storage/adjacency/adjacency_files.h"
#include "storage/topology/generation_counters.h"

namespace kw::exec {
namespace {

namespace fs = std::filesystem;

// A workspace directory holds a handful of tables; far more entries means something else lives
// there, and stamping it would cost more than the rebuild it saves.
constexpr size_t kMaxEntries = 4096;

// False when the entry exists but cannot be inspected.
bool add_entry(const fs::path& root, const fs::path& path, WorkspaceStamp& stamp) {
  auto file = stamp_entry(path);
  if (!file) return false;
  if (file->mode == 0) return true;
  file->relative = path.lexically_relative(root).generic_string();
  stamp.files.push_back(std::move(*file));
  return true;
}

// Symbolic links are stamped as links and never followed.
bool add_tree(const fs::path& root, const fs::path& dir, WorkspaceStamp& stamp) {
  if (!add_entry(root, dir, stamp)) return false;
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory;
  if (!fs::is_directory(status)) return true;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (stamp.files.size() >= kMaxEntries) return false;
    if (!add_entry(root, it->path(), stamp)) return false;
  }
  return !ec;
}

int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

}  // namespace

std::optional<FileStamp> stamp_entry(const fs::path& path) {
  struct stat st {};
  FileStamp file;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::nullopt;
    return file;
  }
  file.device = static_cast<uint64_t>(st.st_dev);
  file.inode = static_cast<uint64_t>(st.st_ino);
  file.mode = static_cast<uint32_t>(st.st_mode);
  file.size = static_cast<uint64_t>(st.st_size);
  file.modified_ns = nanoseconds(st.st_mtim);
  file.changed_ns = nanoseconds(st.st_ctim);
  return file;
}

std::optional<WorkspaceStamp> workspace_stamp(const fs::path& root) {
  WorkspaceStamp stamp;
  const fs::path dirs[] = {
      storage::generation_counters_path(root).parent_path(),
      storage::edge_property_dir(root),
      storage::adjacency_index_dir(root),
  };
  for (const auto& dir : dirs) {
    if (!add_tree(root, dir, stamp)) return std::nullopt;
  }
  std::ranges::sort(stamp.files, {}, &FileStamp::relative);
  return stamp;
}

}  // namespace kw::exec
