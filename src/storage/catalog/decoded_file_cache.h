// Decoded table files kept between reads. Graph files are replaced by rename, never rewritten in
// place, so a file's content identity (device, inode, size and modification time) names its
// content: a read of an unchanged file takes the batches decoded last time instead of decoding
// the Parquet again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/fork_safe_mutex.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/project/file_io.h"

namespace kw::storage {

// The identity without the change time. Linking a file, as a workspace rollback does before
// every write, changes that time but never the bytes; since files are replaced by rename, the
// rest still names the content, so what is remembered by it survives the write.
FileIdentity content_identity(const std::filesystem::path& path, const struct stat& st);

// Least recently used first out, within a byte budget; an entry above a quarter of the budget is
// not kept.
class DecodedFileCache {
 public:
  explicit DecodedFileCache(uint64_t budget_bytes) : budget_(budget_bytes) {}
  static DecodedFileCache& shared();

  // Rows kept in parts are joined into one batch by the first find, and kept joined.
  std::optional<BatchList> find(const FileIdentity& identity);
  void keep(const FileIdentity& identity, const BatchList& batches);
  // A file's rows as consecutive parts of the same schema, joined only once a read asks for
  // them: a table grown by many small appends is not copied whole at each one.
  void keep_parts(const FileIdentity& identity, BatchList parts);
  struct Kept {
    BatchList batches;
    bool parts = false;  // as `keep_parts` left them, not yet joined
    uint64_t bytes = 0;
  };
  // What is kept for the file as it is held, without joining parts.
  std::optional<Kept> find_kept(const FileIdentity& identity);
  // Structures built from a file's rows (an index, a mask), kept like its batches under an
  // identity whose path carries a key of the reader's own; `bytes` is what they hold.
  std::shared_ptr<const void> find_derived(const FileIdentity& identity);
  void keep_derived(const FileIdentity& identity, std::shared_ptr<const void> derived,
                    uint64_t bytes);
  uint64_t bytes() const;
  // Whether an entry of `bytes` would be kept at all.
  bool admits(uint64_t bytes) const { return bytes <= budget_ / 4; }

  // A file this process wrote is kept under its temporary name as a read would decode it; once
  // renamed over its target, the entry moves to the target's name when `to` is still the file
  // that was written (same device, inode, size and modification time), and is dropped otherwise.
  void refile(const std::string& from, const FileIdentity& to);
  // Drops what is kept under a path, as for a temporary file that was deleted.
  void forget(const std::string& path);

 private:
  struct Entry {
    FileIdentity identity;
    BatchList batches;
    std::shared_ptr<const void> derived;
    uint64_t bytes = 0;
    bool parts = false;
  };
  void drop(std::list<Entry>::iterator entry);
  std::optional<std::list<Entry>::iterator> find_entry(const FileIdentity& identity);
  void keep_entry(Entry entry);

  mutable runtime::ForkSafeMutex lock_;  // "decoded file cache lock"
  std::list<Entry> entries_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_path_;
  uint64_t budget_;
  uint64_t used_ = 0;
};

}  // namespace kw::storage
