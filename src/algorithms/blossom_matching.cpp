// The primal-dual search of MatchingState::solve: alternating trees grown from exposed
// vertices, odd cycles shrunk into blossoms, dual steps chosen exactly, augmentations.
#include <algorithm>

#include "algorithms/matching_state.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kEdgeScanStride = 4'096;

AlgorithmError failed(std::string_view message) {
  return AlgorithmError::execution_failed(std::string(message));
}

// Python-style index into a cycle of length `size`.
size_t wrap(int64_t j, size_t size) {
  // The remainder keeps the sign of j, so the second addition and remainder bring negatives into
  // range: for size 5, -2 becomes 3. The size must not be zero.
  const auto s = static_cast<int64_t>(size);
  return static_cast<size_t>(((j % s) + s) % s);
}

}  // namespace

// One search over a fixed edge list, writing mates, duals and blossoms straight into the
// MatchingState. Ids 0 to n-1 are vertices and n to 2n-1 are blossoms, so per-item arrays have 2n
// slots. Edge k owns endpoint numbers 2k for u and 2k+1 for v; p / 2 recovers the edge and p ^ 1
// the opposite end.
class MatchingState::Search final {
 public:
  Search(MatchingState& state, std::span<const MatchingEdge> edges,
         const AlgorithmExecutionContext& context)
      : s_(state), edges_(edges), context_(context), n_(static_cast<int64_t>(state.n_)) {}

  AlgoStatus run();

 private:
  using Label = int8_t;

  int64_t endpoint(int64_t p) const {
    const MatchingEdge& e = edges_[static_cast<size_t>(p / 2)];
    return static_cast<int64_t>(p % 2 == 0 ? e.u : e.v);
  }
  // Slack is dual(u) + dual(v) minus twice the edge's objective; zero means tight. Blossom duals
  // are left out, so the value holds only for an edge whose ends lie in different top-level items.
  MatchingObjective slack(int64_t k) const {
    const MatchingEdge& e = edges_[static_cast<size_t>(k)];
    MatchingObjective out = s_.dual_[e.u];
    out.add_assign(s_.dual_[e.v]);
    out.subtract_assign(twice_[static_cast<size_t>(k)]);
    return out;
  }
  // The weight and count parts of a slack decide most comparisons on their own; the
  // coefficient lists are summed only when both parts tie.
  DyadicNumber slack_part(int64_t k, bool count) const {
    const MatchingEdge& e = edges_[static_cast<size_t>(k)];
    const auto part = [count](const MatchingObjective& x) -> const DyadicNumber& {
      return count ? x.count() : x.weight();
    };
    DyadicNumber out = part(s_.dual_[e.u]);
    out.add_assign(part(s_.dual_[e.v]));
    out.subtract_assign(part(twice_[static_cast<size_t>(k)]));
    return out;
  }
  bool slack_nonpositive(int64_t k) const {
    for (const bool count : {false, true}) {
      const int8_t sign = slack_part(k, count).sign();
      if (sign != 0) return sign < 0;
    }
    return slack(k) <= MatchingObjective();
  }
  bool slack_less(int64_t a, int64_t b) const {
    for (const bool count : {false, true}) {
      const auto c = slack_part(a, count) <=> slack_part(b, count);
      if (c != 0) return c < 0;
    }
    return slack(a) < slack(b);
  }
  std::vector<int64_t> leaves(int64_t b) const;
  void assign_label(int64_t w, Label t, int64_t p);
  AlgoResult<int64_t> scan_blossom(int64_t v, int64_t w);
  AlgoStatus add_blossom(int64_t base, int64_t k);
  AlgoStatus expand_blossom(int64_t b, bool end_stage);
  void release_blossom(int64_t b);
  AlgoStatus augment_blossom(int64_t b, int64_t v);
  AlgoStatus augment_matching(int64_t k);
  AlgoStatus scan_edge();

