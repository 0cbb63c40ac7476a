/*
 * Holds directory listings in one process-wide map guarded by a mutex, keyed by path and stored
 * with the device, inode and times they were taken under. A caller takes the directory's status,
 * calls `start_listing`, lists the directory and hands the names to `keep_listing`; `kept_listing`
 * then answers from the map while a fresh status matches in full.
 */
#include "storage/text/kept_listing.h"
#include "runtime/fork_safe_mutex.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace kw::storage {
namespace {

// Well above any file-system clock tick: a directory last changed this long before a listing
// began shows any later change in its times.
constexpr int64_t kSettledNs = 100'000'000;
// A few directories per engine (the property tables, a text index version or two).
constexpr size_t kKeptListings = 256;

int64_t nanoseconds(const struct timespec& t) {
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct Kept {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  std::vector<std::string> names;
  uint64_t used = 0;
};

bool same_directory(const Kept& kept, const struct stat& st) {
  return kept.device == st.st_dev && kept.inode == st.st_ino &&
         kept.modified_ns == nanoseconds(st.st_mtim) && kept.changed_ns == nanoseconds(st.st_ctim);
}

class KeptListings final {
 public:
  std::optional<std::vector<std::string>> find(std::string_view dir, const struct stat& st) {
    const std::lock_guard guard(lock_);
    const auto found = kept_.find(dir);
    if (found == kept_.end()) return std::nullopt;
    if (!same_directory(found->second, st)) {
      // The directory is no longer the one that was listed, so the entry goes now rather than
      // holding a place until eviction.
      kept_.erase(found);
      return std::nullopt;
    }
    found->second.used = ++clock_;
    return found->second.names;
  }
  void keep(std::string_view dir, Kept kept) {
    const std::lock_guard guard(lock_);
    kept.used = ++clock_;
    // At the limit a new path pushes out the entry with the smallest `used`, the one found or
    // stored longest ago. Replacing a path already held needs no eviction.
    if (kept_.size() >= kKeptListings && !kept_.contains(dir)) {
      kept_.erase(std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      }));
    }
    kept_.insert_or_assign(std::string(dir), std::move(kept));
  }

 private:
  runtime::ForkSafeMutex lock_;  // "kept directory listings lock"
  std::map<std::string, Kept, std::less<>> kept_;
  uint64_t clock_ = 0;
};

KeptListings& kept_listings() {
  // Never destroyed: a search may still run during static destruction.
  static KeptListings* const kept = std::make_unique<KeptListings>().release();
  return *kept;
}
[[maybe_unused]] KeptListings& g_kept_listings_at_load = kept_listings();

}  // namespace

ListingStart start_listing(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ListingStart{st, nanoseconds(now)};
}

void keep_listing(std::string_view dir, const ListingStart& start, std::vector<std::string> names) {
  const int64_t changed =
      std::max(nanoseconds(start.st.st_mtim), nanoseconds(start.st.st_ctim));
  // For a listing begun at 5,000,000,000 ns, a change at 4,950,000,000 is refused and one at
  // 4,900,000,000 is accepted. The stored times predate the listing, so a change that moves them
  // while it runs makes later lookups miss.
  if (changed > start.started_ns - kSettledNs) return;
  kept_listings().keep(dir, Kept{start.st.st_dev, start.st.st_ino, nanoseconds(start.st.st_mtim),
                                 nanoseconds(start.st.st_ctim), std::move(names), 0});
}

bool directory_settled(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The later of the two times decides; one ahead of the clock counts as not settled.
  const int64_t changed = std::max(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim));
  return changed <= nanoseconds(now) - kSettledNs;
}

std::optional<std::vector<std::string>> kept_listing(std::string_view dir, const struct stat& st) {
  return kept_listings().find(dir, st);
}

}  // namespace kw::storage
