/*
 * Splits an undirected graph into two sides and finds a largest set of edges that share no node,
 * in Hopcroft-Karp phases. `execute` reduces the input to one record per edge UUID,
 * build_bipartition assigns and checks the sides, and compute_max_bipartite_matching works on its
 * result. Inside both steps nodes are 32-bit ranks in ascending UUID order, so choices between
 * equals follow UUIDs and not input order. Full checkpoints stand at the start of each step and of
 * each phase; the loops in between read only the cancel flag.
 */
#include "algorithms/matching/bipartite_matching.h"

#include <algorithm>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kUnreached = UINT64_MAX;
// Marks a node without a partner, and in the search stack the root frame, which was not entered
// through a right node.
constexpr uint32_t kFree = UINT32_MAX;

AlgoStatus cancel_check(const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  return {};
}
bool uuid_less(const UuidBytes& a, const UuidBytes& b) { return compare_uuid(a, b) < 0; }

// Binary search: `sorted` must be ascending by compare_uuid, or nodes that are there go unfound.
std::optional<uint32_t> rank_of(const std::vector<UuidBytes>& sorted, const UuidBytes& uuid) {
  const auto it = std::ranges::lower_bound(sorted, uuid, uuid_less);
  if (it == sorted.end() || *it != uuid) return std::nullopt;
  return static_cast<uint32_t>(it - sorted.begin());
}

}  // namespace

AlgoResult<Bipartition> build_bipartition(std::span<const UuidBytes> nodes,
                                          std::span<const UuidTriple> edges,
                                          const std::optional<PartitionMap>& partition,
                                          const AlgorithmExecutionContext& context) {
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  std::vector<UuidBytes> sorted(nodes.begin(), nodes.end());
  std::ranges::sort(sorted, uuid_less);
  // A repeated UUID would own two ranks while rank_of finds only the first, leaving the other
  // without edges.
  if (std::ranges::adjacent_find(sorted) != sorted.end()) {
    return std::unexpected(failed("selected projection contains duplicate node UUIDs"));
  }
  const uint32_t n = static_cast<uint32_t>(sorted.size());
  std::vector<IndexedEdge> indexed;
  indexed.reserve(edges.size());
  for (const auto& e : edges) {
    if (auto st = cancel_check(context); !st) return std::unexpected(std::move(st).error());
    const auto a = rank_of(sorted, e.source);
    const auto b = a ? rank_of(sorted, e.target) : std::nullopt;
    if (!a || !b) return std::unexpected(failed("edge endpoint is outside the selected projection"));
    // Refused before the sides are known, so it holds with and without a given partition.
    if (*a == *b) return std::unexpected(failed("selected graph is not bipartite: self-loop"));
    indexed.push_back({e.edge, *a, *b, 1.0});
  }
  const auto adjacency = NeighbourSets::build(n, indexed, true);
  std::vector<uint8_t> side(n, 0);
  if (partition) {
    // Keys must match in iteration order as well as in number; this is what lets the loop below
    // pair the i-th entry with rank i.
    if (partition->size() != n ||
        !std::ranges::equal(*partition, sorted, {}, [](const auto& entry) { return entry.first; })) {
      return std::unexpected(failed("partition mapping does not exactly match the selected projection"));
    }
    std::vector<const std::string*> value(n);
    {
      uint32_t i = 0;
      for (const auto& [uuid, text] : *partition) value[i++] = &text;
    }
    // Only values at edge endpoints are collected, so a node without edges may carry a third value
    // without failing the count of two.
    std::vector<std::string_view> seen;
    for (const auto& e : indexed) {
      seen.push_back(*value[e.source]);
      seen.push_back(*value[e.target]);
    }
    std::ranges::sort(seen);
    seen.erase(std::ranges::unique(seen).begin(), seen.end());
    if (!indexed.empty() && seen.size() != 2) {
      return std::unexpected(failed("edge-bearing projection must contain exactly two partitions"));
    }
    // The smaller endpoint value becomes side 0 and everything else side 1. With endpoints "a" and
    // "b", an isolated node valued "c" lands on side 1; with no edges at all every node is on side
    // 0.
    for (uint32_t v = 0; v < n; ++v) {
      side[v] = (!seen.empty() && *value[v] != seen.front()) ? 1 : 0;
    }
    for (const auto& e : indexed) {
      if (side[e.source] == side[e.target]) {
        return std::unexpected(failed("selected edge connects nodes in the same partition"));
      }
    }
  } else {
    std::vector<uint8_t> colored(n, 0);
    std::vector<uint32_t> queue;
    // Roots are taken in ascending rank, so the smallest UUID of each component, and every
    // isolated node, is on side 0.
    for (uint32_t r = 0; r < n; ++r) {
      if (colored[r]) continue;
      colored[r] = 1;
      side[r] = 0;
      queue.assign(1, r);
      for (size_t head = 0; head < queue.size(); ++head) {
        if (auto st = cancel_check(context); !st) return std::unexpected(std::move(st).error());
        const uint32_t u = queue[head];
        for (const uint32_t w : adjacency.of(u)) {
          if (!colored[w]) {
            colored[w] = 1;
            side[w] = side[u] ^ 1;
            queue.push_back(w);
          } else if (side[w] == side[u]) {
            // In a triangle 0-1-2, node 0 gets side 0 and gives side 1 to both 1 and 2; visiting 1
            // then meets 2 on its own side.
            return std::unexpected(failed("selected graph is not bipartite: odd cycle"));
          }
        }
      }
    }
  }
  Bipartition result;
  // Going through ranks in order leaves both sides ascending, which the matching's rank_of lookups
  // depend on.
  for (uint32_t v = 0; v < n; ++v) (side[v] == 0 ? result.first_side : result.second_side).push_back(sorted[v]);
  std::vector<IndexedEdge> oriented = std::move(indexed);
  for (auto& e : oriented) {
    // The ends are known to lie on different sides, so testing the source is enough; afterwards
    // every edge runs from first_side to second_side.
    if (side[e.source] == 1) std::swap(e.source, e.target);
  }
  std::ranges::sort(oriented, [](const IndexedEdge& x, const IndexedEdge& y) {
    if (x.source != y.source) return x.source < y.source;
    if (x.target != y.target) return x.target < y.target;
    return compare_uuid(x.edge, y.edge) < 0;
  });
  result.edges.reserve(oriented.size());
  for (const auto& e : oriented) result.edges.push_back({e.edge, sorted[e.source], sorted[e.target], 1.0});
  return result;
}

