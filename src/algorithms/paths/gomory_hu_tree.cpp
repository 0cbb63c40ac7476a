/*
 * Turns an undirected capacity graph into a forest of weighted tree edges, each connected
 * component giving one row fewer than it has nodes. gomory_hu_forest validates and sorts its
 * input, builds a compact adjacency and finds the components by breadth-first search. Within a
 * component it starts from a star around the smallest UUID and runs minimum_cut once for each
 * other member, rewiring the parent and cut arrays after each call. The arrays become rows once
 * the component's cuts are done, and the rows of all components are sorted together at the end.
 */
#include "algorithms/paths/gomory_hu_tree.h"

#include <algorithm>
#include <cmath>

#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

// The UUID must be present: for an absent one lower_bound gives the place where it would be
// inserted, possibly one past the end. The endpoint check in gomory_hu_forest ensures this before
// the first call.
uint64_t index_of(const std::vector<UuidBytes>& sorted, const UuidBytes& uuid) {
  return static_cast<uint64_t>(
      std::lower_bound(sorted.begin(), sorted.end(), uuid, uuid_bytes_less) - sorted.begin());
}

}  // namespace

AlgoResult<std::vector<GomoryHuRow>> gomory_hu_forest(const std::vector<UuidBytes>& node_uuids,
                                                      const std::vector<FlowEdge>& flow_edges,
                                                      bool directed,
                                                      const AlgorithmExecutionContext& context) {
  const auto cancelled = [] { return std::unexpected(AlgorithmError::cancelled()); };
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (directed) return std::unexpected(failed("Gomory-Hu requires an undirected graph"));
  KW_ASSIGN_OR_RETURN(auto nodes, copied_buffer(node_uuids, "Gomory-Hu nodes", kExceedsMemory));
  // Node numbers below are positions in this sorted copy, so the caller's node order has no
  // influence on them.
  std::sort(nodes.begin(), nodes.end(), uuid_bytes_less);
  if (std::adjacent_find(nodes.begin(), nodes.end()) != nodes.end()) {
    return std::unexpected(failed("Gomory-Hu node UUIDs must be unique"));
  }
  KW_ASSIGN_OR_RETURN(auto edges,
                      reserved_buffer<FlowEdge>(flow_edges.size(), "Gomory-Hu edges", kExceedsMemory));
  for (const auto& edge : flow_edges) {
    if (context.is_cancelled()) return cancelled();
    if (!std::isfinite(edge.capacity) || edge.capacity < 0.0) {
      return std::unexpected(failed("Gomory-Hu requires finite nonnegative capacities"));
    }
    if (!sorted_holds(nodes, edge.source_uuid) || !sorted_holds(nodes, edge.target_uuid)) {
      return std::unexpected(failed("Gomory-Hu edge endpoint is outside node selection"));
    }
    edges.push_back(edge);
  }
  std::stable_sort(edges.begin(), edges.end(), [](const FlowEdge& a, const FlowEdge& b) {
    return uuid_bytes_less(a.edge_uuid, b.edge_uuid);
  });
  for (size_t i = 1; i < edges.size(); ++i) {
    if (edges[i - 1].edge_uuid == edges[i].edge_uuid) {
      return std::unexpected(failed("Gomory-Hu edge UUIDs must be unique"));
    }
  }
  const auto& limits = context.limits();
  if (nodes.size() > limits.max_nodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(nodes.size(), limits.max_nodes));
  }
  // Each undirected edge counts as two, the same count minimum_cut applies, so the edge subset of
  // a single component stays within the limit as well.
  const uint64_t doubled = 2 * static_cast<uint64_t>(edges.size());
  if (doubled > limits.max_edges) {
    return std::unexpected(AlgorithmError::edge_limit_exceeded(doubled, limits.max_edges));
  }
  const uint64_t n = nodes.size();
  // Adjacency as offsets into one entry array; a repeated neighbour only costs a visited check.
  uint64_t entry_count = 0;
  for (const auto& edge : edges) {
    // Self-loops connect no two nodes, so they get no entries. The counting, degree and filling
    // passes must all skip them, or the offsets would not match the size of the entry array.
    if (edge.source_uuid == edge.target_uuid) continue;
    if (entry_count > UINT64_MAX - 2) {
      return std::unexpected(allocation_failed("Gomory-Hu adjacency degree", kExceedsMemory));
    }
    entry_count += 2;
  }
  KW_ASSIGN_OR_RETURN(auto offsets,
                      reserve_gomory_hu_array<uint64_t>(n + 1, "Gomory-Hu adjacency degrees"));
  // Degrees are counted one slot to the right so that the running sum turns them into start
  // offsets: degrees 1, 2, 1 are stored as 0, 1, 2, 1 and become 0, 1, 3, 4. Node v then owns the
  // entries from offsets[v] up to but excluding offsets[v + 1].
  offsets.assign(n + 1, 0);
  for (const auto& edge : edges) {
    if (context.is_cancelled()) return cancelled();
    if (edge.source_uuid == edge.target_uuid) continue;
    ++offsets[index_of(nodes, edge.source_uuid) + 1];
    ++offsets[index_of(nodes, edge.target_uuid) + 1];
  }
  for (uint64_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
  KW_ASSIGN_OR_RETURN(auto entries,
                 reserve_gomory_hu_array<uint64_t>(entry_count, "Gomory-Hu adjacency entries"));
  entries.resize(entry_count);
  {
    KW_ASSIGN_OR_RETURN(auto fill, reserved_buffer<uint64_t>(n, "Gomory-Hu adjacency", kExceedsMemory));
    // The write cursors are a separate copy because the search below still needs the original
    // offsets. The last offset is the total, not a start, and is left out.
    fill.assign(offsets.begin(), offsets.end() - 1);
    for (const auto& edge : edges) {
      if (edge.source_uuid == edge.target_uuid) continue;
      const uint64_t a = index_of(nodes, edge.source_uuid);
      const uint64_t b = index_of(nodes, edge.target_uuid);
      entries[fill[a]++] = b;
      entries[fill[b]++] = a;
    }
  }
  std::vector<std::vector<UuidBytes>> components;
  KW_ASSIGN_OR_RETURN(auto assigned,
                      filled_buffer<uint8_t>(n, 0, "Gomory-Hu component state", kExceedsMemory));
  KW_ASSIGN_OR_RETURN(auto queue,
                      reserved_buffer<uint64_t>(n, "Gomory-Hu component queue", kExceedsMemory));
  for (uint64_t start = 0; start < n; ++start) {
    if (assigned[start]) continue;
    if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    // Nodes are marked when they are queued, not when they are visited, so none is queued twice
    // and the n reserved slots suffice. When the search ends, the queue itself is the member list
    // of the component.
    assigned[start] = 1;
    queue.assign(1, start);
    for (size_t head = 0; head < queue.size(); ++head) {
      if (context.is_cancelled()) return cancelled();
      const uint64_t v = queue[head];
      for (uint64_t e = offsets[v]; e < offsets[v + 1]; ++e) {
        const uint64_t next = entries[e];
        if (assigned[next]) continue;
        assigned[next] = 1;
        queue.push_back(next);
      }
    }
    KW_ASSIGN_OR_RETURN(auto members, reserved_buffer<UuidBytes>(
                                          queue.size(), "Gomory-Hu component nodes", kExceedsMemory));
    for (const uint64_t i : queue) members.push_back(nodes[i]);
    // The search order is not UUID order. The binary searches on members need it ascending, and
    // index 0 has to be the smallest UUID, which becomes the root.
    std::sort(members.begin(), members.end(), uuid_bytes_less);
    KW_TRY(push_labelled(components, std::move(members), "Gomory-Hu components", kExceedsMemory));
  }
  // A component of k nodes gives k - 1 rows, so components of 3, 1 and 1 nodes give 5 - 3 = 2. The
  // count is known before any cut is computed, so an oversized result is refused ahead of the
  // costly part.
  const uint64_t row_count = n - components.size();
  if (row_count > limits.max_output_rows) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(row_count, limits.max_output_rows));
  }
  KW_ASSIGN_OR_RETURN(auto rows,
                      reserve_gomory_hu_array<GomoryHuRow>(row_count, "Gomory-Hu forest rows"));
  for (const auto& members : components) {
    if (context.is_cancelled()) return cancelled();
    const uint64_t k = members.size();
    if (k == 1) continue;
    const auto inside = [&](const FlowEdge& edge) {
      return edge.source_uuid != edge.target_uuid && sorted_holds(members, edge.source_uuid) &&
             sorted_holds(members, edge.target_uuid);
    };
    const auto inside_count =
        static_cast<uint64_t>(std::count_if(edges.begin(), edges.end(), inside));
    KW_ASSIGN_OR_RETURN(auto component_edges,
                   reserve_gomory_hu_array<FlowEdge>(inside_count, "Gomory-Hu component edges"));
    std::copy_if(edges.begin(), edges.end(), std::back_inserter(component_edges), inside);
    KW_ASSIGN_OR_RETURN(auto parent, reserve_gomory_hu_array<uint64_t>(k, "Gomory-Hu parents"));
    // parent[i] is the member at the other end of i's tree edge and cut[i] is the value of that
    // edge. The entries of member 0, the root, are placeholders and produce no row.
    parent.assign(k, 0);
    KW_ASSIGN_OR_RETURN(auto cut, filled_buffer<double>(k, 0.0, "Gomory-Hu cut values", kExceedsMemory));
    for (uint64_t s = 1; s < k; ++s) {
      if (context.is_cancelled()) return cancelled();
      // Members not yet processed are only moved under one with a smaller index, so t < s holds
      // here and the endpoints are distinct, as minimum_cut demands.
      const uint64_t t = parent[s];
      auto result = minimum_cut(members, component_edges, members[s], members[t], false, context);
      if (!result) return std::unexpected(std::move(result).error());
      const auto& x = result->source_partition;
      for (uint64_t i = s + 1; i < k; ++i) {
        if (parent[i] == t && sorted_holds(x, members[i])) parent[i] = s;
      }
      // When t's own parent lies on s's side, s takes over t's place and t hangs below s. With t =
      // 1 under 0 at value 5 and a cut of 3 for s = 2, member 2 ends under 0 with 5 and member 1
      // under 2 with 3. The old parent and value of t must be read before they are overwritten.
      if (t != 0 && sorted_holds(x, members[parent[t]])) {
        parent[s] = parent[t];
        parent[t] = s;
        cut[s] = cut[t];
        cut[t] = result->cut_value;
      } else {
        cut[s] = result->cut_value;
      }
    }
    KW_ASSIGN_OR_RETURN(auto component_rows,
                   reserve_gomory_hu_array<GomoryHuRow>(k - 1, "Gomory-Hu component rows"));
    // Rows are built after the loop because the exchange above can still change the parent and
    // value of earlier members.
    for (uint64_t s = 1; s < k; ++s) {
      const UuidBytes& a = members[s];
      const UuidBytes& b = members[parent[s]];
      component_rows.push_back(uuid_bytes_less(a, b) ? GomoryHuRow{a, b, cut[s]}
                                                     : GomoryHuRow{b, a, cut[s]});
    }
    rows.insert(rows.end(), component_rows.begin(), component_rows.end());
  }
  std::sort(rows.begin(), rows.end(), [](const GomoryHuRow& a, const GomoryHuRow& b) {
    if (const auto c = compare_uuid(a.source_uuid, b.source_uuid); c != 0) return c < 0;
    if (const auto c = compare_uuid(a.target_uuid, b.target_uuid); c != 0) return c < 0;
    return compare_total_f64(a.cut_value, b.cut_value) < 0;
  });
  return rows;
}

}  // namespace kw::algorithms
