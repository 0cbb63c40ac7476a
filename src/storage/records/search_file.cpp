#include "storage/records/search_file.h"
#include "runtime/fork_safe_mutex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <time.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "storage/project/file_io.h"
#include "storage/records/record_file.h"

namespace kw::storage {

namespace {

// Small metadata files asked for again while nothing changed (a freshness question reads the
// same pointers, records and manifest on every call) are answered from their last bytes while
// the file keeps its identity. Every writer replaces these files by rename, so a new version has
// a new inode; a file modified so recently that a rewrite in place could still share its
// timestamp is not remembered, so on a file system with fine-grained times an in-place change
// is never missed either.
class MetadataBytesCache final {
 public:
  static MetadataBytesCache& shared() {
    static MetadataBytesCache* const cache = new MetadataBytesCache();  // never destroyed
    return *cache;
  }

  static std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    const auto st = stat_no_follow(path);
    if (!st || entry_kind(*st) != EntryKind::kFile) return std::nullopt;
    return file_identity(path, *st);
  }

  std::optional<std::string> find(const std::string& path, const FileIdentity& identity,
                                  uint64_t limit) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    // Another file now: what was kept goes, so a later file that happens to share the old one's
    // identity (a reused inode on a file system with coarse times) is never answered with it.
    if (!(it->second.identity == identity)) {
      entries_.erase(it);
      return std::nullopt;
    }
    if (it->second.bytes.size() > limit) return std::nullopt;
    return it->second.bytes;
  }

  void remember(const std::string& path, const FileIdentity& identity, const std::string& bytes) {
    std::lock_guard lock(mu_);
    if (bytes.size() > kMostBytes || !settled_before(identity)) {
      entries_.erase(path);
      return;
    }
    if (entries_.size() >= kMostEntries && !entries_.contains(path)) entries_.clear();
    entries_[path] = Entry{identity, bytes};
  }

 private:
  static constexpr size_t kMostEntries = 256;
  static constexpr size_t kMostBytes = size_t{64} << 10;
  // Well beyond the coarse clock the kernel stamps files with.
  static constexpr int64_t kSettledNs = 100'000'000;

  struct Entry {
    FileIdentity identity;
    std::string bytes;
  };

  static bool settled_before(const FileIdentity& identity) {
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const int64_t newest = std::max(identity.modified_ns, identity.changed_ns);
    return timespec_ns(now) - newest > kSettledNs;
  }

  runtime::ForkSafeMutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

[[maybe_unused]] MetadataBytesCache& g_metadata_bytes_at_load = MetadataBytesCache::shared();

}  // namespace

SearchResult<std::optional<std::string>> read_search_file(const std::filesystem::path& path,
                                                          uint64_t limit,
                                                          const SearchFileReadRules& rules) {
  using Kind = FileReadError::Kind;
  using E = SearchStorageError;
  MetadataBytesCache& cache = MetadataBytesCache::shared();
  const auto before = MetadataBytesCache::identity_of(path);
  if (before) {
    if (auto known = cache.find(path.native(), *before, limit)) {
      return std::optional<std::string>(std::move(*known));
    }
  }
  auto bytes = read_record_file(path, limit);
  if (bytes) {
    // Remembered only when the file was the same one before and after the read.
    if (before && MetadataBytesCache::identity_of(path) == before) {
      cache.remember(path.native(), *before, *bytes);
    }
    return std::optional<std::string>(std::move(*bytes));
  }
  const FileReadError& err = bytes.error();
  switch (err.kind) {
    case Kind::kMissing:
      if (rules.missing_is_absent) return std::optional<std::string>();
      return search_fail(E::io(std::string(rules.inspect_op), path, err.system_message));
    case Kind::kInspectFailed:
      return search_fail(E::io(std::string(rules.inspect_op), path, err.system_message));
    case Kind::kLink:
    case Kind::kNotRegular:
      if (rules.not_regular_is_vector_data) {
        return search_fail(E::corrupt_primary_vectors(path, std::string(rules.not_regular_reason)));
      }
      return search_fail(E::corrupt_manifest(path, std::string(rules.not_regular_reason)));
    case Kind::kTooLarge:
    case Kind::kExceedsBound:
      return search_fail(E::resource_exhausted(std::string(rules.size_resource), limit));
    case Kind::kOpenFailed:
    case Kind::kIdentityChanged:
      return search_fail(E::io(std::string(rules.metadata_op), path,
                               err.system_message.empty() ? "file changed while opening"
                                                          : err.system_message));
    case Kind::kReadFailed:
      break;
  }
  return search_fail(E::io(std::string(rules.read_op), path, err.system_message));
}

SearchResult<void> write_search_file(const std::filesystem::path& path, std::string_view bytes,
                                     const SearchFileWriteRules& rules) {
  // The directory is flushed after the rename, so a pointer never names a file the disk lost.
  auto written = write_file_atomically(path, bytes, rules.temp_prefix, ".tmp", true, true);
  if (written) return {};
  std::string_view op = rules.publish_op;
  switch (written.error().stage) {
    case AtomicWriteError::Stage::kCreateTemp: op = rules.create_op; break;
    case AtomicWriteError::Stage::kWrite: op = rules.write_op; break;
    case AtomicWriteError::Stage::kSync: op = rules.sync_op; break;
    case AtomicWriteError::Stage::kRename:
    case AtomicWriteError::Stage::kSyncDirectory: break;
  }
  return search_fail(SearchStorageError::io(std::string(op), path, written.error().system_message));
}

SearchResult<std::string> read_embedding_metadata_file(const std::filesystem::path& path,
                                                       uint64_t limit) {
  static constexpr SearchFileReadRules kRules = {
      false, "inspect embedding file", true, "embedding path must be a regular file",
      "inspect embedding metadata", "embedding_metadata_bytes", "read embedding metadata"};
  auto bytes = read_search_file(path, limit, kRules);
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(**bytes);
}

SearchResult<std::filesystem::path> mutation_journal_dir(const std::filesystem::path& storage_root,
                                                         const Sha256Digest& compatibility_id) {
  const auto embeddings = storage_root / "embeddings";
  const auto spaces = embeddings / "spaces";
  const auto space = spaces / digest_hex(compatibility_id);
  for (const auto& dir : {embeddings, spaces, space}) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      return search_fail(
          SearchStorageError::io("inspect embedding directory", dir, std::strerror(errno), errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return search_fail(
          SearchStorageError::corrupt_manifest(dir, "embedding path must be a real directory"));
    }
  }
  return space;
}

SearchResult<void> inspect_mutation_journal(const std::filesystem::path& journal_path) {
  struct stat st {};
  if (::lstat(journal_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return search_fail(
        SearchStorageError::io("inspect mutation journal", journal_path, std::strerror(errno),
            errno));
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return search_fail(
        SearchStorageError::corrupt_manifest(journal_path, "journal path must be a regular file"));
  }
  return {};
}

SearchResult<void> write_mutation_journal(const std::filesystem::path& journal_path,
                                          std::string_view bytes) {
  if (auto inspected = inspect_mutation_journal(journal_path); !inspected) return inspected;
  if (!journal_path.has_parent_path()) {
    return search_fail(SearchStorageError::build("journal has no parent"));
  }
  static constexpr SearchFileWriteRules kRules = {".mutations.json.", "create mutation journal temp",
                                                  "write mutation journal", "sync mutation journal",
                                                  "publish mutation journal"};
  return write_search_file(journal_path, bytes, kRules);
}

}  // namespace kw::storage
