#include "algorithms/projection/uuid_key_sort.h"

#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <bit>
#include <exception>
#include <memory>
#include <vector>

#include "contract/bucket_starts.h"
#include "relational/parallel.h"

namespace kw::algorithms {

namespace {

using Wide = unsigned __int128;

// Below this many pairs a comparison sort is cheaper than a counting pass.
constexpr size_t kComparisonSortBelow = 64;
// Below this many pairs the buckets of the first level sort on the calling thread.
constexpr size_t kParallelFrom = size_t{1} << 16;

Wide wide_key(const UuidKeyed& keyed) {
  return (Wide{keyed.first.first} << 64) | Wide{keyed.first.second};
}

int highest_bit(Wide value) {
  const auto high = static_cast<uint64_t>(value >> 64);
  if (high != 0) return 127 - std::countl_zero(high);
  return 63 - std::countl_zero(static_cast<uint64_t>(value));
}

size_t pool_threads() {
  auto* pool = arrow::internal::GetCpuThreadPool();
  return static_cast<size_t>(std::max(1, pool->GetCapacity()));
}

// The first level's counting and scattering in runs of the input on the CPU pool: each run
// counts its own buckets, and its pairs go to the bucket after those of the runs before it, so
// every bucket holds its pairs in input order, as one pass over the input leaves them. Leaves
// the bucket starts in `starts` and the distributed pairs in `scratch`.
template <typename BucketOf>
void distribute_on_pool(const UuidKeyed* first, size_t n, UuidKeyed* scratch, size_t buckets,
                        const BucketOf& bucket_of, std::vector<size_t>& starts) {
  const size_t threads = pool_threads();
  const size_t runs = threads;
  const auto run_begin = [&](size_t r) { return n * r / runs; };
  std::vector<size_t> counts(runs * buckets, 0);
  const auto on_runs = [&](auto&& body) {
    (void)relational::parallel_for(runs, threads, [&](size_t r) -> relational::RelStatus {
      body(r);
      return {};
    });
  };
  on_runs([&](size_t r) {
    size_t* own = counts.data() + r * buckets;
    for (size_t i = run_begin(r); i < run_begin(r + 1); ++i) ++own[bucket_of(first[i])];
  });
  // Each run's count becomes the place its first pair of that bucket goes.
  place_bucket_shares(counts.data(), runs, buckets, starts.data());
  on_runs([&](size_t r) {
    size_t* fill = counts.data() + r * buckets;
    for (size_t i = run_begin(r); i < run_begin(r + 1); ++i) {
      scratch[fill[bucket_of(first[i])]++] = first[i];
    }
  });
}

// Digit width for a range of `n` pairs: buckets of a few dozen pairs on average, so a level's
// counters stay in cache and most buckets end in one small comparison sort.
int digit_bits(size_t n) {
  return std::clamp(static_cast<int>(std::bit_width(n)) - 5, 6, 16);
}

// Every level takes the top `bits` of the bits where the range's keys differ, so a sub-range
// shares those bits and the next level starts below them. The pairs are scattered to the
// scratch, and each bucket is copied back to its place just before it is sorted there, while
// it is still in cache.
void sort_range(UuidKeyed* first, UuidKeyed* last, UuidKeyed* scratch, bool top_level) {
  const auto n = static_cast<size_t>(last - first);
  if (n < kComparisonSortBelow) {
    std::sort(first, last);
    return;
  }
  const Wide base = wide_key(*first);
  Wide differ = 0;
  for (const UuidKeyed* at = first; at != last; ++at) differ |= wide_key(*at) ^ base;
  if (differ == 0) {
    // One key throughout: the items alone decide.
    std::sort(first, last);
    return;
  }
  const int top = highest_bit(differ);
  const int bits = digit_bits(n);
  const int shift = std::max(0, top + 1 - bits);
  const Wide mask = (Wide{1} << (top + 1 - shift)) - 1;
  const size_t buckets = static_cast<size_t>(mask) + 1;
  const auto bucket_of = [&](const UuidKeyed& keyed) {
    return static_cast<size_t>((wide_key(keyed) >> shift) & mask);
  };
  std::vector<size_t> starts(buckets + 1, 0);
  const bool on_pool = top_level && n >= kParallelFrom;
  if (on_pool) {
    distribute_on_pool(first, n, scratch, buckets, bucket_of, starts);
  } else {
    for (const UuidKeyed* at = first; at != last; ++at) ++starts[bucket_of(*at) + 1];
    for (size_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
    std::vector<size_t> fill(starts.begin(), starts.end() - 1);
    for (const UuidKeyed* at = first; at != last; ++at) scratch[fill[bucket_of(*at)]++] = *at;
  }
  const auto sort_buckets = [&](size_t from, size_t to) {
    for (size_t b = from; b < to; ++b) {
      const size_t begin = starts[b];
      const size_t end = starts[b + 1];
      std::copy(scratch + begin, scratch + end, first + begin);
      if (end - begin > 1) sort_range(first + begin, first + end, scratch + begin, false);
    }
  };
  if (!on_pool) {
    sort_buckets(0, buckets);
    return;
  }
  // The buckets are disjoint ranges of the input and of the scratch, so runs of them sort on
  // the CPU pool with the same result as one after another.
  const size_t threads = pool_threads();
  const size_t tasks = std::min<size_t>(threads * 4, buckets);
  std::vector<size_t> bounds(tasks + 1, buckets);
  bounds[0] = 0;
  for (size_t t = 1, b = 0; t < tasks; ++t) {
    const size_t wanted = n / tasks * t;
    while (b < buckets && starts[b] < wanted) ++b;
    bounds[t] = std::max(b, bounds[t - 1]);
  }
  // A refused allocation inside a task is carried back to the caller, which labels it.
  std::vector<std::exception_ptr> failures(tasks);
  (void)relational::parallel_for(tasks, threads, [&](size_t t) -> relational::RelStatus {
    try {
      sort_buckets(bounds[t], bounds[t + 1]);
    } catch (...) {
      failures[t] = std::current_exception();
    }
    return {};
  });
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace

void sort_uuid_keyed(std::span<UuidKeyed> keyed) {
  if (std::ranges::is_sorted(keyed)) return;
  // Every pair is written to the scratch before it is read there.
  const auto scratch = std::make_unique_for_overwrite<UuidKeyed[]>(keyed.size());
  sort_range(keyed.data(), keyed.data() + keyed.size(), scratch.get(), true);
}

}  // namespace kw::algorithms
