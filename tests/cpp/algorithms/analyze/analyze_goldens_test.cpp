// The analyze members against answers computed once by networkx and igraph, under shuffled
// projection orders.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_family.h"
#include "analyze_test_graph.h"
#include "test_data_dir.h"

namespace kw::algorithms::analyze_goldens_test {
namespace {

namespace ix = analyze_index;
using testing::make_projection;
using testing::shuffled_positions;

// Loads the reference answers afresh for each test. Parsing throws when the file cannot be read,
// which fails the test.
nlohmann::json goldens() {
  std::ifstream in(kw::test_data_dir() / "algorithms/analyze/goldens.json");
  auto parsed = nlohmann::json::parse(in);
  // The tests loop over these lists, so an empty or absent one would otherwise let them pass
  // without comparing anything.
  EXPECT_FALSE(parsed["undirected"].empty());
  EXPECT_FALSE(parsed["directed"].empty());
  return parsed;
}

// Rebuilds a small integer key from the last three bytes of a 16-byte UUID, highest byte first.
// Bytes 0, 1, 2 give 258, and the largest key that fits is 16777215.
uint32_t key_of(const uint8_t* bytes) {
  return (uint32_t{bytes[13]} << 16) | (uint32_t{bytes[14]} << 8) | bytes[15];
}

// Fills in the prepared projection by hand and calls the member directly, without going through
// storage or the option checks. The projection is taken by value, so a caller can reuse one graph
// for many members. Failure is recorded and returned as null, which callers must test before
// reading columns.
std::shared_ptr<arrow::RecordBatch> run(uint8_t index, AlgorithmProjection projection,
                                        std::optional<PartitionMap> partition = std::nullopt) {
  PreparedAnalyzeProjection prepared;
  prepared.algorithm = index;
  // Has to be read before the projection is moved from below.
  prepared.directed = projection.directed;
  prepared.partition = std::move(partition);
  // The property name is set only along with a map, so the two go together.
  if (prepared.partition) prepared.partition_property = "part";
  prepared.projection = std::move(projection);
  auto batch = run_analyze_member(std::move(prepared));
  EXPECT_TRUE(batch.has_value()) << analyze_algorithm_name(index) << ": "
                                 << (batch ? "" : batch.error().message());
  return batch ? *batch : nullptr;
}

// Keeps row order, so comparing the result with a reference list checks the order as well as the
// members.
std::vector<uint32_t> uuid_keys(const arrow::RecordBatch& batch, const std::string& column) {
  const auto& array = static_cast<const arrow::FixedSizeBinaryArray&>(*batch.GetColumnByName(column));
  std::vector<uint32_t> keys;
  for (int64_t i = 0; i < array.length(); ++i) keys.push_back(key_of(array.GetValue(i)));
  return keys;
}

std::vector<std::vector<uint32_t>> uuid_list_keys(const arrow::RecordBatch& batch,
                                                  const std::string& column) {
  const auto& lists = static_cast<const arrow::ListArray&>(*batch.GetColumnByName(column));
  // The child array holds the elements of all rows end to end. The list array owns it, so the
  // reference stays valid while the batch lives.
  const auto& values = static_cast<const arrow::FixedSizeBinaryArray&>(*lists.values());
  std::vector<std::vector<uint32_t>> out;
  for (int64_t i = 0; i < lists.length(); ++i) {
    std::vector<uint32_t> row;
    // Row i spans the offsets from i up to, but not including, i + 1. Offsets 0, 3, 5 give a row
    // of three keys and a row of two.
    for (int64_t k = lists.value_offset(i); k < lists.value_offset(i + 1); ++k) {
      row.push_back(key_of(values.GetValue(k)));
    }
    out.push_back(row);
  }
  return out;
}

// The element type follows from the array's Value method, so one helper serves counts, doubles and
// booleans. The cast is unchecked, so the caller must name the column's real array type.
template <typename ArrayType>
auto values_of(const arrow::RecordBatch& batch, const std::string& column) {
  const auto& array = static_cast<const ArrayType&>(*batch.GetColumnByName(column));
  std::vector<decltype(array.Value(0))> out;
  for (int64_t i = 0; i < array.length(); ++i) out.push_back(array.Value(i));
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> edge_pairs(const nlohmann::json& edges) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& e : edges) out.emplace_back(e[0].get<uint32_t>(), e[1].get<uint32_t>());
  return out;
}

// Zero stands for no shuffle and leads to an empty order below; the other values seed
// shuffled_positions.
constexpr uint32_t kShuffles[] = {0, 1, 2};

// Runs every graph under each order against the same expected answers. Results are compared by
// node key, not by position, so a member whose output depends on the projection order fails.
TEST(AnalyzeGoldensTest, UndirectedMembersMatchTheReference) {
  const auto all = goldens();
  for (const auto& g : all["undirected"]) {
    const std::string name = g["name"];
    const uint32_t n = g["nodes"];
    const auto edges = edge_pairs(g["edges"]);
    const auto weights = g["weights"].get<std::vector<double>>();
    for (const uint32_t seed : kShuffles) {
      SCOPED_TRACE(name + " shuffle " + std::to_string(seed));
      const auto order = seed == 0 ? std::vector<uint32_t>{} : shuffled_positions(n, seed);
      const auto graph = make_projection(n, edges, false, order, weights);

      auto batch = run(ix::kTriangleCount, graph);
      ASSERT_NE(batch, nullptr);
      EXPECT_EQ(values_of<arrow::UInt64Array>(*batch, "triangle_count")[0],
                g["triangle_count"].get<uint64_t>());

      batch = run(ix::kTransitivity, graph);
      ASSERT_NE(batch, nullptr);
      // Floating-point sums can round differently when nodes are visited in another order, hence a
      // small tolerance instead of equality.
      EXPECT_NEAR(values_of<arrow::DoubleArray>(*batch, "transitivity")[0],
                  g["transitivity"].get<double>(), 1e-12);

      batch = run(ix::kArticulationPoints, graph);
      ASSERT_NE(batch, nullptr);
      EXPECT_EQ(uuid_keys(*batch, "node_uuid"), g["articulation_points"].get<std::vector<uint32_t>>());

      batch = run(ix::kBridges, graph);
      ASSERT_NE(batch, nullptr);
      std::vector<std::vector<uint32_t>> bridges;
      const auto sources = uuid_keys(*batch, "source_uuid");
      const auto targets = uuid_keys(*batch, "target_uuid");
      const auto ids = uuid_keys(*batch, "edge_uuid");
      // The three columns are parallel, so row i becomes one triple of source, target and edge key
      // in the layout of the reference.
      for (size_t i = 0; i < ids.size(); ++i) bridges.push_back({sources[i], targets[i], ids[i]});
      EXPECT_EQ(bridges, g["bridges"].get<std::vector<std::vector<uint32_t>>>());

      // First-fit colouring needs a graph without self-loops.
      std::vector<std::pair<uint32_t, uint32_t>> loopless;
      for (const auto& e : edges) {
        if (e.first != e.second) loopless.push_back(e);
      }
      // Weights are left out because removing loops shortens the edge list: (0,1), (1,1), (1,2)
      // becomes (0,1), (1,2), and the full weight list would no longer line up.
      batch = run(ix::kNodeColoring, make_projection(n, loopless, false, order));
      ASSERT_NE(batch, nullptr);
      // Every node needs a row, including one that has no edges left.
      EXPECT_EQ(uuid_keys(*batch, "node_uuid").size(), n);
      const auto colours = values_of<arrow::UInt64Array>(*batch, "color");
      EXPECT_EQ(std::vector<uint64_t>(colours.begin(), colours.end()),
                g["node_coloring"].get<std::vector<uint64_t>>());

      PartitionMap partition;
      // Groups follow the node key modulo three, so five nodes fall into groups 0, 1, 2, 0, 1. The
      // map is keyed by UUID and therefore holds under every shuffle.
      for (uint32_t k = 0; k < n; ++k) partition.emplace(testing::key_uuid(k), std::to_string(k % 3));
      batch = run(ix::kModularity, graph, partition);
      ASSERT_NE(batch, nullptr);
      EXPECT_NEAR(values_of<arrow::DoubleArray>(*batch, "modularity")[0],
                  g["modularity"].get<double>(), 1e-12);

      // A null marks a graph for which the reference has no answer, so the member is skipped
      // there. The automorphism and cycle checks use the same convention.
      if (!g["bipartite_matching_size"].is_null()) {
        batch = run(ix::kMaxBipartiteMatching, graph);
        ASSERT_NE(batch, nullptr);
        // Only the number of matched pairs is compared, since a graph can have several maximum
        // matchings of equal size.
        EXPECT_EQ(batch->num_rows(), g["bipartite_matching_size"].get<int64_t>());
      }

      batch = run(ix::kIsPlanar, graph);
      ASSERT_NE(batch, nullptr);
      EXPECT_EQ(values_of<arrow::BooleanArray>(*batch, "is_planar")[0], g["is_planar"].get<bool>());

      if (!g["automorphisms"].is_null()) {
        batch = run(ix::kCountAutomorphisms, graph);
        ASSERT_NE(batch, nullptr);
        EXPECT_EQ(values_of<arrow::UInt64Array>(*batch, "count")[0],
                  g["automorphisms"].get<uint64_t>());
      }

      if (!g["cycles"].is_null()) {
        batch = run(ix::kFindCycles, graph);
        ASSERT_NE(batch, nullptr);
        // Nested lists are compared element by element, which fixes the order of the cycles and
        // the node each one starts from.
        EXPECT_EQ(uuid_list_keys(*batch, "cycle"),
                  g["cycles"].get<std::vector<std::vector<uint32_t>>>());
      }
    }
  }
}

// Follows the same scheme for directed graphs, built without weights. Cycles are expected for
// every graph here, so there is no null check for them.
TEST(AnalyzeGoldensTest, DirectedMembersMatchTheReference) {
  const auto all = goldens();
  for (const auto& g : all["directed"]) {
    const std::string name = g["name"];
    const uint32_t n = g["nodes"];
    const auto edges = edge_pairs(g["edges"]);
    for (const uint32_t seed : kShuffles) {
      SCOPED_TRACE(name + " shuffle " + std::to_string(seed));
      const auto order = seed == 0 ? std::vector<uint32_t>{} : shuffled_positions(n, seed);
      const auto graph = make_projection(n, edges, true, order);

      auto batch = run(ix::kTriadCensus, graph);
      ASSERT_NE(batch, nullptr);
      const auto counts = values_of<arrow::UInt64Array>(*batch, "count");
      // The counts are compared by row, so the order of the triad kinds is part of what is
      // checked.
      EXPECT_EQ(std::vector<uint64_t>(counts.begin(), counts.end()),
                g["triad_census"].get<std::vector<uint64_t>>());

      batch = run(ix::kIsDag, graph);
      ASSERT_NE(batch, nullptr);
      EXPECT_EQ(values_of<arrow::BooleanArray>(*batch, "is_dag")[0], g["is_dag"].get<bool>());

      batch = run(ix::kFindCycles, graph);
      ASSERT_NE(batch, nullptr);
      EXPECT_EQ(uuid_list_keys(*batch, "cycle"),
                g["cycles"].get<std::vector<std::vector<uint32_t>>>());

      // A graph with a cycle has no topological order, so these two members run only where the
      // reference says the graph is acyclic.
      if (g["is_dag"].get<bool>()) {
        batch = run(ix::kTopologicalSort, graph);
        ASSERT_NE(batch, nullptr);
        // An acyclic graph can have many valid orders. Equality demands the one in the reference,
        // whatever the shuffle.
        EXPECT_EQ(uuid_keys(*batch, "node_uuid"), g["topological_sort"].get<std::vector<uint32_t>>());
        batch = run(ix::kDagLongestPath, graph);
        ASSERT_NE(batch, nullptr);
        // Compared exactly, unlike the other doubles: without weights the length is a whole
        // number, which a double holds without rounding.
        EXPECT_EQ(values_of<arrow::DoubleArray>(*batch, "cost")[0],
                  g["dag_longest_path_length"].get<double>());
      }
    }
  }
}

TEST(AnalyzeGoldensTest, PlanarityMatchesTheReference) {
  const auto all = goldens();
  // The loader checks only the other two lists for content, so this one is checked here before the
  // loop.
  ASSERT_FALSE(all["planarity"].empty());
  for (const auto& g : all["planarity"]) {
    const std::string name = g["name"];
    const uint32_t n = g["nodes"];
    const auto edges = edge_pairs(g["edges"]);
    for (const uint32_t seed : kShuffles) {
      SCOPED_TRACE(name + " shuffle " + std::to_string(seed));
      const auto order = seed == 0 ? std::vector<uint32_t>{} : shuffled_positions(n, seed);
      auto batch = run(ix::kIsPlanar, make_projection(n, edges, false, order));
      ASSERT_NE(batch, nullptr);
      // Planarity belongs to the graph and not to its node order, so all three orders must give
      // the same verdict.
      EXPECT_EQ(values_of<arrow::BooleanArray>(*batch, "is_planar")[0], g["is_planar"].get<bool>());
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::analyze_goldens_test
