// Room for a large list of decoded records, prepared before the records go in. A cold read
// places hundreds of thousands of records in memory the process never touched: one thread
// mapping the pages, the system zeroing each small page, took a large part of the read.
#pragma once

#include <cstddef>
#include <vector>

#include "contract/reserve_more.h"

namespace kw::knowledge {

// Asks the system to back raw room with huge pages, from the first 2 MiB boundary inside it,
// and maps those pages on a few threads. For room reserved and not yet written; a refusal or a
// small room changes nothing.
void prepare_record_room(void* data, size_t bytes);

// `reserve_more`, with the room of a new allocation prepared as above.
template <typename T>
void reserve_record_room(std::vector<T>& out, size_t more) {
  const size_t before = out.capacity();
  reserve_more(out, more);
  if (out.capacity() != before) {
    prepare_record_room(out.data() + out.size(), (out.capacity() - out.size()) * sizeof(T));
  }
}

}  // namespace kw::knowledge
