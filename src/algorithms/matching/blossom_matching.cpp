// The main loop of the blossom search: every pass takes the tight edge of smallest index that
// leaves an outer item, or else moves the duals by the largest exact step that keeps them
// feasible; the run ends with the optimality certificate.
#include <algorithm>

#include "algorithms/framework/checked_arithmetic.h"
#include "algorithms/matching/matching_search.h"
#include "algorithms/matching/matching_search_operations.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kEdgeScanStride = 4'096;

}  // namespace

// Fills the arrays that later scans read and takes the starting slacks from the state. They run
// parallel to edges_: position p stands for edges_[p], not for an edge index.
AlgoStatus MatchingSearch::prepare() {
  const uint64_t n = s_.vertices_.size();
  if (s_.forest_.vertex_count() != n) {
    return std::unexpected(failed("blossom vertex index is out of bounds"));
  }
  const size_t m = edges_.size();
  twice_objective_.clear();
  twice_objective_.reserve(m);
  slack_weight_.assign(m, DyadicNumber());
  slack_count_.assign(m, DyadicNumber());
  tight_flag_.assign(m, false);
  tight_.clear();
  for (size_t p = 0; p < m; ++p) {
    const MatchingEdge& e = edges_[p];
    if (e.u >= n || e.v >= n || e.u == e.v) {
      return std::unexpected(failed("matching vertex index is out of bounds"));
    }
    // Edges are looked up by index, so the list must ascend by it.
    if (p > 0 && edges_[p - 1].index >= e.index) {
      return std::unexpected(failed("matched edge identity is absent"));
    }
    KW_ASSIGN_OR_RETURN(auto twice, MatchingObjective::for_edge(e.index, e.weight));
    // Slacks are measured against twice the edge objective, so the doubled value is stored once
    // and full_slack subtracts it as it is.
    twice.add_assign(twice);
    twice_objective_.push_back(std::move(twice));
    KW_ASSIGN_OR_RETURN(const auto slack, s_.edge_slack(e));
    slack_weight_[p] = slack.weight();
    slack_count_[p] = slack.count();
    if (slack.is_zero()) {
      tight_flag_[p] = true;
      // Positions are appended in ascending order and edge indexes ascend with them, so the first
      // usable entry of tight_ is also the one of smallest index.
      tight_.push_back(p);
    }
  }
  refresh_structure();
  return {};
}

// Rebuilds the whole slack from the current duals. The cached weight and count parts are shifted
// by dual_update instead; this is the fallback when those two cannot decide.
MatchingObjective MatchingSearch::full_slack(size_t p) const {
  const MatchingEdge& e = edges_[p];
  MatchingObjective out = s_.vertices_[e.u].dual;
  out.add_assign(s_.vertices_[e.v].dual);
  out.subtract_assign(twice_objective_[p]);
  // Only a blossom holding both ends adds to a slack; ends in different items share none.
  if (rep_[e.u] == rep_[e.v]) {
    if (const auto z = s_.forest_.dual_sum(e.u, e.v)) out.add_assign(*z);
  }
  return out;
}

