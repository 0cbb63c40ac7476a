/*
 * Finds the tree containing all terminals that minimises its edge costs plus the prizes of the
 * nodes it leaves out, by trying every subset of the candidate edges. prize_steiner_tree sorts and
 * checks nodes, prizes, terminals and edges, turning prizes and costs into doubles through
 * convert_numeric_value. It then counts a bit mask through all subsets, skips those that aren't a
 * single tree, and keeps the best of the rest. The sorted order ties the steps together: a prize
 * is matched to its node by position, and a candidate's index ranks its edge UUID.
 */
#include "algorithms/paths/steiner_prize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <string>

#include "algorithms/framework/labelled_allocation.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

struct PrizeCandidate {
  SteinerEdge edge;
  size_t source_id;  // compact ids, in the edge's own direction
  size_t target_id;
};

}  // namespace

// Rejects null, non-numeric, negative, infinite and NaN values, with the label in the message.
// Integers become the nearest double, so above 2^53 neighbouring values can merge:
// 9007199254740993 becomes 9007199254740992.
AlgoResult<double> convert_numeric_value(const NumericValue& value, std::string_view label) {
  if (std::holds_alternative<NumericNull>(value)) {
    return std::unexpected(failed(std::string(label) + " is null"));
  }
  if (std::holds_alternative<NotNumeric>(value)) {
    return std::unexpected(failed(std::string(label) + " is not numeric"));
  }
  double number = 0.0;
  if (const auto* d = std::get_if<double>(&value)) number = *d;
  if (const auto* i = std::get_if<int64_t>(&value)) number = static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&value)) number = static_cast<double>(*u);
  if (!std::isfinite(number) || number < 0.0) {
    return std::unexpected(failed(std::string(label) + " must be finite and nonnegative"));
  }
  return number;
}

