#include "exec/adjacency/adjacency_stamp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "storage/adjacency/adjacency_files.h"
#include "storage/catalog/workspace_look.h"
#include "storage/project/file_io.h"
#include "storage/topology/generation_counters.h"

namespace kw::exec {
namespace {

namespace fs = std::filesystem;

// A workspace directory holds a handful of tables; far more entries means something else lives
// there, and stamping it would cost more than the rebuild it saves.
constexpr size_t kMaxEntries = 4096;

FileStamp stamp_of(const struct stat& st, std::string relative) {
  return {storage::file_identity(std::move(relative), st), static_cast<uint32_t>(st.st_mode)};
}

// Every entry below the opened directory `fd` (taken over) at `full` (spelled only for a look),
// its subdirectories walked through descriptors: symbolic links are stamped as links and never
// followed. False when an entry cannot be inspected or there are too many. A read of the
// workspace on this thread is told what the walk saw (through `look`, when given), so that it
// need not list or check these directories again.
bool add_children(int fd, const std::string& full, const std::string& relative,
                  storage::WorkspaceLook* look, WorkspaceStamp& stamp) {
  const storage::FileDescriptor owned(fd);
  std::vector<fs::path> tables;  // as `storage::list_parquet_files` lists them
  // Read straight from the descriptor: a directory stream would allocate (and have the system
  // map) a 32 KiB buffer and ask for the descriptor's flags, for a handful of entries.
  alignas(alignof(struct dirent64)) char buffer[4096];
  const auto walked = [&] {
    while (true) {
      const ssize_t bytes = ::getdents64(fd, buffer, sizeof(buffer));
      if (bytes < 0) return false;
      if (bytes == 0) return true;
      for (ssize_t at = 0; at < bytes;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (stamp.files.size() >= kMaxEntries) return false;
        // The child's path as the reads spell it, for the look alone; a table file is a name
        // ending ".parquet" that is more than that ending, as a path's extension is.
        const std::string child =
            look != nullptr ? storage::WorkspaceLook::key(full, name) : std::string();
        if (look != nullptr && name.size() > 8 && name.ends_with(".parquet")) {
          tables.emplace_back(child);
        }
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // Gone since it was listed: as absent as if never listed.
          if (errno == ENOENT) continue;
          return false;
        }
        std::string path = relative + "/" + std::string(name);
        const bool directory = S_ISDIR(st.st_mode);
        if (look != nullptr && !directory) look->note_status(child, st);
        stamp.files.push_back(stamp_of(st, path));
        if (!directory) continue;
        const int sub =
            ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0 || !add_children(sub, child, path, look, stamp)) {
          return false;
        }
      }
    }
  };
  const bool ok = walked();
  if (ok && look != nullptr) {
    look->note_directory(full);
    look->note_listing(full, std::move(tables));
  }
  return ok;
}

// The directory `relative` below `root` (its own entry, then everything below it). Paths are
// joined as strings: the walk runs before every first read, and building them as paths cost as
// much as the look itself.
bool add_tree(const std::string& root, const std::string& relative, WorkspaceStamp& stamp) {
  const std::string dir = storage::WorkspaceLook::key(root, relative);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
  const bool directory = S_ISDIR(st.st_mode);
  stamp.files.push_back(stamp_of(st, relative));
  if (!directory) return true;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  // Only a directory reached from the root without a link in between is told to the reads: the
  // open above follows links in every part of a longer path but its last.
  storage::WorkspaceLook* look =
      relative.find('/') == std::string::npos ? storage::WorkspaceLook::current() : nullptr;
  return add_children(fd, dir, relative, look, stamp);
}

// The stamped directories below a workspace, as the store names them.
const std::array<std::string, 3>& stamped_dirs() {
  static const std::array<std::string, 3> dirs = {
      storage::generation_counters_path(fs::path()).parent_path().generic_string(),
      storage::edge_property_dir(fs::path()).generic_string(),
      storage::adjacency_index_dir(fs::path()).generic_string(),
  };
  return dirs;
}

}  // namespace

std::optional<FileStamp> stamp_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::nullopt;
    return FileStamp{};
  }
  return stamp_of(st, {});
}

std::optional<WorkspaceStamp> workspace_stamp(const fs::path& root) {
  WorkspaceStamp stamp;
  for (const auto& dir : stamped_dirs()) {
    if (!add_tree(root.native(), dir, stamp)) return std::nullopt;
  }
  std::ranges::sort(stamp.files, {}, &FileStamp::relative);
  return stamp;
}

}  // namespace kw::exec