// Compares part by part, most significant first. Weight 0 and count -1 give -1 without building
// the full slack; if both are zero, the rest of the objective decides.
int MatchingSearch::slack_sign(size_t p) const {
  if (const int8_t s = slack_weight_[p].sign(); s != 0) return s;
  if (const int8_t s = slack_count_[p].sign(); s != 0) return s;
  const auto c = full_slack(p) <=> MatchingObjective();
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool MatchingSearch::slack_less(size_t p, const MatchingObjective& x) const {
  if (const auto c = slack_weight_[p] <=> x.weight(); c != 0) return c < 0;
  if (const auto c = slack_count_[p] <=> x.count(); c != 0) return c < 0;
  return full_slack(p) < x;
}

// Every scan visits all edges; the edges that are not tight end their visit at once, so only
// the tight ones are looked at, and the visits are counted all the same.
AlgoStatus MatchingSearch::count_edge_visits() {
  if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const uint64_t after = saturating_add(steps_, edges_.size());
  // Charges one checkpoint per multiple of the stride crossed. With steps_ at 4,000 and 200 edges,
  // after is 4,200, and 4,200 / 4,096 - 4,000 / 4,096 gives 1 charge.
  for (uint64_t charges = after / kEdgeScanStride - steps_ / kEdgeScanStride; charges > 0;
       --charges) {
    KW_TRY(context_.checkpoint());
  }
  steps_ = after;
  return {};
}

// Labels are read at the representatives, since a blossom is labelled as one item. An empty result
// tells the caller that no tight edge is usable under the current labels.
AlgoResult<std::optional<MatchingAction>> MatchingSearch::select_tight_action() {
  KW_TRY(count_edge_visits());
  const auto& vertices = s_.vertices_;
  for (uint64_t p : tight_) {
    const MatchingEdge& e = edges_[p];
    const uint64_t ru = rep_[e.u];
    const uint64_t rv = rep_[e.v];
    if (ru == rv) continue;
    // The link holds the edge index as well as the vertex, so a parallel edge between two mates is
    // not mistaken for the matched one.
    if (vertices[e.u].mate == MatchingLink{e.v, e.index} ||
        vertices[e.v].mate == MatchingLink{e.u, e.index}) {
      continue;
    }
    const VertexLabel lu = vertices[ru].label;
    const VertexLabel lv = vertices[rv].label;
    MatchingAction action;
    action.edge = e.index;
    // With two outer ends, u becomes the outer side. An inner end on either side rules the edge
    // out, as do two unlabelled ends.
    if (lu == VertexLabel::kOuter && lv != VertexLabel::kInner) {
      action.outer = e.u;
      action.other = e.v;
    } else if (lu == VertexLabel::kUnlabeled && lv == VertexLabel::kOuter) {
      action.outer = e.v;
      action.other = e.u;
    } else {
      continue;
    }
    const uint64_t ro = rep_[action.outer];
    const uint64_t rt = rep_[action.other];
    if (vertices[rt].label == VertexLabel::kUnlabeled) {
      action.kind = MatchingAction::Kind::kGrow;
    } else {
      // Both items are outer here. A shared root means the edge closes an odd cycle in one tree;
      // different roots mean it joins two trees into an augmenting path.
      action.kind = vertices[ro].root == vertices[rt].root ? MatchingAction::Kind::kShrink
                                                           : MatchingAction::Kind::kAugment;
    }
    return std::optional<MatchingAction>(action);
  }
  return std::optional<MatchingAction>();
}

AlgoStatus MatchingSearch::perform(const MatchingAction& action) {
  switch (action.kind) {
    case MatchingAction::Kind::kGrow:
      return grow(action);
    case MatchingAction::Kind::kShrink:
      return shrink(action);
    case MatchingAction::Kind::kAugment:
      return augment(action);
  }
  return {};
}

// Chooses delta, moves the duals, carries the change into the cached slacks, then looks for an
// action. The slack stage needs labels and items as they stood before the move, so labels,
// owner_before and rep_before are copied first.
AlgoResult<MatchingSearch::Update> MatchingSearch::dual_update() {
  if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const uint64_t n = s_.vertices_.size();
  auto& vertices = s_.vertices_;
  std::vector<VertexLabel> labels(n);
  for (uint64_t v = 0; v < n; ++v) labels[v] = effective_label(v);

  const auto first_outer = std::find(labels.begin(), labels.end(), VertexLabel::kOuter);
  if (first_outer == labels.end()) {
    return std::unexpected(failed("dual update requires an outer vertex"));
  }
  const auto first = static_cast<size_t>(first_outer - labels.begin());
  // Outer vertex duals fall by delta, so the smallest of them is the first bound. The first outer
  // vertex supplies the starting value, hence the scan from first + 1.
  MatchingObjective delta =
      min_outer_vertex_dual(labels, vertices, first + 1, n, vertices[first].dual);
  KW_ASSIGN_OR_RETURN(const auto inner_half, s_.forest_.min_inner_half_dual(labels));
  // An inner blossom loses twice delta, so half its dual is the largest step it can take without
  // going negative.
  if (inner_half && *inner_half < delta) delta = *inner_half;
  MatchingObjective twice = delta;
  twice.add_assign(delta);

  KW_TRY(count_edge_visits());
  const MatchingObjective zero;
  for (size_t p = 0; p < edges_.size(); ++p) {
    const MatchingEdge& e = edges_[p];
    if (rep_[e.u] == rep_[e.v]) continue;
    // A slack whose weight and count parts are zero had its sign checked when it last moved.
    if (slack_weight_[p].sign() < 0 || (slack_weight_[p].is_zero() && slack_count_[p].sign() < 0)) {
      return std::unexpected(failed("dual update requires feasible input"));
    }
    const VertexLabel lu = labels[e.u];
    const VertexLabel lv = labels[e.v];
    if (lu == VertexLabel::kOuter && lv == VertexLabel::kOuter) {
      // Between two outer ends the slack falls by twice delta. With delta 4 and slack 6, 6 < 8
      // holds, so twice becomes 6 and delta 3, which makes this edge exactly tight.
      if (slack_less(p, twice)) {
        twice = full_slack(p);
        delta = twice;
        delta.halve();
      }
    } else if ((lu == VertexLabel::kOuter && lv == VertexLabel::kUnlabeled) ||
               (lu == VertexLabel::kUnlabeled && lv == VertexLabel::kOuter)) {
      // Here one end moves, so the slack falls by delta once. Other label pairs set no bound:
      // outer with inner cancels out, and the rest cannot shrink.
      if (slack_less(p, delta)) {
        delta = full_slack(p);
        twice = delta;
        twice.add_assign(delta);
      }
    }
  }
  if (delta < zero) {
    return std::unexpected(failed("dual update delta must be finite and nonnegative"));
  }

  // The blossoms whose dual moves, with their duals before the move.
  const std::vector<std::optional<uint64_t>> owner_before = s_.forest_.owner();
  std::vector<std::pair<uint64_t, MatchingObjective>> moved;
  for (const ForestNode& node : s_.forest_.top_level()) {
    if (node.kind != ForestNode::Kind::kBlossom) continue;
    const Blossom& b = s_.forest_.blossoms()[node.index];
    if (labels[b.base] != VertexLabel::kUnlabeled) moved.emplace_back(node.index, b.dual);
  }
  std::vector<uint64_t> expanded;
  KW_TRY(s_.forest_.update_duals(labels, delta, context_, expanded));

  for (uint64_t v = 0; v < n; ++v) {
    if (labels[v] == VertexLabel::kOuter) {
      vertices[v].dual.subtract_assign(delta);
      if (vertices[v].dual < zero) {
        return std::unexpected(failed("dual update would invalidate vertex duals"));
      }
    } else if (labels[v] == VertexLabel::kInner) {
      vertices[v].dual.add_assign(delta);
    }
  }

  // Slacks move by the change of both ends' duals, plus the change of the top-level blossom
  // holding both ends; every other blossom dual stayed as it was. An edge whose slack did not
  // move keeps its sign and tightness.
  struct Shift {
    DyadicNumber weight;
    DyadicNumber count;
  };
  const auto scaled = [&](int c) {
    MatchingObjective out;
    for (int i = 0; i < (c < 0 ? -c : c); ++i) {
      if (c < 0) {
        out.subtract_assign(delta);
      } else {
        out.add_assign(delta);
      }
    }
    return out;
  };
  // Slot c + 2 holds c times delta, so two outer ends (-1 - 1 + 2) use slot 0 for -2 delta. A zero
  // change leaves its slot empty, and such edges are skipped.
  std::optional<Shift> shifts[5];
  for (int c = -2; c <= 2; ++c) {
    const MatchingObjective x = scaled(c);
    // The test covers the whole objective. A change whose weight and count are both zero can still
    // be stored, which makes slack_sign check the edge again through full_slack.
    if (!x.is_zero()) shifts[c + 2] = Shift{x.weight(), x.count()};
  }
  const auto sign = [](VertexLabel l) {
    return l == VertexLabel::kOuter ? -1 : l == VertexLabel::kInner ? 1 : 0;
  };
  std::vector<std::optional<Shift>> inside_shift(s_.forest_.blossoms().size());
  for (const auto& [index, before] : moved) {
    MatchingObjective change = s_.forest_.blossoms()[index].dual;
    change.subtract_assign(before);
    // Both ends of an edge inside the item move alike, which adds twice the signed delta to the
    // blossom's own change. If the two cancel, no shift is stored.
    change.add_assign(scaled(2 * sign(labels[s_.forest_.blossoms()[index].base])));
    if (!change.is_zero()) inside_shift[index] = Shift{change.weight(), change.count()};
  }
  const std::vector<uint64_t> rep_before = rep_;
  // This must come before the loop, because slack_sign may call full_slack, which reads rep_. The
  // choice of shift still uses rep_before.
  refresh_structure();
  tight_.clear();
  for (size_t p = 0; p < edges_.size(); ++p) {
    const MatchingEdge& e = edges_[p];
    const auto& holder = owner_before[e.u];
    const std::optional<Shift>* shift = nullptr;
    if (rep_before[e.u] == rep_before[e.v] && holder) {
      shift = &inside_shift[*holder];
    } else {
      shift = &shifts[sign(labels[e.u]) + sign(labels[e.v]) + 2];
    }
    if (*shift) {
      slack_weight_[p].add_assign((*shift)->weight);
      slack_count_[p].add_assign((*shift)->count);
      const int s = slack_sign(p);
      if (s < 0) return std::unexpected(failed("dual update could not preserve feasibility"));
      tight_flag_[p] = s == 0;
    }
    if (tight_flag_[p]) tight_.push_back(p);
  }
  if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());

  // An expanded inner blossom needs no relabelling: the vertices of the path grow laid through
  // it keep their labels and stay queued, and its other vertices were never labelled.
  KW_ASSIGN_OR_RETURN(const auto action, select_tight_action());
  KW_TRY(s_.check_consistency());
  // The flag separates a real dual move from a zero one; without an action, run calls zero_step
  // only after a zero move.
  return Update{action, zero < delta};
}