// Take terminal A, a node B with prize 5 and an edge A-B. At edge cost 3 the empty subset scores 5
// and the edge scores 3, so the edge is chosen. At edge cost 5 both score 5, and the empty tree
// wins because it has fewer edges.
AlgoResult<std::vector<SteinerEdge>> prize_steiner_tree(const std::vector<UuidBytes>& node_uuids,
                                                        const std::vector<PrizeEntry>& prizes,
                                                        const std::vector<FlowEdge>& edges,
                                                        const std::vector<UuidBytes>& terminals,
                                                        bool directed,
                                                        const AlgorithmExecutionContext& context) {
  const auto cancelled = [] { return std::unexpected(AlgorithmError::cancelled()); };
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (directed) return std::unexpected(failed("prize-collecting Steiner tree requires an undirected graph"));
  // A single terminal is enough, and the result may then be empty, since one node without edges is
  // already a tree.
  if (terminals.empty()) return std::unexpected(failed("prize-collecting Steiner tree requires at least one terminal"));
  KW_ASSIGN_OR_RETURN(auto nodes, copied_buffer(node_uuids, "prize Steiner nodes", kExceedsMemory));
  std::sort(nodes.begin(), nodes.end(), uuid_bytes_less);
  if (std::adjacent_find(nodes.begin(), nodes.end()) != nodes.end()) {
    return std::unexpected(failed("prize Steiner node UUIDs must be unique"));
  }
  KW_ASSIGN_OR_RETURN(auto sorted_prizes, copied_buffer(prizes, "prize Steiner prize mapping", kExceedsMemory));
  std::sort(sorted_prizes.begin(), sorted_prizes.end(),
            [](const PrizeEntry& a, const PrizeEntry& b) {
              return uuid_bytes_less(a.node_uuid, b.node_uuid);
            });
  for (size_t i = 1; i < sorted_prizes.size(); ++i) {
    if (sorted_prizes[i - 1].node_uuid == sorted_prizes[i].node_uuid) {
      return std::unexpected(failed("prize Steiner prize UUIDs must be unique"));
    }
  }
  // With both lists sorted and free of duplicates, equal length and equality at each position
  // prove that there is exactly one prize per node. The same alignment lets prize[i] belong to
  // nodes[i] below.
  bool matching = sorted_prizes.size() == nodes.size();
  for (size_t i = 0; matching && i < nodes.size(); ++i) matching = sorted_prizes[i].node_uuid == nodes[i];
  if (!matching) return std::unexpected(failed("prize Steiner requires exactly one prize for every selected node"));
  KW_ASSIGN_OR_RETURN(auto prize, filled_buffer<double>(nodes.size(), 0.0, "prize Steiner prizes", kExceedsMemory));
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (context.is_cancelled()) return cancelled();
    auto value = convert_numeric_value(sorted_prizes[i].prize, "prize Steiner prize");
    if (!value) return std::unexpected(std::move(value).error());
    prize[i] = *value;
  }
  const auto index_of = [&](const UuidBytes& uuid) -> std::optional<size_t> {
    const auto it = std::lower_bound(nodes.begin(), nodes.end(), uuid, uuid_bytes_less);
    if (it == nodes.end() || *it != uuid) return std::nullopt;
    return static_cast<size_t>(it - nodes.begin());
  };
  KW_ASSIGN_OR_RETURN(auto distinct, copied_buffer(terminals, "prize Steiner terminals", kExceedsMemory));
  std::sort(distinct.begin(), distinct.end(), uuid_bytes_less);
  // A terminal given twice is merged here and not treated as an error.
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  KW_ASSIGN_OR_RETURN(auto terminal_index,
                      reserved_buffer<size_t>(distinct.size(), "prize Steiner terminals", kExceedsMemory));
  KW_ASSIGN_OR_RETURN(auto is_terminal,
                      filled_buffer<uint8_t>(nodes.size(), 0, "prize Steiner terminals", kExceedsMemory));
  for (const auto& t : distinct) {
    if (context.is_cancelled()) return cancelled();
    const auto i = index_of(t);
    if (!i) return std::unexpected(failed("prize Steiner terminal is outside node selection"));
    terminal_index.push_back(*i);
    is_terminal[*i] = 1;
  }
  KW_ASSIGN_OR_RETURN(auto sorted_edges, copied_buffer(edges, "prize Steiner edges", kExceedsMemory));
  // Fixes the meaning of the mask bits: candidates keep this order, so a lower bit stands for a
  // smaller edge UUID.
  std::sort(sorted_edges.begin(), sorted_edges.end(), [](const FlowEdge& a, const FlowEdge& b) {
    return uuid_bytes_less(a.edge_uuid, b.edge_uuid);
  });
  for (size_t i = 1; i < sorted_edges.size(); ++i) {
    if (sorted_edges[i - 1].edge_uuid == sorted_edges[i].edge_uuid) {
      return std::unexpected(failed("prize Steiner edge UUIDs must be unique"));
    }
  }
  const auto& limits = context.limits();
  if (nodes.size() > limits.max_nodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(nodes.size(), limits.max_nodes));
  }
  // Every edge counts twice here, self-loops included, because they are only filtered out later.
  const uint64_t doubled = 2 * static_cast<uint64_t>(sorted_edges.size());
  if (doubled > limits.max_edges) return std::unexpected(AlgorithmError::edge_limit_exceeded(doubled, limits.max_edges));
  // Subsets only touch candidate endpoints and terminals: their connectivity is kept over
  // compact ids for those alone.
  std::vector<size_t> compact(nodes.size(), SIZE_MAX);
  std::vector<size_t> node_of_id;
  // Ids are given in order of first use, terminals first, and the size of node_of_id is the next
  // free id. A node that keeps SIZE_MAX touches no candidate and is no terminal, so it can't be in
  // any tree.
  const auto compact_of = [&](size_t i) {
    if (compact[i] == SIZE_MAX) {
      compact[i] = node_of_id.size();
      node_of_id.push_back(i);
    }
    return compact[i];
  };
  std::vector<size_t> terminal_ids;
  for (const size_t t : terminal_index) terminal_ids.push_back(compact_of(t));
  std::vector<PrizeCandidate> candidates;
  KW_TRY(reserve_labelled(candidates, sorted_edges.size(), "prize Steiner edges", kExceedsMemory));
  for (const auto& e : sorted_edges) {
    if (context.is_cancelled()) return cancelled();
    const auto a = index_of(e.source_uuid);
    const auto b = index_of(e.target_uuid);
    if (!a || !b) return std::unexpected(failed("prize Steiner edge endpoint is outside node selection"));
    auto cost = convert_numeric_value(NumericValue(e.capacity), "prize Steiner edge cost");
    if (!cost) return std::unexpected(std::move(cost).error());
    // Comes after the endpoint and cost checks, so an invalid self-loop still fails the run. A
    // valid one is dropped and doesn't double the number of subsets.
    if (*a == *b) continue;
    const bool ordered = uuid_bytes_less(e.source_uuid, e.target_uuid);
    candidates.push_back({{e.edge_uuid, ordered ? e.source_uuid : e.target_uuid,
                           ordered ? e.target_uuid : e.source_uuid, *cost},
                          compact_of(*a), compact_of(*b)});
  }
  const uint64_t k = candidates.size();
  // Shifting a 64-bit value by 64 or more is undefined, so this test must come before the shift.
  // The largest k let through, 63, gives 2^63, which still fits.
  if (k >= 64) return std::unexpected(AlgorithmError::state_space_counter_overflow());
  if (context.is_cancelled()) return cancelled();
  const uint64_t subsets = uint64_t{1} << k;
  // The full number of subsets is known in advance, so a search that is too big is refused before
  // it starts: 20 candidates already mean 1048576 subsets.
  if (subsets > limits.max_state_space) {
    return std::unexpected(AlgorithmError::state_space_limit_exceeded(subsets, limits.max_state_space));
  }
  const size_t ids = node_of_id.size();
  KW_ASSIGN_OR_RETURN(auto parent,
                      filled_buffer<size_t>(ids, 0, "prize Steiner connectivity", kExceedsMemory));
  KW_ASSIGN_OR_RETURN(auto flagged,
                      filled_buffer<uint8_t>(ids, 0, "prize Steiner selected nodes", kExceedsMemory));
  // Works on the shared parent array, which is reset for each mask, and shortens chains as it
  // walks.
  const auto find = [&](size_t v) {
    while (parent[v] != v) {
      parent[v] = parent[parent[v]];
      v = parent[v];
    }
    return v;
  };
  std::optional<std::vector<uint64_t>> best;
  double best_objective = 0.0;
  bool connected_seen = false;
  KW_ASSIGN_OR_RETURN(auto subset, reserved_buffer<uint64_t>(k, "prize Steiner subset", kExceedsMemory));
  // The prize sum walks every node of the graph once per tree: one unit of the shared budget
  // per 4096 of those steps, so large graphs cannot run unaccounted.
  uint64_t node_steps = 0;
  for (uint64_t mask = 0; mask < subsets; ++mask) {
    if (context.is_cancelled()) return cancelled();
    if (auto st = context.charge_state_space(); !st) return std::unexpected(std::move(st).error());
    subset.clear();
    // Collects the set bits from low to high, so subset is ascending: mask 5 gives candidates 0
    // and 2.
    for (uint64_t c = 0; c < k; ++c) {
      if (mask & (uint64_t{1} << c)) subset.push_back(c);
    }
    for (size_t v = 0; v < ids; ++v) parent[v] = v;
    std::fill(flagged.begin(), flagged.end(), 0);
    // Terminals are flagged even when no chosen edge touches them, so a subset that misses one
    // fails the single-root test below.
    for (const size_t t : terminal_ids) flagged[t] = 1;
    double sum = 0.0;
    bool cyclic = false;
    for (const uint64_t c : subset) {
      const auto& cand = candidates[c];
      flagged[cand.source_id] = flagged[cand.target_id] = 1;
      const size_t a = find(cand.source_id);
      const size_t b = find(cand.target_id);
      if (a == b) {
        cyclic = true;
        break;
      }
      parent[b] = a;
      // After an overflow the loop still runs on, because the subset must be tested for cycles and
      // connection before connected_seen may be set.
      if (std::isfinite(sum)) sum += cand.edge.weight;
    }
    if (cyclic) continue;
    const size_t root = find(terminal_ids.front());
    bool one_tree = true;
    // Without cycles, a common root for all flagged nodes means that the subset is exactly one
    // tree holding every terminal. Separate extra pieces are rejected here.
    for (size_t v = 0; v < ids && one_tree; ++v) one_tree = !flagged[v] || find(v) == root;
    if (!one_tree) continue;
    for (size_t i = 0; i < nodes.size(); ++i) {
      // The counter isn't reset between masks, so small graphs pay as well: with 1000 nodes the
      // first unit falls due during the fifth tree.
      if (++node_steps % 4096 == 0) {
        if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
      }
      const bool in_tree = compact[i] != SIZE_MAX && flagged[compact[i]];
      if (in_tree || is_terminal[i]) continue;
      // A node outside the tree adds its prize to the objective as the penalty for leaving it out.
      if (std::isfinite(sum)) sum += prize[i];
    }
    // Set before the finiteness test, so that the error at the end can tell an overflowing
    // objective from terminals that no subset connects.
    connected_seen = true;
    if (!std::isfinite(sum)) continue;
    // The first valid tree is always taken. After that a lower objective wins, then fewer edges,
    // and a full tie keeps the tree found earlier.
    bool better = !best;
    if (!better) {
      const auto c = compare_total_f64(sum, best_objective);
      if (c != 0) {
        better = c < 0;
      } else if (subset.size() != best->size()) {
        better = subset.size() < best->size();
      } else {
        // Candidates ascend by edge UUID, so comparing indexes compares the UUID lists.
        better = subset < *best;
      }
    }
    if (better) {
      best = subset;
      best_objective = sum;
    }
  }
  if (!best) {
    return std::unexpected(failed(connected_seen ? "prize Steiner objective is not finite"
                                                 : "prize Steiner terminals are unreachable"));
  }
  // Applies to the winner only, so larger trees met on the way don't fail the run.
  if (best->size() > limits.max_output_rows) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(best->size(), limits.max_output_rows));
  }
  KW_ASSIGN_OR_RETURN(auto out,
                      reserved_buffer<SteinerEdge>(best->size(), "prize Steiner result", kExceedsMemory));
  // The indexes in best ascend, so the edges are returned in ascending UUID order.
  for (const uint64_t c : *best) out.push_back(candidates[c].edge);
  return out;
}

}  // namespace kw::algorithms
