#include "storage/catalog/decoded_file_cache.h"

#include <arrow/record_batch.h>
#include <arrow/util/byte_size.h>

#include <iterator>

namespace kw::storage {

namespace {

constexpr uint64_t kSharedBudget = uint64_t{256} << 20;

}  // namespace

FileIdentity content_identity(const std::filesystem::path& path, const struct stat& st) {
  FileIdentity identity = file_identity(path, st);
  identity.changed_ns = 0;
  return identity;
}

// Never destroyed: a statement still running at process exit may still reach it.
DecodedFileCache& DecodedFileCache::shared() {
  static DecodedFileCache* const cache =
      std::make_unique<DecodedFileCache>(kSharedBudget).release();
  return *cache;
}

namespace {
[[maybe_unused]] DecodedFileCache& g_shared_cache_at_load = DecodedFileCache::shared();
}  // namespace

void DecodedFileCache::drop(std::list<Entry>::iterator entry) {
  used_ -= entry->bytes;
  by_path_.erase(entry->identity.path);
  entries_.erase(entry);
}

std::optional<std::list<DecodedFileCache::Entry>::iterator> DecodedFileCache::find_entry(
    const FileIdentity& identity) {
  const auto found = by_path_.find(identity.path);
  if (found == by_path_.end()) return std::nullopt;
  if (!(found->second->identity == identity)) {
    // The file was replaced: what was kept for its path is of no more use.
    drop(found->second);
    return std::nullopt;
  }
  entries_.splice(entries_.begin(), entries_, found->second);
  return entries_.begin();
}

void DecodedFileCache::keep_entry(Entry entry) {
  std::lock_guard guard(lock_);
  // What was kept under the path is replaced even when the new entry is too large to keep:
  // a reader that finds nothing then knows its entry was refused.
  if (const auto found = by_path_.find(entry.identity.path); found != by_path_.end()) {
    drop(found->second);
  }
  if (entry.bytes > budget_ / 4) return;
  used_ += entry.bytes;
  entries_.push_front(std::move(entry));
  by_path_.emplace(entries_.front().identity.path, entries_.begin());
  while (used_ > budget_ && !entries_.empty()) drop(std::prev(entries_.end()));
}

std::optional<BatchList> DecodedFileCache::find(const FileIdentity& identity) {
  std::lock_guard guard(lock_);
  const auto entry = find_entry(identity);
  if (!entry || (*entry)->derived != nullptr) return std::nullopt;
  return (*entry)->batches;
}

void DecodedFileCache::keep(const FileIdentity& identity, const BatchList& batches) {
  uint64_t bytes = 0;
  for (const auto& batch : batches) {
    bytes += static_cast<uint64_t>(arrow::util::TotalBufferSize(*batch));
  }
  keep_entry(Entry{identity, batches, nullptr, bytes});
}

std::shared_ptr<const void> DecodedFileCache::find_derived(const FileIdentity& identity) {
  std::lock_guard guard(lock_);
  const auto entry = find_entry(identity);
  if (!entry) return nullptr;
  return (*entry)->derived;
}

void DecodedFileCache::keep_derived(const FileIdentity& identity,
                                    std::shared_ptr<const void> derived, uint64_t bytes) {
  if (derived == nullptr) return;
  keep_entry(Entry{identity, {}, std::move(derived), bytes});
}

void DecodedFileCache::refile(const std::string& from, const FileIdentity& to) {
  std::lock_guard guard(lock_);
  const auto found = by_path_.find(from);
  if (found == by_path_.end()) return;
  const auto entry = found->second;
  FileIdentity moved = entry->identity;
  moved.path = to.path;
  if (!(moved == to) || entry->derived != nullptr) {
    drop(entry);
    return;
  }
  if (const auto kept = by_path_.find(to.path); kept != by_path_.end() && kept->second != entry) {
    drop(kept->second);
  }
  by_path_.erase(from);
  entry->identity = to;
  by_path_.emplace(to.path, entry);
  entries_.splice(entries_.begin(), entries_, entry);
}

void DecodedFileCache::forget(const std::string& path) {
  std::lock_guard guard(lock_);
  if (const auto found = by_path_.find(path); found != by_path_.end()) drop(found->second);
}

uint64_t DecodedFileCache::bytes() const {
  std::lock_guard guard(lock_);
  return used_;
}

}  // namespace kw::storage
