// The bounds every text operation receives.
#pragma once

#include <cstdint>

namespace kw::storage {

struct TextLimits {
  uint64_t text_query_bytes = 16'384;
  uint64_t text_query_tokens = 256;
  uint64_t text_selector_bytes = 128;
  uint64_t text_selected_properties = 64;
  uint64_t text_topology_rows = 1'000'000;
  uint64_t text_property_rows = 5'000'000;
  uint64_t text_documents = 1'000'000;
  uint64_t text_source_bytes = UINT64_C(4'294'967'296);
  uint64_t text_writer_memory_bytes = 67'108'864;  // at least 15,000,000
  uint64_t text_index_bytes = UINT64_C(4'294'967'296);
  uint64_t text_build_work = 64'000'000;
  uint64_t text_results = 10'000;
  uint64_t text_search_work = 100'000'000;
  // Passed on unchanged to the publication flow: its own bound, then the writer lock's wait
  // limit and poll interval as seconds and nanoseconds.
  uint64_t publication_bound = 10'000;
  uint64_t lock_wait_seconds = 30;
  uint64_t lock_wait_nanos = 0;
  uint64_t lock_poll_seconds = 0;
  uint64_t lock_poll_nanos = 25'000'000;
};

}  // namespace kw::storage
