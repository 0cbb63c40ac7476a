#include "storage/catalog/parsed_footers.h"
#include "runtime/fork_safe_mutex.h"

#include <parquet/metadata.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace kw::storage {

namespace {

// Small tables only: their footers are what a write's fixed cost is made of, and a few of them
// are all one statement meets. A parsed footer takes a few times its bytes in memory.
constexpr size_t kKeptFooterBytes = size_t{256} << 10;
constexpr size_t kKeptBytes = size_t{2} << 20;
constexpr size_t kKeptFooters = 32;

class ParsedFooters {
 public:
  std::shared_ptr<parquet::FileMetaData> find(std::string_view footer, bool take) {
    std::lock_guard guard(lock_);
    const auto found = by_bytes_.find(footer);
    if (found == by_bytes_.end()) return nullptr;
    const auto entry = found->second;
    if (!take) {
      order_.splice(order_.begin(), order_, entry);
      return entry->metadata;
    }
    if (entry->metadata.use_count() != 1) return nullptr;
    auto metadata = std::move(entry->metadata);
    drop(entry);
    return metadata;
  }

  void keep(std::string_view footer, std::shared_ptr<parquet::FileMetaData> metadata) {
    if (metadata == nullptr || footer.empty() || footer.size() > kKeptFooterBytes) return;
    std::lock_guard guard(lock_);
    if (const auto found = by_bytes_.find(footer); found != by_bytes_.end()) drop(found->second);
    order_.push_front(Entry{std::string(footer), std::move(metadata)});
    by_bytes_.emplace(std::string_view(order_.front().footer), order_.begin());
    used_ += footer.size();
    while (!order_.empty() && (used_ > kKeptBytes || order_.size() > kKeptFooters)) {
      drop(std::prev(order_.end()));
    }
  }

 private:
  struct Entry {
    std::string footer;
    std::shared_ptr<parquet::FileMetaData> metadata;
  };
  void drop(std::list<Entry>::iterator entry) {
    used_ -= entry->footer.size();
    by_bytes_.erase(std::string_view(entry->footer));
    order_.erase(entry);
  }

  runtime::ForkSafeMutex lock_;  // "parsed footers lock"
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_bytes_;
  size_t used_ = 0;
};

// Never destroyed: a statement still running at process exit may still reach it.
ParsedFooters& parsed_footers() {
  static ParsedFooters* const kept = std::make_unique<ParsedFooters>().release();
  return *kept;
}
[[maybe_unused]] ParsedFooters& g_parsed_footers_at_load = parsed_footers();

}  // namespace

std::string_view parquet_footer_bytes(std::string_view file) {
  constexpr size_t kTrailer = 8;  // footer length (4 bytes, little endian) and "PAR1"
  if (file.size() < 4 + kTrailer || file.substr(file.size() - 4) != "PAR1") return {};
  uint32_t length = 0;
  std::memcpy(&length, file.data() + file.size() - kTrailer, sizeof length);  // little-endian host
  if (length == 0 || length > file.size() - kTrailer - 4) return {};
  return file.substr(file.size() - kTrailer - length, length);
}

std::shared_ptr<parquet::FileMetaData> find_parsed_footer(std::string_view footer) {
  if (footer.empty()) return nullptr;
  return parsed_footers().find(footer, false);
}

std::shared_ptr<parquet::FileMetaData> take_parsed_footer(std::string_view footer) {
  if (footer.empty()) return nullptr;
  return parsed_footers().find(footer, true);
}

void keep_parsed_footer(std::string_view footer, std::shared_ptr<parquet::FileMetaData> metadata) {
  parsed_footers().keep(footer, std::move(metadata));
}

}  // namespace kw::storage
