/*
 * Checks that the projections kept between algorithm calls stay within a byte budget and that the
 * budget never changes a result. One test records the answers of a fixed sequence of verb calls,
 * repeats the sequence on fresh engines under different memory limits, and reads the kept bytes
 * back after each call. The other drives AdjacencyState directly with invented sizes to pin down
 * which entry is evicted and when.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>

#include "api/analyst/analyst_verbs.h"
#include "api/analyst/cluster_verb.h"
#include "api/analyst/paths_verb.h"
#include "exec/adjacency/adjacency_state.h"
#include "exec/graph_fixture.h"

namespace kw::api::kept_projection_budget_test {
namespace {

using exec::testing::NodeSpec;
using exec::testing::write_graph;
using Batch = std::shared_ptr<arrow::RecordBatch>;

storage::PropertyMap weighted(double w) {
  storage::PropertyMap props;
  props.emplace("w", storage::PropertyValue::floating(w));
  return props;
}

// Two weighted cycles joined by one edge, one node outside the label: every verb below reads a
// projection of its own (outgoing, both directions, weighted).
KnotWright sample_engine(std::optional<uint64_t> memory_limit) {
  auto opened = KnotWright::open_with_defaults(std::nullopt);
  EXPECT_TRUE(opened);
  KnotWright engine = std::move(*opened);
  // The limit is the only difference between the engines built here, which is why their result
  // tables can be compared.
  engine.statement_options.memory_limit_bytes = memory_limit;
  const uint32_t person = *(*engine.lock_runtime_catalog())->intern_label("Person");
  std::vector<NodeSpec> nodes(6, NodeSpec{{person}});
  nodes.push_back(NodeSpec{});
  write_graph(engine.graph_workspace_path, 7,
              {{"KNOWS", 1, 2, weighted(1)}, {"KNOWS", 2, 3, weighted(2)},
               {"KNOWS", 3, 1, weighted(3)}, {"KNOWS", 3, 4, weighted(4)},
               {"KNOWS", 4, 5, weighted(5)}, {"KNOWS", 5, 6, weighted(6)},
               {"KNOWS", 6, 4, weighted(7)}, {"LIKES", 1, 7, weighted(8)}},
              false, nodes);
  return engine;
}

// A name that does not parse fails the test and falls back to index 0, so the calls still run but
// with another algorithm.
uint8_t member(AlgorithmFamily family, std::string_view name) {
  const auto id = parse_algorithm(family, name);
  EXPECT_TRUE(id) << name;
  return id ? id->index : 0;
}

struct Call {
  std::string name;
  std::function<Result<Batch>(const KnotWright&)> run;
};

std::vector<Call> calls() {
  RankOptions pagerank;
  pagerank.algorithm = member(AlgorithmFamily::kRank, "pagerank");
  ClusterOptions components;
  components.algorithm = member(AlgorithmFamily::kCluster, "components");
  PathsRequest dijkstra;
  dijkstra.algorithm = algorithms::PathsAlgorithm::kDijkstra;
  dijkstra.weight = "w";
  PathsEndpoints ends;
  // The ends lie in different cycles, so a path has to cross the edge from 3 to 4. Along the edge
  // directions the route is 1, 2, 3, 4, 5, 6 with weight 1 + 2 + 4 + 5 + 6 = 18.
  ends.source = Uuid(exec::testing::node_uuid(1));
  ends.target = Uuid(exec::testing::node_uuid(6));
  const Call rank_call{"rank", [=](const KnotWright& e) { return rank(e, "Person", pagerank); }};
  const Call cluster_call{"cluster",
                          [=](const KnotWright& e) { return cluster(e, "Person", components); }};
  const Call paths_call{"paths", [=](const KnotWright& e) { return paths(e, ends, dijkstra); }};
  // Each projection again after the others were built, and one asked twice in a row.
  return {rank_call, cluster_call, paths_call, rank_call, rank_call, cluster_call, paths_call};
}

TEST(KeptProjectionBudgetTest, ResultsHoldAndKeptBytesStayWithinTheBudget) {
  KnotWright unbounded = sample_engine(std::nullopt);
  std::vector<Batch> want;
  for (const auto& call : calls()) {
    auto got = call.run(unbounded);
    ASSERT_TRUE(got) << call.name << ": " << got.error().message();
    want.push_back(*got);
  }
  // No room at all, room for about one projection, and the default.
  for (const std::optional<uint64_t> limit :
       {std::optional<uint64_t>(4), std::optional<uint64_t>(4 * 1200), std::optional<uint64_t>()}) {
    // A new engine for each limit, so nothing kept under the previous one carries over.
    KnotWright engine = sample_engine(limit);
    const uint64_t budget = kept_projection_budget(engine);
    const auto sequence = calls();
    for (size_t i = 0; i < sequence.size(); ++i) {
      const std::string name = sequence[i].name + " #" + std::to_string(i) + " under " +
                               std::to_string(budget);
      auto got = sequence[i].run(engine);
      ASSERT_TRUE(got) << name << ": " << got.error().message();
      // Results are matched by position, so calls() has to return the same sequence each time.
      EXPECT_TRUE((*got)->Equals(*want[i])) << name;
      // Opened after every call, so an overrun is reported at the call that caused it.
      auto read = open_algorithm_read(engine);
      ASSERT_TRUE(read) << name;
      EXPECT_EQ(read->adjacency->derived_budget(), budget) << name;
      EXPECT_LE(read->adjacency->derived_bytes(), budget) << name;
      // Under the small limits, keeping nothing is a correct outcome. Only the default budget must
      // show that projections are kept at all.
      if (!limit) {
        EXPECT_GT(read->adjacency->derived_bytes(), 0u) << name;
      }
    }
  }
}

// The least recently used value goes first, a value past the whole budget is not kept, and
// room made ahead of a build lets go of the oldest values only.
TEST(KeptProjectionBudgetTest, EvictsLeastRecentlyUsedByBytes) {
  exec::testing::TempDir dir;
  write_graph(dir.path(), 2, {{"KNOWS", 1, 2}});
  exec::AdjacencyState state(dir.path(), false);
  state.set_derived_budget(100);
  // One value serves all keys, because the size is whatever the caller states and is not measured.
  const auto value = std::make_shared<const int>(1);
  const auto keep = [&](const char* key, uint64_t bytes) {
    state.keep_derived(key, value, state.epoch(), bytes);
  };
  keep("a", 40);
  keep("b", 40);
  EXPECT_EQ(state.derived("a"), value);  // "b" is now the older
  // 40 + 40 + 40 = 120 exceeds 100, so "b" goes and 80 bytes remain.
  keep("c", 40);
  EXPECT_EQ(state.derived("b"), nullptr);
  EXPECT_EQ(state.derived_bytes(), 80u);
  // 101 can never fit into 100, so it is turned away without evicting the others.
  keep("huge", 101);
  EXPECT_EQ(state.derived("huge"), nullptr);
  EXPECT_EQ(state.derived_bytes(), 80u);
  // The new size replaces the old one: 80 - 40 + 10 = 50. "c" is now the least recently used.
  keep("a", 10);  // kept again, smaller
  EXPECT_EQ(state.derived_bytes(), 50u);
  EXPECT_EQ(state.largest_derived(), 40u);
  // The largest entry is "c" with 40, so this asks for 60 bytes. With 50 kept that makes 110, over
  // 100; dropping "c" leaves 10 + 60 = 70, so "a" may stay.
  state.make_room_for_derived(state.largest_derived() + 20);
  EXPECT_EQ(state.derived("c"), nullptr);
  EXPECT_EQ(state.derived("a"), value);
  EXPECT_EQ(state.derived_bytes(), 10u);
  // Lowering the budget evicts at once, without waiting for the next entry: 10 is more than 5.
  state.set_derived_budget(5);
  EXPECT_EQ(state.derived("a"), nullptr);
  EXPECT_EQ(state.derived_bytes(), 0u);
}

}  // namespace
}  // namespace kw::api::kept_projection_budget_test
