/*
 * Pins down which paths options are accepted and the exact text of each refusal, without running
 * an algorithm. The checks have three entry points: validate_paths_options sees the options and
 * whether a source and target were given, validate_steiner_options also sees the UUIDs of the
 * selected nodes, and resolve_random_walk_options fills in walk defaults. The first two are driven
 * by tables whose options come from one small builder, with an empty message standing for
 * acceptance. Where a case breaks two rules, its message names the rule that is checked first, so
 * the tables fix the order of the checks too.
 */
#include "algorithms/paths/paths_options.h"

#include <gtest/gtest.h>

#include <functional>

#include "paths_test_graph.h"

namespace kw::algorithms::paths_options_test {
namespace {

using A = PathsAlgorithm;
using testing::node_id_uuid;

PathsOptions with(A a, const std::function<void(PathsOptions&)>& edit = {}) {
  PathsOptions o;
  o.algorithm = a;
  // The default edit is an empty std::function, and calling one throws, hence the test. The edit
  // runs last, so it works on options that already carry the algorithm.
  if (edit) edit(o);
  return o;
}

TEST(PathsOptionsTest, EveryRefusalHasItsMessage) {
  struct Case {
    // Only the presence of a selector matters at this stage. Whether its UUID exists in the graph
    // cannot be known yet.
    bool source;
    bool target;
    PathsOptions options;
    std::string message;  // empty: accepted
  };
  // Order shows in several pairs. yens with k = 0 reports the missing target first and the bad k
  // only once a target is given. bfs with the weight " w" is told that it takes no weight, while
  // dijkstra, which does, is told that the name is invalid. Names are echoed with escapes, so a
  // newline appears as \n and a backslash doubled. A space inside a relationship name is accepted,
  // but a leading one in a property name is not.
  const std::vector<Case> cases = {
      {true, false, with(A::kBfs), ""},
      {false, true, with(A::kDijkstra), "dijkstra requires a source selector"},
      {true, false, with(A::kDijkstra, [](auto& o) { o.terminal_uuids = {node_id_uuid(1)}; }),
       "dijkstra does not accept terminal UUIDs"},
      {true, false, with(A::kDijkstra, [](auto& o) { o.prize_property = "p"; }),
       "dijkstra does not accept a prize property"},
      {true, false, with(A::kGomoryHuTree, [](auto& o) { o.directed = false; }),
       "gomory_hu_tree does not accept positional source or target selectors"},
      {false, false, with(A::kGomoryHuTree), "gomory_hu_tree requires directed=false"},
      {false, false, with(A::kGomoryHuTree, [](auto& o) { o.directed = false; }), ""},
      {true, false, with(A::kBfs, [](auto& o) { o.via = ""; }),
       "invalid paths relationship selector \"\""},
      {true, false, with(A::kBfs, [](auto& o) { o.via = "KNOWS\n"; }),
       "invalid paths relationship selector \"KNOWS\\n\""},
      {true, false, with(A::kBfs, [](auto& o) { o.via = "../R"; }),
       "invalid paths relationship selector \"../R\""},
      {true, false, with(A::kBfs, [](auto& o) { o.via = ".."; }),
       "invalid paths relationship selector \"..\""},
      {true, false, with(A::kBfs, [](auto& o) { o.via = "a\\b"; }),
       "invalid paths relationship selector \"a\\\\b\""},
      {true, false, with(A::kBfs, [](auto& o) { o.via = "*"; }), ""},
      {true, false, with(A::kBfs, [](auto& o) { o.via = "two words"; }), ""},
      {true, false, with(A::kDijkstra, [](auto& o) { o.k = 2; }), "dijkstra k must be 1"},
      {true, true, with(A::kYens, [](auto& o) { o.k = 0; }), "yens k must be at least 1"},
      {true, false, with(A::kYens, [](auto& o) { o.k = 0; }), "yens requires a target selector"},
      {true, true, with(A::kYens, [](auto& o) { o.k = 3; }), ""},
      {true, false, with(A::kAstar), "astar requires a target selector"},
      {true, false, with(A::kMaxFlowEdges), "max_flow_edges requires a target selector"},
      {true, true, with(A::kFloydWarshall), "floyd_warshall does not accept a target selector"},
      {true, true, with(A::kTransitiveClosure),
       "transitive_closure does not accept a target selector"},
      {true, true, with(A::kRandomWalk), "random_walk does not accept a target selector"},
      {true, false, with(A::kRandomWalk, [](auto& o) { o.k = 0; }),
       "random_walk k must be at least 1"},
      {true, false, with(A::kRandomWalk, [](auto& o) {
         // All three walk options together are accepted here, while a seed alone is enough for dfs
         // to be refused in the next case.
         o.walk_length = 3;
         o.seed = 9;
         o.k = 4;
       }), ""},
      {true, false, with(A::kDfs, [](auto& o) { o.seed = 1; }),
       "dfs does not accept random-walk options"},
      {true, false, with(A::kBfs, [](auto& o) { o.weight = " w"; }),
       "bfs does not accept an edge weight property"},
      {true, false, with(A::kDijkstra, [](auto& o) { o.weight = " w"; }),
       "invalid paths weight property \" w\""},
      {true, true, with(A::kMinCostMaxFlow, [](auto& o) {
         // All three names are well formed, so the refusal is about using weight at all. The next
         // case has an empty weight and gets the invalid-name message instead, so spelling is
         // checked before use.
         o.weight = "w";
         o.capacity_property = "c";
         o.cost_property = "d";
       }), "min_cost_max_flow uses capacity_property and cost_property instead of weight"},
      {true, true, with(A::kMinCostMaxFlow, [](auto& o) { o.weight = ""; }),
       "invalid paths weight property \"\""},
      {true, true, with(A::kMinCostMaxFlow, [](auto& o) { o.capacity_property = "c"; }),
       "min_cost_max_flow requires a cost_property"},
      {true, true, with(A::kMinCostMaxFlow, [](auto& o) {
         // The cost is present and well formed, which leaves the trailing tab in the capacity name
         // as the only thing to refuse.
         o.capacity_property = "c\t";
         o.cost_property = "d";
       }), "invalid paths capacity property \"c\\t\""},
      {true, true, with(A::kMinCostMaxFlowEdges, [](auto& o) { o.cost_property = ""; }),
       "invalid paths cost property \"\""},
      {true, true, with(A::kMaxFlow, [](auto& o) { o.capacity_property = "c"; }),
       "max_flow does not accept min-cost flow properties"},
      {true, false, with(A::kDijkstra, [](auto& o) { o.heuristic = "h"; }),
       "dijkstra does not accept a heuristic property"},
      {true, true, with(A::kAstar, [](auto& o) { o.heuristic = ""; }),
       "invalid paths heuristic property \"\""},
      {true, true, with(A::kAstar, [](auto& o) { o.heuristic = "h"; }), ""},
      // Steiner endpoints, direction and terminals are checked once the projection exists.
      {true, true, with(A::kMinSteinerTree), ""},
      {false, false, with(A::kMinSteinerTree, [](auto& o) { o.k = 2; }),
       "min_steiner_tree k must be 1"},
  };
  for (const auto& c : cases) {
    const auto st = validate_paths_options(c.source, c.target, c.options);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not read on an
      // accepted result.
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Stops the test if the options were accepted, because the next lines read the error.
      ASSERT_FALSE(st) << c.message;
      EXPECT_EQ(st.error().message(), c.message);
      // The expected code is taken from a validation error made on the spot, so the test does not
      // depend on how that code is spelled.
      EXPECT_EQ(st.error().code(), KwError::validation("").code());
    }
  }
}

TEST(PathsOptionsTest, SteinerChecksOverTheSelectedNodes) {
  // The selection holds nodes 0 to 2, which puts the terminal 9 of the last case outside it.
  const std::vector<UuidBytes> nodes = {node_id_uuid(0), node_id_uuid(1), node_id_uuid(2)};
  struct Case {
    SteinerKind kind;
    PathsOptions options;
    std::string message;
    // The terminals expected back on success: sorted and without duplicates, so 2, 0, 2 becomes 0,
    // 2.
    std::vector<UuidBytes> terminals;
  };
  const auto undirected = [](std::vector<UuidBytes> t) {
    // The returned edit keeps its own copy of t. The parameter is gone once the outer lambda
    // returns, so a reference to it would dangle.
    return [t](PathsOptions& o) {
      o.directed = false;
      o.terminal_uuids = t;
    };
  };
  // Duplicates are dropped before counting, so 1, 1 counts as one terminal and fails the minimum
  // of two. The last message prints the UUID bytes in decimal, where the leading 0x10 reads as 16.
  const std::vector<Case> cases = {
      {SteinerKind::kMinimum, with(A::kMinSteinerTree),
       "min_steiner_tree invalid option directed: must be false", {}},
      {SteinerKind::kMinimum,
       with(A::kMinSteinerTree, undirected({node_id_uuid(2), node_id_uuid(0), node_id_uuid(2)})),
       "", {node_id_uuid(0), node_id_uuid(2)}},
      {SteinerKind::kMinimum, with(A::kMinSteinerTree, undirected({node_id_uuid(1), node_id_uuid(1)})),
       "min_steiner_tree requires at least 2 distinct terminals; observed 1", {}},
      {SteinerKind::kMinimum,
       with(A::kMinSteinerTree,
            [&](PathsOptions& o) {
              // Two valid terminals and directed = false satisfy the other rules, leaving the
              // prize property as the only fault.
              undirected({node_id_uuid(0), node_id_uuid(1)})(o);
              o.prize_property = "p";
            }),
       "min_steiner_tree invalid option prize_property: belongs only to "
       "prize_collecting_steiner_tree", {}},
      {SteinerKind::kPrizeCollecting,
       with(A::kPrizeCollectingSteinerTree, undirected({node_id_uuid(1)})),
       "prize_collecting_steiner_tree invalid option prize_property: is required for "
       "prize_collecting_steiner_tree", {}},
      {SteinerKind::kPrizeCollecting,
       with(A::kPrizeCollectingSteinerTree,
            [&](PathsOptions& o) {
              // One terminal is enough for the prize-collecting kind once a prize property is
              // named, unlike the minimum tree with its two.
              undirected({node_id_uuid(1)})(o);
              o.prize_property = "p";
            }),
       "", {node_id_uuid(1)}},
      {SteinerKind::kMinimum, with(A::kMinSteinerTree, undirected({node_id_uuid(0), node_id_uuid(9)})),
       "Steiner terminal [16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9] is outside the selected graph", {}},
  };
  const AlgorithmExecutionContext context;
  for (const auto& c : cases) {
    // The kind is passed separately from options.algorithm, so every case has to keep the two in
    // agreement.
    const auto result = validate_steiner_options(c.kind, false, false, c.options, nodes, context);
    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().fmt();
      EXPECT_EQ(result->terminals, c.terminals);
    } else {
      ASSERT_FALSE(result) << c.message;
      EXPECT_EQ(result.error().fmt(), c.message);
    }
  }
}

TEST(PathsOptionsTest, RandomWalkDefaults) {
  const auto defaults = resolve_random_walk_options(false, 1, std::nullopt, std::nullopt);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->walk_length, 10u);
  EXPECT_EQ(defaults->seed, 0u);
  // A walk length of 0 that was given must stay 0. Only nullopt asks for the default of 10, so
  // zero must not be treated as unset.
  const auto given = resolve_random_walk_options(false, 3, 0, 7);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->k, 3u);
  EXPECT_EQ(given->walk_length, 0u);
  EXPECT_EQ(given->seed, 7u);
  // With k = 1 valid, the true first argument, which says a target was given, is the only reason
  // to refuse.
  EXPECT_EQ(resolve_random_walk_options(true, 1, {}, {}).error().message(),
            "random_walk does not accept a target selector");
  EXPECT_EQ(resolve_random_walk_options(false, 0, {}, {}).error().message(),
            "random_walk k must be at least 1");
}

}  // namespace
}  // namespace kw::algorithms::paths_options_test
