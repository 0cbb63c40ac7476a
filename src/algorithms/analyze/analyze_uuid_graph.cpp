/*
 * Turns a projection into a working graph whose vertices are numbered by UUID rank and whose
 * relationships appear once each. There are two paths to the same result: a projection with a
 * plain layout is read in place through its kept ranks, and any other is first copied into lists.
 * uuid_graph_source makes that choice, and build_uuid_index and index_source_edges follow it by
 * testing whether source.projection is null. The index has to be built before the edges, because
 * that is where repeated node UUIDs are turned down and the edge step relies on unique ones.
 * NeighbourSets can then be built from the indexed edges.
 */
#include "algorithms/analyze/analyze_uuid_graph.h"

#include <algorithm>
#include <atomic>

#include "algorithms/framework/labelled_allocation.h"
#include "algorithms/projection/projection_order.h"
#include "algorithms/framework/result_order.h"
#include "relational/parallel.h"

namespace kw::algorithms {

AlgorithmCapability analyze_capability(uint8_t index) {
  return built_in_capability(
      "algorithm-specific canonical UUID and topology ordering",
      AlgorithmId{AlgorithmFamily::kAnalyze, index});
}

// A limit equal to the row count passes: with a limit of 1, a one-row member is accepted and a
// two-row member fails.
AlgoStatus check_fixed_rows(const AlgorithmExecutionContext& context, uint64_t rows) {
  const uint64_t limit = context.limits().max_output_rows;
  if (limit < rows) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(rows, limit));
  }
  return {};
}

// Joins the two parts with one space, so "automorphism" and "node UUIDs must be unique" give
// "automorphism node UUIDs must be unique".
AlgorithmError member_failure(std::string_view member, std::string_view what) {
  return AlgorithmError::execution_failed(std::string(member) + " " + std::string(what));
}

AlgoResult<UuidGraph> collect_uuid_graph(const AlgorithmProjection& projection,
                                         const AlgorithmExecutionContext& context,
                                         std::string_view member) {
  UuidGraph graph;
  const size_t n = projection.nodes.size();
  const std::string subject(member);
  // Room for both lists is requested before any node is read, so a refusal comes back as a
  // labelled error instead of an exception halfway through the walk.
  auto nodes = reserved_buffer<UuidBytes>(n, subject + " node projection");
  if (!nodes) return std::unexpected(std::move(nodes).error());
  auto edges = reserved_buffer<UuidTriple>(projection.entries.size(),
                                           subject + " stored-edge projection");
  if (!edges) return std::unexpected(std::move(edges).error());
  graph.nodes = std::move(*nodes);
  graph.edges = std::move(*edges);
  // One counter serves nodes and entries together: two nodes with three entries between them take
  // five steps, in the order they are walked.
  SteppedCheckpoint steps(context, kStride4096);
  for (size_t p = 0; p < n; ++p) {
    if (auto st = steps.before(); !st) return std::unexpected(std::move(st).error());
    // The node list and the UUID list are separate and may differ in length, so the position is
    // tested before it is used as an index.
    if (p >= projection.node_uuids.size()) {
      return std::unexpected(member_failure(member, "node has no UUID identity"));
    }
    const UuidBytes& source = projection.node_uuids[p];
    graph.nodes.push_back(source);
    for (const auto& entry : projection.neighbours_at(p)) {
      if (auto st = steps.before(); !st) return std::unexpected(std::move(st).error());
      // The target is tested against the UUID list, not the node count. With 3 nodes and 5 UUIDs,
      // target 4 passes here and is turned down later by index_edges, unless its UUID also belongs
      // to a selected node.
      if (entry.target >= projection.node_uuids.size()) {
        return std::unexpected(member_failure(member, "node has no UUID identity"));
      }
      graph.edges.push_back(
          {entry.edge_uuid, source, projection.node_uuids[entry.target], entry.weight});
    }
  }
  return graph;
}

