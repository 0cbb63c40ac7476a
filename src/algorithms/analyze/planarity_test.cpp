/*
 * Decides whether the selection can be drawn without crossing edges. run_is_planar turns the UUID
 * lists into neighbour sets, settles tiny and over-dense graphs by counting alone, and hands the
 * rest to LeftRightState. There a first depth-first walk directs the edges and finds how near the
 * root each can return. Sorting by that depth must follow, because the second walk relies on the
 * order while it merges return edges into left/right conflict pairs. Both walks use explicit
 * stacks and resume a node from its saved position.
 */
#include "algorithms/analyze/planarity_test.h"

#include <algorithm>
#include <unordered_map>

#include "algorithms/analyze/analyze_catalogue.h"

namespace kw::algorithms {

namespace {

constexpr int64_t kPlanarityNone = -1;

// A run of return edges kept on one side, named by its end edges: `high` returns furthest from the
// root, `low` nearest to it, and ref_ links the members from high to low. Both ends must be
// cleared for the interval to count as empty.
struct Interval {
  int64_t low = kPlanarityNone;
  int64_t high = kPlanarityNone;
  bool empty() const { return low == kPlanarityNone && high == kPlanarityNone; }
};

// Two intervals that must lie on opposite sides. Which one is called left is free, so swap()
// changes no constraint.
struct ConflictPair {
  Interval left;
  Interval right;
  void swap() { std::swap(left, right); }
};

// Serves a single test() call: the edge arrays are appended to and the saved positions only move
// forward, with no reset.
class LeftRightState final {
 public:
  LeftRightState(const NeighbourSets& adjacency, SteppedCheckpoint& steps)
      : adj_(adjacency),
        steps_(steps),
        n_(adjacency.size()),
        height_(n_, kPlanarityNone),
        parent_(n_, kPlanarityNone),
        adj_position_(n_, 0),
        edge_position_(n_, 0),
        ordered_(n_) {}

  AlgoResult<bool> test() {
    if (auto st = orient(); !st) return std::unexpected(std::move(st).error());
    // test_from takes the front of each list as the edge with the lowest return, so the smallest
    // nesting value must come first. Ties keep neighbour order.
    for (uint32_t v = 0; v < n_; ++v) {
      std::ranges::stable_sort(ordered_[v], [&](int64_t a, int64_t b) {
        return nesting_[a] < nesting_[b];
      });
    }
    // Sized here because the edge count is known only once orient() has finished.
    descended_test_.assign(source_.size(), 0);
    for (const uint32_t root : roots_) {
      auto planar = test_from(root);
      if (!planar || !*planar) return planar;
    }
    return true;
  }

 private:
  AlgoStatus step() { return steps_.after(); }

  // The new id is the current array length, so the arrays pushed here must grow together.
  // height_[v] must already be set: both low points start from it, meaning no return below v has
  // been found yet.
  int64_t new_edge(uint32_t v, uint32_t w) {
    const auto h = static_cast<int64_t>(source_.size());
    source_.push_back(v);
    target_.push_back(w);
    lowpt_.push_back(height_[v]);
    lowpt2_.push_back(height_[v]);
    nesting_.push_back(0);
    ref_.push_back(kPlanarityNone);
    lowpt_edge_.push_back(kPlanarityNone);
    stack_bottom_.push_back(0);
    descended_orient_.push_back(0);
    edge_of_.emplace(key(v, w), h);
    ordered_[v].push_back(h);
    return h;
  }

  // Keeps direction: key(1, 2) and key(2, 1) differ, which lets orient see which end claimed an
  // edge first.
  static uint64_t key(uint32_t v, uint32_t w) { return (uint64_t{v} << 32) | w; }

