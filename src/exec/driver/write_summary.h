// The counters a write statement reports: what it created, deleted and changed.
#pragma once

#include <cstdint>

namespace kw::exec::driver {

struct WriteSummary {
  uint64_t nodes_created = 0;
  uint64_t edges_created = 0;
  uint64_t nodes_deleted = 0;
  uint64_t edges_deleted = 0;
  uint64_t properties_set = 0;
  uint64_t properties_removed = 0;
  uint64_t labels_added = 0;
  uint64_t labels_removed = 0;
  bool all_zero() const { return *this == WriteSummary{}; }
  bool operator==(const WriteSummary&) const = default;
};

}  // namespace kw::exec::driver