// Sorts the integer halves and then rebuilds the bytes from them, so keys_ and sorted_ share one
// order and a position means the same vertex in both. find depends on that match.
AlgoResult<UuidIndex> UuidIndex::build(std::span<const UuidBytes> nodes, std::string_view member,
                                       SteppedCheckpoint& steps) {
  UuidIndex index;
  index.keys_.reserve(nodes.size());
  for (const auto& uuid : nodes) index.keys_.push_back(uuid_key(uuid));
  std::ranges::sort(index.keys_);
  index.sorted_.reserve(nodes.size());
  for (const auto& [hi, lo] : index.keys_) {
    UuidBytes uuid;
    // Undoes uuid_key: for i = 0 the shift is 56 and yields the top byte, for i = 7 it is 0 and
    // yields the lowest, so the bytes return in their original order.
    for (int i = 0; i < 8; ++i) {
      uuid[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
      uuid[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
    }
    index.sorted_.push_back(uuid);
  }
  // Sorting has put equal UUIDs side by side, so comparing each with its predecessor finds every
  // repeat. The step is taken before the comparison, so a failed checkpoint is reported ahead of a
  // repeat at the same position.
  for (size_t i = 0; i < index.sorted_.size(); ++i) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    if (i > 0 && index.sorted_[i] == index.sorted_[i - 1]) {
      return std::unexpected(member_failure(member, "node UUIDs must be unique"));
    }
  }
  return index;
}

std::optional<uint32_t> UuidIndex::find(const UuidBytes& uuid) const {
  const auto key = uuid_key(uuid);
  const auto it = std::ranges::lower_bound(keys_, key);
  // lower_bound gives the first key not below the wanted one, which may be a larger key, so
  // equality has to be tested as well as the end.
  if (it == keys_.end() || *it != key) return std::nullopt;
  return static_cast<uint32_t>(it - keys_.begin());
}

// Resolves endpoints, sorts by edge UUID and then folds equal UUIDs together. All steps are
// charged and all endpoints looked up in the first loop, so those failures come before any report
// of inconsistent entries.
AlgoResult<std::vector<IndexedEdge>> index_edges(const UuidIndex& index,
                                                 std::span<const UuidTriple> entries,
                                                 bool undirected, std::string_view member,
                                                 SteppedCheckpoint& steps) {
  // The key is computed once per entry so that the sort compares integers. The listing number
  // breaks ties, which the sort itself would leave in no particular order.
  struct Keyed {
    std::pair<uint64_t, uint64_t> key;
    uint64_t listing;
    IndexedEdge edge;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (const auto& entry : entries) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    UuidBytes a = entry.source;
    UuidBytes b = entry.target;
    // Comparing UUID bytes gives the same order as comparing vertex indexes, since the index is
    // ascending. An edge listed from both ends therefore arrives with identical endpoints; in the
    // directed case the two listings stay different and are rejected below.
    if (undirected && compare_uuid(b, a) < 0) std::swap(a, b);
    const auto s = index.find(a);
    // The second look-up is skipped when the first has failed, as either miss gives the same
    // error.
    const auto t = s ? index.find(b) : std::nullopt;
    if (!s || !t) {
      return std::unexpected(member_failure(member, "edge endpoint is outside node selection"));
    }
    keyed.push_back({uuid_key(entry.edge), keyed.size(), {entry.edge, *s, *t, entry.weight}});
  }
  // By edge UUID, then listing order: the first listing of a relationship is the one kept.
  std::ranges::sort(keyed, [](const Keyed& x, const Keyed& y) {
    return std::tie(x.key, x.listing) < std::tie(y.key, y.listing);
  });
  std::vector<IndexedEdge> edges;
  edges.reserve(keyed.size());
  for (const auto& k : keyed) edges.push_back(k.edge);
  keyed = {};
  size_t kept = 0;
  // Compacts in place: kept never passes i, so no unread edge is overwritten. Three entries with
  // edge UUIDs A, A, B end with kept = 2 if the two A entries agree. Comparing with the last kept
  // edge is enough because equal UUIDs are adjacent.
  for (size_t i = 0; i < edges.size(); ++i) {
    if (kept > 0 && edges[kept - 1].edge == edges[i].edge) {
      // The weight comparison is exact, so listings that differ by a rounding error are
      // inconsistent, and a NaN weight does not even match itself.
      if (edges[kept - 1].source != edges[i].source || edges[kept - 1].target != edges[i].target ||
          edges[kept - 1].weight != edges[i].weight) {
        return std::unexpected(
            member_failure(member, "edge UUID has inconsistent adjacency entries"));
      }
      continue;
    }
    edges[kept++] = edges[i];
  }
  edges.resize(kept);
  return edges;
}

// Needs no sort, because by_rank already lists positions in ascending UUID order. Every position
// in it must have an entry in node_uuids, which a plain layout provides.
AlgoResult<UuidIndex> UuidIndex::from_ranks(const AlgorithmProjection& projection,
                                            const ProjectionOrder& order,
                                            std::string_view member, SteppedCheckpoint& steps) {
  UuidIndex index;
  const size_t n = order.by_rank.size();
  const std::string label = std::string(member) + " node projection";
  auto sorted = reserved_buffer<UuidBytes>(n, label);
  if (!sorted) return std::unexpected(std::move(sorted).error());
  auto keys = reserved_buffer<std::pair<uint64_t, uint64_t>>(n, label);
  if (!keys) return std::unexpected(std::move(keys).error());
  index.sorted_ = std::move(*sorted);
  index.keys_ = std::move(*keys);
  for (const uint32_t p : order.by_rank) {
    index.sorted_.push_back(projection.node_uuids[p]);
    index.keys_.push_back(uuid_key(projection.node_uuids[p]));
  }
  // The known repeat is reported only when the loop reaches it, so a repeat at rank 5 fails after
  // six steps, the same number that build takes.
  for (size_t i = 0; i < n; ++i) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    if (order.first_repeated_rank == i) {
      return std::unexpected(member_failure(member, "node UUIDs must be unique"));
    }
  }
  return index;
}

