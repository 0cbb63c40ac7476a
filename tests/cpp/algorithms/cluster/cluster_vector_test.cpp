// The two members that cluster stored vectors instead of the graph.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_test_graph.h"
#include "test_data_dir.h"

namespace kw::algorithms::cluster_vector_test {
namespace {

using Points = std::vector<std::vector<double>>;

// Lays the points over an edgeless projection, one node per point, so the labels can come only
// from `features`. Returns the labels with an empty error text, or no labels with the formatted
// error; a case that expects a failure therefore also expects an empty label list.
std::pair<std::vector<int64_t>, std::string> run_vectors(uint8_t index, const Points& points) {
  auto p = testing::make_projection(points.size(), {});
  p.features = points;
  const AlgorithmExecutionContext context;
  auto out = execute_cluster_member(index, p, context);
  if (!out) return {{}, out.error().fmt()};
  return {testing::communities(*out), ""};
}

// `count` copies of one point.
Points repeat(std::vector<double> point, size_t count) { return Points(count, point); }

// Keeps the order of the parts. A point's place in the result is its node position, which the
// expected labels are written against.
Points join(std::initializer_list<Points> parts) {
  Points out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Five points around (x, y), spread by `spread`.
Points blob(double x, double y, double spread) {
  // Four corners of a square and its centre. With spread 0.1 no two of the points are further
  // apart than about 0.14, while the blobs joined in the tests lie some 14 apart.
  return {{x, y}, {x + spread, y}, {x, y + spread}, {x + spread, y + spread},
          {x + spread / 2, y + spread / 2}};
}

TEST(ClusterKMeansTest, Labels) {
  struct Case {
    std::string name;
    Points points;
    std::vector<int64_t> expected;
    std::string error;
  };
  // First coordinates 0, 1, 4, up to 81, so no two of the ten vectors are equal and each can hold
  // a cluster of its own.
  Points ten;
  for (int i = 0; i < 10; ++i) ten.push_back({static_cast<double>(i * i), 1.0});
  // `fmt()` puts this in front of the message, while `message()`, compared in the next test, comes
  // without it.
  const std::string prefix = "C++ algorithm execution failed: ";
  // An empty selection succeeds with no rows, but one to nine nodes are too few. The mixed-length
  // and NaN cases hold nine good points and one bad one, exactly ten, so they pass the count check
  // and reach the vector check. Twelve points with two distinct values must give two ids, not ten.
  const std::vector<Case> cases = {
      {"no points", {}, {}, ""},
      {"nine points", repeat({1.0}, 9), {}, prefix + "K-means requires at least 10 selected nodes"},
      {"ten distinct points seed one cluster each", ten, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ""},
      {"two distinct vectors", join({repeat({0.0, 0.0}, 6), repeat({5.0, 5.0}, 6)}),
       {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}, ""},
      {"mixed lengths", join({repeat({0.0}, 9), {{1.0, 2.0}}}), {},
       prefix + "K-means vectors must be non-empty, finite, and same-dimensional"},
      {"a NaN", join({repeat({0.0}, 9), {{std::nan("")}}}), {},
       prefix + "K-means vectors must be non-empty, finite, and same-dimensional"},
  };
  for (const auto& c : cases) {
    const auto [ids, error] = run_vectors(kClusterKMeans, c.points);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(ids, c.expected) << c.name;
  }
}

TEST(ClusterKMeansTest, MissingVectorAndBudget) {
  // `make_projection` leaves `features` unset. Ten nodes satisfy the minimum, so the failure is
  // the absent vectors and not the count.
  auto p = testing::make_projection(10, {});
  const AlgorithmExecutionContext context;
  const auto missing = execute_cluster_member(kClusterKMeans, p, context);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "selected node has no validated feature vector");
  // 4096 points of 64 dimensions need far more than the budget's checkpoints.
  Points wide(4096, std::vector<double>(64, 0.0));
  // Point i is zero except for the value i in coordinate i % 64; point 65, for example, has 65 in
  // coordinate 1. No two points are equal, so the work cannot collapse onto a few repeated
  // vectors.
  for (size_t i = 0; i < wide.size(); ++i) wide[i][i % 64] = static_cast<double>(i);
  const std::string spent = run_vectors(kClusterKMeans, wide).second;
  EXPECT_TRUE(spent.starts_with("k_means spent its whole budget")) << spent;
  // The number after "observed " is left open, so the test does not pin where the budget ran out.
  EXPECT_NE(spent.find(": algorithm iteration limit exceeded: observed "), std::string::npos);
}

// Lloyd iterations by scipy from the same farthest-first seeds, computed once.
TEST(ClusterKMeansTest, MatchesScipyFromTheSameSeeds) {
  std::ifstream in(kw::test_data_dir() / "algorithms" / "cluster" / "k_means.json");
  // Stops at a missing data file, before the parser would throw on an unreadable stream.
  ASSERT_TRUE(in);
  const nlohmann::json golden = nlohmann::json::parse(in);
  for (const auto& c : golden.at("cases")) {
    const auto [ids, error] = run_vectors(kClusterKMeans, c.at("points").get<Points>());
    EXPECT_EQ(error, "") << c.at("name");
    // Compares the ids themselves, so the clusters must be numbered as in the stored labels and
    // not merely group the same points.
    EXPECT_EQ(ids, c.at("labels").get<std::vector<int64_t>>()) << c.at("name");
  }
}

TEST(ClusterHdbscanTest, Labels) {
  struct Case {
    std::string name;
    Points points;
    std::vector<int64_t> expected;
  };
  const std::vector<int64_t> noise5(5, -1);
  // Two groups of five split, but a group of five beside one of four leaves all nine points as
  // noise (-1). Ids follow node position and not coordinates: the group at 100 gets 0 when it is
  // listed first. A leading outlier takes no id, so the first blob after it still starts at 0.
  const std::vector<Case> cases = {
      {"no points", {}, {}},
      {"four points are noise", repeat({1.0, 1.0}, 4), {-1, -1, -1, -1}},
      {"nine points cannot split", join({blob(0, 0, 0.1), {{9, 9}, {9, 9.1}, {9.1, 9}, {9, 9}}}),
       std::vector<int64_t>(9, -1)},
      {"identical points", repeat({2.0}, 12), std::vector<int64_t>(12, -1)},
      {"two groups of identical points", join({repeat({0.0}, 5), repeat({100.0}, 5)}),
       {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
      {"second group first", join({repeat({100.0}, 5), repeat({0.0}, 5)}),
       {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
      {"two blobs and an outlier",
       join({{{500.0, -500.0}}, blob(0, 0, 0.1), blob(10, 10, 0.1)}),
       {-1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const auto [ids, error] = run_vectors(kClusterHdbscan, c.points);
    // A result made up of noise alone is a success, not an error.
    EXPECT_EQ(error, "") << c.name;
    EXPECT_EQ(ids, c.expected) << c.name;
  }
}

// Labels of the `hdbscan` package on separated blobs with outliers, computed once.
TEST(ClusterHdbscanTest, MatchesTheHdbscanPackageOnSeparatedBlobs) {
  std::ifstream in(kw::test_data_dir() / "algorithms" / "cluster" / "hdbscan.json");
  ASSERT_TRUE(in);
  const nlohmann::json golden = nlohmann::json::parse(in);
  for (const auto& c : golden.at("cases")) {
    const auto [ids, error] = run_vectors(kClusterHdbscan, c.at("points").get<Points>());
    EXPECT_EQ(error, "") << c.at("name");
    EXPECT_EQ(ids, c.at("labels").get<std::vector<int64_t>>()) << c.at("name");
  }
}

TEST(ClusterHdbscanTest, OverflowingVectorsFail) {
  // Two points are fewer than the four that come out as plain noise above, yet the overflow must
  // still be reported; ten are enough to split.
  for (const size_t count : {size_t{2}, size_t{10}}) {
    Points points = repeat({1e200, 0.0}, count);
    // Both coordinates are finite, and so is their difference of 2e200, but its square of 4e400 is
    // past the largest double, about 1.8e308.
    points[0][0] = -1e200;
    EXPECT_EQ(run_vectors(kClusterHdbscan, points).second,
              "C++ algorithm execution failed: HDBSCAN distance is NaN or infinite");
  }
}

TEST(ClusterHdbscanTest, HierarchyChecks) {
  const AlgorithmExecutionContext context;
  // A tree over five points needs four edges, and this one has a single edge.
  const auto short_tree = extract_hdbscan_labels({{0, 1, 1.0}}, 5, context);
  ASSERT_FALSE(short_tree);
  EXPECT_EQ(short_tree.error().message(), "HDBSCAN reachability tree is not a valid hierarchy");
  // Here the edge count is right, but 0-1-2 closes a cycle and 3-4 stays apart, so counting the
  // edges alone would not catch it.
  const auto cycle =
      extract_hdbscan_labels({{0, 1, 1.0}, {1, 2, 1.0}, {0, 2, 1.0}, {3, 4, 1.0}}, 5, context);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().message(), "HDBSCAN reachability tree is not a valid hierarchy");
}

}  // namespace
}  // namespace kw::algorithms::cluster_vector_test
