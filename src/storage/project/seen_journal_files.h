// Journal files a process has read and found to ask nothing more of it. Every change of a
// journal is a new file, so a file's identity (device, inode, change and modification times,
// size) stands for one content for good, and a journal seen once need not be read again.
//
// A PUBLISHED journal is final besides: the store never replaces it, so within one transactions
// directory (one directory object, told apart from a later one in its place by its birth time)
// the inode its listing gives for its name stays that journal's. Such journals are remembered by
// directory, listed inode and name, and a scan passes them by without looking at the file at
// all: the history of a project's writes then costs a scan no look-up of its own each.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/fork_safe_mutex.h"
#include "storage/project/file_io.h"

namespace kw::storage {

using JournalFileIdentity = std::tuple<dev_t, ino_t, int64_t, int64_t, int64_t, int64_t, off_t>;

inline JournalFileIdentity journal_file_identity(const struct stat& st) {
  return {st.st_dev,          st.st_ino,          st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
          st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

// A directory object: device, inode and birth time.
using DirectoryBirth = std::tuple<uint64_t, uint64_t, int64_t, uint32_t>;

// Shared by the threads of a process (an object made as the library loads); past its bound it starts again empty, which costs only a
// second read of each journal.
class SeenJournalFiles final {
 public:
  bool contains(const JournalFileIdentity& id) {
    const std::lock_guard lock(mutex_);
    return seen_.contains(id);
  }
  void insert(const JournalFileIdentity& id) {
    const std::lock_guard lock(mutex_);
    if (seen_.size() >= kLimit) seen_.clear();
    seen_.insert(id);
  }
  bool contains_published(const DirectoryBirth& dir, ino_t listed_inode, std::string_view name) {
    const std::lock_guard lock(mutex_);
    const auto it = published_.find({dir, listed_inode});
    return it != published_.end() && it->second == name;
  }
  void insert_published(const DirectoryBirth& dir, ino_t listed_inode, std::string name) {
    const std::lock_guard lock(mutex_);
    if (published_.size() >= kLimit) published_.clear();
    published_.insert_or_assign(std::pair{dir, listed_inode}, std::move(name));
  }

 private:
  static constexpr size_t kLimit = 1'000'000;
  runtime::ForkSafeMutex mutex_;
  std::set<JournalFileIdentity> seen_;
  std::map<std::pair<DirectoryBirth, ino_t>, std::string> published_;
};

// One entry of a listed journal directory: the identity of what it names, taken through the
// open directory; none for an entry gone since the listing, for one known to be a PUBLISHED
// journal (`published`), and for a name no journal has (a scratch file waiting for the removal
// helper, say), none of which is looked at.
struct IdentifiedEntry {
  std::string name;
  ino_t listed_inode = 0;
  bool published = false;
  std::optional<JournalFileIdentity> identity;
};

struct JournalListing {
  std::optional<DirectoryBirth> directory;  // none where the file system keeps no birth time
  std::vector<IdentifiedEntry> entries;

  // Remembers a journal read as PUBLISHED under its listed name and inode.
  void remember_published(SeenJournalFiles& seen, const IdentifiedEntry& entry) const {
    if (directory) seen.insert_published(*directory, entry.listed_inode, entry.name);
  }
};

// The entries of `dir` without "." and "..".
inline IoResult<JournalListing> list_journal_directory(const std::filesystem::path& dir,
                                                       SeenJournalFiles& seen) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return std::unexpected(IoError::from_errno(errno));
  JournalListing out;
  struct statx birth{};
  if (::statx(::dirfd(listing), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &birth) == 0 &&
      (birth.stx_mask & STATX_BTIME) != 0) {
    out.directory = DirectoryBirth{(uint64_t{birth.stx_dev_major} << 32) | birth.stx_dev_minor,
                                   birth.stx_ino, birth.stx_btime.tv_sec,
                                   birth.stx_btime.tv_nsec};
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      const int error_number = errno;
      ::closedir(listing);
      if (error_number != 0) return std::unexpected(IoError::from_errno(error_number));
      return out;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    IdentifiedEntry identified{std::string(name), entry->d_ino, false, std::nullopt};
    if (!name.ends_with(".json")) {
      // Only a journal's identity is ever asked for: the rest are told apart by name alone.
    } else if (out.directory && seen.contains_published(*out.directory, entry->d_ino, name)) {
      identified.published = true;
    } else if (struct stat st{};
               ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      identified.identity = journal_file_identity(st);
    }
    out.entries.push_back(std::move(identified));
  }
}

}  // namespace kw::storage
