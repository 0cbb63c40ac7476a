// Room for a large list of decoded records, prepared before the records go in. A cold read
// places hundreds of thousands of records in memory the process never touched.
#pragma once

#include <cstddef>
#include <vector>

#include "contract/reserve_more.h"
#include "relational/parallel.h"

namespace kw::knowledge {

// Below four huge pages the call does not pay for itself.
inline constexpr size_t kLeastRecordRoomPages = 4;

// `reserve_more`, with the room of a new allocation backed by huge pages mapped beforehand.
template <typename T>
void reserve_record_room(std::vector<T>& out, size_t more) {
  const size_t before = out.capacity();
  reserve_more(out, more);
  if (out.capacity() != before) {
    relational::prepare_huge_page_room(out.data() + out.size(),
                                       (out.capacity() - out.size()) * sizeof(T),
                                       kLeastRecordRoomPages);
  }
}

}  // namespace kw::knowledge
