/*
 * Scores each node u by summing a pair score over the nodes that are neither u nor in u's own
 * list. Preferential attachment has a closed form and needs no pair walk; the other scores share
 * candidate_sums, which finds the common neighbours of each pair and reports them to a
 * PairAccumulator. Counts are kept as checked 64-bit integers and become doubles only at the end,
 * while the discounted scores add up doubles throughout. An overflow or other failure ends the run
 * with an error instead of a partial result.
 */
#include "algorithms/rank/rank_link_scores.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algorithms/framework/kahan_sum.h"
#include "algorithms/rank/rank_scores.h"
#include "algorithms/projection/selected_neighbours.h"

namespace kw::algorithms {

namespace {

AlgorithmError link_failure(std::string_view text) {
  return AlgorithmError::execution_failed(std::string(text));
}

// The closed form: deg(u) times the degree sum of every node outside u and its neighbours.
AlgoResult<std::vector<double>> preferential_attachment(const NeighborLists& lists,
                                                        const AlgorithmExecutionContext& context) {
  const uint64_t n = lists.size();
  uint64_t total = 0;
  for (const auto& list : lists) {
    if (__builtin_add_overflow(total, list.size(), &total)) {
      return std::unexpected(
          link_failure("preferential-attachment degree sum exceeds supported range"));
    }
  }
  std::vector<double> scores(n, 0.0);
  // Runs on across nodes instead of restarting with each list, so many short lists still advance
  // the checkpoint count.
  uint64_t steps = 0;
  for (uint64_t u = 0; u < n; ++u) {
    KW_TRY(checkpoint_every(context, u));
    uint64_t around = 0;
    for (const uint64_t x : lists[u]) {
      KW_TRY(checkpoint_every(context, steps));
      ++steps;
      if (__builtin_add_overflow(around, lists[x].size(), &around)) {
        return std::unexpected(
            link_failure("preferential-attachment neighbor sum exceeds supported range"));
      }
    }
    // The closed form holds when a list has no duplicates and does not contain its own node, or
    // degrees would be subtracted twice. On the path 0-1-2 the degrees are 1, 2, 1 and total is 4;
    // for node 0, around is 2, so the score is 1 * (4 - 1 - 2) = 1, which is the pair with node 2.
    const uint64_t degree = lists[u].size();
    // The order of the two tests matters: total - degree is unsigned and would wrap if degree were
    // the larger.
    if (total < degree || total - degree < around) {
      return std::unexpected(link_failure("preferential-attachment candidate sum underflow"));
    }
    uint64_t product = 0;
    if (__builtin_mul_overflow(degree, total - degree - around, &product)) {
      return std::unexpected(
          link_failure("preferential-attachment score exceeds supported range"));
    }
    KW_ASSIGN_OR_RETURN(scores[u], count_to_score(product, "preferential-attachment score"));
  }
  return scores;
}

// How many lists hold each node.
AlgoResult<std::vector<uint64_t>> in_degrees(const NeighborLists& lists,
                                             std::string_view overflow) {
  std::vector<uint64_t> in(lists.size(), 0);
  for (const auto& list : lists) {
    for (const uint64_t z : list) {
      if (in[z] == UINT64_MAX) return std::unexpected(link_failure(overflow));
      ++in[z];
    }
  }
  return in;
}

// The per-node accumulation of the four members that walk every candidate pair.
class PairAccumulator {
 public:
  virtual ~PairAccumulator() = default;
  // One object serves all nodes in turn. For each u the calls are start_node, then for each
  // candidate start_pair, common once per shared neighbour and end_pair, and last score.
  // start_node must therefore clear everything the previous node left behind.
  virtual void start_node() = 0;
  virtual AlgoStatus start_pair(uint64_t u, uint64_t v) = 0;
  virtual AlgoStatus common(uint64_t z) = 0;
  virtual AlgoStatus end_pair() = 0;
  virtual AlgoResult<double> score() = 0;
};

// Counts shared neighbours over all candidates together, so a neighbour that u shares with three
// candidates adds 3.
class CommonNeighbors final : public PairAccumulator {
 public:
  void start_node() override { acc_ = 0; }
  AlgoStatus start_pair(uint64_t, uint64_t) override { return {}; }
  AlgoStatus common(uint64_t) override {
    if (acc_ == UINT64_MAX) {
      return std::unexpected(link_failure("common-neighbors score exceeds supported range"));
    }
    ++acc_;
    return {};
  }
  AlgoStatus end_pair() override { return {}; }
  AlgoResult<double> score() override { return count_to_score(acc_, "common-neighbors score"); }