// The size tests come first because the later ones index offsets[0] and offsets[n]. An empty
// projection passes only with a single offset of 0 and no entries. More UUIDs than nodes are
// allowed, while both UUIDs and entries must be countable in 32 bits.
bool has_plain_uuid_shape(const AlgorithmProjection& projection) {
  const size_t n = projection.nodes.size();
  if (projection.node_uuids.size() < n || projection.node_uuids.size() > UINT32_MAX) return false;
  if (projection.offsets.size() != n + 1 || projection.offsets[0] != 0 ||
      projection.offsets[n] != projection.entries.size() ||
      projection.entries.size() > UINT32_MAX) {
    return false;
  }
  // With the first offset 0 and the last equal to the entry count, rising offsets also prove that
  // every row lies inside the entries.
  for (size_t p = 0; p < n; ++p) {
    if (projection.offsets[p] > projection.offsets[p + 1]) return false;
  }
  return true;
}

bool has_plain_uuid_layout(const AlgorithmProjection& projection) {
  if (!has_plain_uuid_shape(projection)) return false;
  const size_t n = projection.nodes.size();
  // Ranges of entries on the CPU pool: every member run over a kept projection pays this walk.
  std::atomic<bool> inside = true;
  relational::parallel_ranges(projection.entries.size(), size_t{1} << 16,
                              [&](size_t begin, size_t end) {
                                bool all = true;
                                for (size_t i = begin; i < end; ++i) {
                                  // Accumulating with &= keeps the loop free of an early exit, so
                                  // a range is read to its end even after a bad target. The bound
                                  // is the node count, which is stricter than the UUID count that
                                  // collect_uuid_graph tests.
                                  all &= projection.entries[i].target < n;
                                }
                                // Workers write nothing but false, so their order does not matter
                                // and relaxed storing is enough. The final load relies on
                                // parallel_ranges returning after all ranges have run.
                                if (!all) inside.store(false, std::memory_order_relaxed);
                              });
  return inside.load();
}

