// The fixed orders of ranked hits, queued embedding lineages and embedding batch rows, so equal
// inputs always give equal lists. No float comparison is made: every score bit pattern orders.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>

namespace kw::storage {

struct SearchHit {
  std::array<uint8_t, 16> node_uuid{};
  double score = 0;
};

// IEEE 754 totalOrder as a signed key: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
inline int64_t score_order_key(double score) {
  auto bits = std::bit_cast<int64_t>(score);
  if (bits < 0) bits ^= INT64_C(0x7FFFFFFFFFFFFFFF);
  return bits;
}

// Unsigned bytes from the first: the big-endian order of the whole value.
template <size_t N>
std::strong_ordering compare_key_bytes(const std::array<uint8_t, N>& a,
                                       const std::array<uint8_t, N>& b) {
  const int c = std::memcmp(a.data(), b.data(), N);
  return c < 0 ? std::strong_ordering::less
               : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Higher score first, then the smaller UUID. Any record with `score` and `node_uuid`.
template <typename Hit>
std::strong_ordering compare_search_hits(const Hit& a, const Hit& b) {
  const int64_t ka = score_order_key(a.score);
  const int64_t kb = score_order_key(b.score);
  if (ka != kb) return kb <=> ka;
  return compare_key_bytes(a.node_uuid, b.node_uuid);
}

// Each neighbour pair ranks strictly: scores never rise and equal scores ascend by UUID.
template <typename Hit>
bool is_strict_hit_order(std::span<const Hit> hits) {
  for (size_t i = 1; i < hits.size(); ++i) {
    if (compare_search_hits(hits[i - 1], hits[i]) != std::strong_ordering::less) return false;
  }
  return true;
}

template <typename Hit>
void sort_search_hits(std::span<Hit> hits) {
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return compare_search_hits(a, b) == std::strong_ordering::less;
  });
}

// Earliest deadline first, then the smaller compatibility id. Records with `deadline_seconds`,
// `deadline_nanos` and a 32-byte `compatibility_id`.
template <typename Entry>
std::strong_ordering compare_queued_lineages(const Entry& a, const Entry& b) {
  if (auto c = a.deadline_seconds <=> b.deadline_seconds; c != 0) return c;
  if (auto c = a.deadline_nanos <=> b.deadline_nanos; c != 0) return c;
  return compare_key_bytes(a.compatibility_id, b.compatibility_id);
}

// Stable: entries equal in every compared field keep the order they were collected in.
template <typename Entry>
void sort_queued_lineages(std::span<Entry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return compare_queued_lineages(a, b) == std::strong_ordering::less;
  });
}

// By `node_uuid` alone; rows of one node become neighbours whatever their vectors.
template <typename Row>
std::strong_ordering compare_embedding_rows(const Row& a, const Row& b) {
  return compare_key_bytes(a.node_uuid, b.node_uuid);
}

template <typename Row>
void sort_embedding_rows(std::span<Row> rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return compare_embedding_rows(a, b) == std::strong_ordering::less;
  });
}

}  // namespace kw::storage
