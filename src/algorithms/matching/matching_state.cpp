/*
 * Sets up, advances and checks the state that the matching search works on: duals, mates, tree
 * labels, the queue of outer vertices and the blossom forest. initialize and begin_stage both end
 * by making roots through make_root and enqueue_outer; the first gives all vertices one starting
 * dual, while the second keeps the duals and mates reached so far. The checks only read, and
 * verify_certificate combines them with edge_slack to prove a finished matching optimal.
 */
#include "algorithms/matching/matching_state.h"

#include <algorithm>
#include <cmath>

namespace kw::algorithms {

// Returns the position in the list, not the edge index, and accepts the endpoints in either order.
// The list must be ascending by index.
std::optional<size_t> find_matching_edge(std::span<const MatchingEdge> edges, uint64_t index,
                                         uint64_t a, uint64_t b) {
  const auto it = std::lower_bound(
      edges.begin(), edges.end(), index,
      [](const MatchingEdge& e, uint64_t k) { return e.index < k; });
  if (it == edges.end() || it->index != index) return std::nullopt;
  if (!((it->u == a && it->v == b) || (it->u == b && it->v == a))) return std::nullopt;
  return static_cast<size_t>(it - edges.begin());
}

AlgoResult<MatchingState> MatchingState::initialize(uint64_t n,
                                                    std::span<const MatchingEdge> edges) {
  // Starts at zero, so with no edges or only negative weights the duals begin at zero and not
  // below.
  MatchingObjective largest;
  for (const MatchingEdge& edge : edges) {
    if (edge.u >= n || edge.v >= n) return std::unexpected(failed(kMatchingVertexBounds));
    KW_ASSIGN_OR_RETURN(auto objective, MatchingObjective::for_edge(edge.index, edge.weight));
    if (objective >= largest) largest = std::move(objective);
  }
  MatchingState state;
  state.forest_ = BlossomForest(n);
  state.vertices_.resize(n);
  // With the largest edge value as dual everywhere, no slack starts negative. For weights 3 and 5
  // the duals are 5, and the slacks in the weight part are 5 + 5 - 6 = 4 and 5 + 5 - 10 = 0.
  for (MatchingVertex& record : state.vertices_) record.dual = largest;
  // Must be sized before the loop, because make_root reaches enqueue_outer, which indexes it.
  state.queued_.assign(n, false);
  state.queue_.reserve(n);
  for (uint64_t v = 0; v < n; ++v) {
    if (state.vertices_[v].mate) continue;
    // A root stands for its whole item: it must be the item's base, with no mate leaving it.
    KW_ASSIGN_OR_RETURN(const uint64_t base, state.forest_.top_level_base(v));
    KW_ASSIGN_OR_RETURN(const auto crossing, state.crossing_mate(v));
    if (base != v || crossing) {
      return std::unexpected(failed("alternating root must be an exposed representative"));
    }
    KW_TRY(state.make_root(v));
  }
  KW_TRY(state.check_consistency());
  return state;
}

AlgoStatus MatchingState::make_root(uint64_t v) {
  if (v >= vertices_.size()) return std::unexpected(failed(kMatchingVertexBounds));
  MatchingVertex& record = vertices_[v];
  if (record.label != VertexLabel::kUnlabeled) {
    return std::unexpected(failed("alternating root must be free and unlabeled"));
  }
  record.label = VertexLabel::kOuter;
  record.root = v;
  return enqueue_outer(v);
}

AlgoStatus MatchingState::enqueue_outer(uint64_t v) {
  if (v >= vertices_.size()) return std::unexpected(failed(kMatchingVertexBounds));
  // The flag keeps a vertex from entering the queue twice; check_consistency rejects duplicates.
  if (!queued_[v]) {
    queued_[v] = true;
    queue_.push_back(v);
  }
  return {};
}

// Finds the one matched edge that leaves the top-level item represented by a. The result is empty
// if the item is exposed or if a is inside a blossom without being its base.
AlgoResult<std::optional<CrossingMate>> MatchingState::crossing_mate(uint64_t a) const {
  if (a >= vertices_.size()) return std::unexpected(failed(kMatchingVertexBounds));
  // Only the leaves of a's own top-level item can have a as representative.
  const auto& owner = forest_.owner()[a];
  std::vector<uint64_t> members;
  if (!owner) {
    members.push_back(a);
  } else {
    const Blossom& b = forest_.blossoms()[*owner];
    if (b.base != a) return std::optional<CrossingMate>();
    members = b.leaves;
    std::sort(members.begin(), members.end());
  }
  std::optional<CrossingMate> found;
  for (uint64_t i : members) {
    const auto& mate = vertices_[i].mate;
    if (!mate) continue;
    KW_ASSIGN_OR_RETURN(const uint64_t rw, forest_.top_level_base(mate->vertex));
    // A mate with the same representative lies in the same item, so that edge does not cross.
    if (rw == a) continue;
    if (found) return std::unexpected(failed("alternating blossom has multiple crossing mates"));
    found = CrossingMate{i, mate->vertex, mate->edge};
  }
  return found;
}

std::vector<std::optional<uint64_t>> MatchingState::mate_vertices() const {
  std::vector<std::optional<uint64_t>> out(vertices_.size());
  for (size_t v = 0; v < vertices_.size(); ++v) {
    if (vertices_[v].mate) out[v] = vertices_[v].mate->vertex;
  }
  return out;
}

// Drops all trees after an augmentation and starts new ones from the items that are still exposed.
// Duals and mates are left alone.
AlgoStatus MatchingState::begin_stage() {
  const uint64_t n = vertices_.size();
  queue_.clear();
  std::fill(queued_.begin(), queued_.end(), false);
  for (MatchingVertex& record : vertices_) {
    record.label = VertexLabel::kUnlabeled;
    record.parent.reset();
    record.root.reset();
  }
  KW_TRY(forest_.expand_loose_zero_blossoms(mate_vertices()));
  // Read only after the expansion, which can change which vertex stands for an item.
  std::vector<uint64_t> rep(n);
  for (uint64_t v = 0; v < n; ++v) {
    KW_ASSIGN_OR_RETURN(rep[v], forest_.top_level_base(v));
  }
  std::vector<bool> matched(n, false);
  for (uint64_t j = 0; j < n; ++j) {
    const auto& mate = vertices_[j].mate;
    if (!mate) continue;
    if (mate->vertex >= n) return std::unexpected(failed(kMatchingVertexBounds));
    // Only edges between different items count. If 0 is the free base of a blossom with 1 and 2
    // matched to each other, the item remains unmatched and 0 alone becomes a root.
    if (rep[j] != rep[mate->vertex]) matched[rep[j]] = true;
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (rep[i] == i && !matched[i]) KW_TRY(make_root(i));
  }
  return {};
}

// Computes dual(u) + dual(v) - 2w plus the forest's dual sum for the pair. The weight is
// subtracted twice because duals are kept at double scale: duals 4 and 3 with weight 3 and no
// blossom part leave 1.
AlgoResult<MatchingObjective> MatchingState::edge_slack(const MatchingEdge& edge) const {
  if (edge.u >= vertices_.size() || edge.v >= vertices_.size()) {
    return std::unexpected(failed(kMatchingVertexBounds));
  }
  if (!std::isfinite(edge.weight)) {
    return std::unexpected(failed("matching slack requires finite weight"));
  }
  KW_ASSIGN_OR_RETURN(const auto w, MatchingObjective::for_edge(edge.index, edge.weight));
  MatchingObjective slack = vertices_[edge.u].dual;
  slack.add_assign(vertices_[edge.v].dual);
  slack.subtract_assign(w);
  slack.subtract_assign(w);
  KW_ASSIGN_OR_RETURN(const auto z, forest_.dual_sum(edge.u, edge.v));
  slack.add_assign(z);
  return slack;
}

AlgoStatus MatchingState::check_consistency() const {
  const uint64_t n = vertices_.size();
  std::vector<bool> seen(n, false);
  for (uint64_t v : queue_) {
    if (v >= n) return std::unexpected(failed(kMatchingVertexBounds));
    if (seen[v] || !queued_[v] || vertices_[v].label != VertexLabel::kOuter) {
      return std::unexpected(failed("alternating outer queue is inconsistent"));
    }
    seen[v] = true;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const MatchingVertex& record = vertices_[i];
    // Catches a flag left set for a vertex that is not in the queue.
    if (queued_[i] != seen[i]) {
      return std::unexpected(failed("alternating queue membership is inconsistent"));
    }
    if (record.mate) {
      const uint64_t w = record.mate->vertex;
      if (w >= n || vertices_[w].mate != MatchingLink{i, record.mate->edge}) {
        return std::unexpected(failed("matching mate relation must be symmetric"));
      }
    }
    // An unlabeled vertex has neither parent nor root, an outer one needs a root but may lack a
    // parent, as tree roots do, and an inner one needs both.
    const bool agree = record.label == VertexLabel::kUnlabeled
                           ? !record.parent && !record.root
                       : record.label == VertexLabel::kOuter ? record.root.has_value()
                                                             : record.parent && record.root;
    if (!agree) return std::unexpected(failed("alternating label, parent, and root disagree"));
  }
  return {};
}

AlgoResult<MatchedTotal> matched_objective_and_edges(std::span<const MatchingVertex> vertices,
                                                     std::span<const MatchingEdge> edges) {
  MatchedTotal out;
  for (uint64_t j = 0; j < vertices.size(); ++j) {
    const auto& mate = vertices[j].mate;
    // Each pair is counted once, from its lower vertex.
    if (!mate || mate->vertex < j) continue;
    const auto at = find_matching_edge(edges, mate->edge, j, mate->vertex);
    if (!at) return std::unexpected(failed("matched edge identity is absent"));
    KW_ASSIGN_OR_RETURN(const auto w,
                        MatchingObjective::for_edge(mate->edge, edges[*at].weight));
    out.total.add_assign(w);
    out.edges.push_back(mate->edge);
  }
  std::sort(out.edges.begin(), out.edges.end());
  return out;
}

// Checks the optimality conditions: no negative slack, zero slack on matched edges and zero dual
// on exposed vertices. The blossom conditions are left to the forest.
AlgoStatus MatchingState::verify_certificate(std::span<const MatchingEdge> edges) const {
  KW_TRY(check_consistency());
  // Called for its check that each mate names a listed edge with the right endpoints; the total is
  // not used.
  KW_TRY(matched_objective_and_edges(vertices_, edges));
  for (const MatchingEdge& edge : edges) {
    if (!std::isfinite(edge.weight)) {
      return std::unexpected(failed("optimality certificate weights must be finite"));
    }
    KW_ASSIGN_OR_RETURN(const auto slack, edge_slack(edge));
    if (slack < MatchingObjective()) {
      return std::unexpected(failed("matching dual certificate is infeasible"));
    }
    const bool matched = vertices_[edge.u].mate == MatchingLink{edge.v, edge.index} ||
                         vertices_[edge.v].mate == MatchingLink{edge.u, edge.index};
    if (matched && !slack.is_zero()) {
      return std::unexpected(failed("matched edges must be dual-tight"));
    }
  }
  for (const MatchingVertex& record : vertices_) {
    if (!record.mate && !record.dual.is_zero()) {
      return std::unexpected(failed("exposed vertices must have zero dual"));
    }
  }
  return forest_.verify_certificate(mate_vertices());
}

}  // namespace kw::algorithms
