/*
 * Tracks which vertices have been shrunk into odd cycles during matching, and answers path and
 * dual queries on them. Three members describe one state: owner_ gives a vertex's outermost
 * blossom, top_level_ lists the nodes not nested in another, and blossoms_ holds the records by
 * index. contract adds a record above existing nodes and expand retires one and brings its
 * children back; both finish their changes with validate, which catches a disagreement among the
 * three. update_duals works on a copy of the forest and swaps it in at the end. Expanded records
 * stay in blossoms_ as inactive, so indices remain usable.
 */
#include "algorithms/matching/blossom_forest.h"

#include <algorithm>
#include <set>

namespace kw::algorithms {

namespace {

constexpr std::string_view kBlossomVertexBounds = "blossom vertex index is out of bounds";
constexpr std::string_view kAbsentLeaf = "blossom leaf is absent from its stored hierarchy";

// The walk from the base to `vertex` around a stored cycle: forward to an even position,
// backward to an odd one, so the path always has an even number of edges.
std::optional<BlossomPath> cycle_segment(const LeafCycle& cycle, uint64_t vertex) {
  const auto& vs = cycle.vertices;
  const auto found = std::find(vs.begin(), vs.end(), vertex);
  // An empty result means that the vertex is not on this cycle itself; it may still lie inside a
  // nested blossom, which blossom_path then searches.
  if (found == vs.end()) return std::nullopt;
  const size_t i = static_cast<size_t>(found - vs.begin());
  const size_t c = vs.size();
  BlossomPath path;
  // With c = 5, position 2 is reached forward as vertices 0, 1, 2 over edges 0 and 1.
  if (i % 2 == 0) {
    path.vertices.assign(vs.begin(), vs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    path.edges.assign(cycle.edges.begin(), cycle.edges.begin() + static_cast<std::ptrdiff_t>(i));
  } else {
    path.vertices.push_back(vs[0]);
    // With c = 5, position 3 is reached as vertices 0, 4, 3 over edges 4 and 3. The walk uses c -
    // i edges, which is even because c is odd. Here i is at least 1, so the unsigned p never has
    // to go below zero for the loop to end.
    for (size_t p = c - 1; p >= i; --p) {
      path.vertices.push_back(vs[p]);
      path.edges.push_back(cycle.edges[p]);
    }
  }
  return path;
}

}  // namespace

// Every vertex starts without an owner and as its own top-level node. Pushing them in index order
// already gives the sorted order that the other methods maintain.
BlossomForest::BlossomForest(uint64_t n) : owner_(n) {
  top_level_.reserve(n);
  for (uint64_t v = 0; v < n; ++v) top_level_.push_back({ForestNode::Kind::kVertex, v});
}

// The leaves of a blossom include those of its nested blossoms, so this answers membership at any
// depth. It is a linear scan and does not check b, so callers must pass a valid record index.
bool BlossomForest::holds(uint64_t b, uint64_t v) const {
  const auto& leaves = blossoms_[b].leaves;
  return std::find(leaves.begin(), leaves.end(), v) != leaves.end();
}

bool BlossomForest::node_holds(const ForestNode& node, uint64_t v) const {
  return node.kind == ForestNode::Kind::kVertex ? node.index == v : holds(node.index, v);
}

void BlossomForest::sort_top_level() { std::sort(top_level_.begin(), top_level_.end()); }

AlgoStatus BlossomForest::validate() const {
  // The list is kept sorted, so a sorted view answers membership without a node per entry.
  std::vector<ForestNode> sorted_copy;
  const std::vector<ForestNode>* sorted = &top_level_;
  if (!std::is_sorted(top_level_.begin(), top_level_.end())) {
    sorted_copy = top_level_;
    std::sort(sorted_copy.begin(), sorted_copy.end());
    sorted = &sorted_copy;
  }
  // Sorting puts equal nodes next to each other, so comparing neighbours finds every duplicate.
  if (std::adjacent_find(sorted->begin(), sorted->end()) != sorted->end()) {
    return std::unexpected(failed("top-level blossom children must be unique"));
  }
  struct {
    const std::vector<ForestNode>* list;
    bool contains(const ForestNode& node) const {
      return std::binary_search(list->begin(), list->end(), node);
    }
  } top{sorted};
  const MatchingObjective zero;
  for (uint64_t b = 0; b < blossoms_.size(); ++b) {
    const Blossom& record = blossoms_[b];
    const size_t k = record.children.size();
    // A blossom is an odd cycle of at least three children with one edge per child, a dual that is
    // not negative, and a base among its own leaves.
    if (record.dual < zero || k < 3 || k % 2 == 0 || record.cycle_edges.size() != k ||
        !holds(b, record.base)) {
      return std::unexpected(failed("stored blossom invariant is invalid"));
    }
    const bool listed = top.contains({ForestNode::Kind::kBlossom, b});
    // An active blossom is either listed at top level or has a parent, never both and never
    // neither. An inactive one must not be listed at all.
    if (record.active ? (listed == record.parent.has_value()) : listed) {
      return std::unexpected(failed("top-level blossom state is inconsistent"));
    }
    // The link must agree in both directions: the parent has to be active and name this blossom
    // among its children.
    if (record.parent) {
      const uint64_t p = *record.parent;
      if (p >= blossoms_.size() || !blossoms_[p].active ||
          std::find(blossoms_[p].children.begin(), blossoms_[p].children.end(),
                    ForestNode{ForestNode::Kind::kBlossom, b}) == blossoms_[p].children.end()) {
        return std::unexpected(failed("nested blossom parent is inconsistent"));
      }
    }
  }
  for (uint64_t v = 0; v < owner_.size(); ++v) {
    const bool listed = top.contains({ForestNode::Kind::kVertex, v});
    // A vertex is listed exactly when it has no owner; once it is shrunk, its blossom stands in
    // the list for it.
    if (listed == owner_[v].has_value()) {
      return std::unexpected(failed("top-level vertex state is inconsistent"));
    }
    if (owner_[v]) {
      const uint64_t o = *owner_[v];
      if (o >= blossoms_.size() || !blossoms_[o].active || !holds(o, v)) {
        return std::unexpected(failed("active blossom membership is inconsistent"));
      }
    }
  }
  return {};
}

AlgoResult<uint64_t> BlossomForest::top_level_base(uint64_t v) const {
  if (v >= owner_.size()) return std::unexpected(failed(kBlossomVertexBounds));
  // A vertex outside all blossoms is its own base.
  return owner_[v] ? blossoms_[*owner_[v]].base : v;
}

AlgoResult<std::optional<BlossomPath>> BlossomForest::path_to_top_level_base(uint64_t v) const {
  if (v >= owner_.size()) return std::unexpected(failed(kBlossomVertexBounds));
  // An empty optional reports a vertex that is in no blossom, which is a valid answer and not a
  // failure.
  if (!owner_[v]) return std::optional<BlossomPath>();
  KW_ASSIGN_OR_RETURN(auto path, blossom_path(*owner_[v], v));
  return std::optional<BlossomPath>(std::move(path));
}

AlgoResult<BlossomPath> BlossomForest::blossom_path(uint64_t b, uint64_t v) const {
  // Each step moves into a child of the current blossom, so the walk ends after at most as
  // many steps as there are records. A child whose base is not on its parent's stored cycle
  // cannot be reached and fails instead of being revisited.
  BlossomPath path;
  uint64_t current = b;
  for (size_t depth = 0; depth <= blossoms_.size(); ++depth) {
    if (current >= blossoms_.size()) return std::unexpected(failed("blossom index is out of bounds"));
    const Blossom& record = blossoms_[current];
    if (!record.leaf_cycle) {
      return std::unexpected(failed("active blossom requires a stored leaf cycle"));
    }
    const auto append = [&path](const BlossomPath& segment) {
      // Each later segment begins at the child base where the previous one ended, so its first
      // vertex is dropped to avoid listing it twice. The edges do not overlap and are all kept.
      const size_t skip = path.vertices.empty() ? 0 : 1;
      path.vertices.insert(path.vertices.end(),
                           segment.vertices.begin() + static_cast<std::ptrdiff_t>(skip),
                           segment.vertices.end());
      path.edges.insert(path.edges.end(), segment.edges.begin(), segment.edges.end());
    };
    // A vertex on the stored cycle ends the walk here, even if it also belongs to a nested child,
    // because the leaf cycle already runs through that child's vertices.
    if (const auto segment = cycle_segment(*record.leaf_cycle, v)) {
      append(*segment);
      return path;
    }
    std::optional<uint64_t> child;
    for (const ForestNode& node : record.children) {
      if (node.kind == ForestNode::Kind::kBlossom && node.index < blossoms_.size() &&
          node.index != current && holds(node.index, v)) {
        child = node.index;
        break;
      }
    }
    if (!child) return std::unexpected(failed(kAbsentLeaf));
    // The path first goes to the child's base, since the child's own cycle starts there. Both
    // parts have an even number of edges, so the joined path does too.
    const auto to_child_base = cycle_segment(*record.leaf_cycle, blossoms_[*child].base);
    if (!to_child_base) return std::unexpected(failed(kAbsentLeaf));
    append(*to_child_base);
    current = *child;
  }
  return std::unexpected(failed(kAbsentLeaf));
}

AlgoResult<uint64_t> BlossomForest::contract(uint64_t base, std::span<const uint64_t> leaf_vertices,
                                             std::span<const uint64_t> leaf_edges) {
  const size_t len = leaf_vertices.size();
  if (len == 0 || leaf_edges.size() != len) {
    return std::unexpected(failed("leaf cycle requires one edge per vertex"));
  }
  std::vector<ForestNode> nodes;
  nodes.reserve(len);
  for (uint64_t v : leaf_vertices) {
    if (v >= owner_.size()) return std::unexpected(failed(kBlossomVertexBounds));
    // Leaves are replaced by their outermost node, so an existing blossom enters the new one as a
    // single child.
    nodes.push_back(owner_[v] ? ForestNode{ForestNode::Kind::kBlossom, *owner_[v]}
                              : ForestNode{ForestNode::Kind::kVertex, v});
  }
  std::vector<ForestNode> kept;
  std::vector<uint64_t> kept_edges;
  for (size_t j = 0; j < len; ++j) {
    // Keeps the last leaf of each run within the same node, along with the edge leaving that run.
    // For leaves a, b, c, d, e with b, c, d in blossom B, the children become a, B, e and the
    // edges 0, 3, 4. The modulo also joins a run that wraps past the end of the input.
    if (nodes[j] != nodes[(j + 1) % len]) {
      kept.push_back(nodes[j]);
      kept_edges.push_back(leaf_edges[j]);
    }
  }
  const size_t k = kept.size();
  if (k <= 2 || k % 2 == 0) {
    return std::unexpected(failed("blossom contraction requires an odd cycle and one edge per child"));
  }
  if (base >= owner_.size()) return std::unexpected(failed(kBlossomVertexBounds));
  std::vector<uint64_t> leaves;
  std::set<ForestNode> seen;
  for (const ForestNode& node : kept) {
    // A node that the cycle leaves and enters again would appear twice among the kept nodes, which
    // is not a simple cycle.
    if (!seen.insert(node).second) {
      return std::unexpected(failed("blossom cycle children must be unique"));
    }
    if (node.kind == ForestNode::Kind::kBlossom) {
      if (node.index >= blossoms_.size() || !blossoms_[node.index].active ||
          blossoms_[node.index].parent) {
        return std::unexpected(failed("nested blossom must be active and top-level"));
      }
      const auto& inner = blossoms_[node.index].leaves;
      leaves.insert(leaves.end(), inner.begin(), inner.end());
    } else {
      if (node.index >= owner_.size()) return std::unexpected(failed(kBlossomVertexBounds));
      if (owner_[node.index]) {
        return std::unexpected(failed("blossom vertex already has an active owner"));
      }
      leaves.push_back(node.index);
    }
  }
  if (std::set<uint64_t>(kept_edges.begin(), kept_edges.end()).size() != k) {
    return std::unexpected(failed("blossom cycle edges must be unique"));
  }
  // The base may sit deep within a nested child, so it is looked up among all collected leaves and
  // not among the children.
  if (std::find(leaves.begin(), leaves.end(), base) == leaves.end()) {
    return std::unexpected(failed("blossom base must belong to its cycle"));
  }
  size_t x = 0;
  for (; x < k; ++x) {
    const ForestNode& node = kept[x];
    if (node.kind == ForestNode::Kind::kVertex ? node.index == base : holds(node.index, base)) break;
  }
  std::vector<ForestNode> forward(k);
  std::vector<ForestNode> backward(k);
  for (size_t i = 0; i < k; ++i) {
    forward[i] = kept[(x + i) % k];
    // k is added before i is subtracted so that the unsigned index cannot wrap.
    backward[i] = kept[(x + k - i) % k];
  }
  // Taking the smaller of the two directions makes the stored order independent of the direction
  // in which the caller walked the cycle.
  const bool take_backward = backward < forward;
  std::vector<uint64_t> edges(k);
  for (size_t i = 0; i < k; ++i) {
    // Edge i must join children i and i + 1, so going backward it is the edge before the current
    // child. With k = 5 and x = 1, the backward children are 1, 0, 4, 3, 2 and their edges are 0,
    // 4, 3, 2, 1.
    edges[i] = take_backward ? kept_edges[(x + 2 * k - 1 - i) % k] : kept_edges[(x + i) % k];
  }
  const std::vector<ForestNode>& children = take_backward ? backward : forward;
  const uint64_t index = blossoms_.size();
  // Rejections up to this point leave the forest unchanged; from here on its members are being
  // modified.
  std::erase_if(top_level_, [&](const ForestNode& node) { return seen.contains(node); });
  top_level_.push_back({ForestNode::Kind::kBlossom, index});
  sort_top_level();
  for (const ForestNode& child : children) {
    if (child.kind == ForestNode::Kind::kBlossom) blossoms_[child.index].parent = index;
  }
  // This overwrites the owners of leaves in nested blossoms too, since owner_ names the outermost
  // one.
  for (uint64_t v : leaves) owner_[v] = index;
  Blossom record;
  record.children = children;
  record.cycle_edges = std::move(edges);
  record.leaves = std::move(leaves);
  record.base = base;
  blossoms_.push_back(std::move(record));
  KW_TRY(validate());
  const auto at = std::find(leaf_vertices.begin(), leaf_vertices.end(), base);
  // This is stricter than the earlier base check: a base inside a nested child passes that one,
  // but the leaf cycle can start at it only if the walk visits it.
  if (at == leaf_vertices.end()) return std::unexpected(failed("leaf cycle must contain its base"));
  const size_t l = static_cast<size_t>(at - leaf_vertices.begin());
  LeafCycle fwd;
  LeafCycle bwd;
  for (size_t i = 0; i < len; ++i) {
    fwd.vertices.push_back(leaf_vertices[(l + i) % len]);
    fwd.edges.push_back(leaf_edges[(l + i) % len]);
    bwd.vertices.push_back(leaf_vertices[(l + len - i) % len]);
    bwd.edges.push_back(leaf_edges[(l + 2 * len - 1 - i) % len]);
  }
  blossoms_.back().leaf_cycle = bwd.vertices < fwd.vertices ? std::move(bwd) : std::move(fwd);
  return index;
}

AlgoResult<std::vector<ForestNode>> BlossomForest::expand(uint64_t b) {
  if (b >= blossoms_.size()) return std::unexpected(failed("blossom index is out of bounds"));
  Blossom& record = blossoms_[b];
  if (!record.active || record.parent) {
    return std::unexpected(failed("only an active top-level blossom can expand"));
  }
  // Copied because the list is also the return value, while the record keeps its own children
  // after it is retired.
  const std::vector<ForestNode> children = record.children;
  record.active = false;
  std::erase(top_level_, ForestNode{ForestNode::Kind::kBlossom, b});
  top_level_.insert(top_level_.end(), children.begin(), children.end());
  sort_top_level();
  for (const ForestNode& child : children) {
    if (child.kind == ForestNode::Kind::kBlossom) {
      // The child is now listed at top level, and validate rejects an active blossom that is
      // listed and still has a parent.
      blossoms_[child.index].parent.reset();
      for (uint64_t v : blossoms_[child.index].leaves) owner_[v] = child.index;
    } else {
      owner_[child.index].reset();
    }
  }
  KW_TRY(validate());
  return children;
}

AlgoStatus BlossomForest::rebase(uint64_t b, uint64_t base) {
  if (b >= blossoms_.size()) return std::unexpected(failed("blossom index is out of bounds"));
  if (base >= owner_.size()) return std::unexpected(failed(kBlossomVertexBounds));
  Blossom& record = blossoms_[b];
  if (!record.active) return std::unexpected(failed("only an active top-level blossom can expand"));
  const auto at = std::find_if(record.children.begin(), record.children.end(),
                               [&](const ForestNode& child) { return node_holds(child, base); });
  if (at == record.children.end()) return std::unexpected(failed(kAbsentLeaf));
  const auto shift = at - record.children.begin();
  std::rotate(record.children.begin(), at, record.children.end());
  // The edges turn by the same shift so that edge i still joins children i and i + 1. If the base
  // is in child 2 of 5, the order becomes 2, 3, 4, 0, 1 for both lists.
  std::rotate(record.cycle_edges.begin(), record.cycle_edges.begin() + shift,
              record.cycle_edges.end());
  record.base = base;
  if (record.leaf_cycle) {
    auto& cycle = *record.leaf_cycle;
    const auto on = std::find(cycle.vertices.begin(), cycle.vertices.end(), base);
    if (on != cycle.vertices.end()) {
      const auto l = on - cycle.vertices.begin();
      std::rotate(cycle.vertices.begin(), on, cycle.vertices.end());
      std::rotate(cycle.edges.begin(), cycle.edges.begin() + l, cycle.edges.end());
    } else {
      // The cycle no longer passes the base, so it cannot give paths from it.
      record.leaf_cycle.reset();
    }
  }
  return {};
}

AlgoResult<MatchingObjective> BlossomForest::dual_sum(uint64_t a, uint64_t b) const {
  if (a >= owner_.size() || b >= owner_.size())
    return std::unexpected(failed(kBlossomVertexBounds));
  MatchingObjective sum;
  for (uint64_t i = 0; i < blossoms_.size(); ++i) {
    const Blossom& record = blossoms_[i];
    // Nested blossoms count as well as the outermost one. If both vertices share an inner blossom
    // of dual 4 inside one of dual 2, the sum is 6.
    if (record.active && !record.dual.is_zero() && holds(i, a) && holds(i, b)) {
      sum.add_assign(record.dual);
    }
  }
  return sum;
}

AlgoResult<std::optional<MatchingObjective>> BlossomForest::min_inner_half_dual(
    std::span<const VertexLabel> labels) const {
  KW_TRY(validate());
  if (labels.size() != owner_.size()) {
    return std::unexpected(failed("blossom labels must cover every vertex"));
  }
  std::optional<MatchingObjective> best;
  for (const Blossom& record : blossoms_) {
    if (!record.active || record.parent || labels[record.base] != VertexLabel::kInner) continue;
    MatchingObjective half = record.dual;
    // update_duals takes twice delta from an inner blossom, so half the dual is the largest step
    // it can absorb: a dual of 6 allows a delta of 3. Without an inner top-level blossom there is
    // no limit and the result is empty.
    half.halve();
    if (!best || half < *best) best = std::move(half);
  }
  return best;
}

AlgoResult<std::vector<LeafCycle>> BlossomForest::update_duals(
    std::span<const VertexLabel> labels, const MatchingObjective& delta,
    const AlgorithmExecutionContext& context) {
  std::vector<uint64_t> indices;
  return update_duals(labels, delta, context, indices);
}

AlgoResult<std::vector<LeafCycle>> BlossomForest::update_duals(
    std::span<const VertexLabel> labels, const MatchingObjective& delta,
    const AlgorithmExecutionContext& context, std::vector<uint64_t>& expanded_indices) {
  // Cleared first, so a failed call leaves no indices from an earlier one.
  expanded_indices.clear();
  KW_TRY(validate());
  const MatchingObjective zero;
  if (labels.size() != owner_.size() || delta < zero) {
    return std::unexpected(failed("blossom dual update requires valid labels and delta"));
  }
  // Failures below, including one from a checkpoint, return before the copy is adopted and so
  // leave this forest as it was.
  BlossomForest copy = *this;
  MatchingObjective twice = delta;
  twice.add_assign(delta);
  for (Blossom& record : copy.blossoms_) {
    KW_TRY(context.checkpoint());
    // The duals of nested blossoms stay frozen while they are inside another; only top-level ones
    // carry a label through their base.
    if (!record.active || record.parent) continue;
    const VertexLabel label = labels[record.base];
    if (label == VertexLabel::kOuter) {
      record.dual.add_assign(twice);
    } else if (label == VertexLabel::kInner) {
      // With delta 2, a dual of 6 drops to 2, while a dual of 4 or less becomes zero and makes the
      // blossom due for expansion below.
      if (twice < record.dual) {
        record.dual.subtract_assign(twice);
      } else {
        record.dual = MatchingObjective();
      }
    }
    if (record.dual < zero) {
      return std::unexpected(failed("blossom dual update would violate feasibility"));
    }
  }
  std::vector<LeafCycle> expanded;
  std::vector<uint64_t> indices;
  while (true) {
    std::optional<uint64_t> next;
    // The scan restarts from index 0 after each expansion, because the children just freed have
    // lower indices than their parent and may be inner blossoms of dual zero themselves.
    for (uint64_t i = 0; i < copy.blossoms_.size(); ++i) {
      const Blossom& record = copy.blossoms_[i];
      if (record.active && !record.parent && record.dual.is_zero() &&
          labels[record.base] == VertexLabel::kInner) {
        next = i;
        break;
      }
    }
    if (!next) break;
    KW_TRY(context.checkpoint());
    // A blossom whose leaf cycle was dropped by rebase is still expanded and its index reported,
    // but it adds no cycle. The two result lists can therefore differ in length and must not be
    // paired by position.
    if (copy.blossoms_[*next].leaf_cycle) expanded.push_back(*copy.blossoms_[*next].leaf_cycle);
    KW_TRY(copy.expand(*next));
    indices.push_back(*next);
  }
  KW_TRY(copy.validate());
  *this = std::move(copy);
  expanded_indices = std::move(indices);
  return expanded;
}

AlgoResult<bool> BlossomForest::expand_loose_zero_blossoms(
    std::span<const std::optional<uint64_t>> mates) {
  KW_TRY(validate());
  const uint64_t n = owner_.size();
  if (mates.size() != n) return std::unexpected(failed("blossom matching must cover every vertex"));
  for (const auto& m : mates) {
    if (m && *m >= n) return std::unexpected(failed("blossom matching must cover every vertex"));
  }
  bool changed = false;
  while (true) {
    std::optional<uint64_t> loose;
    for (uint64_t i = 0; i < blossoms_.size() && !loose; ++i) {
      const Blossom& record = blossoms_[i];
      if (!record.active || record.parent || !record.dual.is_zero()) continue;
      uint64_t open = 0;
      for (uint64_t v : record.leaves) {
        // Counts leaves that are exposed or matched to a vertex outside the blossom.
        if (!mates[v] || !holds(i, *mates[v])) ++open;
      }
      // A fully matched odd blossom leaves one leaf open. With 5 leaves and a single inner pair, 3
      // are open, so the blossom no longer fits the matching and, at dual zero, can be dissolved.
      if (open >= 2) loose = i;
    }
    if (!loose) return changed;
    KW_TRY(expand(*loose));
    changed = true;
  }
}

AlgoStatus BlossomForest::verify_certificate(std::span<const std::optional<uint64_t>> mates) const {
  KW_TRY(validate());
  if (mates.size() != owner_.size()) {
    return std::unexpected(failed("blossom certificate must cover every vertex"));
  }
  const MatchingObjective zero;
  for (uint64_t i = 0; i < blossoms_.size(); ++i) {
    const Blossom& record = blossoms_[i];
    // Nested blossoms are checked too, because their duals also count in dual_sum. Those at dual
    // zero place no demand on the matching.
    if (!record.active || !(zero < record.dual)) continue;
    uint64_t inside = 0;
    for (uint64_t v : record.leaves) {
      if (mates[v] && holds(i, *mates[v])) ++inside;
    }
    // Each inner pair is counted from both ends. With 5 leaves, 4 counted ends give 2 pairs, the
    // maximum of (5 - 1) / 2; with 2 ends there is only 1 pair and the check fails.
    if (inside / 2 != (record.leaves.size() - 1) / 2) {
      return std::unexpected(failed("positive-dual blossom must have maximum internal cardinality"));
    }
  }
  return {};
}

}  // namespace kw::algorithms
