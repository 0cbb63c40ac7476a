/*
 * Checks what modularity preparation keeps between calls and that keeping it leaves the answers
 * unchanged. Each test writes a small graph to a temporary directory and prepares it through an
 * AdjacencyState, which keeps results, and through a TopologyAdjacencySource, which serves as the
 * reference that keeps nothing. Pointer equality shows that a kept object was handed out again,
 * while label or table equality shows that its content is right. A prepared projection is moved
 * into its run, so anything needed afterwards has to be held separately.
 */
#include "algorithms/analyze/analyze_modularity_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <arrow/api.h>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_family.h"
#include "exec/adjacency/adjacency_construction.h"
#include "exec/adjacency/adjacency_state.h"
#include "exec/graph_fixture.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_files.h"

namespace kw::algorithms::analyze_modularity_cache_test {
namespace {

using exec::testing::TempDir;
using exec::testing::write_graph;
using storage::PropertyValue;

// Everything but the property is fixed, so two results can differ only through the provider, the
// files or the property. Failure is returned rather than asserted, which lets a caller compare it
// as an outcome.
Result<PreparedAnalyzeProjection> prepare(const exec::AdjacencyProvider& adjacency,
                                          const std::filesystem::path& root,
                                          const std::string& property) {
  AnalyzeRequest request;
  request.algorithm = analyze_index::kModularity;
  request.directed = false;
  request.partition_property = property;
  return prepare_analyze_projection(adjacency, root, false, {}, request);
}

// A failed preparation is recorded without stopping the test and yields null, so callers check for
// null before reading labels. The returned pointer also keeps the column alive, so a column read
// later cannot reuse its address and pass for the same one.
std::shared_ptr<const PartitionColumn> labels_of(const exec::AdjacencyProvider& adjacency,
                                                 const std::filesystem::path& root,
                                                 const std::string& property) {
  auto prepared = prepare(adjacency, root, property);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().message();
  return prepared ? prepared->partition_labels : nullptr;
}

// The node property file replaced by a copy of itself: the same rows under a new identity.
void replace_property_files(const std::filesystem::path& root) {
  const auto tables = storage::list_property_tables(root);
  // A fatal assertion leaves only this helper; the calling test carries on.
  ASSERT_TRUE(tables.has_value());
  for (const auto& table : *tables) {
    const auto path = storage::node_property_table_path(root, table);
    ASSERT_TRUE(path.has_value());
    // The copy sits beside the original, so the rename stays within one directory and puts the new
    // file in place of the old.
    const auto copy = path->string() + ".copy";
    std::filesystem::copy_file(*path, copy);
    std::filesystem::rename(copy, *path);
  }
}

TEST(AnalyzeModularityCacheTest, KeptWhileTheProjectionAndFilesStayTheSame) {
  TempDir dir;
  const auto node = [](int64_t part, std::string zone) {
    return exec::testing::NodeSpec{
        {}, {{"part", PropertyValue::integer(part)}, {"zone", PropertyValue::string(zone)}},
        std::nullopt};
  };
  write_graph(dir.path(), 3, {{"R", 1, 2}, {"R", 2, 3}}, false,
              {node(1, "x"), node(1, "y"), node(2, "z")});
  // One state serves every call up to the reference source below; a new state per call would have
  // nothing kept to hand back.
  const exec::AdjacencyState state(dir.path(), false);

  const auto first = labels_of(state, dir.path(), "part");
  ASSERT_NE(first, nullptr);
  // One label per node, repeats included, with integers written as decimal text: parts 1, 1, 2
  // give "1", "1", "2".
  EXPECT_EQ(first->labels, (std::vector<std::string>{"1", "1", "2"}));
  EXPECT_EQ(labels_of(state, dir.path(), "part"), first) << "read again with nothing changed";

  const auto zone = labels_of(state, dir.path(), "zone");
  ASSERT_NE(zone, nullptr);
  EXPECT_EQ(zone->labels, (std::vector<std::string>{"x", "y", "z"}));
  // Asking for "part" after "zone" shows that the second property did not displace the first.
  EXPECT_EQ(labels_of(state, dir.path(), "part"), first) << "another property kept beside";

  replace_property_files(dir.path());
  const auto reread = labels_of(state, dir.path(), "part");
  ASSERT_NE(reread, nullptr);
  EXPECT_NE(reread, first) << "a replaced file is read again";
  EXPECT_EQ(reread->labels, first->labels);

  // A provider that keeps nothing reads every time.
  const exec::TopologyAdjacencySource source(dir.path(), false);
  const auto fresh = labels_of(source, dir.path(), "part");
  ASSERT_NE(fresh, nullptr);
  // `fresh` is still held here, so differing addresses mean two separate columns.
  EXPECT_NE(labels_of(source, dir.path(), "part"), fresh);
}

TEST(AnalyzeModularityCacheTest, RunsOverOneProjectionShareItsEdges) {
  TempDir dir;
  const auto node = [](int64_t part) {
    return exec::testing::NodeSpec{{}, {{"part", PropertyValue::integer(part)}}, std::nullopt};
  };
  write_graph(dir.path(), 3, {{"R", 1, 2}, {"R", 2, 3}, {"R", 3, 1}}, false,
              {node(1), node(1), node(2)});
  const exec::AdjacencyState state(dir.path(), false);
  // Both projections are prepared before either runs, so the second can show what the first run
  // left in the shared slot.
  auto first = prepare(state, dir.path(), "part");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_NE(first->modularity_edges, nullptr);
  auto second = prepare(state, dir.path(), "part");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->modularity_edges, first->modularity_edges);
  // The slot is filled by the first run and read by the next; both answer alike.
  auto one = run_analyze_member(std::move(*first));
  ASSERT_TRUE(one.has_value()) << one.error().message();
  // The second projection has not run yet, so these edges can only come from the first run. They
  // are read through `second` because `first` has been moved from.
  EXPECT_NE(second->modularity_edges->edges, nullptr);
  auto two = run_analyze_member(std::move(*second));
  ASSERT_TRUE(two.has_value()) << two.error().message();
  EXPECT_TRUE((*one)->Equals(**two));

