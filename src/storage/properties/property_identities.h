#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/fork_safe_mutex.h"
#include "storage/properties/property_append.h"

namespace kw::storage {

// What names one version of a table file. A staged file keeps all of it when its commit renames
// it over the table (only its change time moves), so what a write learnt of the file it staged
// still holds for the committed table; a file written anew, restored or copied does not match.
struct TableFileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const TableFileStamp&) const = default;
};

// None when nothing regular is at the path.
std::optional<TableFileStamp> table_file_stamp(const std::filesystem::path& path);

// What is known of the identities of property table files (their sorted copy, or that they
// ascend), kept between writes so that appending new entities to a large table does not gather
// and sort, or walk, its stored identities every time. Keyed by the table's path and the stamp
// of the file version they describe; least recently used first out within a byte budget.
class PropertyIdentityCache final {
 public:
  explicit PropertyIdentityCache(uint64_t budget_bytes) : budget_(budget_bytes) {}
  static PropertyIdentityCache& shared();

  KnownIdentities find(const std::filesystem::path& table, const TableFileStamp& stamp);
  void keep(const std::filesystem::path& table, const TableFileStamp& stamp,
            KnownIdentities identities);
  uint64_t bytes() const;

 private:
  struct Entry {
    std::string table;
    TableFileStamp stamp;
    KnownIdentities identities;
    uint64_t bytes = 0;
  };
  void drop(std::list<Entry>::iterator entry);

  mutable runtime::ForkSafeMutex lock_;  // "property identity cache lock"
  std::list<Entry> entries_;  // most recent first
  uint64_t budget_;
  uint64_t used_ = 0;
};

}  // namespace kw::storage
