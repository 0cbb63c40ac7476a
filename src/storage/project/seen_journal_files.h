// Journal files a process has read and found to ask nothing more of it. Every change of a
// journal is a new file, so a file's identity (device, inode, change and modification times,
// size) stands for one content for good, and a journal seen once need not be read again.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>

namespace kw::storage {

using JournalFileIdentity = std::tuple<dev_t, ino_t, int64_t, int64_t, int64_t, int64_t, off_t>;

inline JournalFileIdentity journal_file_identity(const struct stat& st) {
  return {st.st_dev,          st.st_ino,          st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
          st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

// Shared by the threads of a process; past its bound it starts again empty, which costs only a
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

 private:
  static constexpr size_t kLimit = 1'000'000;
  std::mutex mutex_;
  std::set<JournalFileIdentity> seen_;
};

}  // namespace kw::storage
