#include "storage/catalog/decoded_file_cache.h"

#include <arrow/array/concatenate.h>
#include <arrow/record_batch.h>
#include <arrow/util/byte_size.h>

#include <iterator>
#include <new>
#include <vector>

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

namespace {

uint64_t batch_bytes(const BatchList& batches) {
  uint64_t bytes = 0;
  for (const auto& batch : batches) {
    bytes += static_cast<uint64_t>(arrow::util::TotalBufferSize(*batch));
  }
  return bytes;
}

// One batch of the parts' rows in order, every array in buffers of its own, as a decoder gives
// them; null when the join cannot be made.
std::shared_ptr<arrow::RecordBatch> joined_parts(const BatchList& parts) {
  if (parts.empty()) return nullptr;
  const auto& schema = parts.front()->schema();
  int64_t rows = 0;
  for (const auto& part : parts) rows += part->num_rows();
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<size_t>(schema->num_fields()));
  for (int c = 0; c < schema->num_fields(); ++c) {
    arrow::ArrayVector pieces;
    pieces.reserve(parts.size());
    for (const auto& part : parts) pieces.push_back(part->column(c));
    auto column = arrow::Concatenate(pieces);
    if (!column.ok()) return nullptr;
    columns.push_back(std::move(*column));
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

}  // namespace

std::optional<BatchList> DecodedFileCache::find(const FileIdentity& identity) {
  BatchList parts;
  {
    std::lock_guard guard(lock_);
    const auto entry = find_entry(identity);
    if (!entry || (*entry)->derived != nullptr) return std::nullopt;
    if (!(*entry)->parts) return (*entry)->batches;
    parts = (*entry)->batches;
  }
  // Joined outside the lock: other files' reads need not wait for the copy.
  std::shared_ptr<arrow::RecordBatch> joined;
  try {
    joined = joined_parts(parts);
  } catch (const std::bad_alloc&) {
    joined = nullptr;
  }
  if (joined == nullptr) return std::nullopt;
  BatchList out{joined};
  std::lock_guard guard(lock_);
  // Kept joined unless the entry changed meanwhile; the rows are the same either way.
  const auto found = by_path_.find(identity.path);
  if (found != by_path_.end() && found->second->identity == identity && found->second->parts &&
      found->second->batches == parts) {
    Entry& entry = *found->second;
    const uint64_t bytes = batch_bytes(out);
    used_ = used_ - entry.bytes + bytes;
    entry.bytes = bytes;
    entry.batches = out;
    entry.parts = false;
  }
  return out;
}

std::optional<DecodedFileCache::Kept> DecodedFileCache::find_kept(const FileIdentity& identity) {
  std::lock_guard guard(lock_);
  const auto entry = find_entry(identity);
  if (!entry || (*entry)->derived != nullptr) return std::nullopt;
  return Kept{(*entry)->batches, (*entry)->parts, (*entry)->bytes};
}

void DecodedFileCache::keep(const FileIdentity& identity, const BatchList& batches) {
  keep_entry(Entry{identity, batches, nullptr, batch_bytes(batches)});
}

void DecodedFileCache::keep_parts(const FileIdentity& identity, BatchList parts) {
  if (parts.size() < 2) return keep(identity, parts);
  const uint64_t bytes = batch_bytes(parts);
  keep_entry(Entry{identity, std::move(parts), nullptr, bytes, true});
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