 private:
  uint64_t acc_ = 0;
};

// Sums the size of the union of both lists, found as the two lengths less the overlap. Lists {1,
// 2} and {2, 3, 4} start at 5, and the shared 2 brings the pair down to 4.
class TotalNeighbors final : public PairAccumulator {
 public:
  explicit TotalNeighbors(const NeighborLists& lists) : lists_(lists) {}
  void start_node() override { acc_ = 0; }
  AlgoStatus start_pair(uint64_t u, uint64_t v) override {
    if (__builtin_add_overflow(lists_[v].size(), lists_[u].size(), &pair_)) {
      return std::unexpected(link_failure("total-neighbors pair score exceeds supported range"));
    }
    return {};
  }
  AlgoStatus common(uint64_t) override {
    if (pair_ == 0) return std::unexpected(link_failure("total-neighbors pair score underflow"));
    --pair_;
    return {};
  }
  AlgoStatus end_pair() override {
    // Added only now, because pair_ still counts shared neighbours twice until the merge has
    // ended.
    if (__builtin_add_overflow(acc_, pair_, &acc_)) {
      return std::unexpected(link_failure("total-neighbors score exceeds supported range"));
    }
    return {};
  }
  AlgoResult<double> score() override { return count_to_score(acc_, "total-neighbors score"); }

 private:
  // Held by reference, so the lists must outlive this object.
  const NeighborLists& lists_;
  uint64_t acc_ = 0;
  uint64_t pair_ = 0;
};

// Adamic-Adar (1 / ln x) and resource allocation (1 / x) over the common neighbours' in-degrees.
class DiscountedNeighbors final : public PairAccumulator {
 public:
  DiscountedNeighbors(std::vector<uint64_t> in, bool logarithmic)
      : in_(std::move(in)), logarithmic_(logarithmic) {}
  // A fresh sum also drops the compensation carried over from the previous node.
  void start_node() override { acc_ = KahanSum(); }
  AlgoStatus start_pair(uint64_t, uint64_t) override { return {}; }
  AlgoStatus common(uint64_t z) override {
    const uint64_t x = in_[z];
    // A common neighbour stands in the lists of two different nodes, so a count below two means
    // the counts and the lists disagree. It also keeps the logarithm usable, as ln 1 is 0 and
    // would make the term infinite. For x = 4 the terms are about 0.721 and 0.25.
    if (x < 2) {
      return std::unexpected(link_failure(
          logarithmic_ ? "Adamic-Adar common-neighbor degree must be at least two"
                       : "resource-allocation common-neighbor degree must be at least two"));
    }
    const double term = logarithmic_ ? 1.0 / std::log(static_cast<double>(x))
                                     : 1.0 / static_cast<double>(x);
    if (!std::isfinite(term)) {
      return std::unexpected(link_failure(logarithmic_
                                              ? "Adamic-Adar discount is not finite"
                                              : "resource-allocation discount is not finite"));
    }
    acc_.add(term);
    return {};
  }
  AlgoStatus end_pair() override { return {}; }
  AlgoResult<double> score() override {
    // Finite terms can still add up to infinity, so the sum needs its own test.
    if (!std::isfinite(acc_.value())) {
      return std::unexpected(link_failure(logarithmic_
                                              ? "Adamic-Adar score is not finite"
                                              : "resource-allocation score is not finite"));
    }
    return acc_.value();
  }

