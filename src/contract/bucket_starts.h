// Where each part's share of each bucket starts, for a parallel distribution by bucket.
#pragma once

#include <cstddef>

namespace kw {

// `counts[p * buckets + b]` holds how many items part p puts in bucket b. Each becomes where that
// part's share of the bucket starts: buckets in order, and the parts in order within each, so a
// bucket holds its items in input order. `starts[b]` becomes where bucket b begins and
// `starts[buckets]` the total.
template <typename Count>
void place_bucket_shares(Count* counts, size_t parts, size_t buckets, Count* starts) {
  Count at = 0;
  for (size_t b = 0; b < buckets; ++b) {
    starts[b] = at;
    for (size_t p = 0; p < parts; ++p) {
      const Count c = counts[p * buckets + b];
      counts[p * buckets + b] = at;
      at += c;
    }
  }
  starts[buckets] = at;
}

}  // namespace kw