// Decides what to do when there is neither an action nor a positive step. True means the search is
// finished, false that run should loop again.
AlgoResult<bool> MatchingSearch::zero_step() {
  const uint64_t n = s_.vertices_.size();
  auto& vertices = s_.vertices_;
  std::vector<bool> pruned(n, false);
  bool any = false;
  for (uint64_t v = 0; v < n; ++v) {
    // A tree root with a zero dual may stay unmatched in an optimal matching, so its whole tree
    // can be dropped from the search.
    if (vertices[v].root == v && vertices[v].dual.is_zero()) pruned[v] = any = true;
  }
  if (any) {
    std::vector<uint64_t> kept;
    // The queue is filtered before the labels are cleared, because the filter reads the roots that
    // the later loop resets.
    for (uint64_t v : s_.queue_) {
      const auto& root = vertices[v].root;
      if (!root) return std::unexpected(failed("queued alternating vertex must have a root"));
      if (*root >= n) return std::unexpected(failed("alternating root is out of bounds"));
      if (!pruned[*root]) kept.push_back(v);
    }
    std::fill(s_.queued_.begin(), s_.queued_.end(), false);
    for (uint64_t v : kept) s_.queued_[v] = true;
    s_.queue_ = std::move(kept);
    for (MatchingVertex& record : vertices) {
      if (!record.root) continue;
      if (*record.root >= n) return std::unexpected(failed("alternating root is out of bounds"));
      if (pruned[*record.root]) {
        record.label = VertexLabel::kUnlabeled;
        record.parent.reset();
        record.root.reset();
      }
    }
    restart_ = false;
    return false;
  }
  // A restart has already happened with no action, positive step or pruning since, so another one
  // would not help.
  if (restart_) return true;
  struct Labels {
    VertexLabel label;
    std::optional<MatchingLink> parent;
    std::optional<uint64_t> root;
    bool operator==(const Labels&) const = default;
  };
  const auto snapshot = [&] {
    std::vector<Labels> out;
    out.reserve(n);
    for (const MatchingVertex& record : vertices) {
      out.push_back({record.label, record.parent, record.root});
    }
    return out;
  };
  const auto labels_before = snapshot();
  const auto queue_before = s_.queue_;
  const auto queued_before = s_.queued_;
  KW_TRY(s_.begin_stage());
  refresh_structure();
  // If begin_stage reproduces the same labels and queue, nothing is left to try. Otherwise
  // restart_ records that this one restart has been spent.
  if (snapshot() == labels_before && s_.queue_ == queue_before && s_.queued_ == queued_before) {
    return true;
  }
  restart_ = true;
  return false;
}