  AlgoStatus orient() {
    for (uint32_t r = 0; r < n_; ++r) {
      if (auto st = step(); !st) return st;
      if (height_[r] != kPlanarityNone) continue;
      height_[r] = 0;
      roots_.push_back(r);
      std::vector<uint32_t> stack{r};
      while (!stack.empty()) {
        if (auto st = step(); !st) return st;
        const uint32_t v = stack.back();
        stack.pop_back();
        const int64_t e = parent_[v];
        const auto row = adj_.of(v);
        while (adj_position_[v] < row.size()) {
          if (auto st = step(); !st) return st;
          const uint32_t w = row[adj_position_[v]];
          int64_t h = kPlanarityNone;
          const auto known = edge_of_.find(key(v, w));
          // Back from a child: the saved position still points at this edge, whose low points are
          // now final and can be folded into the parent edge.
          if (known != edge_of_.end() && descended_orient_[known->second]) {
            h = known->second;
          } else {
            // Already directed from the other end. Adding it again would make a tree edge look
            // like a return edge from child to parent.
            if (known != edge_of_.end() || edge_of_.contains(key(w, v))) {
              ++adj_position_[v];
              continue;
            }
            h = new_edge(v, w);
            if (height_[w] == kPlanarityNone) {
              parent_[w] = h;
              height_[w] = height_[v] + 1;
              // v goes under w, so the whole subtree of w is finished before v resumes.
              stack.push_back(v);
              stack.push_back(w);
              descended_orient_[h] = 1;
              break;
            }
            // A node that already has a height is an ancestor here, so this edge returns straight
            // to it.
            lowpt_[h] = height_[w];
          }
          // Orders by lowest return, and on a tie puts edges with a second return below v later.
          // At height 3, a return edge to height 1 gets 2 * 1 + 0 = 2, while a subtree returning
          // to heights 1 and 2 gets 3.
          nesting_[h] = 2 * lowpt_[h] + (lowpt2_[h] < height_[v] ? 1 : 0);
          if (e != kPlanarityNone) {
            // Keeps the two lowest distinct return heights of the parent edge. If e has (2, 4) and
            // h has (0, 3), e becomes (0, 2): its old lowest return is now the second.
            if (lowpt_[h] < lowpt_[e]) {
              lowpt2_[e] = std::min(lowpt_[e], lowpt2_[h]);
              lowpt_[e] = lowpt_[h];
            } else if (lowpt_[h] > lowpt_[e]) {
              lowpt2_[e] = std::min(lowpt2_[e], lowpt_[h]);
            } else {
              lowpt2_[e] = std::min(lowpt2_[e], lowpt2_[h]);
            }
          }
          ++adj_position_[v];
        }
      }
    }
    return {};
  }

  // Only a strictly higher return conflicts; edges ending at the same height as b's lowest return
  // can share its side.
  bool conflicting(const Interval& i, int64_t b) const {
    return i.high != kPlanarityNone && lowpt_[i.high] > lowpt_[b];
  }

  // At least one side must be non-empty, otherwise -1 would be used as an index.
  int64_t lowest(const ConflictPair& p) const {
    if (p.left.empty()) return lowpt_[p.right.low];
    if (p.right.empty()) return lowpt_[p.left.low];
    return std::min(lowpt_[p.left.low], lowpt_[p.right.low]);
  }

