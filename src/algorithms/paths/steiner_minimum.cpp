/*
 * Finds the cheapest tree that joins all terminals by deciding for each candidate edge, in edge
 * UUID order, whether to leave it out or take it in. minimum_steiner_tree first validates and
 * sorts its input, gives the nodes that matter compact ids, and checks that the terminals can be
 * joined at all. The search then runs on a stack of frames that share one path of included edges,
 * and on entering a frame it rebuilds a DisjointSets from that path to test for cycles and
 * completeness. better_tree decides whether a complete tree replaces the best so far.
 */
#include "algorithms/paths/steiner_minimum.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "algorithms/framework/labelled_allocation.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

// Union-find over the ids 0 to n - 1. Single unions can't be undone, so going back to a smaller
// edge set takes reset and a replay of the edges.
class DisjointSets final {
 public:
  static AlgoResult<DisjointSets> make(size_t n, std::string_view label) {
    KW_ASSIGN_OR_RETURN(auto parent, reserved_buffer<size_t>(n, label, kExceedsMemory));
    parent.resize(n);
    DisjointSets sets(std::move(parent));
    sets.reset();
    return sets;
  }
  void reset() {
    for (size_t i = 0; i < parent_.size(); ++i) parent_[i] = i;
  }
  size_t find(size_t v) {
    while (parent_[v] != v) {
      // Points each visited node at its grandparent, which shortens the chain for later lookups
      // without changing which root is found.
      parent_[v] = parent_[parent_[v]];
      v = parent_[v];
    }
    return v;
  }
  // The target's root joins the source's root.
  void unite(size_t source, size_t target) {
    const size_t a = find(source);
    const size_t b = find(target);
    if (a != b) parent_[b] = a;
  }

 private:
  explicit DisjointSets(std::vector<size_t> parent) : parent_(std::move(parent)) {}
  std::vector<size_t> parent_;
};

// Smaller weight (total order), then fewer edges, then the smaller edge UUID list.
bool better_tree(const std::vector<SteinerEdge>& tree, double cost, const std::vector<SteinerEdge>& best,
                 double best_cost) {
  // Position-wise comparison of the UUIDs works because both trees list their edges in ascending
  // UUID order. Trees equal in everything give false, so the earlier one stays.
  if (const auto c = compare_total_f64(cost, best_cost); c != 0) return c < 0;
  if (tree.size() != best.size()) return tree.size() < best.size();
  for (size_t i = 0; i < tree.size(); ++i) {
    if (const auto c = compare_uuid(tree[i].edge_uuid, best[i].edge_uuid); c != 0) return c < 0;
  }
  return false;
}

}  // namespace

