#include "storage/catalog/decoded_file_cache.h"

#include <arrow/record_batch.h>
#include <arrow/util/byte_size.h>

namespace kw::storage {

namespace {

constexpr uint64_t kSharedBudget = uint64_t{256} << 20;

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

FileIdentity file_identity(const std::filesystem::path& path, const struct stat& st) {
  return FileIdentity{path.string(),
                      static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      nanoseconds(st.st_mtim),
                      nanoseconds(st.st_ctim)};
}

DecodedFileCache& DecodedFileCache::shared() {
  static DecodedFileCache cache(kSharedBudget);
  return cache;
}

std::optional<BatchList> DecodedFileCache::find(const FileIdentity& identity) {
  std::lock_guard guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->identity.path != identity.path) continue;
    if (!(it->identity == identity)) {
      // The file was replaced: what was kept for its path is of no more use.
      used_ -= it->bytes;
      entries_.erase(it);
      return std::nullopt;
    }
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front().batches;
  }
  return std::nullopt;
}

void DecodedFileCache::keep(const FileIdentity& identity, const BatchList& batches) {
  uint64_t bytes = 0;
  for (const auto& batch : batches) {
    bytes += static_cast<uint64_t>(arrow::util::TotalBufferSize(*batch));
  }
  if (bytes > budget_ / 4) return;
  std::lock_guard guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->identity.path == identity.path) {
      used_ -= it->bytes;
      entries_.erase(it);
      break;
    }
  }
  entries_.push_front(Entry{identity, batches, bytes});
  used_ += bytes;
  while (used_ > budget_ && !entries_.empty()) {
    used_ -= entries_.back().bytes;
    entries_.pop_back();
  }
}

uint64_t DecodedFileCache::bytes() const {
  std::lock_guard guard(lock_);
  return used_;
}

}  // namespace kw::storage