  // Merges the return edges of ei with those of its earlier siblings into one pair, or yields
  // false when no side assignment works. The first loop needs at least one pair above
  // stack_bottom_[ei], which holds because ei returns below its source.
  AlgoResult<bool> add_constraints(int64_t ei, int64_t e) {
    ConflictPair p;
    do {
      if (auto st = step(); !st) return std::unexpected(std::move(st).error());
      if (stack_.empty()) return std::unexpected(failed("is_planar conflict stack underflow"));
      ConflictPair q = stack_.back();
      stack_.pop_back();
      // All return edges from inside ei belong on one side, so a pair with both sides filled
      // cannot be flattened and the graph is not planar.
      if (!q.left.empty()) q.swap();
      if (!q.left.empty()) return false;
      if (lowpt_[q.right.low] > lowpt_[e]) {
        if (p.right.empty()) {
          p.right = q.right;
        } else {
          ref_[p.right.low] = q.right.high;
        }
        p.right.low = q.right.low;
      } else {
        // This interval goes no higher than the lowest return of e, so it constrains nothing
        // further and is only linked to that edge.
        ref_[q.right.low] = lowpt_edge_[e];
      }
    } while (static_cast<int64_t>(stack_.size()) != stack_bottom_[ei]);
    // Earlier siblings returning above the lowest return of ei must go opposite to it. The
    // conflicting side is turned to the left; if both sides conflict, no swap helps.
    while (!stack_.empty() &&
           (conflicting(stack_.back().left, ei) || conflicting(stack_.back().right, ei))) {
      if (auto st = step(); !st) return std::unexpected(std::move(st).error());
      ConflictPair q = stack_.back();
      stack_.pop_back();
      if (conflicting(q.right, ei)) q.swap();
      if (conflicting(q.right, ei)) return false;
      if (p.right.low != kPlanarityNone) ref_[p.right.low] = q.right.high;
      if (q.right.low != kPlanarityNone) p.right.low = q.right.low;
      if (p.left.empty()) {
        p.left.high = q.left.high;
      } else {
        ref_[p.left.low] = q.left.high;
      }
      p.left.low = q.left.low;
    }
    if (!(p.left.empty() && p.right.empty())) stack_.push_back(p);
    return true;
  }

  // Called once the target of e is finished, before the walk resumes at u: return edges ending at
  // u stop constraining anything. A pair whose lowest return is u holds nothing lower and is
  // dropped whole.
  AlgoStatus remove_back_edges(int64_t e) {
    const uint32_t u = source_[e];
    while (!stack_.empty() && lowest(stack_.back()) == height_[u]) {
      if (auto st = step(); !st) return st;
      stack_.pop_back();
    }
    if (!stack_.empty()) {
      // The top pair may still mix edges ending at u with lower ones; those at u sit at the high
      // ends, so following ref_ trims them.
      ConflictPair p = stack_.back();
      stack_.pop_back();
      while (p.left.high != kPlanarityNone && target_[p.left.high] == u)
        p.left.high = ref_[p.left.high];
      // A side trimmed to nothing must lose `low` too, or empty() would still see it as filled.
      if (p.left.high == kPlanarityNone && p.left.low != kPlanarityNone) {
        ref_[p.left.low] = p.right.low;
        p.left.low = kPlanarityNone;
      }
      while (p.right.high != kPlanarityNone && target_[p.right.high] == u)
        p.right.high = ref_[p.right.high];
      if (p.right.high == kPlanarityNone && p.right.low != kPlanarityNone) {
        ref_[p.right.low] = p.left.low;
        p.right.low = kPlanarityNone;
      }
      stack_.push_back(p);
    }
    if (lowpt_[e] < height_[u] && !stack_.empty()) {
      const int64_t hl = stack_.back().left.high;
      const int64_t hr = stack_.back().right.high;
      ref_[e] =
          (hl != kPlanarityNone && (hr == kPlanarityNone || lowpt_[hl] > lowpt_[hr])) ? hl : hr;
    }
    return {};
  }

  AlgoResult<bool> test_from(uint32_t root) {
    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
      if (auto st = step(); !st) return std::unexpected(std::move(st).error());
      const uint32_t v = stack.back();
      stack.pop_back();
      const int64_t e = parent_[v];
      bool descended = false;
      const auto& list = ordered_[v];
      while (edge_position_[v] < list.size()) {
        if (auto st = step(); !st) return std::unexpected(std::move(st).error());
        const int64_t ei = list[edge_position_[v]];
        const uint32_t w = target_[ei];
        if (!descended_test_[ei]) {
          // Recorded before anything from ei is pushed, so add_constraints can tell its pairs from
          // those of earlier siblings.
          stack_bottom_[ei] = static_cast<int64_t>(stack_.size());
          // Only a tree edge is its target's parent edge. The position stays put, so on return the
          // same edge skips this set-up and is merged below.
          if (ei == parent_[w]) {
            stack.push_back(v);
            stack.push_back(w);
            descended_test_[ei] = 1;
            descended = true;
            break;
          }
          lowpt_edge_[ei] = ei;
          stack_.push_back({Interval{}, Interval{ei, ei}});
        }
        // Never true at a root, whose height is 0, so e is a real edge inside.
        if (lowpt_[ei] < height_[v]) {
          if (ei == list.front()) {
            lowpt_edge_[e] = lowpt_edge_[ei];
          } else {
            auto ok = add_constraints(ei, e);
            if (!ok || !*ok) return ok;
          }
        }
        ++edge_position_[v];
      }
      // Runs only when the list of v is exhausted, not when the walk has just gone down into a
      // child.
      if (!descended && e != kPlanarityNone) {
        if (auto st = remove_back_edges(e); !st) return std::unexpected(std::move(st).error());
      }
    }
    return true;
  }

