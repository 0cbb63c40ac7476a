#include "storage/catalog/written_bytes.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/fork_safe_mutex.h"
#include "storage/project/file_io.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// A write touches a handful of table files; a few more cover a statement that writes several
// labels. The oldest goes first.
constexpr size_t kKeptFiles = 16;
constexpr uint64_t kKeptBytes = uint64_t{8} << 20;

// A rename changes a file's change time, so the kept identity leaves it out (zero).
struct Kept {
  FileIdentity identity;
  std::shared_ptr<const std::string> bytes;
};

FileIdentity written_identity(const fs::path& file, const struct stat& st) {
  FileIdentity identity = file_identity(file.native(), st);
  identity.changed_ns = 0;
  return identity;
}

class WrittenBytes final {
 public:
  // Never destroyed: a write still running at process exit may still ask.
  static WrittenBytes& instance() {
    static WrittenBytes* const kept = new WrittenBytes();
    return *kept;
  }

  void keep(Kept entry) {
    std::lock_guard guard(lock_);
    erase_locked(entry.identity.path);
    used_ += entry.bytes->size();
    entries_.push_back(std::move(entry));
    while (!entries_.empty() && (entries_.size() > kKeptFiles || used_ > kKeptBytes)) {
      used_ -= entries_.front().bytes->size();
      entries_.erase(entries_.begin());
    }
  }

  std::shared_ptr<const std::string> find(const FileIdentity& now) {
    std::lock_guard guard(lock_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Kept& k) { return k.identity.path == now.path; });
    if (it == entries_.end()) return nullptr;
    if (it->identity != now) {
      // The file was replaced by other means: what was kept names nothing any more.
      used_ -= it->bytes->size();
      entries_.erase(it);
      return nullptr;
    }
    return it->bytes;
  }

  void refile(const std::string& from, const std::string& to) {
    std::lock_guard guard(lock_);
    erase_locked(to);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Kept& k) { return k.identity.path == from; });
    if (it != entries_.end()) it->identity.path = to;
  }

  void forget(const std::string& path) {
    std::lock_guard guard(lock_);
    erase_locked(path);
  }

 private:
  void erase_locked(const std::string& path) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Kept& k) { return k.identity.path == path; });
    if (it == entries_.end()) return;
    used_ -= it->bytes->size();
    entries_.erase(it);
  }

  runtime::ForkSafeMutex lock_;  // "written bytes lock"
  std::vector<Kept> entries_;  // oldest first
  uint64_t used_ = 0;
};

[[maybe_unused]] WrittenBytes& g_written_bytes_at_load = WrittenBytes::instance();

}  // namespace

void keep_written_bytes(const fs::path& file, const struct stat& written,
                        std::shared_ptr<const std::string> bytes) {
  if (bytes == nullptr || bytes->size() > kWrittenBytesFileLimit ||
      static_cast<uint64_t>(written.st_size) != bytes->size()) {
    forget_written_bytes(file);
    return;
  }
  try {
    WrittenBytes::instance().keep(Kept{written_identity(file, written), std::move(bytes)});
  } catch (...) {
    // Short of memory the file is simply read again when next needed.
    forget_written_bytes(file);
  }
}

std::shared_ptr<const std::string> find_written_bytes(const fs::path& file,
                                                      const struct stat& now) {
  if (!S_ISREG(now.st_mode)) return nullptr;
  return WrittenBytes::instance().find(written_identity(file, now));
}

std::shared_ptr<const std::string> find_written_bytes(const fs::path& file, uint64_t device,
                                                      uint64_t inode, int64_t size,
                                                      int64_t modified_ns) {
  return WrittenBytes::instance().find(
      FileIdentity{file.native(), device, inode, size, modified_ns, /*changed_ns=*/0});
}

void refile_written_bytes(const fs::path& temp, const fs::path& target) {
  try {
    WrittenBytes::instance().refile(temp.native(), target.native());
  } catch (...) {
    forget_written_bytes(temp);
    forget_written_bytes(target);
  }
}

void forget_written_bytes(const fs::path& file) {
  try {
    WrittenBytes::instance().forget(file.native());
  } catch (...) {
  }
}

}  // namespace kw::storage