// The result borrows: its spans point into collected on one path and its pointer refers to
// projection on the other. Both arguments must outlive the source, and collected must not be
// changed while it is in use.
AlgoResult<UuidGraphSource> uuid_graph_source(const AlgorithmProjection& projection,
                                              const AlgorithmExecutionContext& context,
                                              std::string_view member, UuidGraph& collected,
                                              bool node_ranks_serve) {
  UuidGraphSource source;
  if (!has_plain_uuid_layout(projection)) {
    auto graph = collect_uuid_graph(projection, context, member);
    if (!graph) return std::unexpected(std::move(graph).error());
    collected = std::move(*graph);
    // The spans are taken from collected, not from graph, since graph ends with this block.
    source.nodes = collected.nodes;
    source.edges = collected.edges;
    return source;
  }
  {
    // A graph whose collected lists would not fit is refused as the collection refuses it,
    // with the same labels; the room is only reserved, never touched, and given back.
    const std::string subject(member);
    auto nodes = reserved_buffer<UuidBytes>(projection.nodes.size(), subject + " node projection");
    if (!nodes) return std::unexpected(std::move(nodes).error());
    auto edges = reserved_buffer<UuidTriple>(projection.entries.size(),
                                             subject + " stored-edge projection");
    if (!edges) return std::unexpected(std::move(edges).error());
  }
  // The ranking allocates by throwing, so both a refused allocation and an impossible vector
  // length are turned into the same labelled failure here.
  try {
    // index_source_edges reads edge ranks, so a member that passes node_ranks_serve must not call
    // it on a projection whose edges are listed once at each end.
    source.order = node_ranks_serve && edges_listed_once_at_each_end(projection)
                       ? node_uuid_order(projection)
                       : projection_order(projection);
  } catch (const std::bad_alloc&) {
    return std::unexpected(allocation_failed(std::string(member) + " node projection"));
  } catch (const std::length_error&) {
    return std::unexpected(allocation_failed(std::string(member) + " node projection"));
  }
  source.projection = &projection;
  // The collection's checkpoints: one before items 0, 4096, 8192 ... of the nodes and entries,
  // as a stepped counter taking one step per item checks them, without the walk.
  const uint64_t items = projection.nodes.size() + projection.entries.size();
  // For example, 5000 items give checkpoints at 0 and 4096, and an empty projection gives none.
  for (uint64_t i = 0; i < items; i += kStride4096) {
    if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  }
  return source;
}

// A non-null projection pointer implies that order is set too, as uuid_graph_source fills both;
// the second branch dereferences them without a test.
AlgoResult<UuidIndex> build_uuid_index(const UuidGraphSource& source, std::string_view member,
                                       SteppedCheckpoint& steps) {
  if (source.projection == nullptr) return UuidIndex::build(source.nodes, member, steps);
  return UuidIndex::from_ranks(*source.projection, *source.order, member, steps);
}