  const NeighbourSets& adj_;
  SteppedCheckpoint& steps_;
  // Declared ahead of the vectors because their initialisers read it.
  uint32_t n_;
  std::vector<int64_t> height_;
  std::vector<int64_t> parent_;
  std::vector<uint64_t> adj_position_;
  std::vector<uint64_t> edge_position_;
  std::vector<std::vector<int64_t>> ordered_;
  std::vector<uint32_t> roots_;
  std::vector<uint32_t> source_;
  std::vector<uint32_t> target_;
  std::vector<int64_t> lowpt_;
  std::vector<int64_t> lowpt2_;
  std::vector<int64_t> nesting_;
  std::vector<int64_t> ref_;
  std::vector<int64_t> lowpt_edge_;
  std::vector<int64_t> stack_bottom_;
  std::vector<uint8_t> descended_orient_;
  std::vector<uint8_t> descended_test_;
  std::unordered_map<uint64_t, int64_t> edge_of_;  // look-up only
  std::vector<ConflictPair> stack_;
};

}  // namespace

AlgoResult<bool> run_is_planar(std::span<const UuidBytes> nodes, std::span<const UuidTriple> edges,
                               const AlgorithmExecutionContext& context) {
  constexpr std::string_view kMember = "is_planar";
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (auto st = check_fixed_rows(context, 1); !st) return std::unexpected(std::move(st).error());
  SteppedCheckpoint steps(context, kStride4096);
  auto index = UuidIndex::build(nodes, kMember, steps);
  if (!index) return std::unexpected(std::move(index).error());
  auto indexed = index_edges(*index, edges, true, kMember, steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  const uint64_t n = index->size();
  const auto sets = NeighbourSets::build(n, *indexed, true);
  indexed->clear();
  // Every simple graph on four nodes or fewer is planar. Returning here also keeps 3 * n - 6 from
  // wrapping below zero.
  if (n <= 4) return true;
  uint64_t ends = 0;
  for (uint32_t v = 0; v < n; ++v) ends += sets.of(v).size();
  // Each edge was counted at both ends. A simple planar graph has at most 3n - 6 edges: five fully
  // joined nodes have 10 against a limit of 9 and stop here, which also bounds the work of the
  // full test.
  if (ends / 2 > 3 * n - 6) return false;
  LeftRightState state(sets, steps);
  return state.test();
}

AlgorithmCapability IsPlanarObject::capability() const {
  return analyze_capability(analyze_index::kIsPlanar);
}

AlgoResult<AlgorithmOutput> IsPlanarObject::execute(const AlgorithmProjection& projection,
                                                    const AlgorithmExecutionContext& context) const {
  if (auto st = check_fixed_rows(context, 1); !st) return std::unexpected(std::move(st).error());
  auto graph = collect_uuid_graph(projection, context, "is_planar");
  if (!graph) return std::unexpected(std::move(graph).error());
  auto planar = run_is_planar(graph->nodes, graph->edges, context);
  if (!planar) return std::unexpected(std::move(planar).error());
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.push_back({AlgorithmValue(*planar)});
  return output;
}

}  // namespace kw::algorithms