AlgoResult<std::vector<UuidTriple>> compute_max_bipartite_matching(
    const Bipartition& bipartition, const AlgorithmExecutionContext& context) {
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  const auto& left = bipartition.first_side;
  const auto& right = bipartition.second_side;
  const uint32_t nl = static_cast<uint32_t>(left.size());
  const uint32_t nr = static_cast<uint32_t>(right.size());
  std::vector<IndexedEdge> arcs;
  arcs.reserve(bipartition.edges.size());
  for (const auto& e : bipartition.edges) {
    if (auto st = cancel_check(context); !st) return std::unexpected(std::move(st).error());
    // These ranks count within one side, so left and right nodes both start at 0.
    const auto l = rank_of(left, e.source);
    if (!l) return std::unexpected(failed("edge source is not in the left partition"));
    const auto r = rank_of(right, e.target);
    if (!r) return std::unexpected(failed("edge target is not in the right partition"));
    arcs.push_back({e.edge, *l, *r, 1.0});
  }
  // Per (left, right) pair the smallest edge UUID represents the parallels.
  std::ranges::sort(arcs, [](const IndexedEdge& x, const IndexedEdge& y) {
    if (x.source != y.source) return x.source < y.source;
    if (x.target != y.target) return x.target < y.target;
    return compare_uuid(x.edge, y.edge) < 0;
  });
  // Keeps the first arc of each run, the smallest UUID after the sort above.
  arcs.erase(std::ranges::unique(arcs, [](const IndexedEdge& x, const IndexedEdge& y) {
               return x.source == y.source && x.target == y.target;
             }).begin(),
             arcs.end());
  // The arcs of left node u are [offsets[u], offsets[u + 1]). Arcs with sources 0, 0, 2 and nl = 3
  // count to 0, 2, 0, 1 and sum to 0, 2, 2, 3, so node 1 has an empty range.
  std::vector<uint64_t> offsets(nl + 1, 0);
  for (const auto& a : arcs) ++offsets[a.source + 1];
  for (uint32_t u = 0; u < nl; ++u) offsets[u + 1] += offsets[u];

  std::vector<uint32_t> left_partner(nl, kFree);
  std::vector<uint32_t> right_partner(nr, kFree);
  std::vector<uint64_t> dist(nl, kUnreached);
  // One left node on the path being tried: `next` is the arc to try, relative to the node's
  // offset, and `entered` the right node whose partner `u` is.
  struct Frame {
    uint32_t u;
    uint64_t next;
    uint32_t entered;
  };
  std::vector<uint32_t> queue;
  std::vector<Frame> stack;
  // Each phase layers the left nodes breadth first, then extends the matching along paths that
  // climb the layers.
  while (true) {
    if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    queue.clear();
    for (uint32_t u = 0; u < nl; ++u) {
      // All free left nodes start together in layer 0; matched ones get a layer only when reached
      // through their partner.
      dist[u] = left_partner[u] == kFree ? 0 : kUnreached;
      if (left_partner[u] == kFree) queue.push_back(u);
    }
    bool found_free = false;
    for (size_t head = 0; head < queue.size(); ++head) {
      if (auto st = cancel_check(context); !st) return std::unexpected(std::move(st).error());
      const uint32_t u = queue[head];
      for (uint64_t i = offsets[u]; i < offsets[u + 1]; ++i) {
        // From a right node the only way on is back to its partner, one layer higher. The arc to
        // u's own partner leads to u itself, which already has a layer, so it is not followed.
        const uint32_t w = right_partner[arcs[i].target];
        if (w == kFree) {
          found_free = true;
        } else if (dist[w] == kUnreached) {
          dist[w] = dist[u] == kUnreached ? kUnreached : dist[u] + 1;
          queue.push_back(w);
        }
      }
    }
    // No path from a free left node to a free right node is left, which by Berge's theorem means
    // the matching is maximum.
    if (!found_free) break;
    for (uint32_t s = 0; s < nl; ++s) {
      if (left_partner[s] != kFree) continue;
      stack.assign(1, {s, 0, kFree});
      while (!stack.empty()) {
        if (auto st = cancel_check(context); !st) return std::unexpected(std::move(st).error());
        // Refers into the stack, so it must not be used once push_back or pop_back has run.
        Frame& top = stack.back();
        const uint32_t u = top.u;
        if (top.next < offsets[u + 1] - offsets[u]) {
          const uint32_t t = arcs[offsets[u] + top.next].target;
          // Advanced before going deeper, so a return to this frame goes on with the following
          // arc.
          ++top.next;
          if (right_partner[t] == kFree) {
            // Flips the path from its end to its root. If left 0 entered right 0, held by left 1,
            // and left 1 finds right 1 free, then left 1 takes right 1 and left 0 takes right 0:
            // one more pair, and nobody loses a partner.
            uint32_t via = t;
            for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
              const uint32_t previous = it->entered;
              left_partner[it->u] = via;
              right_partner[via] = it->u;
              via = previous;
            }
            stack.clear();
            break;
          }
          const uint32_t w = right_partner[t];
          // Layers strictly rise, so no left node is on the stack twice, and nodes given up in
          // this phase fail the test.
          if (dist[u] != kUnreached && dist[w] == dist[u] + 1) stack.push_back({w, 0, t});
          continue;
        }
        // All its arcs failed, so the node is closed to later searches until the next phase sets
        // the layers anew.
        dist[u] = kUnreached;
        stack.pop_back();
      }
    }
  }
  std::vector<UuidTriple> matched;
  for (uint32_t u = 0; u < nl; ++u) {
    if (left_partner[u] == kFree) continue;
    // Partners are set only along arcs, so the pair is present, and after the removal of parallels
    // exactly once.
    const auto it = std::ranges::lower_bound(arcs, std::pair{u, left_partner[u]}, {},
                                             [](const IndexedEdge& a) { return std::pair{a.source, a.target}; });
    matched.push_back({it->edge, left[u], right[left_partner[u]], 1.0});
  }
  const uint64_t limit = context.limits().max_output_rows;
  // The limit applies to the finished matching; a count equal to it passes.
  if (matched.size() > limit) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(matched.size(), limit));
  }
  return matched;
}

