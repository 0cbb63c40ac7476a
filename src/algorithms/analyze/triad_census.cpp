/*
 * Counts how many node triples fall into each of the sixteen directed types without visiting every
 * triple. compute_triad_census walks the adjacent pairs, classifies each third node touching the
 * pair by a six-bit code, and adds the untouched third nodes in bulk. Triples with no edge are
 * never met: their count is what remains of choose_three(n), so it can only be filled in after the
 * walk.
 */
#include "algorithms/analyze/triad_census.h"

#include <algorithm>

#include "algorithms/framework/checked_arithmetic.h"

namespace kw::algorithms {

namespace {

constexpr std::string_view kMember = "triad_census";

// Batagelj-Mrvar: tricode (bits v->u 1, u->v 2, v->w 4, w->v 8, u->w 16, w->u 32) to type.
constexpr std::array<uint8_t, 64> kTricodeType = {
    0, 1, 1, 2, 1, 3, 5, 7, 1, 5, 4, 6, 2, 7, 6, 10, 1, 5, 3, 7, 4, 8, 8, 12, 5, 9, 8, 13,
    6, 13, 11, 14, 1, 4, 5, 6, 5, 8, 9, 13, 3, 8, 8, 11, 7, 12, 13, 14, 2, 6, 7, 10, 6, 11,
    13, 14, 7, 13, 12, 14, 10, 14, 14, 15};

AlgorithmError triad_out_of_range() {
  return AlgorithmError::execution_failed("triad_census exceeds supported range");
}

}  // namespace

// One of n and n - 1 is even, and one of three consecutive numbers is a multiple of 3, even after
// halving, so both divisions are exact. For n = 5 the factors 5, 4, 3 become 5, 2, 1 and give 10.
// A failure therefore means that the result itself does not fit.
AlgoResult<uint64_t> choose_three(uint64_t n) {
  if (n < 3) return 0;
  uint64_t f[3] = {n, n - 1, n - 2};
  if (f[0] % 2 == 0) {
    f[0] /= 2;
  } else {
    f[1] /= 2;
  }
  for (auto& x : f) {
    if (x % 3 == 0) {
      x /= 3;
      break;
    }
  }
  const auto ab = checked_mul(f[0], f[1]);
  const auto abc = ab ? checked_mul(*ab, f[2]) : std::nullopt;
  if (!abc) return std::unexpected(triad_out_of_range());
  return *abc;
}

AlgoResult<TriadCounts> compute_triad_census(std::span<const UuidBytes> nodes,
                                             std::span<const UuidTriple> edges,
                                             const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (auto st = check_fixed_rows(context, 16); !st) return std::unexpected(std::move(st).error());
  SteppedCheckpoint steps(context, kStride4096);
  auto index = UuidIndex::build(nodes, kMember, steps);
  if (!index) return std::unexpected(std::move(index).error());
  auto indexed = index_edges(*index, edges, false, kMember, steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  const size_t n = index->size();
  const auto out = NeighbourSets::build(n, *indexed, false);
  const auto both = NeighbourSets::build(n, *indexed, true);
  // The neighbour sets now hold what the count needs, so the edge list is released before the long
  // loop.
  indexed->clear();
  indexed->shrink_to_fit();

  TriadCounts counts{};
  const auto bump = [&](size_t type, uint64_t by) -> AlgoStatus {
    const auto next = checked_add(counts[type], by);
    if (!next) return std::unexpected(triad_out_of_range());
    counts[type] = *next;
    return {};
  };
  std::vector<uint32_t> s;
  for (uint32_t v = 0; v < n; ++v) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    const auto nv = both.of(v);
    for (const uint32_t u : nv) {
      // Takes each adjacent pair once, from its smaller node.
      if (u <= v) continue;
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      const auto nu = both.of(u);
      s.clear();
      // The merge needs both rows sorted. Its result lists each third node joined to v or u once,
      // even when it is joined to both.
      std::ranges::set_union(nv, nu, std::back_inserter(s));
      std::erase_if(s, [&](uint32_t x) { return x == u || x == v; });
      const bool vu = out.contains(v, u);
      const bool uv = out.contains(u, v);
      for (const uint32_t w : s) {
        if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
        // A triple with several edges is met from several pairs but counted from one. In triangle
        // 0, 1, 2 the pair (0, 1) counts w = 2; (0, 2) skips 1 as a neighbour of 0, and (1, 2)
        // skips 0 as smaller than v.
        const bool counted = w > u || (v < w && w < u && !std::ranges::binary_search(nv, w));
        if (!counted) continue;
        // With only v->u and v->w present the code is 1 + 4 = 5, which the table maps to type 3,
        // "021D".
        const unsigned code = (vu ? 1u : 0u) | (uv ? 2u : 0u) | (out.contains(v, w) ? 4u : 0u) |
                              (out.contains(w, v) ? 8u : 0u) | (out.contains(u, w) ? 16u : 0u) |
                              (out.contains(w, u) ? 32u : 0u);
        if (auto st = bump(kTricodeType[code], 1); !st) return std::unexpected(std::move(st).error());
      }
      // Third nodes joined to neither end: the pair's own edges alone decide the type. s excludes
      // u and v, so this cannot wrap; with n = 5 and one node in s, 2 remain.
      const uint64_t rest = n - s.size() - 2;
      if (auto st = bump(vu && uv ? 2 : 1, rest); !st) return std::unexpected(std::move(st).error());
    }
  }
  auto total = choose_three(n);
  if (!total) return std::unexpected(std::move(total).error());
  uint64_t connected = 0;
  for (size_t t = 1; t < counts.size(); ++t) {
    const auto next = checked_add(connected, counts[t]);
    if (!next) return std::unexpected(triad_out_of_range());
    connected = *next;
  }
  // Must precede the subtraction below, which would wrap if more triples had been counted than
  // exist.
  if (connected > *total) {
    return std::unexpected(AlgorithmError::execution_failed("triad_census invariant exceeds V choose 3"));
  }
  counts[0] = *total - connected;
  uint64_t sum = 0;
  for (const uint64_t c : counts) {
    const auto next = checked_add(sum, c);
    if (!next) return std::unexpected(triad_out_of_range());
    sum = *next;
  }
  if (sum != *total) {
    return std::unexpected(
        AlgorithmError::execution_failed("triad_census invariant does not equal V choose 3"));
  }
  return counts;
}

}  // namespace kw::algorithms