 private:
  std::vector<uint64_t> in_;
  bool logarithmic_;
  KahanSum acc_;
};

// Visits ordered pairs, so two nodes that do not list each other are scored once from each side.
// The work grows with the square of the node count, plus the merges. Every list must be ascending,
// for both the binary search and the merge.
AlgoResult<std::vector<double>> candidate_sums(const NeighborLists& lists,
                                               const AlgorithmExecutionContext& context,
                                               PairAccumulator& member) {
  const uint64_t n = lists.size();
  std::vector<double> scores(n, 0.0);
  uint64_t steps = 0;
  for (uint64_t u = 0; u < n; ++u) {
    member.start_node();
    const auto& own = lists[u];
    for (uint64_t v = 0; v < n; ++v) {
      // Comes before the skip below, so passed-over nodes count as steps too and a densely linked
      // node still reaches checkpoints.
      KW_TRY(checkpoint_every(context, steps));
      ++steps;
      // Only u's list decides: a node that lists u stays a candidate as long as u does not list
      // it.
      if (v == u || std::ranges::binary_search(own, v)) continue;
      KW_TRY(member.start_pair(u, v));
      const auto& other = lists[v];
      size_t a = 0;
      size_t b = 0;
      // Advances past the smaller head and reports equal ones. For {1, 3, 5} and {2, 3, 5} it
      // drops 1, then 2, and reports 3 and 5. Once either list runs out, nothing more can be
      // shared.
      while (a < own.size() && b < other.size()) {
        KW_TRY(checkpoint_every(context, steps));
        ++steps;
        if (own[a] < other[b]) {
          ++a;
        } else if (other[b] < own[a]) {
          ++b;
        } else {
          KW_TRY(member.common(own[a]));
          ++a;
          ++b;
        }
      }
      KW_TRY(member.end_pair());
    }
    // Reached even when u had no candidates; the score then comes from the state start_node set.
    KW_ASSIGN_OR_RETURN(scores[u], member.score());
  }
  return scores;
}

}  // namespace

AlgoResult<AlgorithmOutput> LinkScoreRank::execute(const AlgorithmProjection& projection,
                                                   const AlgorithmExecutionContext& context) const {
  KW_ASSIGN_OR_RETURN(const auto lists, build_neighbor_lists(projection, context, false));
  std::vector<double> scores;
  switch (score_) {
    case LinkScore::kPreferentialAttachment: {
      KW_ASSIGN_OR_RETURN(scores, preferential_attachment(lists, context));
      break;
    }
    case LinkScore::kCommonNeighbors: {
      CommonNeighbors member;
      KW_ASSIGN_OR_RETURN(scores, candidate_sums(lists, context, member));
      break;
    }
    case LinkScore::kTotalNeighbors: {
      TotalNeighbors member(lists);
      KW_ASSIGN_OR_RETURN(scores, candidate_sums(lists, context, member));
      break;
    }
    case LinkScore::kAdamicAdar:
    case LinkScore::kResourceAllocation: {
      const bool logarithmic = score_ == LinkScore::kAdamicAdar;
      const std::string_view overflow =
          logarithmic ? "Adamic-Adar neighbor degree exceeds supported range"
                      : "resource-allocation degree exceeds supported range";
      // Counted once ahead of the pair walk, since the discount depends on the shared node alone
      // and not on the pair.
      KW_ASSIGN_OR_RETURN(auto in, in_degrees(lists, overflow));
      DiscountedNeighbors member(std::move(in), logarithmic);
      KW_ASSIGN_OR_RETURN(scores, candidate_sums(lists, context, member));
      break;
    }
  }
  // Scores are in position order, and the index comes from the same score_ that chose the case
  // above.
  return emit_score_rows(projection, scores, capability().id.index);
}

}  // namespace kw::algorithms
