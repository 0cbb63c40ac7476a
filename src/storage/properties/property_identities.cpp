#include "storage/properties/property_identities.h"

#include <sys/stat.h>

#include <algorithm>

#include "storage/project/file_io.h"

namespace kw::storage {

std::optional<TableFileStamp> table_file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return TableFileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<int64_t>(st.st_size), timespec_ns(st.st_mtim)};
}

namespace {

// Made as the library loads and never destroyed: made on first use, a child forked while
// another thread was making it would wait for that making for good, and a statement may still
// run at exit. 4 million identities in all.
PropertyIdentityCache& g_property_identities =
    *std::make_unique<PropertyIdentityCache>(64ull << 20).release();

}  // namespace

PropertyIdentityCache& PropertyIdentityCache::shared() { return g_property_identities; }

KnownIdentities PropertyIdentityCache::find(const std::filesystem::path& table,
                                            const TableFileStamp& stamp) {
  std::lock_guard guard(lock_);
  const std::string key = table.lexically_normal().string();
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.table == key; });
  if (it == entries_.end()) return {};
  if (it->stamp != stamp) {
    drop(it);
    return {};
  }
  entries_.splice(entries_.begin(), entries_, it);
  return it->identities;
}

void PropertyIdentityCache::keep(const std::filesystem::path& table, const TableFileStamp& stamp,
                                 KnownIdentities identities) {
  if (identities.empty()) return;
  // A fact that they ascend is charged its size, so that facts too stay within the budget.
  const uint64_t bytes = identities.sorted != nullptr
                             ? identities.sorted->size() * sizeof(EntityUuid)
                             : sizeof(AscendingIdentities);
  std::lock_guard guard(lock_);
  const std::string key = table.lexically_normal().string();
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.table == key; });
  if (it != entries_.end()) drop(it);
  if (bytes > budget_ / 4) return;
  while (used_ + bytes > budget_ && !entries_.empty()) drop(std::prev(entries_.end()));
  entries_.push_front(Entry{key, stamp, std::move(identities), bytes});
  used_ += bytes;
}

uint64_t PropertyIdentityCache::bytes() const {
  std::lock_guard guard(lock_);
  return used_;
}

void PropertyIdentityCache::drop(std::list<Entry>::iterator entry) {
  used_ -= entry->bytes;
  entries_.erase(entry);
}

}  // namespace kw::storage
