/*
 * Hashes a projection in two stages, so that equal graphs give equal digests whatever order their
 * nodes and adjacencies are held in. A walk over the adjacency lists first folds the listings into
 * one record per edge UUID and rejects inconsistent input. The graph digest then covers direction,
 * sorted node UUIDs and edge records. The returned digest covers that graph digest plus the
 * feature rows, sorted by node UUID. The two stages use different tags and opposite byte orders
 * for their integers.
 */
#include "algorithms/projection/projection_fingerprint.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "contract/uuid/uuid.h"

namespace kw::algorithms {

namespace {

constexpr std::string_view kGraphTag = "knotwright_algorithm_projection_v1";
constexpr std::string_view kDescriptorTag = "knotwright_algorithm_descriptor_projection_v1";

// Least significant byte first, whatever the host's byte order: 258 is hashed as 02 01 and six
// zero bytes. Used for the graph digest only; changing it changes every fingerprint.
void put_le(Sha256Hasher& h, uint64_t v) {
  std::array<uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(std::span<const uint8_t>(b));
}

// Most significant byte first: 258 is hashed as six zero bytes, then 01 02. Used for the
// descriptor stage only.
void put_be(Sha256Hasher& h, uint64_t v) {
  std::array<uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  h.update(std::span<const uint8_t>(b));
}

struct EdgeRecord {
  UuidBytes first;
  UuidBytes second;
  double weight;
  int count;
};

KwError inconsistent(const UuidBytes& edge) {
  return KwError::execution("algorithm projection edge " + Uuid(edge).to_string() +
                            " has inconsistent adjacency identity");
}

}  // namespace

Result<Sha256Digest> algorithm_projection_fingerprint(const AlgorithmProjection& projection) {
  const size_t n = projection.nodes.size();
  if (projection.node_uuids.size() != n) {
    return fail(KwError::execution("algorithm projection source has no UUID identity"));
  }
  std::vector<UuidBytes> sorted_nodes = projection.node_uuids;
  std::ranges::sort(sorted_nodes);

  // Iterated in UUID order below, which removes the order of the adjacency lists from the digest.
  std::map<UuidBytes, EdgeRecord> edges;
  for (size_t p = 0; p < n; ++p) {
    const UuidBytes& source = projection.node_uuids[p];
    for (const auto& entry : projection.neighbours_at(p)) {
      if (entry.target >= n) {
        return fail(KwError::execution("algorithm projection target has no UUID identity"));
      }
      const UuidBytes& target = projection.node_uuids[entry.target];
      if (!std::isfinite(entry.weight)) {
        return fail(KwError::execution("algorithm projection edge weight is not finite"));
      }
      UuidBytes first = source;
      UuidBytes second = target;
      // An undirected edge is met from both ends; putting the smaller UUID first makes the
      // listings A-B and B-A compare equal.
      if (!projection.directed && second < first) std::swap(first, second);
      const auto [it, inserted] =
          edges.try_emplace(entry.edge_uuid, EdgeRecord{first, second, entry.weight, 1});
      if (inserted) continue;
      auto& known = it->second;
      // A directed edge UUID may appear once; an undirected one exactly twice, so a third listing
      // fails on the count. Weights are compared by bits, as they are hashed: 0.0 and -0.0 differ.
      if (projection.directed || known.first != first || known.second != second ||
          std::bit_cast<uint64_t>(known.weight) != std::bit_cast<uint64_t>(entry.weight) ||
          known.count != 1) {
        return fail(inconsistent(entry.edge_uuid));
      }
      known.count = 2;
    }
  }
  if (!projection.directed) {
    for (const auto& [uuid, record] : edges) {
      if (record.count != 2) {
        return fail(KwError::execution(
            "undirected algorithm projection edge is missing its mirrored adjacency"));
      }
    }
  }

  Sha256Hasher graph;
  graph.update(kGraphTag);
  const uint8_t flag = projection.directed ? 1 : 0;
  graph.update(std::span<const uint8_t>(&flag, 1));
  // The count marks where the node UUIDs end and the edge section begins.
  put_le(graph, n);
  for (const auto& uuid : sorted_nodes) graph.update(std::span<const uint8_t>(uuid));
  put_le(graph, edges.size());
  for (const auto& [uuid, record] : edges) {
    graph.update(std::span<const uint8_t>(uuid));
    graph.update(std::span<const uint8_t>(record.first));
    graph.update(std::span<const uint8_t>(record.second));
    put_le(graph, std::bit_cast<uint64_t>(record.weight));
  }
  const Sha256Digest graph_digest = graph.finish();

  std::vector<std::pair<UuidBytes, const std::vector<double>*>> rows;
  rows.reserve(projection.features.size());
  for (size_t p = 0; p < projection.features.size(); ++p) {
    // Fewer feature rows than nodes is accepted, and none at all still hashes a zero count.
    if (p >= n) return fail(KwError::execution("algorithm vector projection has no UUID identity"));
    rows.emplace_back(projection.node_uuids[p], &projection.features[p]);
  }
  // Compares UUIDs only, never the pointers, whose values vary between runs.
  std::ranges::sort(rows, {}, &std::pair<UuidBytes, const std::vector<double>*>::first);
  Sha256Hasher descriptor;
  descriptor.update(kDescriptorTag);
  descriptor.update(std::span<const uint8_t>(graph_digest));
  put_be(descriptor, rows.size());
  for (const auto& [uuid, values] : rows) {
    descriptor.update(std::span<const uint8_t>(uuid));
    put_be(descriptor, values->size());
    for (double v : *values) {
      if (!std::isfinite(v)) {
        return fail(KwError::execution("algorithm vector projection contains a non-finite value"));
      }
      put_be(descriptor, std::bit_cast<uint64_t>(v));
    }
  }
  return descriptor.finish();
}

}  // namespace kw::algorithms
