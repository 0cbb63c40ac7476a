/*
 * Decides which nodes stay on the source side of a minimum cut and which edges cross it. After
 * checking and sorting the input, minimum_cut computes the full flow value, then grows two sorted
 * node lists, one around the source and one around the sink. An undecided node is tried by merging
 * lists into the endpoints and running the flow again; a value that still equals the full flow
 * means some minimum cut respects the trial. Among minimum cuts this yields the source partition
 * that comes first when ascending UUID lists are compared element by element. The crossing edges
 * are then summed and checked against the flow.
 */
#include "algorithms/paths/flow_min_cut.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "algorithms/framework/labelled_allocation.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

// A full list grows to twice its length, at least 4.
AlgoStatus insert_sorted_uuid(std::vector<UuidBytes>& sorted, const UuidBytes& uuid,
                              std::string_view label) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), uuid, uuid_bytes_less);
  if (it != sorted.end() && *it == uuid) return {};
  // The position is kept as an index because the reservation below may move the elements and
  // invalidate the iterator.
  const auto at = it - sorted.begin();
  if (sorted.size() == sorted.capacity()) {
    const uint64_t grown = std::max<uint64_t>(4, 2 * static_cast<uint64_t>(sorted.size()));
    KW_TRY(reserve_labelled(sorted, grown, label, kExceedsMemory));
  }
  sorted.insert(sorted.begin() + at, uuid);
  return {};
}

// Holds references, so it must not outlive the locals of minimum_cut. The nodes are sorted and
// unique, and both endpoints are among them.
struct CutProblem {
  const std::vector<UuidBytes>& nodes;
  const std::vector<FlowEdge>& edges;
  const AlgorithmExecutionContext& context;
  const UuidBytes& source;
  const UuidBytes& sink;
  bool directed;
};

// Flow value once all of p is merged into the source and all of q into the sink; both lists must
// be sorted. An empty optional means the pair is no valid separation (an endpoint missing from its
// own list, or a node in both), which minimum_cut treats as a failed trial and not as an error.
AlgoResult<std::optional<double>> contracted_maximum_flow(const CutProblem& problem,
                                                          const std::vector<UuidBytes>& p,
                                                          const std::vector<UuidBytes>& q) {
  if (auto st = problem.context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (p.empty() || !sorted_holds(p, problem.source) || !sorted_holds(q, problem.sink)) {
    return std::optional<double>();
  }
  for (const auto& uuid : p) {
    if (sorted_holds(q, uuid)) return std::optional<double>();
  }
  const auto mapped = [&](const UuidBytes& uuid) -> const UuidBytes& {
    if (sorted_holds(p, uuid)) return problem.source;
    if (sorted_holds(q, uuid)) return problem.sink;
    return uuid;
  };
  KW_ASSIGN_OR_RETURN(auto nodes, reserved_buffer<UuidBytes>(
                                      problem.nodes.size(), "minimum-cut contracted nodes", kExceedsMemory));
  // Mapping can break the order and repeat an endpoint: with nodes a, b, c, d, source d and p =
  // {a, d} the list becomes d, b, c, d, which sorts and shrinks to b, c, d.
  for (const auto& uuid : problem.nodes) nodes.push_back(mapped(uuid));
  std::sort(nodes.begin(), nodes.end(), uuid_bytes_less);
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  KW_ASSIGN_OR_RETURN(auto edges, reserved_buffer<FlowEdge>(
                                      problem.edges.size(), "minimum-cut contracted edges", kExceedsMemory));
  // Edges keep their UUID, capacity and order. One with both ends in the same list turns into a
  // self-loop, and parallel edges stay separate.
  for (const auto& edge : problem.edges) {
    edges.push_back({edge.edge_uuid, mapped(edge.source_uuid), mapped(edge.target_uuid),
                     edge.capacity});
  }
  auto flow = maximum_flow_value(nodes, edges, problem.source, problem.sink, problem.directed,
                                 problem.context);
  if (!flow) return std::unexpected(std::move(flow).error());
  return std::optional<double>(*flow);
}

}  // namespace