AlgoResult<std::vector<IndexedEdge>> index_source_edges(const UuidGraphSource& source,
                                                        const UuidIndex& index, bool undirected,
                                                        std::string_view member,
                                                        SteppedCheckpoint& steps) {
  if (source.projection == nullptr) {
    return index_edges(index, source.edges, undirected, member, steps);
  }
  (void)index;
  const AlgorithmProjection& projection = *source.projection;
  const ProjectionOrder& order = *source.order;
  const size_t m = projection.entries.size();
  // The steps are charged in a loop of their own, ahead of all comparisons, so a failed checkpoint
  // wins over inconsistent entries just as it does in index_edges.
  for (size_t i = 0; i < m; ++i) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
  }
  // The first listing of each edge UUID is kept; every later one must agree with it. Node
  // UUIDs are unique here (the index is built), so ranks order endpoints as UUIDs do.
  const std::string label = std::string(member) + " stored-edge projection";
  // One slot per distinct edge UUID, addressed by its rank, so the filled list is already in
  // ascending edge order and no sort is needed.
  auto listed = filled_buffer<IndexedEdge>(order.edge_ranks, IndexedEdge{}, label);
  if (!listed) return std::unexpected(std::move(listed).error());
  auto marks = filled_buffer<uint8_t>(order.edge_ranks, 0, label);
  if (!marks) return std::unexpected(std::move(marks).error());
  std::vector<IndexedEdge> edges = std::move(*listed);
  std::vector<uint8_t> seen = std::move(*marks);
  bool consistent = true;
  constexpr uint64_t kFetchAhead = 16;
  for (size_t p = 0; p + 1 < projection.offsets.size(); ++p) {
    const uint32_t from = order.node_rank[p];
    for (uint64_t i = projection.offsets[p]; i < projection.offsets[p + 1]; ++i) {
      // The held records are met in edge-rank order, not memory order: fetch ahead.
      if (i + kFetchAhead < m) {
        __builtin_prefetch(&edges[order.edge_rank[i + kFetchAhead]], 1);
        __builtin_prefetch(&seen[order.edge_rank[i + kFetchAhead]], 1);
      }
      const auto& entry = projection.entries[i];
      uint32_t s = from;
      uint32_t t = order.node_rank[entry.target];
      // An undirected edge between ranks 7 and 2 becomes (2, 7) whichever end lists it, so its two
      // listings compare equal.
      if (undirected && t < s) std::swap(s, t);
      const uint32_t rank = order.edge_rank[i];
      IndexedEdge& held = edges[rank];
      if (!seen[rank]) {
        seen[rank] = 1;
        held = {entry.edge_uuid, s, t, entry.weight};
      } else if (held.source != s || held.target != t || held.weight != entry.weight) {
        // The mismatch is only noted, and the walk goes on; the single error after the loop is the
        // same wherever the mismatch lies.
        consistent = false;
      }
    }
  }
  if (!consistent) {
    return std::unexpected(member_failure(member, "edge UUID has inconsistent adjacency entries"));
  }
  return edges;
}

// Counts row lengths, turns them into row starts, fills the rows and then tidies each one. For 3
// vertices and symmetric edges 0-1 and 0-2, the counts 0, 2, 1, 1 become starts 0, 2, 3, 4. Every
// endpoint must be below vertices, since it is used as an index without a test.
NeighbourSets NeighbourSets::build(size_t vertices, std::span<const IndexedEdge> edges,
                                   bool symmetric) {
  NeighbourSets sets;
  std::vector<uint64_t> counts(vertices + 1, 0);
  for (const auto& e : edges) {
    if (e.source == e.target) continue;
    ++counts[e.source + 1];
    if (symmetric) ++counts[e.target + 1];
  }
  for (size_t v = 0; v < vertices; ++v) counts[v + 1] += counts[v];
  sets.targets_.resize(counts[vertices]);
  // The write positions are a copy because the compaction below still needs the original row
  // starts in counts.
  std::vector<uint64_t> fill(counts.begin(), counts.end() - 1);
  for (const auto& e : edges) {
    // Loops must be skipped here exactly as in the counting pass, or the rows would no longer
    // match their reserved lengths.
    if (e.source == e.target) continue;
    sets.targets_[fill[e.source]++] = e.target;
    if (symmetric) sets.targets_[fill[e.target]++] = e.source;
  }
  // Sort and drop parallels per row, compacting in place.
  sets.offsets_.assign(vertices + 1, 0);
  uint64_t out = 0;
  for (size_t v = 0; v < vertices; ++v) {
    auto first = sets.targets_.begin() + static_cast<int64_t>(counts[v]);
    auto last = sets.targets_.begin() + static_cast<int64_t>(counts[v + 1]);
    std::sort(first, last);
    last = std::unique(first, last);
    // Writing cannot overtake reading, because out is at most the start of the current row. Rows
    // 1, 1, 2 and 0 become 1, 2 and 0, with offsets 0, 2, 3.
    for (auto it = first; it != last; ++it) sets.targets_[out++] = *it;
    sets.offsets_[v + 1] = out;
  }
  sets.targets_.resize(out);
  sets.targets_.shrink_to_fit();
  return sets;
}

// The binary search depends on the rows being sorted by build. Loops were dropped there, so asking
// for v in its own row gives false; without symmetric, only edges from v to w are found.
bool NeighbourSets::contains(uint32_t v, uint32_t w) const {
  const auto row = of(v);
  return std::binary_search(row.begin(), row.end(), w);
}

}  // namespace kw::algorithms
