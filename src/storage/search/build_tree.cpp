/*
 * Draws and recognises random name suffixes, and flushes a directory tree to disk. The flush first
 * collects the whole tree, so a link or an unreadable entry fails the call before anything is
 * synced; it then syncs files, then directories, and stops at the first error.
 */
#include "storage/search/build_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "contract/uuid/uuid.h"
#include "storage/project/file_io.h"
#include "storage/search/storage_orderings.h"

namespace kw::storage {

// Each random byte picks one character by its remainder: byte 200 gives 200 % 62 = 14, the letter
// O.
std::string random_name_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t raw[6];
  fill_random(raw);
  std::string out;
  // 62 does not divide 256; the slight bias does not matter for names drawn afresh on a clash.
  for (const uint8_t b : raw) out.push_back(kAlphabet[b % 62]);
  return out;
}

bool is_alnum_suffixed(std::string_view name, std::string_view prefix) {
  // A name equal to the bare prefix is refused. The suffix may have any other length, not just the
  // six characters drawn above.
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9');
                     });
}

SearchResult<void> sync_build_tree(const std::filesystem::path& root,
                                   const BuildTreeSyncTexts& texts) {
  std::deque<std::filesystem::path> queue{root};
  std::vector<std::filesystem::path> directories;
  std::vector<std::filesystem::path> files;
  while (!queue.empty()) {
    const std::filesystem::path dir = std::move(queue.front());
    queue.pop_front();
    directories.push_back(dir);
    auto entries = list_directory(dir);
    if (!entries) return search_fail(search_io_error(texts.scan_op, dir, entries.error().text,
        entries.error().code));
    for (const auto& entry : *entries) {
      const auto path = dir / entry.name;
      // Examines the entry itself, so a link is seen as a link and not as its target.
      auto st = stat_no_follow(path);
      if (!st) return search_fail(search_io_error(texts.entry_op, dir, st.error().text,
          st.error().code));
      switch (entry_kind(*st)) {
        case EntryKind::kLink: return search_fail(texts.link_error(path));
        case EntryKind::kDirectory: queue.push_back(path); break;
        case EntryKind::kFile:
        // Special files are flushed like regular ones, not skipped.
        case EntryKind::kOther: files.push_back(path); break;
      }
    }
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return compare_build_paths(a, b) < 0; });
  for (const auto& file : files) {
    // O_NOFOLLOW makes the open fail if the file was replaced by a link after the scan, and
    // O_NONBLOCK keeps a special file from stalling it.
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
      return search_fail(search_io_error(texts.sync_op, file, IoError::from_errno(errno).text,
          errno));
    }
    if (auto synced = fsync_file(fd.get(), file); !synced) {
      return search_fail(search_io_error(texts.sync_op, file, synced.error().text,
          synced.error().code));
    }
  }
  // Directories come after the files because syncing a file does not by itself guarantee that its
  // directory entry is on disk. The stable sort keeps the breadth-first order among directories
  // that compare equal.
  std::stable_sort(directories.begin(), directories.end(),
                   [](const auto& a, const auto& b) { return compare_build_depth(a, b) < 0; });
  for (const auto& dir : directories) {
    if (auto synced = sync_directory_io(dir); !synced) {
      return search_fail(search_io_error(texts.sync_op, dir, synced.error().text,
          synced.error().code));
    }
  }
  return {};
}

}  // namespace kw::storage