// Returns positions within edges_, not edge indexes. An action, a positive dual step or a pruning
// clears restart_, so the search may restart again later.
AlgoResult<std::vector<uint64_t>> MatchingSearch::run() {
  KW_TRY(prepare());
  const uint64_t n = s_.vertices_.size();
  while (true) {
    KW_TRY(context_.checkpoint());
    bool outer = false;
    for (uint64_t v = 0; v < n && !outer; ++v) {
      outer = rep_[v] == v && s_.vertices_[v].label == VertexLabel::kOuter;
    }
    if (!outer) break;
    KW_ASSIGN_OR_RETURN(const auto action, select_tight_action());
    if (action) {
      KW_TRY(perform(*action));
      restart_ = false;
      continue;
    }
    KW_ASSIGN_OR_RETURN(const auto update, dual_update());
    if (update.action) {
      KW_TRY(perform(*update.action));
      restart_ = false;
      continue;
    }
    if (update.positive) {
      restart_ = false;
      continue;
    }
    KW_ASSIGN_OR_RETURN(const bool finished, zero_step());
    if (finished) break;
  }
  // The certificate is checked before the result is built, so a failed check returns an error and
  // no matching.
  KW_TRY(s_.verify_certificate(edges_));
  KW_ASSIGN_OR_RETURN(const auto matched, matched_objective_and_edges(s_.vertices_, edges_));
  std::vector<uint64_t> positions;
  positions.reserve(matched.edges.size());
  for (uint64_t index : matched.edges) {
    // The binary search relies on the ascending order that prepare enforces. With edge indexes 2,
    // 5 and 9, matched index 5 gives position 1.
    const auto it = std::lower_bound(
        edges_.begin(), edges_.end(), index,
        [](const MatchingEdge& e, uint64_t k) { return e.index < k; });
    positions.push_back(static_cast<uint64_t>(it - edges_.begin()));
  }
  return positions;
}

AlgoResult<std::vector<uint64_t>> MatchingState::solve(std::span<const MatchingEdge> edges,
                                                       const AlgorithmExecutionContext& context) {
  // The search runs on a copy that is moved back after success, so an error or a cancellation
  // leaves this state as it was.
  MatchingState work = *this;
  MatchingSearch search(work, edges, context);
  KW_ASSIGN_OR_RETURN(auto positions, search.run());
  *this = std::move(work);
  return positions;
}

}  // namespace kw::algorithms
