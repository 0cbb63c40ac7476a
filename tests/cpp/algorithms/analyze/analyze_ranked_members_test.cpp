// Members that read the projection's kept UUID ranks give the table, the failure and the
// checkpoints of their UUID-list reading. The same graph is run twice: as built (the ranks
// serve it) and with one unlisted entry past the last row, a layout the ranks do not serve and
// the UUID lists read exactly as before.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_objects.h"
#include "algorithms/structure/coloring_greedy.h"
#include "algorithms/analyze/modularity_score.h"
#include "algorithms/structure/spanning_forest.h"
#include "analyze_test_graph.h"

namespace kw::algorithms::analyze_ranked_members_test {
namespace {

namespace ix = analyze_index;
using testing::key_uuid;
using testing::make_projection;
using Edges = std::vector<std::pair<uint32_t, uint32_t>>;

std::string cell(const AlgorithmValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UuidBytes>) {
          return std::to_string(v[0]) + "." + std::to_string(v[13] * 65536 + v[14] * 256 + v[15]);
        } else if constexpr (std::is_same_v<T, double>) {
          char text[32];
          std::snprintf(text, sizeof text, "%016llx",
                        static_cast<unsigned long long>(std::bit_cast<uint64_t>(v)));
          return text;
        } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return "?";
        }
      },
      value);
}

using testing::Outcome;

Outcome run(const AlgorithmImplementation& object, const AlgorithmProjection& projection,
            uint64_t max_iterations) {
  return testing::run_member(object, projection, max_iterations, cell, "; ");
}

AlgorithmProjection off_layout(AlgorithmProjection projection) {
  projection.entries.push_back(projection.entries.empty() ? ProjectedEdge{} : projection.entries[0]);
  return projection;
}

// A random multigraph with self-loops and weights drawn from a few values (ties, both zeros,
// negatives), its nodes listed at shuffled positions; large enough to pass several
// checkpoints.
AlgorithmProjection random_graph(uint32_t nodes, uint32_t edges, uint32_t seed, bool directed) {
  Edges pairs;
  std::vector<double> weights;
  const double values[] = {1.0, 2.0, -0.0, 0.0, -3.5, 2.0};
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 7;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  for (uint32_t i = 0; i < edges; ++i) {
    const uint32_t a = next() % nodes;
    const uint32_t b = next() % 16 == 0 ? a : next() % nodes;
    pairs.emplace_back(a, b);
    weights.push_back(values[next() % 6]);
  }
  return make_projection(nodes, pairs, directed, testing::shuffled_positions(nodes, seed),
                         weights);
}

PartitionMap thirds(const AlgorithmProjection& projection) {
  PartitionMap partition;
  for (size_t p = 0; p < projection.node_uuids.size(); ++p) {
    const auto& uuid = projection.node_uuids[p];
    partition.emplace(uuid, std::to_string(uuid[15] % 3));
  }
  return partition;
}

TEST(AnalyzeRankedMembersTest, RanksAgreeWithUuidLists) {
  struct Graph {
    const char* what;
    AlgorithmProjection projection;
  };
  std::vector<Graph> graphs;
  graphs.push_back({"random multigraph", random_graph(700, 3000, 11, false)});
  graphs.push_back({"triangle with ties and a loop",
                    make_projection(4, {{0, 1}, {1, 2}, {2, 0}, {2, 2}, {1, 0}}, false,
                                    testing::shuffled_positions(4, 2), {1, 1, 1, 5, 1})});
  {
    auto p = make_projection(3, {{0, 1}, {1, 2}}, false, {}, {2.0, 3.0});
    p.entries[0].weight = 7.0;
    graphs.push_back({"listings disagree on the weight", std::move(p)});
  }
  {
    auto p = make_projection(3, {{0, 1}, {1, 2}}, false, {}, {2.0, 3.0});
    p.entries[1].weight = std::numeric_limits<double>::infinity();
    graphs.push_back({"an infinite weight", std::move(p)});
  }
  {
    auto p = make_projection(3, {{0, 1}, {1, 2}}, false, {}, {0.0, 3.0});
    p.entries[0].weight = -0.0;
    graphs.push_back({"zero and negative zero listings", std::move(p)});
  }

  struct Member {
    const char* name;
    std::function<std::shared_ptr<AlgorithmImplementation>(const AlgorithmProjection&)> make;
  };
  const std::vector<Member> members = {
      {"minimum_spanning_tree",
       [](const AlgorithmProjection&) {
         return std::make_shared<SpanningForestObject>(false, ix::kMinimumSpanningTree);
       }},
      {"maximum_spanning_tree",
       [](const AlgorithmProjection&) {
         return std::make_shared<SpanningForestObject>(true, ix::kMaximumSpanningTree);
       }},
      {"triangle_count",
       [](const AlgorithmProjection&) { return std::make_shared<TriangleCountObject>(); }},
      {"transitivity",
       [](const AlgorithmProjection&) { return std::make_shared<TransitivityObject>(); }},
      {"modularity",
       [](const AlgorithmProjection& p) { return std::make_shared<ModularityObject>(thirds(p)); }},
  };
  // Unlimited, then limits that end the run at its first few checkpoints.
  const uint64_t limits[] = {10'000, 1, 2, 5, 9};
  for (const auto& graph : graphs) {
    const AlgorithmProjection other = off_layout(graph.projection);
    for (const auto& member : members) {
      const auto object = member.make(graph.projection);
      for (const uint64_t limit : limits) {
        const Outcome ranked = run(*object, graph.projection, limit);
        const Outcome listed = run(*object, other, limit);
        EXPECT_EQ(ranked, listed) << graph.what << " / " << member.name << " / limit " << limit
                                  << "\n ranked: " << ranked.text << "\n listed: " << listed.text;
      }
    }
  }
}

TEST(AnalyzeRankedMembersTest, K1ColoringWorkCounterOverflow) {
  // The counter cannot reach its largest value on any graph a run accepts: the colouring
  // starts its count just below it.
  const std::vector<UuidBytes> nodes = {key_uuid(0), key_uuid(1), key_uuid(2)};
  const std::vector<UuidTriple> edges = {{testing::edge_key_uuid(0), key_uuid(0), key_uuid(1), 1.0}};
  struct Case {
    uint64_t first_step;
    std::string expected;
  };
  // Three nodes and one edge take thirteen steps: three to index the nodes, one for the edge,
  // six to colour (a node, its neighbours, a colour passed over) and three to renumber.
  const std::vector<Case> cases = {
      {0, "16.0 0 ; 16.1 1 ; 16.2 0 ; "},
      {UINT64_MAX - 13, "16.0 0 ; 16.1 1 ; 16.2 0 ; "},
      {UINT64_MAX - 12, "k1_coloring work counter overflow"},
      {UINT64_MAX, "k1_coloring work counter overflow"},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto pairs = color_nodes_largest_first(nodes, edges, context, c.first_step);
    std::string text;
    if (!pairs) {
      text = std::string(pairs.error().fmt());
      const auto at = text.find("k1_coloring");
      if (at != std::string::npos) text = text.substr(at);
    } else {
      for (const auto& [uuid, color] : *pairs) {
        text += cell(AlgorithmValue(uuid)) + " " + std::to_string(color) + " ; ";
      }
    }
    EXPECT_EQ(text, c.expected) << c.first_step;
  }
}

}  // namespace
}  // namespace kw::algorithms::analyze_ranked_members_test