  MatchingState& s_;
  std::span<const MatchingEdge> edges_;
  const AlgorithmExecutionContext& context_;
  int64_t n_;
  std::vector<MatchingObjective> twice_;
  std::vector<std::vector<int64_t>> neighbour_endpoints_;
  // 0 is free, 1 outer, 2 inner; -1 marks a released blossom, and scan_blossom turns 1 into 5 for
  // the length of its walk. A vertex inside an inner blossom can carry its own label, which
  // expand_blossom reads.
  std::vector<Label> label_;
  // The endpoint, on the parent's side, of the edge that gave the label; -1 at a tree root. It has
  // meaning only while the item is labelled, as a new stage clears the labels but not this.
  std::vector<int64_t> label_end_;
  // For a free vertex, its least-slack edge to an outer vertex; for an outer top-level item, its
  // least-slack edge to another outer item; -1 when none is known.
  std::vector<int64_t> best_edge_;
  std::vector<std::vector<int64_t>> blossom_best_edges_;
  std::vector<bool> has_best_list_;
  std::vector<int64_t> unused_;
  std::vector<bool> allowed_;
  std::vector<int64_t> queue_;
  uint64_t scanned_ = 0;
};

// Gives the vertices under b in cycle order, or b itself when it is a vertex. Children are pushed
// in reverse so that the first child is popped first, and the explicit stack keeps deep nesting
// off the call stack.
std::vector<int64_t> MatchingState::Search::leaves(int64_t b) const {
  std::vector<int64_t> out;
  std::vector<int64_t> stack{b};
  while (!stack.empty()) {
    const int64_t t = stack.back();
    stack.pop_back();
    if (t < n_) {
      out.push_back(t);
      continue;
    }
    const auto& children = s_.blossom_children_[static_cast<size_t>(t)];
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// Runs once for an outer label and twice for an inner one. Example: if the base's mate is 10, the
// second round labels u of edge 5 outer with label_end 11, the base's own end of that edge. An
// inner label requires a matched base; this holds because run makes the items of exposed vertices
// outer before it scans edges.
void MatchingState::Search::assign_label(int64_t w, Label t, int64_t p) {
  while (true) {
    const int64_t b = s_.in_blossom_[static_cast<size_t>(w)];
    label_[static_cast<size_t>(w)] = label_[static_cast<size_t>(b)] = t;
    label_end_[static_cast<size_t>(w)] = label_end_[static_cast<size_t>(b)] = p;
    best_edge_[static_cast<size_t>(w)] = best_edge_[static_cast<size_t>(b)] = -1;
    if (t == 1) {
      for (int64_t v : leaves(b)) queue_.push_back(v);
      return;
    }
    // An inner item passes the outer label on through its base's matched edge.
    const int64_t base = s_.blossom_base_[static_cast<size_t>(b)];
    const int64_t m = s_.mate_[static_cast<size_t>(base)];
    w = endpoint(m);
    t = 1;
    p = m ^ 1;
  }
}

// Walks back from v and w in turn, two items per step, marking visited outer items with 5. Meeting
// a marked item means both are in one tree, and its base is returned. When both walks pass their
// roots the result is -1, so the edge joins two trees.
AlgoResult<int64_t> MatchingState::Search::scan_blossom(int64_t v, int64_t w) {
  std::vector<int64_t> path;
  int64_t base = -1;
  while (v != -1 || w != -1) {
    int64_t b = s_.in_blossom_[static_cast<size_t>(v)];
    if ((label_[static_cast<size_t>(b)] & 4) != 0) {
      base = s_.blossom_base_[static_cast<size_t>(b)];
      break;
    }
    if (label_[static_cast<size_t>(b)] != 1) {
      return std::unexpected(failed("alternating parent must be outer"));
    }
    path.push_back(b);
    label_[static_cast<size_t>(b)] = 5;
    if (label_end_[static_cast<size_t>(b)] == -1) {
      v = -1;
    } else {
      v = endpoint(label_end_[static_cast<size_t>(b)]);
      b = s_.in_blossom_[static_cast<size_t>(v)];
      if (label_[static_cast<size_t>(b)] != 2 || label_end_[static_cast<size_t>(b)] < 0) {
        return std::unexpected(failed("inner alternating blossom must be matched"));
      }
      v = endpoint(label_end_[static_cast<size_t>(b)]);
    }
    // Taking turns lets the walks meet without one side first climbing all the way to its root.
    // Once one side has ended, v keeps the other, so v is never -1 inside the loop.
    if (w != -1) std::swap(v, w);
  }
  for (int64_t b : path) label_[static_cast<size_t>(b)] = 1;
  return base;
}

// Builds the cycle with the base's item at position 0, and ends[i] as the endpoint inside child i
// of the edge to child i + 1, wrapping at the end. Example: root 0 with edges 0-1, 1-2, 2-0
// numbered 0, 1, 2 and edge 1 matched gives children 0, 1, 2 and ends 0, 2, 4. expand_blossom and
// augment_blossom rely on this layout.
AlgoStatus MatchingState::Search::add_blossom(int64_t base, int64_t k) {
  int64_t v = static_cast<int64_t>(edges_[static_cast<size_t>(k)].u);
  int64_t w = static_cast<int64_t>(edges_[static_cast<size_t>(k)].v);
  const int64_t bb = s_.in_blossom_[static_cast<size_t>(base)];
  int64_t bv = s_.in_blossom_[static_cast<size_t>(v)];
  int64_t bw = s_.in_blossom_[static_cast<size_t>(w)];
  if (unused_.empty()) return std::unexpected(failed("blossom index is out of bounds"));
  const int64_t b = unused_.back();
  unused_.pop_back();
  const auto ub = static_cast<size_t>(b);
  s_.blossom_base_[ub] = base;
  s_.blossom_parent_[ub] = -1;
  s_.blossom_parent_[static_cast<size_t>(bb)] = b;
  std::vector<int64_t> path;
  std::vector<int64_t> ends;
  while (bv != bb) {
    s_.blossom_parent_[static_cast<size_t>(bv)] = b;
    path.push_back(bv);
    ends.push_back(label_end_[static_cast<size_t>(bv)]);
    if (label_end_[static_cast<size_t>(bv)] < 0) {
      return std::unexpected(failed("blossom endpoints require one shared root"));
    }
    v = endpoint(label_end_[static_cast<size_t>(bv)]);
    bv = s_.in_blossom_[static_cast<size_t>(v)];
  }
  path.push_back(bb);
  std::reverse(path.begin(), path.end());
  std::reverse(ends.begin(), ends.end());
  ends.push_back(2 * k);
  while (bw != bb) {
    s_.blossom_parent_[static_cast<size_t>(bw)] = b;
    path.push_back(bw);
    if (label_end_[static_cast<size_t>(bw)] < 0) {
      return std::unexpected(failed("blossom endpoints require one shared root"));
    }
    // label_end_ names the parent's side; flipping the low bit gives the end inside this child, as
    // the layout requires.
    ends.push_back(label_end_[static_cast<size_t>(bw)] ^ 1);
    w = endpoint(label_end_[static_cast<size_t>(bw)]);
    bw = s_.in_blossom_[static_cast<size_t>(w)];
  }
  if (path.size() < 3 || path.size() % 2 == 0) {
    return std::unexpected(failed("blossom contraction requires an odd cycle and one edge per child"));
  }
  // The blossom takes over the tree position of the base's item, with a zero dual that leaves the
  // existing slacks unchanged.
  label_[ub] = 1;
  label_end_[ub] = label_end_[static_cast<size_t>(bb)];
  s_.dual_[ub] = MatchingObjective();
  s_.blossom_children_[ub] = path;
  s_.blossom_endpoints_[ub] = ends;
  for (int64_t leaf : leaves(b)) {
    // Leaves of inner children were not queued while inner and can now grow the tree. The label
    // has to be read before in_blossom_ is redirected to b.
    if (label_[static_cast<size_t>(s_.in_blossom_[static_cast<size_t>(leaf)])] == 2) {
      queue_.push_back(leaf);
    }
    s_.in_blossom_[static_cast<size_t>(leaf)] = b;
  }
  // The least-slack edge from the new blossom to every other outer item.
  std::vector<int64_t> best_to(static_cast<size_t>(2 * n_), -1);
  std::vector<MatchingObjective> best_slack(static_cast<size_t>(2 * n_));
  const auto consider = [&](int64_t edge) {
    const MatchingEdge& e = edges_[static_cast<size_t>(edge)];
    int64_t j = static_cast<int64_t>(e.v);
    if (s_.in_blossom_[static_cast<size_t>(j)] == b) j = static_cast<int64_t>(e.u);
    const int64_t bj = s_.in_blossom_[static_cast<size_t>(j)];
    if (bj == b || label_[static_cast<size_t>(bj)] != 1) return;
    MatchingObjective sl = slack(edge);
    auto& best = best_to[static_cast<size_t>(bj)];
    if (best == -1 || sl < best_slack[static_cast<size_t>(bj)]) {
      best = edge;
      best_slack[static_cast<size_t>(bj)] = std::move(sl);
    }
  };
  for (int64_t child : path) {
    const auto uc = static_cast<size_t>(child);
    if (!has_best_list_[uc]) {
      for (int64_t leaf : leaves(child)) {
        for (int64_t p : neighbour_endpoints_[static_cast<size_t>(leaf)]) consider(p / 2);
      }
    } else {
      for (int64_t edge : blossom_best_edges_[uc]) consider(edge);
    }
    blossom_best_edges_[uc].clear();
    has_best_list_[uc] = false;
    best_edge_[uc] = -1;
  }
  auto& list = blossom_best_edges_[ub];
  list.clear();
  for (int64_t edge : best_to) {
    if (edge != -1) list.push_back(edge);
  }
  has_best_list_[ub] = true;
  best_edge_[ub] = -1;
  MatchingObjective best;
  for (int64_t edge : list) {
    MatchingObjective sl = slack(edge);
    if (best_edge_[ub] == -1 || sl < best) {
      best_edge_[ub] = edge;
      best = std::move(sl);
    }
  }
  return {};
}

// At the end of a stage the children simply become top-level, because the next stage resets all
// labels. In mid-stage b is an inner blossom on an alternating path, so the path through it must
// be rebuilt from its children before the id is released.
AlgoStatus MatchingState::Search::expand_blossom(int64_t b, bool end_stage) {
  if (end_stage) {
    // Zero-dual children dissolve too; a work list keeps deep nesting off the call stack.
    std::vector<int64_t> work{b};
    while (!work.empty()) {
      const int64_t next = work.back();
      work.pop_back();
      for (int64_t child : s_.blossom_children_[static_cast<size_t>(next)]) {
        s_.blossom_parent_[static_cast<size_t>(child)] = -1;
        if (child < n_) {
          s_.in_blossom_[static_cast<size_t>(child)] = child;
        } else if (s_.dual_[static_cast<size_t>(child)].is_zero()) {
          work.push_back(child);
        } else {
          for (int64_t leaf : leaves(child)) s_.in_blossom_[static_cast<size_t>(leaf)] = child;
        }
      }
      release_blossom(next);
    }
    return {};
  }
  const auto ub = static_cast<size_t>(b);
  const std::vector<int64_t> children = s_.blossom_children_[ub];
  for (int64_t child : children) {
    s_.blossom_parent_[static_cast<size_t>(child)] = -1;
    if (child < n_) {
      s_.in_blossom_[static_cast<size_t>(child)] = child;
    } else {
      for (int64_t leaf : leaves(child)) s_.in_blossom_[static_cast<size_t>(leaf)] = child;
    }
  }
  if (label_[ub] == 2) {
    // Relabel the even path from the entry child to the base; the odd side becomes free.
    const auto& ends = s_.blossom_endpoints_[ub];
    const size_t size = children.size();
    if (label_end_[ub] < 0) {
      return std::unexpected(failed("expanded inner blossom requires one crossing parent"));
    }
    const int64_t entry = s_.in_blossom_[static_cast<size_t>(endpoint(label_end_[ub] ^ 1))];
    const auto found = std::find(children.begin(), children.end(), entry);
    if (found == children.end()) {
      return std::unexpected(failed("blossom leaf is absent from its stored hierarchy"));
    }
    int64_t j = found - children.begin();
    int64_t step = -1;
    int64_t trick = 1;
    // The direction is picked so that an even number of edges leads to the base at 0. With five
    // children, entry 2 walks 2, 1, 0; entry 3 becomes -2 and walks 3, 4, 0. In either direction
    // ends[j - trick] ^ trick is the endpoint inside child j that faces the next child.
    if ((j & 1) != 0) {
      j -= static_cast<int64_t>(size);
      step = 1;
      trick = 0;
    }
    int64_t p = label_end_[ub];
    while (j != 0) {
      label_[static_cast<size_t>(endpoint(p ^ 1))] = 0;
      label_[static_cast<size_t>(endpoint(ends[wrap(j - trick, size)] ^ trick ^ 1))] = 0;
      // Labels child j inner and, through its matched edge, the next child outer, which is why
      // each round advances j by two steps.
      assign_label(endpoint(p ^ 1), 2, p);
      allowed_[static_cast<size_t>(ends[wrap(j - trick, size)] / 2)] = true;
      j += step;
      p = ends[wrap(j - trick, size)] ^ trick;
      allowed_[static_cast<size_t>(p / 2)] = true;
      j += step;
    }
    // The base child is made inner without assign_label, because its mate outside the blossom is
    // already outer and must not be queued a second time.
    const int64_t bv = children[wrap(j, size)];
    label_[static_cast<size_t>(endpoint(p ^ 1))] = label_[static_cast<size_t>(bv)] = 2;
    label_end_[static_cast<size_t>(endpoint(p ^ 1))] = label_end_[static_cast<size_t>(bv)] = p;
    best_edge_[static_cast<size_t>(bv)] = -1;
    j += step;
    while (children[wrap(j, size)] != entry) {
      const int64_t child = children[wrap(j, size)];
      if (label_[static_cast<size_t>(child)] == 1) {
        j += step;
        continue;
      }
      int64_t reached = -1;
      // A child off the path becomes free unless an outer vertex reached one of its leaves
      // earlier; run recorded that on the leaf, and it now makes the child inner.
      for (int64_t leaf : leaves(child)) {
        if (label_[static_cast<size_t>(leaf)] != 0) {
          reached = leaf;
          break;
        }
      }
      if (reached != -1) {
        label_[static_cast<size_t>(reached)] = 0;
        const int64_t base_mate = s_.mate_[static_cast<size_t>(s_.blossom_base_[static_cast<size_t>(child)])];
        label_[static_cast<size_t>(endpoint(base_mate))] = 0;
        assign_label(reached, 2, label_end_[static_cast<size_t>(reached)]);
      }
      j += step;
    }
  }
  release_blossom(b);
  return {};
}

// Clears the slot and hands the id back for reuse. A base of -1 is what marks the slot empty in
// run's scans. The parent link is left alone, so b must already be top-level or detached.
void MatchingState::Search::release_blossom(int64_t b) {
  const auto ub = static_cast<size_t>(b);
  label_[ub] = -1;
  label_end_[ub] = -1;
  s_.blossom_children_[ub].clear();
  s_.blossom_endpoints_[ub].clear();
  s_.blossom_base_[ub] = -1;
  s_.dual_[ub] = MatchingObjective();
  blossom_best_edges_[ub].clear();
  has_best_list_[ub] = false;
  best_edge_[ub] = -1;
  unused_.push_back(b);
}

// Makes v the base of b by swapping matched and unmatched edges on the even side of the cycle
// between v's child and the old base.
AlgoStatus MatchingState::Search::augment_blossom(int64_t b, int64_t v) {
  // Flipping one blossom never reads another's cycle, so the nested blossoms on the path are
  // kept on a work list instead of the call stack: nesting can be as deep as half the vertices.
  std::vector<std::pair<int64_t, int64_t>> work{{b, v}};
  while (!work.empty()) {
    const auto [outer, target] = work.back();
    work.pop_back();
    const auto ub = static_cast<size_t>(outer);
    int64_t t = target;
    while (s_.blossom_parent_[static_cast<size_t>(t)] != outer) {
      t = s_.blossom_parent_[static_cast<size_t>(t)];
      if (t < 0) return std::unexpected(failed("blossom leaf is absent from its stored hierarchy"));
    }
    if (t >= n_) work.emplace_back(t, target);
    auto& children = s_.blossom_children_[ub];
    auto& ends = s_.blossom_endpoints_[ub];
    const size_t size = children.size();
    const auto found = std::find(children.begin(), children.end(), t);
    const int64_t i = found - children.begin();
    int64_t j = i;
    int64_t step = -1;
    int64_t trick = 1;
    if ((i & 1) != 0) {
      j -= static_cast<int64_t>(size);
      step = 1;
      trick = 0;
    }
    while (j != 0) {
      j += step;
      int64_t child = children[wrap(j, size)];
      // After the first step j is the neighbour, and p is its endpoint on the edge to the child
      // after it. With five children and i = 2, children 1 and 0 become matched to each other;
      // with i = 3, children 4 and 0 do. Those that are blossoms must then be rebased on the ends
      // of that edge.
      const int64_t p = ends[wrap(j - trick, size)] ^ trick;
      if (child >= n_) work.emplace_back(child, endpoint(p));
      j += step;
      child = children[wrap(j, size)];
      if (child >= n_) work.emplace_back(child, endpoint(p ^ 1));
      s_.mate_[static_cast<size_t>(endpoint(p))] = p ^ 1;
      s_.mate_[static_cast<size_t>(endpoint(p ^ 1))] = p;
    }
    // Both lists turn by the same amount, which keeps ends[i] on the edge from child i to child i
    // + 1 and puts the new base's child at position 0, where the walks stop.
    std::rotate(children.begin(), children.begin() + i, children.end());
    std::rotate(ends.begin(), ends.begin() + i, ends.end());
    // The child now first holds `target`, which becomes its base once its own turn comes.
    s_.blossom_base_[ub] = target;
  }
  return {};
}

// Flips the path from each end of k up to its tree root. Example: edges 0-1, 1-2, 2-3 numbered 0,
// 1, 2, with edge 1 matched and k = 2. The u side sets the mates of 2, 1 and 0 to 5, 0 and 1; the
// v side sets that of 3 to 4. Edges 0 and 2 are now matched.
AlgoStatus MatchingState::Search::augment_matching(int64_t k) {
  const MatchingEdge& e = edges_[static_cast<size_t>(k)];
  const std::pair<int64_t, int64_t> starts[] = {{static_cast<int64_t>(e.u), 2 * k + 1},
                                                {static_cast<int64_t>(e.v), 2 * k}};
  for (auto [s, p] : starts) {
    while (true) {
      if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
      const int64_t bs = s_.in_blossom_[static_cast<size_t>(s)];
      if (label_[static_cast<size_t>(bs)] != 1) {
        return std::unexpected(failed("alternating path endpoint must be outer"));
      }
      if (bs >= n_) KW_TRY(augment_blossom(bs, s));
      s_.mate_[static_cast<size_t>(s)] = p;
      if (label_end_[static_cast<size_t>(bs)] == -1) break;
      const int64_t t = endpoint(label_end_[static_cast<size_t>(bs)]);
      const int64_t bt = s_.in_blossom_[static_cast<size_t>(t)];
      if (label_[static_cast<size_t>(bt)] != 2 || label_end_[static_cast<size_t>(bt)] < 0) {
        return std::unexpected(failed("inner alternating blossom must be matched"));
      }
      s = endpoint(label_end_[static_cast<size_t>(bt)]);
      const int64_t j = endpoint(label_end_[static_cast<size_t>(bt)] ^ 1);
      if (bt >= n_) KW_TRY(augment_blossom(bt, j));
      s_.mate_[static_cast<size_t>(j)] = label_end_[static_cast<size_t>(bt)];
      p = label_end_[static_cast<size_t>(bt)] ^ 1;
    }
  }
  return {};
}

// Cancellation is tested on each edge, the checkpoint only on each 4096th; the count runs on
// across stages.
AlgoStatus MatchingState::Search::scan_edge() {
  if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (++scanned_ % kEdgeScanStride == 0) return context_.checkpoint();
  return {};
}

AlgoStatus MatchingState::Search::run() {
  const size_t n = s_.n_;
  const size_t m = edges_.size();
  twice_.reserve(m);
  neighbour_endpoints_.assign(n, {});
  for (size_t k = 0; k < m; ++k) {
    const MatchingEdge& e = edges_[k];
    if (e.u >= n || e.v >= n || e.u == e.v) {
      return std::unexpected(failed("matching vertex index is out of bounds"));
    }
    KW_ASSIGN_OR_RETURN(auto w, MatchingObjective::for_edge(e.index, e.weight));
    w.add_assign(w);
    twice_.push_back(std::move(w));
    // Each vertex stores the far end of its edges, so endpoint(p) is the neighbour and p ^ 1
    // stands for the vertex itself.
    neighbour_endpoints_[e.u].push_back(static_cast<int64_t>(2 * k + 1));
    neighbour_endpoints_[e.v].push_back(static_cast<int64_t>(2 * k));
  }
  label_.assign(2 * n, 0);
  label_end_.assign(2 * n, -1);
  best_edge_.assign(2 * n, -1);
  blossom_best_edges_.assign(2 * n, {});
  has_best_list_.assign(2 * n, false);
  allowed_.assign(m, false);
  unused_.clear();
  for (size_t b = 2 * n; b-- > n;) {
    // Blossoms already in the state keep their ids. With n = 4 and none present the list ends as
    // 4, 5, 6, 7, and the first id handed out is 7.
    if (s_.blossom_base_[b] < 0) unused_.push_back(static_cast<int64_t>(b));
  }
  std::reverse(unused_.begin(), unused_.end());
  for (size_t stage = 0; stage < n; ++stage) {
    std::fill(label_.begin(), label_.end(), 0);
    std::fill(best_edge_.begin(), best_edge_.end(), -1);
    for (size_t b = n; b < 2 * n; ++b) {
      blossom_best_edges_[b].clear();
      has_best_list_[b] = false;
    }
    std::fill(allowed_.begin(), allowed_.end(), false);
    queue_.clear();
    for (size_t v = 0; v < n; ++v) {
      // All exposed vertices become roots together; a label_end_ of -1 is what stops the later
      // walks up the tree.
      if (s_.mate_[v] == -1 && label_[static_cast<size_t>(s_.in_blossom_[v])] == 0) {
        assign_label(static_cast<int64_t>(v), 1, -1);
      }
    }
    bool augmented = false;
    while (true) {
      KW_TRY(context_.checkpoint());
      while (!queue_.empty() && !augmented) {
        const int64_t v = queue_.back();
        queue_.pop_back();
        for (int64_t p : neighbour_endpoints_[static_cast<size_t>(v)]) {
          KW_TRY(scan_edge());
          const int64_t k = p / 2;
          const int64_t w = endpoint(p);
          // Looked up again for each edge, since add_blossom may have absorbed v or w during this
          // loop.
          const int64_t bv = s_.in_blossom_[static_cast<size_t>(v)];
          const int64_t bw = s_.in_blossom_[static_cast<size_t>(w)];
          if (bv == bw) continue;
          if (!allowed_[static_cast<size_t>(k)] && slack_nonpositive(k)) {
            allowed_[static_cast<size_t>(k)] = true;
          }
          if (allowed_[static_cast<size_t>(k)]) {
            if (label_[static_cast<size_t>(bw)] == 0) {
              assign_label(w, 2, p ^ 1);
            } else if (label_[static_cast<size_t>(bw)] == 1) {
              KW_ASSIGN_OR_RETURN(const int64_t base, scan_blossom(v, w));
              if (base >= 0) {
                KW_TRY(add_blossom(base, k));
              } else {
                KW_TRY(augment_matching(k));
                augmented = true;
                break;
              }
            } else if (label_[static_cast<size_t>(w)] == 0) {
              // The blossom around w is already inner; the vertex keeps its own label and edge in
              // case expand_blossom later splits that blossom.
              label_[static_cast<size_t>(w)] = 2;
              label_end_[static_cast<size_t>(w)] = p ^ 1;
            }
          } else if (label_[static_cast<size_t>(bw)] == 1) {
            auto& best = best_edge_[static_cast<size_t>(bv)];
            if (best == -1 || slack_less(k, best)) best = k;
          } else if (label_[static_cast<size_t>(w)] == 0) {
            // This feeds the type 2 step. If w lies in an inner blossom, the edge is passed over
            // there until an expansion frees w.
            auto& best = best_edge_[static_cast<size_t>(w)];
            if (best == -1 || slack_less(k, best)) best = k;
          }
        }
      }
      if (augmented) break;

      // The largest dual step that keeps every slack and dual non-negative.
      int delta_type = 1;
      // Starting from dual_[0] needs n > 0, which solve ensures. Later candidates replace delta
      // only when strictly smaller, so on a tie type 1 stands and the search ends.
      MatchingObjective delta = s_.dual_[0];
      for (size_t v = 1; v < n; ++v) {
        if (s_.dual_[v] < delta) delta = s_.dual_[v];
      }
      int64_t delta_edge = -1;
      int64_t delta_blossom = -1;
      for (size_t v = 0; v < n; ++v) {
        if (label_[static_cast<size_t>(s_.in_blossom_[v])] == 0 && best_edge_[v] != -1) {
          MatchingObjective d = slack(best_edge_[v]);
          if (d < delta) {
            delta = std::move(d);
            delta_type = 2;
            delta_edge = best_edge_[v];
          }
        }
      }
      for (size_t b = 0; b < 2 * n; ++b) {
        if (s_.blossom_parent_[b] == -1 && label_[b] == 1 && best_edge_[b] != -1 &&
            (b < n || s_.blossom_base_[b] >= 0)) {
          MatchingObjective d = slack(best_edge_[b]);
          // Both ends are outer and each dual falls by delta, so the slack closes twice as fast: a
          // slack of 6 allows a step of 3. For type 2 only one end moves, and a slack of 6 allows
          // 6.
          d.halve();
          if (d < delta) {
            delta = std::move(d);
            delta_type = 3;
            delta_edge = best_edge_[b];
          }
        }
      }
      for (size_t b = n; b < 2 * n; ++b) {
        if (s_.blossom_base_[b] >= 0 && s_.blossom_parent_[b] == -1 && label_[b] == 2 &&
            s_.dual_[b] < delta) {
          delta = s_.dual_[b];
          delta_type = 4;
          delta_blossom = static_cast<int64_t>(b);
        }
      }
      if (delta < MatchingObjective()) {
        return std::unexpected(failed("dual update delta must be finite and nonnegative"));
      }
      // Outer vertices fall and inner ones rise by the same amount, so tree edges stay tight;
      // blossom duals move the opposite way, which keeps the edges of their cycles tight.
      for (size_t v = 0; v < n; ++v) {
        const Label l = label_[static_cast<size_t>(s_.in_blossom_[v])];
        if (l == 1) {
          s_.dual_[v].subtract_assign(delta);
          if (s_.dual_[v] < MatchingObjective()) {
            return std::unexpected(failed("dual update would invalidate vertex duals"));
          }
        } else if (l == 2) {
          s_.dual_[v].add_assign(delta);
        }
      }
      for (size_t b = n; b < 2 * n; ++b) {
        if (s_.blossom_base_[b] >= 0 && s_.blossom_parent_[b] == -1) {
          if (label_[b] == 1) {
            s_.dual_[b].add_assign(delta);
          } else if (label_[b] == 2) {
            s_.dual_[b].subtract_assign(delta);
          }
        }
      }
      if (delta_type == 1) break;
      if (delta_type == 2) {
        allowed_[static_cast<size_t>(delta_edge)] = true;
        const MatchingEdge& e = edges_[static_cast<size_t>(delta_edge)];
        int64_t i = static_cast<int64_t>(e.u);
        if (label_[static_cast<size_t>(s_.in_blossom_[static_cast<size_t>(i)])] == 0) {
          i = static_cast<int64_t>(e.v);
        }
        // The edge is now tight, so its outer end is queued again to make use of it.
        queue_.push_back(i);
      } else if (delta_type == 3) {
        allowed_[static_cast<size_t>(delta_edge)] = true;
        queue_.push_back(static_cast<int64_t>(edges_[static_cast<size_t>(delta_edge)].u));
      } else {
        KW_TRY(expand_blossom(delta_blossom, false));
      }
    }
    if (!augmented) break;
    // Outer top-level blossoms with a zero dual dissolve between stages; those with a positive
    // dual are carried into the next stage.
    for (size_t b = n; b < 2 * n; ++b) {
      if (s_.blossom_parent_[b] == -1 && s_.blossom_base_[b] >= 0 && label_[b] == 1 &&
          s_.dual_[b].is_zero()) {
        KW_TRY(expand_blossom(static_cast<int64_t>(b), true));
      }
    }
  }
  return {};
}

// Runs the search, then has verify_certificate pass on the result before any of it is returned.
// The output holds ascending positions in edges, not the index values stored in them; no vertices
// gives an empty list.
AlgoResult<std::vector<uint64_t>> MatchingState::solve(std::span<const MatchingEdge> edges,
                                                       const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  std::vector<uint64_t> matched;
  if (n_ == 0) return matched;
  Search search(*this, edges, context);
  KW_TRY(search.run());
  KW_TRY(verify_certificate(edges));
  for (uint64_t v = 0; v < n_; ++v) {
    const int64_t p = mate_[v];
    // Both ends of a matched edge store it, so only its u end reports it.
    if (p >= 0 && edges[static_cast<size_t>(p / 2)].u == v) {
      matched.push_back(static_cast<uint64_t>(p / 2));
    }
  }
  std::sort(matched.begin(), matched.end());
  return matched;
}

}  // namespace kw::algorithms
