/*
 * Builds the starting state of an exact primal-dual matching and proves a finished one optimal.
 * initialize picks duals under which no edge has negative slack; edge_slack measures an edge
 * against the current duals and blossom nesting; verify_certificate calls it for each edge and
 * adds the complementary-slackness conditions, so a pass shows by linear programming duality that
 * no matching has a larger total objective. Vertices 0 to n − 1 and blossoms n to 2n − 1 share one
 * numbering, which indexes the dual, parent, children and base arrays alike.
 */
#include "algorithms/matching_state.h"

#include <algorithm>
#include <cmath>

namespace kw::algorithms {

namespace {

AlgorithmError failed(std::string_view message) {
  return AlgorithmError::execution_failed(std::string(message));
}

}  // namespace

AlgoResult<MatchingState> MatchingState::initialize(uint64_t n,
                                                    std::span<const MatchingEdge> edges) {
  MatchingObjective largest;
  for (const MatchingEdge& edge : edges) {
    if (edge.u >= n || edge.v >= n) return std::unexpected(failed("matching vertex index is out of bounds"));
    KW_ASSIGN_OR_RETURN(auto objective, MatchingObjective::for_edge(edge.index, edge.weight));
    // largest starts at zero, so an objective below zero cannot pull the duals negative. Giving
    // every vertex the maximum makes each slack 2·(largest − W) at least zero: with objectives 3
    // and 7 the duals are 7 and the slacks 8 and 0.
    if (objective >= largest) largest = std::move(objective);
  }
  MatchingState state;
  state.n_ = n;
  state.dual_.assign(2 * n, MatchingObjective());
  for (uint64_t v = 0; v < n; ++v) state.dual_[v] = largest;
  state.mate_.assign(n, -1);
  state.blossom_parent_.assign(2 * n, -1);
  state.blossom_children_.assign(2 * n, {});
  state.blossom_endpoints_.assign(2 * n, {});
  // A base of −1 marks a blossom slot as unused, and verify_certificate skips such slots.
  state.blossom_base_.assign(2 * n, -1);
  state.in_blossom_.resize(n);
  for (uint64_t v = 0; v < n; ++v) {
    state.blossom_base_[v] = static_cast<int64_t>(v);
    state.in_blossom_[v] = static_cast<int64_t>(v);
  }
  return state;
}

AlgoResult<MatchingObjective> MatchingState::edge_slack(const MatchingEdge& edge) const {
  if (edge.u >= n_ || edge.v >= n_) {
    return std::unexpected(failed("matching vertex index is out of bounds"));
  }
  if (!std::isfinite(edge.weight)) {
    return std::unexpected(failed("matching slack requires finite weight"));
  }
  KW_ASSIGN_OR_RETURN(auto w, MatchingObjective::for_edge(edge.index, edge.weight));
  MatchingObjective slack = dual_[edge.u];
  slack.add_assign(dual_[edge.v]);
  slack.subtract_assign(w);
  slack.subtract_assign(w);
  // The blossoms around u and around v, outermost first; their common prefix holds both.
  const auto chain = [&](int64_t x) {
    std::vector<int64_t> out{x};
    while (blossom_parent_[static_cast<size_t>(out.back())] != -1) {
      out.push_back(blossom_parent_[static_cast<size_t>(out.back())]);
    }
    std::reverse(out.begin(), out.end());
    return out;
  };
  const auto a = chain(static_cast<int64_t>(edge.u));
  const auto b = chain(static_cast<int64_t>(edge.v));
  // A blossom holding both ends sits at the same depth in both chains, so the walk stops at the
  // first difference. Vertex duals 4 and 5, W = 6 and one shared blossom of dual 1.5, added twice,
  // give 9 − 12 + 3 = 0: a tight edge.
  for (size_t i = 0; i < std::min(a.size(), b.size()) && a[i] == b[i]; ++i) {
    slack.add_assign(dual_[static_cast<size_t>(a[i])]);
    slack.add_assign(dual_[static_cast<size_t>(a[i])]);
  }
  return slack;
}

AlgoStatus MatchingState::verify_certificate(std::span<const MatchingEdge> edges) const {
  const MatchingObjective zero;
  for (uint64_t b = 0; b < 2 * n_; ++b) {
    if (b >= n_ && blossom_base_[b] < 0) continue;
    if (dual_[b] < zero) return std::unexpected(failed("matching duals must be non-negative"));
  }
  std::vector<int64_t> mate_vertex(n_, -1);
  for (uint64_t v = 0; v < n_; ++v) {
    const int64_t p = mate_[v];
    if (p < 0) continue;
    // A mate is an endpoint code, 2k for the u end of edge k and 2k + 1 for its v end: 7 means
    // edge 3, with the mate at v.
    const auto k = static_cast<size_t>(p / 2);
    if (k >= edges.size()) return std::unexpected(failed("matched edge identity is absent"));
    const MatchingEdge& e = edges[k];
    const uint64_t other = (p % 2 == 0) ? e.u : e.v;
    if ((e.u != v && e.v != v) || other == v) {
      return std::unexpected(failed("matching mate relation must be symmetric"));
    }
    mate_vertex[v] = static_cast<int64_t>(other);
  }
  for (uint64_t v = 0; v < n_; ++v) {
    if (mate_vertex[v] >= 0 && mate_vertex[static_cast<size_t>(mate_vertex[v])] !=
                                   static_cast<int64_t>(v)) {
      return std::unexpected(failed("matching mate relation must be symmetric"));
    }
  }
  for (size_t k = 0; k < edges.size(); ++k) {
    if (!std::isfinite(edges[k].weight)) {
      return std::unexpected(failed("optimality certificate weights must be finite"));
    }
    KW_ASSIGN_OR_RETURN(const auto slack, edge_slack(edges[k]));
    if (slack < zero) return std::unexpected(failed("matching dual certificate is infeasible"));
    // edge_slack has already rejected endpoints outside the state, so indexing mate_ by u stays in
    // range.
    const bool matched = mate_[edges[k].u] >= 0 && static_cast<size_t>(mate_[edges[k].u] / 2) == k;
    if (matched && !slack.is_zero()) {
      return std::unexpected(failed("matched edges must be dual-tight"));
    }
  }
  for (uint64_t v = 0; v < n_; ++v) {
    if (mate_[v] < 0 && !dual_[v].is_zero()) {
      return std::unexpected(failed("exposed vertices must have zero dual"));
    }
  }
  for (uint64_t b = n_; b < 2 * n_; ++b) {
    if (blossom_base_[b] < 0 || dual_[b].is_zero()) continue;
    std::vector<int64_t> leaves;
    std::vector<int64_t> stack{static_cast<int64_t>(b)};
    while (!stack.empty()) {
      const int64_t t = stack.back();
      stack.pop_back();
      if (t < static_cast<int64_t>(n_)) {
        leaves.push_back(t);
      } else {
        for (int64_t c : blossom_children_[static_cast<size_t>(t)]) stack.push_back(c);
      }
    }
    std::sort(leaves.begin(), leaves.end());
    uint64_t inside = 0;
    // Each pair matched inside is counted from both ends, hence the halving below. A blossom of 5
    // leaves needs (5 − 1) / 2 = 2 pairs, which leaves one vertex to be matched outside or
    // exposed.
    for (int64_t v : leaves) {
      const int64_t m = mate_vertex[static_cast<size_t>(v)];
      if (m >= 0 && std::binary_search(leaves.begin(), leaves.end(), m)) ++inside;
    }
    if (inside / 2 != (leaves.size() - 1) / 2) {
      return std::unexpected(failed("positive-dual blossom must have maximum internal cardinality"));
    }
  }
  return {};
}

}  // namespace kw::algorithms
