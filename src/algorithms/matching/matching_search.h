// The primal-dual blossom search over a MatchingState: the main loop with its tight-edge
// selection and dual updates, and the primal steps (grow, shrink, augment) over alternating
// paths traced through the blossom forest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/matching/matching_state.h"

namespace kw::algorithms {

struct MatchingAction {
  enum class Kind : uint8_t { kGrow = 0, kShrink = 1, kAugment = 2 };
  Kind kind = Kind::kGrow;
  uint64_t outer = 0;  // the vertex on the outer side
  uint64_t other = 0;
  uint64_t edge = 0;   // edge index
};

// Root first; edges[p] joins vertices[p] and vertices[p + 1].
struct TracedPath {
  std::vector<uint64_t> vertices;
  std::vector<uint64_t> edges;
};

class MatchingSearch final {
 public:
  // `state` is the working copy; the caller adopts it only on success.
  MatchingSearch(MatchingState& state, std::span<const MatchingEdge> edges,
                 const AlgorithmExecutionContext& context)
      : s_(state), edges_(edges), context_(context) {}

  // Matched positions into the edge list, ascending.
  AlgoResult<std::vector<uint64_t>> run();

  // Reads the state's slacks and forest; run() does it first, the steps below rely on it.
  AlgoStatus prepare();

  // Primal steps.
  AlgoResult<TracedPath> trace_alternating_path(uint64_t a);
  AlgoStatus grow(const MatchingAction& action);
  AlgoStatus shrink(const MatchingAction& action);
  AlgoStatus augment(const MatchingAction& action);

 private:
  struct Update {
    std::optional<MatchingAction> action;
    bool positive = false;
  };

  AlgoResult<std::optional<MatchingAction>> select_tight_action();
  AlgoResult<Update> dual_update();
  AlgoResult<bool> zero_step();
  AlgoStatus perform(const MatchingAction& action);
  AlgoStatus count_edge_visits();

  // Structure of the forest as the steps read it.
  void refresh_structure();
  VertexLabel effective_label(uint64_t v) const { return s_.vertices_[rep_[v]].label; }
  bool node_holds(const ForestNode& node, uint64_t v) const;
  bool blossom_holds(uint64_t b, uint64_t v) const;
  AlgoResult<uint64_t> endpoint_in(const ForestNode& node, uint64_t edge) const;
  // The even alternating path inside `item` from its base to `target`.
  AlgoResult<TracedPath> path_from_base(const ForestNode& item, uint64_t target) const;
  ForestNode top_level_item(uint64_t v) const;
  AlgoStatus rebase_after_augment(std::span<const uint64_t> path);

  MatchingState& s_;
  std::span<const MatchingEdge> edges_;
  const AlgorithmExecutionContext& context_;
  // Slacks change only when duals do. Their weight and count parts are kept per edge, which
  // settles almost every sign and comparison; the full value is formed when both parts are
  // zero.
  MatchingObjective full_slack(size_t p) const;
  int slack_sign(size_t p) const;
  bool slack_less(size_t p, const MatchingObjective& x) const;

  std::vector<MatchingObjective> twice_objective_;  // by position
  std::vector<DyadicNumber> slack_weight_;
  std::vector<DyadicNumber> slack_count_;
  std::vector<bool> tight_flag_;
  std::vector<uint64_t> tight_;               // positions whose slack is zero, ascending
  std::vector<uint64_t> rep_;                 // representative of every vertex
  std::vector<std::optional<uint64_t>> innermost_;  // innermost active blossom of a vertex
  uint64_t steps_ = 0;
  bool restart_ = false;
};

}  // namespace kw::algorithms