  const exec::TopologyAdjacencySource source(dir.path(), false);
  auto unkept = prepare(source, dir.path(), "part");
  ASSERT_TRUE(unkept.has_value());
  EXPECT_EQ(unkept->modularity_edges, nullptr);
}


// The state's route reads the partition while it ranks the edges, notes the partition as the
// projection's own and keeps its communities; the answer must be the one a provider that keeps
// nothing gives, on the first call, on later ones, and when another property ran between.
TEST(AnalyzeModularityCacheTest, KeptRouteAnswersAsAFreshRead) {
  using exec::testing::EdgeSpec;
  using exec::testing::NodeSpec;
  // Takes property values rather than plain integers, so one property can hold an integer on one
  // node and text on another.
  const auto node = [](PropertyValue part, PropertyValue zone) {
    return NodeSpec{{}, {{"part", std::move(part)}, {"zone", std::move(zone)}}, std::nullopt};
  };
  const auto text = [](const char* value) { return PropertyValue::string(value); };
  const auto number = [](int64_t value) { return PropertyValue::integer(value); };
  struct Case {
    const char* what;
    uint8_t nodes;
    std::vector<EdgeSpec> edges;
    std::vector<NodeSpec> specs;
  };
  // Each case gives two partitions of the same edges. In the first, "part" alternates 1, 2, 1, 2
  // around a four-node cycle, so no edge stays inside a community; "zone" is x, x, y, y, so edges
  // 1-2 and 3-4 do.
  const std::vector<Case> cases = {
      {"a community repeated after another",
       4,
       {{"R", 1, 2}, {"R", 2, 3}, {"R", 3, 4}, {"R", 4, 1}},
       {node(number(1), text("x")), node(number(2), text("x")), node(number(1), text("y")),
        node(number(2), text("y"))}},
      {"an integer and a text of one spelling are one community",
       3,
       {{"R", 1, 2}, {"R", 2, 3}, {"R", 1, 3}},
       {node(number(7), text("a")), node(text("7"), text("b")), node(number(8), text("a"))}},
      {"self-loops and parallel relationships",
       3,
       {{"R", 1, 1}, {"R", 1, 2}, {"R", 2, 1}, {"R", 2, 3}, {"R", 3, 3}},
       {node(number(1), text("p")), node(number(1), text("q")), node(number(2), text("p"))}},
      {"one community holds every node",
       3,
       {{"R", 1, 2}, {"R", 2, 3}},
       {node(number(5), text("a")), node(number(5), text("b")), node(number(5), text("c"))}},
      {"a node without a membership value",
       3,
       {{"R", 1, 2}, {"R", 2, 3}},
       {node(number(1), text("a")), node(number(2), text("b")), NodeSpec{}}},
  };
  // Turns a table or a failure into text, so a case that cannot be answered must fail with the
  // same message through both providers.
  const auto answer = [](const exec::AdjacencyProvider& adjacency,
                         const std::filesystem::path& root, const std::string& property) {
    auto prepared = prepare(adjacency, root, property);
    if (!prepared) return "error: " + prepared.error().message();
    auto table = run_analyze_member(std::move(*prepared));
    if (!table) return "error: " + table.error().message();
    return (*table)->ToString();
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_graph(dir.path(), c.nodes, c.edges, false, c.specs);
    const exec::TopologyAdjacencySource fresh(dir.path(), false);
    // Built once per case, outside the property loop, so that later calls meet what earlier ones
    // kept.
    const exec::AdjacencyState state(dir.path(), false);
    // The order matters: "part" is a first call, "zone" comes in between, "part" returns after
    // another property, then repeats directly after itself, and "zone" returns last.
    for (const char* property : {"part", "zone", "part", "part", "zone"}) {
      EXPECT_EQ(answer(state, dir.path(), property), answer(fresh, dir.path(), property))
          << c.what << " / " << property;
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::analyze_modularity_cache_test