AlgorithmCapability MaxBipartiteMatchingObject::capability() const {
  return analyze_capability(analyze_index::kMaxBipartiteMatching);
}

AlgoResult<AlgorithmOutput> MaxBipartiteMatchingObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  if (auto st = cancel_check(context); !st) return std::unexpected(std::move(st).error());
  auto graph = collect_uuid_graph(projection, context, "max_bipartite_matching");
  if (!graph) return std::unexpected(std::move(graph).error());
  // One record per edge UUID, endpoints smaller first, ascending edge UUID.
  std::vector<UuidTriple> records;
  records.reserve(graph->edges.size());
  for (auto e : graph->edges) {
    // An edge recorded as (A, B) and again as (B, A) becomes equal here, so the endpoint
    // comparison below does not take it for a conflict.
    if (compare_uuid(e.target, e.source) < 0) std::swap(e.source, e.target);
    records.push_back(e);
  }
  std::ranges::stable_sort(records, [](const UuidTriple& a, const UuidTriple& b) {
    return compare_uuid(a.edge, b.edge) < 0;
  });
  // Compacts in place: `kept` never passes i, so no unread record is overwritten. Parallel edges
  // have UUIDs of their own and stay.
  size_t kept = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (kept > 0 && records[kept - 1].edge == records[i].edge) {
      if (records[kept - 1].source != records[i].source ||
          records[kept - 1].target != records[i].target) {
        return std::unexpected(failed("one edge UUID identifies multiple endpoint pairs"));
      }
      continue;
    }
    records[kept++] = records[i];
  }
  records.resize(kept);
  auto sides = build_bipartition(graph->nodes, records, partition_, context);
  if (!sides) return std::unexpected(std::move(sides).error());
  auto matched = compute_max_bipartite_matching(*sides, context);
  if (!matched) return std::unexpected(std::move(matched).error());
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(matched->size());
  for (const auto& e : *matched) {
    output.rows.push_back({AlgorithmValue(e.edge), AlgorithmValue(e.source), AlgorithmValue(e.target)});
  }
  return output;
}

}  // namespace kw::algorithms
