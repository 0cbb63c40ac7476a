// The vector bounds the find and index verbs pass down.
#pragma once

#include <cstdint>

#include "storage/search/search_publication.h"
#include "storage/vectors/vector_store.h"

namespace kw::storage {

struct VectorSearchLimits {
  VectorLimits vectors;
  uint64_t vector_topology_rows = 1'000'000;  // members of the label read by one scan
  uint64_t vector_source_bytes = UINT64_C(4'294'967'296);
  uint64_t publication_bound = 10'000;
  WriterLockTiming lock_timing;
};

}  // namespace kw::storage
