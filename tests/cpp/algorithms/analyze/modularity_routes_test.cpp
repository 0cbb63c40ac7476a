// The fastest modularity road (edges ranked on several threads, sums in any order when they are
// exact) against the walk in edge UUID order: the same score bit for bit, the same failures and
// the same checkpoints.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "algorithms/analyze/modularity_score.h"
#include "analyze_test_graph.h"

namespace kw::algorithms::modularity_routes_test {
namespace {

using testing::key_uuid;
using testing::make_projection;
using Edges = std::vector<std::pair<uint32_t, uint32_t>>;

// What two roads have to agree on. The score is held as its bit pattern, because comparing doubles
// would call 0.0 and -0.0 equal and a NaN unequal to itself.
struct Outcome {
  std::string text;  // the score's bits, or the failure
  uint64_t checkpoints = 0;
  bool operator==(const Outcome&) const = default;
};

// gtest finds this by argument-dependent lookup and prints both outcomes when a comparison fails,
// so it has to stay in the namespace of Outcome.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << o.text << " after " << o.checkpoints << " checkpoints";
}

Outcome run(const AlgorithmProjection& projection, std::shared_ptr<const PartitionColumn> partition,
            ModularityRoute route, std::shared_ptr<ModularityEdgeSlot> slot = nullptr) {
  // A new context for each run, so iterations_used() counts this run alone.
  const AlgorithmExecutionContext context;
  const ModularityObject object(std::move(partition), std::move(slot), route);
  auto output = object.execute(projection, context);
  Outcome outcome;
  // Read before the result is looked at, so failing runs are compared on their checkpoints too.
  outcome.checkpoints = context.iterations_used();
  if (!output) {
    outcome.text = output.error().fmt();
  } else {
    const double q = std::get<double>(output->rows.at(0).at(0));
    // The bits decide the comparison. The decimal text helps whoever reads a failure and is too
    // coarse alone, as to_string keeps six decimals: a score of 0.5 gives "4602678819172646912
    // 0.500000".
    outcome.text = std::to_string(std::bit_cast<uint64_t>(q));
    outcome.text.append(" ").append(std::to_string(q));
  }
  return outcome;
}

// Key k in community label_of(k), for the keys `keys` (the nodes of the selection unless a case
// leaves one out or adds one).
std::shared_ptr<const PartitionColumn> partition(uint32_t keys, uint32_t parts,
                                                 uint32_t skipped = UINT32_MAX) {
  auto column = std::make_shared<PartitionColumn>();
  for (uint32_t k = 0; k < keys; ++k) {
    // The default never matches, because k stays below keys and so below UINT32_MAX.
    if (k == skipped) continue;
    column->uuids.push_back(key_uuid(k));
    // With three parts, keys 0 to 6 get the labels 0, 1, 2, 0, 1, 2, 0. With 5000 keys and 5000
    // parts each key has a label of its own, since 7 and 5000 share no factor.
    column->labels.push_back(std::to_string(k * 7 % parts));
  }
  return column;
}

TEST(ModularityRoutesTest, FastestRoadGivesTheEdgeOrderScoreBitForBit) {
  struct Case {
    std::string what;
    AlgorithmProjection projection;
    std::shared_ptr<const PartitionColumn> partition;
  };
  const Edges small = {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {4, 5}, {5, 3}, {1, 1}, {0, 1}};
  // Each list passed in has nine weights, as many as small has edges.
  const auto weighted = [&](std::vector<double> weights) {
    return make_projection(7, small, false, testing::shuffled_positions(7, 2), weights);
  };
  std::vector<Case> cases;
  cases.push_back({"unweighted, a loop, a parallel pair, an isolated node",
                   make_projection(7, small, false), partition(7, 3)});
  cases.push_back({"shuffled positions", make_projection(7, small, false,
                                                         testing::shuffled_positions(7, 5)),
                   partition(7, 2)});
  // These add up to 36 without rounding, so the order of adding cannot show in the sum.
  cases.push_back({"whole weights", weighted({3, 1, 4, 1, 5, 9, 2, 6, 5}), partition(7, 3)});
  // Here the order can show: in doubles (0.1 + 0.2) + 0.3 and 0.1 + (0.2 + 0.3) differ in the last
  // bit.
  cases.push_back({"fractional weights", weighted({0.1, 0.2, 0.3, 1, 1, 1, 1e-9, 7, 0.5}),
                   partition(7, 3)});
  cases.push_back({"zero and negative zero", weighted({0, -0.0, 1, 0, 2, 0, 3, 0, -0.0}),
                   partition(7, 3)});
  // Twice 2^52 and 9 more make 2^53 + 9. Each weight is exact, but the total is odd, and just past
  // 2^53 a double holds only even numbers.
  cases.push_back({"whole weights past 2^53 in total",
                   weighted({4503599627370496.0, 4503599627370496.0, 3, 1, 1, 1, 1, 1, 1}),
                   partition(7, 3)});
  // The literal is 2^53 + 1, which no double holds; it is rounded to 2^53 before any road sees it.
  cases.push_back({"a weight too large to be exact",
                   weighted({9007199254740993.0, 1, 1, 1, 1, 1, 1, 1, 1}), partition(7, 3)});
  cases.push_back({"every weight zero", weighted({0, 0, 0, 0, 0, 0, 0, 0, 0}), partition(7, 3)});
  cases.push_back({"a negative weight", weighted({1, 1, -2, 1, 1, 1, 1, 1, 1}), partition(7, 3)});
  cases.push_back({"a NaN weight", weighted({1, 1, 1, NAN, 1, 1, 1, 1, 1}), partition(7, 3)});
  cases.push_back({"an infinite weight", weighted({1, 1, 1, INFINITY, 1, 1, 1, 1, 1}),
                   partition(7, 3)});
  // Both large weights are finite, but their sum of 2e308 is above the largest double, about
  // 1.8e308, and becomes infinite.
  cases.push_back({"sums past the finite range", weighted({1e308, 1e308, 1, 1, 1, 1, 1, 1, 1}),
                   partition(7, 3)});
  cases.push_back({"one community", make_projection(7, small, false), partition(7, 1)});
  // Key 4 is left out of the partition although two edges of small touch it.
  cases.push_back({"a node outside the partition", make_projection(7, small, false),
                   partition(7, 3, 4)});
  cases.push_back({"a partition node outside the selection", make_projection(7, small, false),
                   partition(8, 3)});
  cases.push_back({"directed", make_projection(7, small, true), partition(7, 3)});
  {
    auto p = make_projection(7, small, false);
    p.entries[3].weight = 2.0;
    cases.push_back({"listings of one edge disagree on the weight", std::move(p),
                     partition(7, 3)});
  }
  {
    auto p = make_projection(7, small, false);
    p.entries[0].edge_uuid = p.entries[p.entries.size() - 1].edge_uuid;
    cases.push_back({"one edge UUID on two other relationships", std::move(p), partition(7, 3)});
  }
  {
    auto p = make_projection(7, small, true);
    // Only the flag changes; the entries stay as they were listed for a directed projection.
    p.directed = false;
    cases.push_back({"each relationship listed at its source only", std::move(p),
                     partition(7, 3)});
  }
  {
    auto p = make_projection(7, small, false);
    p.node_uuids[6] = p.node_uuids[5];
    // Has to follow the edit, so that the index is built from the repeated UUID.
    p.index_uuids();
    cases.push_back({"a repeated node UUID", std::move(p), partition(7, 3)});
  }
  {
    const Edges edges = testing::random_edges(5000, 150'000, 11, false);
    std::vector<double> weights(edges.size());
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<double>(i % 97);
    cases.push_back({"random, whole weights",
                     make_projection(5000, edges, false, testing::shuffled_positions(5000, 9),
                                     weights),
                     partition(5000, 8)});
    cases.push_back({"random, a community per node",
                     make_projection(5000, edges, false, {}, weights), partition(5000, 5000)});
    // Multiples of 0.37 are not exact in binary, unlike the whole numbers 0 to 96 used above, so
    // the same edges now give sums that depend on order.
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.37 * static_cast<double>(i % 13);
    cases.push_back({"random, fractional weights", make_projection(5000, edges, false, {}, weights),
                     partition(5000, 8)});
  }
  for (const auto& c : cases) {
    const Outcome expected = run(c.projection, c.partition, ModularityRoute::kEdgeOrder);
    EXPECT_EQ(run(c.projection, c.partition, ModularityRoute::kFastest), expected) << c.what;
    // Kept edges made by either road serve the other.
    for (const auto maker : {ModularityRoute::kFastest, ModularityRoute::kEdgeOrder}) {
      const auto slot = std::make_shared<ModularityEdgeSlot>();
      // One slot serves both readers, so the second also shows that the first left it usable.
      // Nothing is asserted about the filling itself: for projections that fail, the runs below
      // must still report the expected failure.
      fill_modularity_slot(c.projection, *slot, maker);
      for (const auto reader : {ModularityRoute::kFastest, ModularityRoute::kEdgeOrder}) {
        EXPECT_EQ(run(c.projection, c.partition, reader, slot), expected) << c.what;
      }
    }
  }
}


TEST(ModularityRoutesTest, CommunitiesAreNumberedByFirstAppearance) {
  struct Case {
    const char* what;
    std::vector<std::string> labels;
  };
  std::vector<Case> cases = {
      {"none", {}},
      {"one label", {"a", "a", "a"}},
      {"the empty label beside others", {"", "x", "", "xx", "x"}},
      {"labels sharing a prefix", {"ab", "a", "abc", "a", "ab"}},
  };
  // Enough distinct labels for the table to grow several times, each met again later.
  Case many{"many labels, each repeated", {}};
  // 7919 and 1000 share no factor, so the first 1000 steps meet each label once and the next 2000
  // meet each twice more.
  for (int i = 0; i < 3000; ++i) many.labels.push_back(std::to_string(i * 7919 % 1000));
  cases.push_back(std::move(many));
  // More labels than one slice of the CPU pool takes: labels first met in later slices, and
  // labels of earlier slices met again.
  Case sliced{"labels over several slices", {}};
  for (int i = 0; i < 150'000; ++i) {
    // The first 40,000 nodes use 50 labels. After that the modulus grows from 100 to 209, so new
    // labels keep turning up late among old ones. The largest product, 149,999 * 7919, still fits
    // an int.
    sliced.labels.push_back(std::to_string(i < 40'000 ? i % 50 : (i * 7919) % (i / 1000 + 60)));
  }
  cases.push_back(std::move(sliced));
  for (const auto& c : cases) {
    PartitionColumn partition;
    partition.labels = c.labels;
    // Keeps both columns the same length; the UUIDs' values play no part in the expected numbers.
    partition.uuids.resize(c.labels.size());
    std::map<std::string, uint64_t> seen;
    std::vector<uint64_t> expected;
    for (const auto& label : c.labels) {
      // seen.size() is taken before the insertion, so a new label gets the count of labels before
      // it and a known one keeps its number: "", x, "", xx, x gives 0, 1, 0, 2, 1.
      expected.push_back(seen.try_emplace(label, seen.size()).first->second);
    }
    const auto communities = number_communities(partition);
    EXPECT_EQ(communities.of_node, expected) << c.what;
    EXPECT_EQ(communities.count, seen.size()) << c.what;
  }
}

}  // namespace
}  // namespace kw::algorithms::modularity_routes_test