bool sorted_holds(const std::vector<UuidBytes>& sorted, const UuidBytes& uuid) {
  return std::binary_search(sorted.begin(), sorted.end(), uuid, uuid_bytes_less);
}

// The equality test matters for equal infinities, whose difference is NaN and would fail the
// tolerance test. A NaN argument agrees with nothing.
bool flow_values_agree(double a, double b, double tolerance) {
  return a == b || std::fabs(a - b) <= tolerance;
}

AlgoResult<MinCutResult> minimum_cut(const std::vector<UuidBytes>& node_uuids,
                                     const std::vector<FlowEdge>& flow_edges,
                                     const UuidBytes& source, const UuidBytes& sink, bool directed,
                                     const AlgorithmExecutionContext& context) {
  const auto cancelled = [] { return std::unexpected(AlgorithmError::cancelled()); };
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (source == sink) return std::unexpected(failed("minimum cut requires distinct endpoints"));
  KW_ASSIGN_OR_RETURN(auto nodes, copied_buffer(node_uuids, "minimum-cut nodes", kExceedsMemory));
  // Sorting serves the binary searches, puts duplicates next to each other and fixes the order in
  // which nodes are placed.
  std::sort(nodes.begin(), nodes.end(), uuid_bytes_less);
  if (std::adjacent_find(nodes.begin(), nodes.end()) != nodes.end()) {
    return std::unexpected(failed("minimum-cut node UUIDs must be unique"));
  }
  if (!sorted_holds(nodes, source))
    return std::unexpected(failed("minimum-cut source is outside node selection"));
  if (!sorted_holds(nodes, sink))
    return std::unexpected(failed("minimum-cut target is outside node selection"));
  KW_ASSIGN_OR_RETURN(auto edges,
                      reserved_buffer<FlowEdge>(flow_edges.size(), "minimum-cut edges", kExceedsMemory));
  // Scaled per edge so the sum stays finite whatever the capacities.
  double tolerance = 0.0;
  for (const auto& edge : flow_edges) {
    if (context.is_cancelled()) return cancelled();
    if (!std::isfinite(edge.capacity) || edge.capacity < 0.0) {
      return std::unexpected(failed("minimum cut requires finite nonnegative capacities"));
    }
    if (!sorted_holds(nodes, edge.source_uuid) || !sorted_holds(nodes, edge.target_uuid)) {
      return std::unexpected(failed("minimum-cut edge endpoint is outside node selection"));
    }
    edges.push_back(edge);
    tolerance += 1e-9 * edge.capacity;
  }
  std::stable_sort(edges.begin(), edges.end(), [](const FlowEdge& a, const FlowEdge& b) {
    return uuid_bytes_less(a.edge_uuid, b.edge_uuid);
  });
  for (size_t i = 1; i < edges.size(); ++i) {
    if (edges[i - 1].edge_uuid == edges[i].edge_uuid) {
      return std::unexpected(failed("minimum-cut edge UUIDs must be unique"));
    }
  }
  const auto& limits = context.limits();
  if (nodes.size() > limits.max_nodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(nodes.size(), limits.max_nodes));
  }
  // An undirected edge counts twice against the limit: 600 of them make 1200 and exceed a limit of
  // 1000.
  const uint64_t m = directed ? edges.size() : 2 * static_cast<uint64_t>(edges.size());
  if (m > limits.max_edges) return std::unexpected(AlgorithmError::edge_limit_exceeded(m, limits.max_edges));
  auto full = maximum_flow_value(nodes, edges, source, sink, directed, context);
  if (!full) return std::unexpected(std::move(full).error());
  const double f = *full;
  const CutProblem problem{nodes, edges, context, source, sink, directed};
  KW_ASSIGN_OR_RETURN(auto s_side,
                      filled_buffer<UuidBytes>(1, source, "minimum-cut source partition", kExceedsMemory));
  KW_ASSIGN_OR_RETURN(auto t_side,
                      filled_buffer<UuidBytes>(1, sink, "minimum-cut sink partition", kExceedsMemory));
  // Invariant, within the tolerance: some minimum cut has all of s_side with the source and all of
  // t_side with the sink.
  for (size_t j = 0; j < nodes.size(); ++j) {
    if (context.is_cancelled()) return cancelled();
    const UuidBytes& v = nodes[j];
    if (sorted_holds(s_side, v) || sorted_holds(t_side, v)) continue;
    // T with v and every later node: one merge of two sorted, repeat-free lists.
    KW_ASSIGN_OR_RETURN(auto sink_candidate,
                        reserved_buffer<UuidBytes>(t_side.size() + (nodes.size() - j),
                                                   "minimum-cut sink candidate", kExceedsMemory));
    std::set_union(t_side.begin(), t_side.end(), nodes.begin() + static_cast<std::ptrdiff_t>(j),
                   nodes.end(), std::back_inserter(sink_candidate), uuid_bytes_less);
    // If s_side against everything undecided still carries f, it is a complete minimum cut and the
    // remaining nodes belong to the sink side; t_side is then left incomplete, as the result is
    // read from s_side. While the source's UUID is greater than v, the candidate contains the
    // source, the lists overlap and the test cannot succeed. For directed edges s-a and a-t of
    // capacity 1, the order s, a, t stops at a with {s}, while the order a, s, t goes on and
    // places a with the source.
    auto stop = contracted_maximum_flow(problem, s_side, sink_candidate);
    if (!stop) return std::unexpected(std::move(stop).error());
    if (*stop && flow_values_agree(**stop, f, tolerance)) break;
    KW_ASSIGN_OR_RETURN(auto source_candidate,
                        copied_buffer(s_side, "minimum-cut source candidate", kExceedsMemory));
    KW_TRY(insert_sorted_uuid(source_candidate, v, "minimum-cut source candidate"));
    // Merging v into the source can only raise the flow. If it stays at f, v may share the source
    // side; otherwise v has to go with the sink. The trial works on a copy, so a refusal leaves
    // s_side as it was.
    auto placed = contracted_maximum_flow(problem, source_candidate, t_side);
    if (!placed) return std::unexpected(std::move(placed).error());
    if (*placed && flow_values_agree(**placed, f, tolerance)) {
      s_side = std::move(source_candidate);
    } else {
      KW_TRY(insert_sorted_uuid(t_side, v, "minimum-cut sink partition"));
    }
  }
  MinCutResult result;
  double sum = 0.0;
  for (const auto& edge : edges) {
    if (edge.source_uuid == edge.target_uuid) continue;
    const bool from_in = sorted_holds(s_side, edge.source_uuid);
    const bool to_in = sorted_holds(s_side, edge.target_uuid);
    // A directed edge counts when it leaves the source side; one coming back in does not limit the
    // flow. An undirected edge counts whichever end is inside.
    const bool crosses = directed ? (from_in && !to_in) : (from_in != to_in);
    if (!crosses) continue;
    KW_TRY(push_labelled(result.cut_edges, edge, "minimum-cut result edges", kExceedsMemory));
    sum += edge.capacity;
    if (!std::isfinite(sum)) return std::unexpected(failed("minimum-cut total is not finite"));
  }
  // By max-flow min-cut duality the crossing capacities must add up to the flow value, so a larger
  // difference is reported instead of returning a partition that is not minimum.
  if (!flow_values_agree(sum, f, tolerance)) {
    return std::unexpected(failed("canonical minimum-cut capacity disagrees with maximum-flow value"));
  }
  result.source_partition = std::move(s_side);
  result.cut_value = sum;
  return result;
}

}  // namespace kw::algorithms