AlgoResult<std::vector<SteinerEdge>> minimum_steiner_tree(const std::vector<UuidBytes>& node_uuids,
                                                          const std::vector<FlowEdge>& edges,
                                                          const std::vector<UuidBytes>& terminals,
                                                          const AlgorithmExecutionContext& context) {
  const auto cancelled = [] { return std::unexpected(AlgorithmError::cancelled()); };
  uint64_t m = 0;
  // Self-loops are left out of the count and each other edge counts twice against the limit: three
  // edges with one loop among them give m = 2 and are tested as 4.
  for (const auto& e : edges) m += e.source_uuid != e.target_uuid ? 1 : 0;
  const auto& limits = context.limits();
  if (node_uuids.size() > limits.max_nodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(node_uuids.size(), limits.max_nodes));
  }
  if (2 * m > limits.max_edges) return std::unexpected(AlgorithmError::edge_limit_exceeded(2 * m, limits.max_edges));
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  KW_ASSIGN_OR_RETURN(auto nodes,
                      copied_buffer(node_uuids, "minimum Steiner node index", kExceedsMemory));
  // The order serves both the duplicate test on neighbours and the binary search in index_of.
  std::sort(nodes.begin(), nodes.end(), uuid_bytes_less);
  if (std::adjacent_find(nodes.begin(), nodes.end()) != nodes.end()) {
    return std::unexpected(failed("minimum Steiner node UUIDs must be unique"));
  }
  KW_ASSIGN_OR_RETURN(auto sorted_terminals,
                      copied_buffer(terminals, "minimum Steiner terminals", kExceedsMemory));
  std::sort(sorted_terminals.begin(), sorted_terminals.end(), uuid_bytes_less);
  if (sorted_terminals.size() < 2 ||
      std::adjacent_find(sorted_terminals.begin(), sorted_terminals.end()) != sorted_terminals.end()) {
    return std::unexpected(failed("minimum Steiner tree requires at least two distinct terminals"));
  }
  const auto index_of = [&](const UuidBytes& uuid) -> std::optional<size_t> {
    const auto it = std::lower_bound(nodes.begin(), nodes.end(), uuid, uuid_bytes_less);
    if (it == nodes.end() || *it != uuid) return std::nullopt;
    return static_cast<size_t>(it - nodes.begin());
  };
  // Must come before compact_of, which dereferences the result of index_of without a test. The
  // edge loop below does the same for endpoints.
  for (const auto& t : sorted_terminals) {
    if (context.is_cancelled()) return cancelled();
    if (!index_of(t)) return std::unexpected(failed("minimum Steiner terminal is outside the selected graph"));
  }
  std::set<UuidBytes> stored;
  KW_ASSIGN_OR_RETURN(auto candidates,
                      reserved_buffer<SteinerEdge>(edges.size(), "minimum Steiner edge candidates",
                                                   kExceedsMemory));
  for (const auto& e : edges) {
    if (context.is_cancelled()) return cancelled();
    if (!std::isfinite(e.capacity) || e.capacity < 0.0) {
      return std::unexpected(failed("minimum Steiner tree requires finite nonnegative edge costs"));
    }
    if (!index_of(e.source_uuid) || !index_of(e.target_uuid)) {
      return std::unexpected(failed("minimum Steiner edge endpoint is outside the selected graph"));
    }
    if (!stored.insert(e.edge_uuid).second) {
      return std::unexpected(failed("minimum Steiner stored edge UUIDs must be distinct"));
    }
    // A self-loop can never be part of a tree, but it is dropped only after its cost, endpoint and
    // UUID have passed the checks, so a bad one still fails the run.
    if (e.source_uuid == e.target_uuid) continue;
    const bool ordered = uuid_bytes_less(e.source_uuid, e.target_uuid);
    candidates.push_back({e.edge_uuid, ordered ? e.source_uuid : e.target_uuid,
                          ordered ? e.target_uuid : e.source_uuid, e.capacity});
  }
  // From here on a smaller index means a smaller edge UUID. The tie-break in better_tree and the
  // ascending order of the result both rest on this.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SteinerEdge& a, const SteinerEdge& b) {
                     return uuid_bytes_less(a.edge_uuid, b.edge_uuid);
                   });
  if (candidates.size() > kMaxSteinerCandidates) {
    return std::unexpected(failed("minimum Steiner search depth limit exceeded: observed " +
                                  std::to_string(candidates.size()) + ", limit " +
                                  std::to_string(kMaxSteinerCandidates)));
  }
  // The search only ever touches candidate endpoints and terminals, so its disjoint sets cover
  // those alone: compact ids instead of every node of the graph.
  KW_ASSIGN_OR_RETURN(auto compact, filled_buffer<size_t>(nodes.size(), SIZE_MAX,
                                                          "minimum Steiner node map",
                                                          kExceedsMemory));
  size_t k = 0;
  // Hands out the next free id the first time a node is seen. All terminals and candidate
  // endpoints must pass through here before k is used as a size below.
  const auto compact_of = [&](const UuidBytes& uuid) {
    const size_t i = *index_of(uuid);
    if (compact[i] == SIZE_MAX) compact[i] = k++;
    return compact[i];
  };
  KW_ASSIGN_OR_RETURN(auto terminal_ids,
                      reserved_buffer<size_t>(sorted_terminals.size(),
                                              "minimum Steiner terminal indices", kExceedsMemory));
  for (const auto& t : sorted_terminals) terminal_ids.push_back(compact_of(t));
  std::vector<std::pair<size_t, size_t>> ends;
  ends.reserve(candidates.size());
  for (const auto& c : candidates) ends.emplace_back(compact_of(c.source_uuid), compact_of(c.target_uuid));
  // Joins all candidates at once. If even that leaves the terminals apart, no subset can connect
  // them, and the search, which may grow exponentially, never starts.
  KW_ASSIGN_OR_RETURN(auto reach, DisjointSets::make(k, "minimum Steiner reachability"));
  for (const auto& [a, b] : ends) {
    if (context.is_cancelled()) return cancelled();
    reach.unite(a, b);
  }
  for (const size_t t : terminal_ids) {
    if (reach.find(t) != reach.find(terminal_ids.front())) {
      return std::unexpected(failed("minimum Steiner tree is undefined: mandatory terminals are disconnected"));
    }
  }
  // The include/exclude search on an explicit stack: one frame per decided candidate, so the
  // depth (at most 4097) never reaches the call stack.
  struct Frame {
    uint64_t index;
    double cost;
    uint8_t stage;  // 0: enter, 1: exclusion done, 2: inclusion done
  };
  std::vector<Frame> stack = {{0, 0.0, 0}};
  // Each child frame has an index one higher than its parent, up to candidates.size(), so there
  // are never more frames than this and push_back doesn't move the frame that the reference points
  // to.
  stack.reserve(candidates.size() + 1);
  KW_ASSIGN_OR_RETURN(auto path, reserved_buffer<uint64_t>(candidates.size(),
                                                           "minimum Steiner search path",
                                                           kExceedsMemory));
  std::optional<std::vector<SteinerEdge>> best;
  double best_cost = 0.0;
  bool cost_overflowed = false;
  KW_ASSIGN_OR_RETURN(auto sets, DisjointSets::make(k, "minimum Steiner disjoint set"));
  KW_ASSIGN_OR_RETURN(auto used, filled_buffer<uint8_t>(k, 0, "minimum Steiner used-node flags",
                                                        kExceedsMemory));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // Both branches are done, so the candidate that this frame put on the path is taken off again.
    if (frame.stage == 2) {
      path.pop_back();
      stack.pop_back();
      continue;
    }
    // The exclusion branch has finished and left path as it was, so the candidate can now be
    // included. On overflow nothing has been pushed to path yet, so dropping the frame is enough.
    if (frame.stage == 1) {
      const double next_cost = frame.cost + candidates[frame.index].weight;
      if (!std::isfinite(next_cost)) {
        cost_overflowed = true;
        stack.pop_back();
        continue;
      }
      path.push_back(frame.index);
      frame.stage = 2;
      const uint64_t next = frame.index + 1;
      stack.push_back({next, next_cost, 0});
      continue;
    }
    // Only entering a frame is charged, not coming back to it. With two candidates and no pruning
    // there are seven entries: one at index 0, two at index 1 and four at index 2.
    if (context.is_cancelled()) return cancelled();
    if (auto st = context.charge_state_space(); !st) return std::unexpected(std::move(st).error());
    if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    sets.reset();
    std::fill(used.begin(), used.end(), 0);
    bool cyclic = false;
    for (const uint64_t c : path) {
      const auto [a, b] = ends[c];
      used[a] = used[b] = 1;
      if (sets.find(a) == sets.find(b)) {
        cyclic = true;
        break;
      }
      sets.unite(a, b);
    }
    // Adding edges can't remove a cycle, so the whole branch below is given up.
    if (cyclic) {
      stack.pop_back();
      continue;
    }
    const size_t root = sets.find(terminal_ids.front());
    bool complete = true;
    for (const size_t t : terminal_ids) complete = complete && sets.find(t) == root;
    // Joined terminals aren't enough: every used node must hang on the same root. With terminals A
    // and B, the edges A-B and C-D don't count as complete, since C and D form a piece of their
    // own.
    for (size_t v = 0; v < k && complete; ++v) complete = !used[v] || sets.find(v) == root;
    if (complete) {
      KW_ASSIGN_OR_RETURN(auto tree, reserved_buffer<SteinerEdge>(
                                         path.size(), "minimum Steiner result", kExceedsMemory));
      for (const uint64_t c : path) tree.push_back(candidates[c]);
      if (!best || better_tree(tree, frame.cost, *best, best_cost)) {
        best = std::move(tree);
        best_cost = frame.cost;
      }
      // Costs are not negative, so more edges could only make this tree dearer, or equally dear
      // with more edges.
      stack.pop_back();
      continue;
    }
    // An incomplete path needs at least one more edge. If the best tree costs 5 with three edges,
    // a path costing 5 with three edges can't win, but one with two edges goes on, because a third
    // edge of zero cost could still win on UUIDs.
    const bool dominated =
        best && (compare_total_f64(frame.cost, best_cost) > 0 ||
                 (compare_total_f64(frame.cost, best_cost) == 0 && path.size() >= best->size()));
    if (frame.index == candidates.size() || dominated) {
      stack.pop_back();
      continue;
    }
    frame.stage = 1;
    const Frame exclusion{frame.index + 1, frame.cost, 0};
    stack.push_back(exclusion);
  }
  // The terminals are known to be connected, so a search without a result means that inclusions
  // were dropped for overflow.
  if (!best) {
    return std::unexpected(failed(cost_overflowed
                                      ? "minimum Steiner tree total cost overflowed"
                                      : "minimum Steiner tree is undefined: mandatory terminals are disconnected"));
  }
  // Only the final tree is held to the row limit, because a larger one found earlier may have been
  // replaced.
  if (best->size() > limits.max_output_rows) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(best->size(), limits.max_output_rows));
  }
  return std::move(*best);
}

}  // namespace kw::algorithms
