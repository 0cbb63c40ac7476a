// The primal steps of the blossom search: alternating paths traced through the forest, grow,
// shrink and augment.
#include <algorithm>

#include "algorithms/matching/matching_search.h"

namespace kw::algorithms {

namespace {

constexpr std::string_view kBrokenBlossom = "stored blossom invariant is invalid";

}  // namespace

// Rebuilds rep_ and innermost_ from the forest. Both are snapshots, so a step that contracts,
// expands or rebases blossoms has to call this before anything looks up a representative or tests
// membership again.
void MatchingSearch::refresh_structure() {
  const BlossomForest& forest = s_.forest_;
  const uint64_t n = s_.vertices_.size();
  rep_.resize(n);
  innermost_.assign(n, std::nullopt);
  for (uint64_t v = 0; v < n; ++v) {
    const auto& owner = forest.owner()[v];
    rep_[v] = owner ? forest.blossoms()[*owner].base : v;
  }
  const auto& blossoms = forest.blossoms();
  for (uint64_t b = 0; b < blossoms.size(); ++b) {
    if (!blossoms[b].active) continue;
    // Only direct vertex children are recorded, which makes the entry the innermost blossom; the
    // enclosing ones are reached through the parent links.
    for (const ForestNode& child : blossoms[b].children) {
      if (child.kind == ForestNode::Kind::kVertex) innermost_[child.index] = b;
    }
  }
}

// Climbs from the innermost blossom of v outwards, so the cost is the nesting depth and not the
// number of leaves. A vertex outside all blossoms yields false.
bool MatchingSearch::blossom_holds(uint64_t b, uint64_t v) const {
  const auto& blossoms = s_.forest_.blossoms();
  for (auto x = innermost_[v]; x; x = blossoms[*x].parent) {
    if (*x == b) return true;
  }
  return false;
}

bool MatchingSearch::node_holds(const ForestNode& node, uint64_t v) const {
  return node.kind == ForestNode::Kind::kVertex ? node.index == v : blossom_holds(node.index, v);
}

ForestNode MatchingSearch::top_level_item(uint64_t v) const {
  const auto& owner = s_.forest_.owner()[v];
  return owner ? ForestNode{ForestNode::Kind::kBlossom, *owner}
               : ForestNode{ForestNode::Kind::kVertex, v};
}

// Finds which end of an edge lies in the node. The binary search needs edges_ ascending by index,
// since an edge index is not a position in the list. If both ends were inside, u would be
// returned.
AlgoResult<uint64_t> MatchingSearch::endpoint_in(const ForestNode& node, uint64_t edge) const {
  const auto it = std::lower_bound(
      edges_.begin(), edges_.end(), edge,
      [](const MatchingEdge& e, uint64_t k) { return e.index < k; });
  if (it == edges_.end() || it->index != edge) {
    return std::unexpected(failed("matched edge identity is absent"));
  }
  if (node_holds(node, it->u)) return it->u;
  if (node_holds(node, it->v)) return it->v;
  return std::unexpected(failed(kBrokenBlossom));
}

// Expands the item with an explicit stack: a blossom task is replaced by segments through its
// children and the cycle edges between them, until only vertices and edges are left to write out.
// Output comes in walking order, base first.
AlgoResult<TracedPath> MatchingSearch::path_from_base(const ForestNode& item,
                                                      uint64_t target) const {
  // Each blossom step hands its children's segments to the stack, so nesting as deep as half
  // the vertices stays off the call stack.
  struct Task {
    bool is_edge = false;
    ForestNode item;
    uint64_t target = 0;  // a path segment: from the item's base to target
    bool reversed = false;
    uint64_t edge = 0;
  };
  const auto& blossoms = s_.forest_.blossoms();
  const auto base_of = [&](const ForestNode& node) {
    return node.kind == ForestNode::Kind::kVertex ? node.index : blossoms[node.index].base;
  };
  TracedPath out;
  std::vector<Task> stack{{false, item, target, false, 0}};
  std::vector<Task> seq;
  while (!stack.empty()) {
    const Task task = stack.back();
    stack.pop_back();
    if (task.is_edge) {
      out.edges.push_back(task.edge);
      continue;
    }
    if (task.item.kind == ForestNode::Kind::kVertex) {
      // A vertex has no inner path, so its segment can only start and end at itself.
      if (task.item.index != task.target) {
        return std::unexpected(failed("blossom leaf is absent from its stored hierarchy"));
      }
      out.vertices.push_back(task.target);
      continue;
    }
    const Blossom& b = blossoms[task.item.index];
    const auto& children = b.children;
    const size_t k = children.size();
    size_t j = 0;
    while (j < k && !node_holds(children[j], task.target)) ++j;
    if (j == k) return std::unexpected(failed("blossom leaf is absent from its stored hierarchy"));
    seq.clear();
    // The walk starts at child 0. If that child also holds the target, no cycle edge is crossed
    // and the search just goes one level down.
    if (j == 0) {
      seq.push_back({false, children[0], task.target, false, 0});
    } else {
      // Around the cycle in the direction that reaches child j over an even number of cycle
      // edges: odd walk positions are entered by an unmatched edge and left at their base,
      // even ones entered at their base.
      const size_t steps = j % 2 == 0 ? j : k - j;
      const auto child_at = [&](size_t r) { return j % 2 == 0 ? r : (k - r) % k; };
      const auto edge_at = [&](size_t r) {
        return j % 2 == 0 ? b.cycle_edges[r] : b.cycle_edges[k - r - 1];
      };
      for (size_t r = 0; r <= steps; ++r) {
        const ForestNode& child = children[child_at(r)];
        // An even position is reached by a matched edge. The segment queued for this child starts
        // at its base, so an entry anywhere else would leave a gap in the path.
        if (r > 0 && r % 2 == 0) {
          KW_ASSIGN_OR_RETURN(const uint64_t entry, endpoint_in(child, edge_at(r - 1)));
          if (entry != base_of(child)) return std::unexpected(failed(kBrokenBlossom));
        }
        if (r == steps) {
          seq.push_back({false, child, task.target, false, 0});
          break;
        }
        KW_ASSIGN_OR_RETURN(const uint64_t exit, endpoint_in(child, edge_at(r)));
        if (r % 2 == 1) {
          if (exit != base_of(child)) return std::unexpected(failed(kBrokenBlossom));
          KW_ASSIGN_OR_RETURN(const uint64_t entry, endpoint_in(child, edge_at(r - 1)));
          // Segments are defined from the base to a target, but this child is crossed from its
          // entry to its base, hence the reversed flag.
          seq.push_back({false, child, entry, true, 0});
        } else {
          seq.push_back({false, child, exit, false, 0});
        }
        seq.push_back({true, {}, 0, false, edge_at(r)});
      }
    }
    // Walking a segment backwards means taking its parts in the opposite order and also turning
    // each part round. The flag has no effect on an edge task.
    if (task.reversed) {
      std::reverse(seq.begin(), seq.end());
      for (Task& t : seq) t.reversed = !t.reversed;
    }
    // Pushed back to front so that the first part of the walk is popped first.
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// Walks from an outer vertex to the root of its tree and returns the path root first. Parent links
// are followed between items and path_from_base inside outer blossoms; the seen marks turn a
// looping parent chain into an error instead of an endless walk.
AlgoResult<TracedPath> MatchingSearch::trace_alternating_path(uint64_t a) {
  const uint64_t n = s_.vertices_.size();
  if (a >= n) return std::unexpected(failed(kMatchingVertexBounds));
  if (effective_label(a) != VertexLabel::kOuter) {
    return std::unexpected(failed("alternating path endpoint must be outer"));
  }
  TracedPath path;  // built from a toward the root, reversed at the end
  std::vector<bool> seen(n, false);
  const auto step = [&](std::optional<uint64_t> edge, uint64_t vertex) -> AlgoStatus {
    KW_TRY(context_.checkpoint());
    if (seen[vertex]) return std::unexpected(failed("alternating parent path contains a cycle"));
    seen[vertex] = true;
    if (edge) path.edges.push_back(*edge);
    path.vertices.push_back(vertex);
    return {};
  };
  KW_TRY(step(std::nullopt, a));
  while (true) {
    const uint64_t x = path.vertices.back();
    const uint64_t r = rep_[x];
    if (x != r && s_.vertices_[r].label == VertexLabel::kOuter) {
      // Inside an outer blossom the way to the root leaves through its base, along the
      // blossom's own even path; vertex parents there may predate the contraction.
      KW_ASSIGN_OR_RETURN(const auto inside, path_from_base(top_level_item(x), x));
      // The inside path runs from the base to x, and x is already recorded, so it is read
      // backwards from the vertex before x. The walk then stands on the base, and the next round
      // follows the base's parent.
      for (size_t i = inside.edges.size(); i-- > 0;) {
        KW_TRY(step(inside.edges[i], inside.vertices[i]));
      }
      continue;
    }
    const auto& parent = s_.vertices_[x].parent;
    // make_root sets no parent, so a vertex without one is where the tree starts.
    if (!parent) break;
    if (parent->vertex >= n) return std::unexpected(failed(kMatchingVertexBounds));
    KW_TRY(step(parent->edge, parent->vertex));
  }
  std::reverse(path.vertices.begin(), path.vertices.end());
  std::reverse(path.edges.begin(), path.edges.end());
  return path;
}

// Extends a tree over the edge from u to v: the unlabeled item holding v becomes inner, and the
// item matched to it becomes outer and is queued. The label checks and the path lookup come before
// the first write, so a failure there leaves the tree as it was.
AlgoStatus MatchingSearch::grow(const MatchingAction& action) {
  const uint64_t n = s_.vertices_.size();
  const uint64_t u = action.outer;
  const uint64_t v = action.other;
  if (u >= n || v >= n) return std::unexpected(failed(kMatchingVertexBounds));
  auto& vertices = s_.vertices_;
  const uint64_t ru = rep_[u];
  const uint64_t rv = rep_[v];
  if (!vertices[ru].root || vertices[ru].label != VertexLabel::kOuter) {
    return std::unexpected(failed("alternating parent must be outer"));
  }
  if (vertices[rv].label != VertexLabel::kUnlabeled) {
    return std::unexpected(failed("alternating child must be unlabeled"));
  }
  const uint64_t root = *vertices[ru].root;
  // An unlabeled item with no matched edge leaving it would be exposed and should have been a
  // root, so a missing crossing mate is an error.
  KW_ASSIGN_OR_RETURN(const auto crossing, s_.crossing_mate(rv));
  if (!crossing) return std::unexpected(failed("inner alternating blossom must be matched"));
  const uint64_t rm = rep_[crossing->mate];
  if (vertices[rm].label != VertexLabel::kUnlabeled) {
    return std::unexpected(failed("matched outer vertex must be unlabeled"));
  }
  TracedPath inside{{v}, {}};
  if (s_.forest_.owner()[v]) {
    KW_ASSIGN_OR_RETURN(inside, path_from_base(top_level_item(v), v));
  }
  // Labels alternate along the even path from the base to v, and each vertex takes the next one
  // towards v as its parent. For a path b, m, v this gives b inner with parent m, m outer with
  // parent v, and v inner. A later trace entering at b can thus cross the blossom; leaves off the
  // path are not relabeled.
  for (size_t d = 0; d < inside.vertices.size(); ++d) {
    MatchingVertex& record = vertices[inside.vertices[d]];
    record.label = d % 2 == 0 ? VertexLabel::kInner : VertexLabel::kOuter;
    record.root = root;
    record.parent.reset();
    if (d + 1 < inside.vertices.size()) {
      record.parent = MatchingLink{inside.vertices[d + 1], inside.edges[d]};
    }
  }
  // Set after the loop, which clears the parent of v as the last vertex of the path.
  vertices[v].parent = MatchingLink{u, action.edge};
  MatchingVertex& outer = vertices[rm];
  outer.label = VertexLabel::kOuter;
  outer.parent = MatchingLink{crossing->inner, crossing->edge};
  outer.root = root;
  return s_.enqueue_outer(rm);
}

// Contracts the cycle closed by an edge between two outer items of one tree. Labels are not
// rewritten: effective_label reads through rep_, so absorbed vertices take on the label of the new
// blossom's base.
AlgoStatus MatchingSearch::shrink(const MatchingAction& action) {
  KW_ASSIGN_OR_RETURN(const auto pu, trace_alternating_path(action.outer));
  KW_ASSIGN_OR_RETURN(const auto pv, trace_alternating_path(action.other));
  size_t c = 0;
  while (c < pu.vertices.size() && c < pv.vertices.size() && pu.vertices[c] == pv.vertices[c]) ++c;
  const uint64_t ru = rep_[action.outer];
  const uint64_t rv = rep_[action.other];
  const auto& root_u = s_.vertices_[ru].root;
  const auto& root_v = s_.vertices_[rv].root;
  if (c == 0 || ru == rv || root_u.has_value() != root_v.has_value() ||
      (root_u && *root_u != *root_v)) {
    return std::unexpected(failed("blossom endpoints require one shared root"));
  }
  // The shared prefix may end in the middle of an existing blossom. Stepping back to the first
  // path vertex with the same representative brings that blossom in from the point where the path
  // entered it.
  const uint64_t rb = rep_[pu.vertices[c - 1]];
  size_t s = c - 1;
  while (s > 0 && rep_[pu.vertices[s - 1]] == rb) --s;
  // The cycle runs down the path to outer, over the new edge and back up the other path. With
  // paths 0, 1, 2 and 0, 3, 4 it is 0, 1, 2, 4, 3, and there are as many edges as vertices.
  std::vector<uint64_t> cycle(pu.vertices.begin() + static_cast<std::ptrdiff_t>(s),
                              pu.vertices.end());
  cycle.insert(cycle.end(), pv.vertices.rbegin(),
               pv.vertices.rend() - static_cast<std::ptrdiff_t>(c));
  std::vector<uint64_t> cycle_edges(pu.edges.begin() + static_cast<std::ptrdiff_t>(s),
                                    pu.edges.end());
  cycle_edges.push_back(action.edge);
  cycle_edges.insert(cycle_edges.end(), pv.edges.rbegin(),
                     pv.edges.rend() - static_cast<std::ptrdiff_t>(c - 1));
  if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  // The contraction works on a copy, so an error or a cancellation leaves the current forest
  // intact.
  BlossomForest forest = s_.forest_;
  KW_TRY(forest.contract(cycle.front(), cycle, cycle_edges));
  if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  s_.forest_ = std::move(forest);
  refresh_structure();
  return {};
}

// Joins two root paths by an edge into one path between free vertices and flips its matched edges,
// which adds one edge to the matching. The path is checked in full before the first mate changes.
AlgoStatus MatchingSearch::augment(const MatchingAction& action) {
  KW_ASSIGN_OR_RETURN(const auto pu, trace_alternating_path(action.outer));
  KW_ASSIGN_OR_RETURN(const auto pv, trace_alternating_path(action.other));
  auto& vertices = s_.vertices_;
  const auto& root_u = vertices[rep_[action.outer]].root;
  const auto& root_v = vertices[rep_[action.other]].root;
  if ((!root_u && !root_v) || (root_u && root_v && *root_u == *root_v)) {
    return std::unexpected(failed("augmentation endpoints require distinct roots"));
  }
  std::vector<uint64_t> path = pu.vertices;
  path.insert(path.end(), pv.vertices.rbegin(), pv.vertices.rend());
  std::vector<uint64_t> edges = pu.edges;
  edges.push_back(action.edge);
  edges.insert(edges.end(), pv.edges.rbegin(), pv.edges.rend());
  if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const uint64_t n = vertices.size();
  // The edges outside the matching must come first and last, so their total is odd.
  if (path.size() != edges.size() + 1 || path.size() < 2 || edges.size() % 2 == 0) {
    return std::unexpected(failed("augmenting path must have odd edge length"));
  }
  std::vector<bool> seen(n, false);
  for (uint64_t x : path) {
    if (x >= n) return std::unexpected(failed(kMatchingVertexBounds));
    if (seen[x]) return std::unexpected(failed("augmenting path vertices must be unique"));
    seen[x] = true;
  }
  if (vertices[path.front()].mate || vertices[path.back()].mate) {
    return std::unexpected(failed("augmenting path endpoints must be free"));
  }
  for (size_t p = 0; p < edges.size(); ++p) {
    const uint64_t x = path[p];
    const uint64_t y = path[p + 1];
    const uint64_t k = edges[p];
    if (!find_matching_edge(edges_, k, x, y)) {
      return std::unexpected(failed("matched edge identity is absent"));
    }
    // Odd positions must be matched edges recorded the same at both ends; even positions must not
    // be in the matching yet.
    if (p % 2 == 1) {
      if (vertices[x].mate != MatchingLink{y, k} || vertices[y].mate != MatchingLink{x, k}) {
        return std::unexpected(failed("augmenting path matched edge identity is invalid"));
      }
    } else if (vertices[x].mate == MatchingLink{y, k}) {
      return std::unexpected(failed("augmenting path must alternate unmatched edges"));
    }
  }
  for (size_t p = 1; p + 1 < path.size(); p += 2) {
    vertices[path[p]].mate.reset();
    vertices[path[p + 1]].mate.reset();
  }
  // For a path a, b, c, d the pair b-c is dropped, and a-b and c-d are matched.
  for (size_t p = 0; p + 1 < path.size(); p += 2) {
    vertices[path[p]].mate = MatchingLink{path[p + 1], edges[p]};
    vertices[path[p + 1]].mate = MatchingLink{path[p], edges[p]};
  }
  // Bases must be moved first, since begin_stage chooses roots by them. It may also expand
  // blossoms, so the structure is read again afterwards.
  KW_TRY(rebase_after_augment(path));
  KW_TRY(s_.begin_stage());
  refresh_structure();
  return s_.check_consistency();
}

AlgoStatus MatchingSearch::rebase_after_augment(std::span<const uint64_t> path) {
  // A blossom the path runs through now has its open leaf where the path entered it; that
  // leaf becomes its base, or later paths would start from a vertex that is matched inside.
  const auto& blossoms = s_.forest_.blossoms();
  std::vector<bool> touched(blossoms.size(), false);
  std::vector<uint64_t> order;
  for (uint64_t x : path) {
    // Nested blossoms are all collected. The climb can stop at a touched one because its ancestors
    // were added along with it.
    for (auto b = innermost_[x]; b && !touched[*b]; b = blossoms[*b].parent) {
      touched[*b] = true;
      order.push_back(*b);
    }
  }
  std::sort(order.begin(), order.end());
  for (uint64_t b : order) {
    std::optional<uint64_t> open;
    // Exactly one leaf may lack a mate inside the blossom, either free or matched to the outside.
    // A second one or none at all means the blossom and the matching disagree.
    for (uint64_t w : s_.forest_.blossoms()[b].leaves) {
      const auto& mate = s_.vertices_[w].mate;
      if (mate && blossom_holds(b, mate->vertex)) continue;
      if (open) return std::unexpected(failed("alternating blossom has multiple crossing mates"));
      open = w;
    }
    if (!open) return std::unexpected(failed(kBrokenBlossom));
    if (*open != s_.forest_.blossoms()[b].base) KW_TRY(s_.forest_.rebase(b, *open));
  }
  KW_TRY(s_.forest_.validate());
  refresh_structure();
  return {};
}

}  // namespace kw::algorithms
