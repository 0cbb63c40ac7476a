#include "algorithms/projection/algorithm_projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "algorithms/projection/projection_draws.h"
#include "algorithms/projection/projection_reads.h"
#include "algorithms/projection/projection_sides.h"
#include "exec/adjacency/adjacency_construction.h"
#include "exec/adjacency/adjacency_state.h"
#include "exec/graph_fixture.h"
#include "storage/adjacency/adjacency_build.h"
#include "storage/adjacency/adjacency_files.h"

namespace kw::algorithms::algorithm_projection_test {
namespace {

using exec::testing::edge_uuid;
using exec::testing::EdgeSpec;
using exec::testing::node_uuid;
using exec::testing::NodeSpec;
using exec::testing::TempDir;
using exec::testing::write_graph;
using storage::PropertyValue;

constexpr uint32_t kLabel = 0x80000001u;

using projection_draws::Draws;

struct Listing {
  uint64_t source;
  uint64_t edge_id;
  uint64_t target;
  bool operator==(const Listing&) const = default;
};

std::vector<Listing> listings(const AlgorithmProjection& p) {
  std::vector<Listing> out;
  for (uint64_t pos = 0; pos < p.nodes.size(); ++pos) {
    for (const auto& e : p.neighbours_at(pos)) {
      out.push_back({p.nodes[pos], e.edge_id, p.nodes[e.target]});
      EXPECT_EQ(e.edge_uuid, edge_uuid(static_cast<uint8_t>(e.edge_id)));
    }
  }
  return out;
}

Result<AlgorithmProjection> project(const std::filesystem::path& root, ProjectionRequest request) {
  const exec::TopologyAdjacencySource source(root, false);
  return build_algorithm_projection(source, root, false, request);
}

// Nodes 1 and 2 carry the label, node 3 does not; two parallel edges 1->2, a self-loop on 2,
// and edges to and from the unlabelled node.
void write_shapes(const std::filesystem::path& root) {
  write_graph(root, 3,
              {{"R", 1, 2}, {"R", 1, 2}, {"R", 2, 2}, {"R", 1, 3}, {"R", 3, 1}}, false,
              {NodeSpec{{kLabel}}, NodeSpec{{kLabel}}, NodeSpec{}});
}

TEST(AlgorithmProjectionTest, LabelFilterParallelEdgesAndSelfLoops) {
  TempDir dir;
  write_shapes(dir.path());
  struct Case {
    std::string name;
    std::optional<uint32_t> label;
    ProjectionDirection direction;
    std::vector<uint64_t> nodes;
    std::vector<Listing> listed;
  };
  const std::vector<Case> cases = {
      {"labelled outgoing", kLabel, ProjectionDirection::kOutgoing, {1, 2},
       {{1, 1, 2}, {1, 2, 2}, {2, 3, 2}}},
      {"labelled incoming", kLabel, ProjectionDirection::kIncoming, {1, 2},
       {{2, 1, 1}, {2, 2, 1}, {2, 3, 2}}},
      {"labelled both", kLabel, ProjectionDirection::kBoth, {1, 2},
       {{1, 1, 2}, {1, 2, 2}, {2, 1, 1}, {2, 2, 1}, {2, 3, 2}, {2, 3, 2}}},
      {"every node outgoing", std::nullopt, ProjectionDirection::kOutgoing, {1, 2, 3},
       {{1, 1, 2}, {1, 2, 2}, {1, 4, 3}, {2, 3, 2}, {3, 5, 1}}},
      {"label nobody carries", 0x80000009u, ProjectionDirection::kOutgoing, {}, {}},
  };
  for (const auto& c : cases) {
    ProjectionRequest request;
    request.label = c.label;
    request.direction = c.direction;
    const auto p = project(dir.path(), request);
    ASSERT_TRUE(p) << c.name << ": " << p.error().to_string();
    EXPECT_EQ(p->nodes, c.nodes) << c.name;
    EXPECT_EQ(listings(*p), c.listed) << c.name;
    EXPECT_EQ(p->directed, c.direction != ProjectionDirection::kBoth) << c.name;
    for (const auto& e : p->entries) EXPECT_EQ(e.weight, 1.0) << c.name;
    for (size_t i = 0; i < p->nodes.size(); ++i) {
      EXPECT_EQ(p->node_uuids[i], node_uuid(static_cast<uint8_t>(p->nodes[i])));
      EXPECT_EQ(p->position_of_uuid(node_uuid(static_cast<uint8_t>(p->nodes[i]))), i);
    }
  }
}

// A node is selected by any of its types, wherever the label sits in its list.
TEST(AlgorithmProjectionTest, LabelSelectsNodesByAnyOfTheirTypes) {
  TempDir dir;
  constexpr uint32_t kOther = 0x80000002u;
  write_graph(dir.path(), 5, {{"R", 1, 2}}, false,
              {NodeSpec{{kLabel}}, NodeSpec{{kOther, kLabel}}, NodeSpec{{kOther}}, NodeSpec{},
               NodeSpec{{kOther, kOther}}});
  struct Case {
    std::optional<uint32_t> label;
    std::vector<uint64_t> nodes;
  };
  const Case cases[] = {
      {kLabel, {1, 2}},
      {kOther, {2, 3, 5}},
      {0x80000009u, {}},
      {std::nullopt, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    const auto nodes = read_node_topology(dir.path(), c.label);
    ASSERT_TRUE(nodes) << nodes.error().to_string();
    EXPECT_EQ(*nodes, c.nodes) << (c.label ? *c.label : 0u);
  }
}

TEST(AlgorithmProjectionTest, NeighboursByUuid) {
  TempDir dir;
  write_shapes(dir.path());
  const auto p = project(dir.path(), {});
  ASSERT_TRUE(p);
  const auto around = p->neighbours_of_uuid(node_uuid(3));
  ASSERT_TRUE(around);
  ASSERT_EQ(around->size(), 1u);
  EXPECT_EQ((*around)[0].node_uuid, node_uuid(1));
  EXPECT_EQ((*around)[0].edge_uuid, edge_uuid(5));
  EXPECT_TRUE(p->neighbours_of_uuid(node_uuid(9))->empty());
}

TEST(AlgorithmProjectionTest, EdgeWeights) {
  const int64_t limit = int64_t{1} << 53;
  struct Case {
    std::string name;
    PropertyValue value;
    std::string error;  // empty: accepted with the value
    double weight;
  };
  const std::vector<Case> cases = {
      {"2^53", PropertyValue::integer(limit), "", 9007199254740992.0},
      {"-2^53", PropertyValue::integer(-limit), "", -9007199254740992.0},
      {"zero", PropertyValue::floating(0.0), "", 0.0},
      {"negative", PropertyValue::floating(-2.5), "", -2.5},
      {"2^53 + 1", PropertyValue::integer(limit + 1),
       "edge weight property w must be numeric", 0},
      {"text", PropertyValue::string("x"), "edge weight property w must be numeric", 0},
      {"null", PropertyValue::null(),
       "edge weight is missing, NULL, NaN, or infinite for edge 20000000-0000-0000-0000-000000000001",
       0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    storage::PropertyMap props;
    props.emplace("w", c.value);
    props.emplace("other", PropertyValue::integer(1));
    write_graph(dir.path(), 2, {{"R", 1, 2, props}});
    ProjectionRequest request;
    request.weight_property = "w";
    const auto p = project(dir.path(), request);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().to_string();
      ASSERT_EQ(p->entries.size(), 1u);
      EXPECT_EQ(p->entries[0].weight, c.weight) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message(), c.error) << c.name;
      EXPECT_EQ(p.error().code(), "KW_VALIDATION") << c.name;
    }
  }
}

TEST(AlgorithmProjectionTest, WeightTablesOfOtherRelationTypes) {
  TempDir dir;
  storage::PropertyMap weighted;
  weighted.emplace("w", PropertyValue::floating(3.0));
  storage::PropertyMap unweighted;
  unweighted.emplace("since", PropertyValue::integer(2000));
  // Node 3 lacks the label: the S edge is not selected, and its table has no weight column.
  write_graph(dir.path(), 3, {{"R", 1, 2, weighted}, {"S", 2, 3, unweighted}}, false,
              {NodeSpec{{kLabel}}, NodeSpec{{kLabel}}, NodeSpec{}});
  ProjectionRequest request;
  request.label = kLabel;
  request.weight_property = "w";
  const auto selected = project(dir.path(), request);
  ASSERT_TRUE(selected) << selected.error().to_string();
  ASSERT_EQ(selected->entries.size(), 1u);
  EXPECT_EQ(selected->entries[0].weight, 3.0);

  // With every node selected the S edge has no weight and fails on its own.
  request.label.reset();
  const auto all = project(dir.path(), request);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(),
            "edge weight is missing, NULL, NaN, or infinite for edge "
            "20000000-0000-0000-0000-000000000002");

  request.weight_property = "absent";
  const auto unknown = project(dir.path(), request);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "edge weight property absent does not exist");
}

// The same adjacency through a provider the projection does not know: it must take the map.
class MapOnlyProvider final : public exec::AdjacencyProvider {
 public:
  explicit MapOnlyProvider(const exec::TopologyAdjacencySource& source) : source_(source) {}
  Result<exec::AdjacencyMapPtr> adjacency_for(std::string_view rel,
                                              uint8_t direction) const override {
    return source_.adjacency_for(rel, direction);
  }
  uint8_t cache_status(std::string_view rel, uint8_t direction) const override {
    return source_.cache_status(rel, direction);
  }

 private:
  const exec::TopologyAdjacencySource& source_;
};

// The projection read straight from the edge rows equals the one built from the adjacency map,
// errors included: relation filters, labels, directions, both layouts, and weight tables whose
// rows follow the edge rows only in part (two relation types interleaved, one edge without a
// weight, a NaN weight).
TEST(AlgorithmProjectionTest, EdgeRowsAgreeWithTheAdjacencyMap) {
  const auto weight = [](double w) {
    storage::PropertyMap props;
    props.emplace("w", PropertyValue::floating(w));
    return props;
  };
  std::vector<EdgeSpec> edges;
  Draws next{7u, 16};
  for (int k = 0; k < 60; ++k) {
    const auto src = static_cast<uint8_t>(1 + next(9));
    const auto dst = static_cast<uint8_t>(1 + next(9));
    edges.push_back({next(3) == 0 ? "S" : "R", src, dst, weight(1.0 + next(5))});
  }
  std::vector<EdgeSpec> with_faults = edges;
  with_faults[40].properties = {};
  with_faults[50].properties = weight(std::nan(""));
  std::vector<NodeSpec> specs;
  for (int n = 0; n < 9; ++n) specs.push_back(NodeSpec{n % 3 == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{kLabel}});
  for (const bool typed : {false, true}) {
    for (const auto* graph : {&edges, &with_faults}) {
      TempDir dir;
      write_graph(dir.path(), 9, *graph, typed, specs);
      const exec::TopologyAdjacencySource source(dir.path(), typed);
      const MapOnlyProvider map_only(source);
      for (const std::string rel : {"*", "R", "S", "T"}) {
        for (const auto direction : {ProjectionDirection::kOutgoing, ProjectionDirection::kIncoming,
                                     ProjectionDirection::kBoth}) {
          for (const std::optional<uint32_t> label : {std::optional<uint32_t>(), std::optional(kLabel)}) {
            for (const std::optional<std::string>& w :
                 {std::optional<std::string>(), std::optional<std::string>("w"),
                  std::optional<std::string>("v")}) {
              ProjectionRequest request;
              request.label = label;
              request.relationship = rel;
              request.direction = direction;
              request.weight_property = w;
              const std::string name = std::string(typed ? "typed " : "untyped ") +
                                       (graph == &edges ? "" : "faults ") + rel + " " +
                                       std::to_string(static_cast<int>(direction)) +
                                       (label ? " label" : "") + (w ? " " + *w : "");
              const auto direct = build_algorithm_projection(source, dir.path(), typed, request);
              const auto mapped = build_algorithm_projection(map_only, dir.path(), typed, request);
              ASSERT_EQ(direct.has_value(), mapped.has_value()) << name;
              if (!direct) {
                EXPECT_EQ(direct.error().to_string(), mapped.error().to_string()) << name;
                continue;
              }
              EXPECT_EQ(direct->nodes, mapped->nodes) << name;
              EXPECT_EQ(direct->node_uuids, mapped->node_uuids) << name;
              EXPECT_EQ(direct->offsets, mapped->offsets) << name;
              EXPECT_EQ(direct->entries, mapped->entries) << name;
              EXPECT_EQ(direct->directed, mapped->directed) << name;
            }
          }
        }
      }
    }
  }
}

// Enough rows for the edge rows to be resolved in several chunks, with edge UUIDs in no order
// and two relation types interleaved: a typed layout lists the ids out of order, an untyped one
// in order, and both equal the projection built from the adjacency map, weighted or not; the
// search rows placed beside weighted entries are those entries' targets and weights.
TEST(AlgorithmProjectionTest, EdgeRowsAgreeWithTheAdjacencyMapOverManyChunks) {
  constexpr uint32_t kNodes = 300;
  constexpr uint32_t kEdges = 150000;
  const auto& uuid_of = exec::testing::scattered_uuid;
  Draws next{11u};
  for (const bool typed : {false, true}) {
    TempDir dir;
    auto builder = storage::TopologyBuilder::open(dir.path(), typed, 1700000000000000);
    ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
    for (uint32_t n = 1; n <= kNodes; ++n) {
      builder->add_topology_node_with_types(uuid_of(0x10, n),
                                            n % 4 == 0 ? std::vector<uint32_t>{}
                                                       : std::vector<uint32_t>{kLabel});
    }
    for (uint32_t k = 1; k <= kEdges; ++k) {
      const std::string rel = next(3) == 0 ? "S" : "R";
      ASSERT_TRUE(builder->add_topology_edge(uuid_of(0x20, k), rel,
                                             uuid_of(0x10, 1 + next(kNodes)),
                                             uuid_of(0x10, 1 + next(kNodes))));
      storage::PropertyMap props;
      props.emplace("w", PropertyValue::floating(1.0 + next(1000) / 8.0));
      ASSERT_TRUE(builder->add_edge_properties(uuid_of(0x20, k), rel, std::move(props)));
    }
    ASSERT_TRUE(storage::flush_topology_builder(*builder).has_value());
    const exec::TopologyAdjacencySource source(dir.path(), typed);
    const MapOnlyProvider map_only(source);
    for (const std::string rel : {"*", "S"}) {
      for (const auto direction : {ProjectionDirection::kOutgoing, ProjectionDirection::kIncoming,
                                   ProjectionDirection::kBoth}) {
        for (const bool weighted : {false, true}) {
          ProjectionRequest request;
          request.label = kLabel;
          request.relationship = rel;
          request.direction = direction;
          if (weighted) request.weight_property = "w";
          request.searched = weighted;
          const std::string name = std::string(typed ? "typed " : "untyped ") + rel + " " +
                                   std::to_string(static_cast<int>(direction)) +
                                   (weighted ? " w" : "");
          const auto direct = build_algorithm_projection(source, dir.path(), typed, request);
          const auto mapped = build_algorithm_projection(map_only, dir.path(), typed, request);
          ASSERT_TRUE(direct.has_value() && mapped.has_value()) << name;
          EXPECT_GT(direct->entries.size(), 0u) << name;
          EXPECT_EQ(direct->offsets, mapped->offsets) << name;
          EXPECT_TRUE(direct->entries == mapped->entries) << name;
          if (!weighted) continue;
          const auto rows = direct->search_rows.rows(direct->entries);
          ASSERT_EQ(rows->entries.size(), direct->entries.size()) << name;
          uint64_t wrong = 0;
          for (size_t k = 0; k < rows->entries.size(); ++k) {
            wrong += rows->entries[k].weight != direct->entries[k].weight ||
                     rows->entries[k].target != direct->entries[k].target;
          }
          EXPECT_EQ(wrong, 0u) << name;
        }
      }
    }
  }
}

// Enough rows for the edge rows to be resolved and placed in several slabs, each counting and
// placing every node's entries of its own rows: a hub listed in a third of the rows, self-loops
// (twice on the hub), parallel edges, rows to unlabelled nodes. The entries, and the sides kept
// for the later one-direction requests, equal those built from the adjacency map.
TEST(AlgorithmProjectionTest, EdgeRowsInSlabsAgreeWithTheAdjacencyMap) {
  constexpr uint32_t kNodes = 400;
  constexpr uint32_t kEdges = 140000;
  constexpr uint32_t kHub = 1;
  const auto& uuid_of = exec::testing::scattered_uuid;
  Draws next{5u};
  for (const bool typed : {false, true}) {
    TempDir dir;
    auto builder = storage::TopologyBuilder::open(dir.path(), typed, 1700000000000000);
    ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
    for (uint32_t n = 1; n <= kNodes; ++n) {
      builder->add_topology_node_with_types(uuid_of(0x10, n),
                                            n % 4 == 0 ? std::vector<uint32_t>{}
                                                       : std::vector<uint32_t>{kLabel});
    }
    uint32_t src = kHub;
    uint32_t dst = kHub;
    for (uint32_t k = 1; k <= kEdges; ++k) {
      if (k % 11 != 0) {  // every eleventh edge repeats the one before
        src = k % 3 == 0 ? kHub : 1 + next(kNodes);
        dst = k % 5 == 0 ? kHub : (k % 7 == 0 ? src : 1 + next(kNodes));
      }
      ASSERT_TRUE(builder->add_topology_edge(uuid_of(0x20, k), next(3) == 0 ? "S" : "R",
                                             uuid_of(0x10, src), uuid_of(0x10, dst)));
    }
    ASSERT_TRUE(storage::flush_topology_builder(*builder).has_value());
    const exec::TopologyAdjacencySource source(dir.path(), typed);
    const MapOnlyProvider map_only(source);
    for (const std::string rel : {"*", "S"}) {
      for (const auto label : {std::optional<uint32_t>(), std::optional(kLabel)}) {
        std::optional<AlgorithmProjection> by_direction[3];
        for (const auto direction : {ProjectionDirection::kOutgoing, ProjectionDirection::kIncoming,
                                     ProjectionDirection::kBoth}) {
          ProjectionRequest request;
          request.label = label;
          request.relationship = rel;
          request.direction = direction;
          const std::string name = std::string(typed ? "typed " : "untyped ") + rel + " " +
                                   std::to_string(static_cast<int>(direction)) +
                                   (label ? " label" : "");
          const auto direct = build_algorithm_projection(source, dir.path(), typed, request);
          auto mapped = build_algorithm_projection(map_only, dir.path(), typed, request);
          ASSERT_TRUE(direct.has_value() && mapped.has_value()) << name;
          EXPECT_EQ(direct->offsets, mapped->offsets) << name;
          EXPECT_TRUE(direct->entries == mapped->entries) << name;
          by_direction[static_cast<int>(direction)] = std::move(*mapped);
          if (direction != ProjectionDirection::kBoth) continue;
          const auto kept = detail::read_edge_row_projection(source, dir.path(), typed, request,
                                                             /*keep_sides=*/true);
          ASSERT_TRUE(kept.has_value() && kept->has_value()) << name;
          // Edge ids ascend in the rows of the untyped layout.
          EXPECT_TRUE(typed || (*kept)->sided) << name;
          if (!(*kept)->sided) continue;
          for (const auto side : {ProjectionDirection::kOutgoing, ProjectionDirection::kIncoming}) {
            const auto one = detail::one_side_of(**kept, side);
            const auto& want = *by_direction[static_cast<int>(side)];
            EXPECT_EQ(one.offsets, want.offsets) << name;
            EXPECT_TRUE(one.entries == want.entries) << name;
          }
        }
      }
    }
  }
}

// A weighted projection placed in slabs on the pool carries the search rows written beside its
// entries: they equal the rows made from the entries afterwards, over parallel edges,
// self-loops, zero weights and a negative one, which the rows' findings report.
TEST(AlgorithmProjectionTest, SearchRowsPlacedInSlabsEqualThoseMadeFromTheEntries) {
  constexpr uint32_t kNodes = 300;
  constexpr uint32_t kEdges = 140000;
  const auto& uuid_of = exec::testing::scattered_uuid;
  Draws next{3u};
  TempDir dir;
  auto builder = storage::TopologyBuilder::open(dir.path(), false, 1700000000000000);
  ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
  for (uint32_t n = 1; n <= kNodes; ++n) {
    builder->add_topology_node_with_types(uuid_of(0x10, n), {});
  }
  uint32_t src = 1;
  uint32_t dst = 1;
  for (uint32_t k = 1; k <= kEdges; ++k) {
    if (k % 11 != 0) {  // every eleventh edge repeats the one before
      src = 1 + next(kNodes);
      dst = k % 7 == 0 ? src : 1 + next(kNodes);
    }
    ASSERT_TRUE(builder->add_topology_edge(uuid_of(0x20, k), "R", uuid_of(0x10, src),
                                           uuid_of(0x10, dst)));
    const double w = k == 77777 ? -2.5 : (k % 13 == 0 ? 0.0 : 1.0 + next(50));
    storage::PropertyMap props;
    props.emplace("w", PropertyValue::floating(w));
    ASSERT_TRUE(builder->add_edge_properties(uuid_of(0x20, k), "R", props));
  }
  ASSERT_TRUE(storage::flush_topology_builder(*builder).has_value());
  const exec::TopologyAdjacencySource source(dir.path(), false);
  for (const auto direction : {ProjectionDirection::kOutgoing, ProjectionDirection::kIncoming,
                               ProjectionDirection::kBoth}) {
    const std::string name = std::to_string(static_cast<int>(direction));
    ProjectionRequest request;
    request.weight_property = "w";
    request.direction = direction;
    request.searched = true;
    const auto direct = build_algorithm_projection(source, dir.path(), false, request);
    ASSERT_TRUE(direct.has_value()) << name << ": " << direct.error().to_string();
    EXPECT_GT(direct->search_rows.bytes(), 0u) << name << ": no rows placed";
    const auto placed = direct->search_rows.rows(direct->entries);
    // A copy starts without rows and makes them from its entries.
    const AlgorithmProjection copy = *direct;
    const auto made = copy.search_rows.rows(copy.entries);
    ASSERT_EQ(placed->entries.size(), made->entries.size()) << name;
    for (size_t k = 0; k < made->entries.size(); ++k) {
      ASSERT_EQ(placed->entries[k].target, made->entries[k].target) << name << " entry " << k;
      ASSERT_EQ(placed->entries[k].weight, made->entries[k].weight) << name << " entry " << k;
    }
    EXPECT_FALSE(placed->weights_valid) << name;
    EXPECT_EQ(placed->smallest, -2.5) << name;
    EXPECT_EQ(placed->sum, made->sum) << name;
  }
}

// With a persisted index that answers for the graph's generation, projections and listed ends
// are read from the edge rows as without one, and equal the projection of the adjacency map: the
// index files are not read (damaged, they are neither reported nor built again).
TEST(AlgorithmProjectionTest, AnIndexAtTheGenerationLeavesTheReadToTheEdgeRows) {
  struct Case {
    std::string name;
    ProjectionDirection direction;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"outgoing", ProjectionDirection::kOutgoing, false},
      {"incoming", ProjectionDirection::kIncoming, false},
      {"both", ProjectionDirection::kBoth, false},
      {"ends of both", ProjectionDirection::kBoth, true},
  };
  const std::string damaged = "not an index file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_graph(dir.path(), 4, {{"R", 1, 2}, {"R", 1, 2}, {"R", 2, 2}, {"R", 3, 1}, {"R", 4, 3}});
    ASSERT_TRUE(storage::build_adjacency_index(dir.path(), 1).has_value());
    std::vector<std::filesystem::path> files;
    for (const auto direction :
         {storage::AdjacencyDirection::kOut, storage::AdjacencyDirection::kIn}) {
      files.push_back(storage::adjacency_file_path(dir.path(), storage::kAllRelations, direction));
      std::ofstream(files.back(), std::ios::binary | std::ios::trunc) << damaged;
    }
    const exec::AdjacencyState state(dir.path(), false);
    const auto snapshot = state.snapshot();
    const auto* loaded = std::get_if<exec::AdjacencyState::Loaded>(&snapshot);
    ASSERT_TRUE(loaded != nullptr && loaded->usable);
    ProjectionRequest request;
    request.direction = c.direction;
    const exec::TopologyAdjacencySource source(dir.path(), false);
    const auto mapped = build_algorithm_projection(MapOnlyProvider(source), dir.path(), false,
                                                   request);
    ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
    if (c.ends) {
      const auto ends = share_listed_edge_ends(state, dir.path(), false, request);
      ASSERT_TRUE(ends.has_value()) << ends.error().to_string();
      ASSERT_NE(*ends, nullptr);
      EXPECT_EQ((*ends)->entries, mapped->entries.size());
      EXPECT_EQ((*ends)->from, (std::vector<uint32_t>{0, 0, 1, 2, 3}));
      EXPECT_EQ((*ends)->to, (std::vector<uint32_t>{1, 1, 1, 0, 2}));
    } else {
      const auto direct = share_algorithm_projection(state, dir.path(), false, request);
      ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
      EXPECT_EQ((*direct)->offsets, mapped->offsets);
      EXPECT_EQ((*direct)->entries, mapped->entries);
    }
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == damaged)
          << file << " was read or built again";
    }
  }
}

// Every stored node selected and every relationship asked for, yet rows whose end is no longer a
// stored node (its node file replaced by one without it) list nothing: the projection holds
// only the other rows' entries, as the one built from the adjacency map does.
TEST(AlgorithmProjectionTest, EdgeRowsToNodesNoLongerStoredListNothing) {
  const auto weighted = [](double w) {
    storage::PropertyMap props;
    props.emplace("w", PropertyValue::floating(w));
    return props;
  };
  TempDir dir;
  TempDir fewer;
  write_graph(dir.path(), 4,
              {{"R", 1, 2, weighted(1.0)},
               {"R", 2, 4, weighted(2.0)},
               {"S", 4, 4, weighted(3.0)},
               {"R", 3, 1, weighted(4.0)},
               {"R", 1, 2, weighted(5.0)},
               {"S", 4, 1, weighted(6.0)}});
  write_graph(fewer.path(), 3, {});
  std::filesystem::copy_file(fewer.path() / "topology" / "nodes.parquet",
                             dir.path() / "topology" / "nodes.parquet",
                             std::filesystem::copy_options::overwrite_existing);
  const exec::TopologyAdjacencySource source(dir.path(), false);
  const MapOnlyProvider map_only(source);
  for (const auto direction : {ProjectionDirection::kOutgoing, ProjectionDirection::kIncoming,
                               ProjectionDirection::kBoth}) {
    for (const auto& w : {std::optional<std::string>(), std::optional<std::string>("w")}) {
      ProjectionRequest request;
      request.direction = direction;
      request.weight_property = w;
      const std::string name = std::to_string(static_cast<int>(direction)) + (w ? " w" : "");
      const auto direct = build_algorithm_projection(source, dir.path(), false, request);
      const auto mapped = build_algorithm_projection(map_only, dir.path(), false, request);
      ASSERT_TRUE(direct.has_value() && mapped.has_value()) << name;
      const size_t per_row = direction == ProjectionDirection::kBoth ? 2 : 1;
      EXPECT_EQ(direct->entries.size(), 3 * per_row) << name;
      EXPECT_EQ(direct->nodes, mapped->nodes) << name;
      EXPECT_EQ(direct->offsets, mapped->offsets) << name;
      EXPECT_TRUE(direct->entries == mapped->entries) << name;
    }
  }
}

// An edge file large enough to be decoded by row groups: the entries' room is made beside the
// decoding when every row lists, and made again when rows to a node no longer stored list
// nothing. Both equal the projection built from the adjacency map.
TEST(AlgorithmProjectionTest, RoomMadeBesideTheEdgeReadFitsTheListedRows) {
  constexpr uint32_t kNodes = 50;
  constexpr uint32_t kEdges = 270000;
  const auto& uuid_of = exec::testing::scattered_uuid;
  Draws next{3u};
  const auto write_nodes = [&](storage::TopologyBuilder& builder, uint32_t nodes) {
    for (uint32_t n = 1; n <= nodes; ++n) {
      builder.add_topology_node_with_types(uuid_of(0x10, n), {kLabel});
    }
  };
  TempDir dir;
  TempDir fewer;
  auto builder = storage::TopologyBuilder::open(dir.path(), false, 1700000000000000);
  ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
  write_nodes(*builder, kNodes);
  for (uint32_t k = 1; k <= kEdges; ++k) {
    ASSERT_TRUE(builder->add_topology_edge(uuid_of(0x20, k), "R", uuid_of(0x10, 1 + next(kNodes)),
                                           uuid_of(0x10, 1 + next(kNodes))));
  }
  ASSERT_TRUE(storage::flush_topology_builder(*builder).has_value());
  auto fewer_builder = storage::TopologyBuilder::open(fewer.path(), false, 1700000000000000);
  ASSERT_TRUE(fewer_builder.has_value()) << fewer_builder.error().to_string();
  write_nodes(*fewer_builder, kNodes - 1);
  ASSERT_TRUE(storage::flush_topology_builder(*fewer_builder).has_value());
  const ProjectionDirection directions[] = {
      ProjectionDirection::kOutgoing, ProjectionDirection::kIncoming, ProjectionDirection::kBoth};
  for (const bool every_node : {true, false}) {
    // A copy of its own: the read that keeps the edge columns in the decoded-file cache comes
    // after every read by row groups of this copy.
    TempDir copy;
    constexpr auto kCopy = std::filesystem::copy_options::recursive |
                           std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy(dir.path(), copy.path(), kCopy);
    if (!every_node) {
      std::filesystem::copy_file(fewer.path() / "topology" / "nodes.parquet",
                                 copy.path() / "topology" / "nodes.parquet",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    const exec::TopologyAdjacencySource source(copy.path(), false);
    const MapOnlyProvider map_only(source);
    std::vector<Result<AlgorithmProjection>> direct;
    for (const auto direction : directions) {
      ProjectionRequest request;
      request.direction = direction;
      direct.push_back(build_algorithm_projection(source, copy.path(), false, request));
    }
    for (size_t d = 0; d < direct.size(); ++d) {
      ProjectionRequest request;
      request.direction = directions[d];
      const std::string name = std::string(every_node ? "every node " : "one node fewer ") +
                               std::to_string(static_cast<int>(directions[d]));
      const auto mapped = build_algorithm_projection(map_only, copy.path(), false, request);
      ASSERT_TRUE(direct[d].has_value() && mapped.has_value()) << name;
      const size_t per_row = directions[d] == ProjectionDirection::kBoth ? 2 : 1;
      EXPECT_EQ(direct[d]->entries.size() == kEdges * per_row, every_node) << name;
      EXPECT_EQ(direct[d]->offsets, mapped->offsets) << name;
      EXPECT_TRUE(direct[d]->entries == mapped->entries) << name;
    }
  }
}

// The edge columns and the nodes are read at once, yet a failure is the one a read of the edges,
// then the nodes, meets first.
TEST(AlgorithmProjectionTest, ReadFailuresFollowTheEdgesThenTheNodes) {
  struct Case {
    const char* what;
    bool break_edges;
    bool break_nodes;
    // The edge read keeps the storage error inside its execution error; the node read does not.
    const char* opening;
  };
  const Case cases[] = {
      {"edges", true, false, "execution error: storage error: Invalid: Parquet magic bytes"},
      {"nodes", false, true, "execution error: Invalid: Parquet magic bytes"},
      {"both", true, true, "execution error: storage error: Invalid: Parquet magic bytes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_shapes(dir.path());
    const auto spoil = [](const std::filesystem::path& file) {
      std::filesystem::remove(file);
      std::ofstream(file) << "not a table";
    };
    if (c.break_edges) spoil(dir.path() / "topology" / "edges" / "_exploratory.parquet");
    if (c.break_nodes) spoil(dir.path() / "topology" / "nodes.parquet");
    const auto projection = project(dir.path(), ProjectionRequest{});
    ASSERT_FALSE(projection.has_value()) << c.what;
    EXPECT_TRUE(projection.error().to_string().starts_with(c.opening))
        << c.what << ": " << projection.error().to_string();
  }
}

// A selector that is not a plain file stem never reaches a file: it selects nothing or fails.
TEST(AlgorithmProjectionTest, SelectorsThatAreNotFileStemsReadNoFile) {
  TempDir dir;
  storage::PropertyMap weighted;
  weighted.emplace("w", PropertyValue::floating(3.0));
  write_graph(dir.path(), 2, {{"R", 1, 2, weighted}});
  for (const std::string selector : {"../R", "a/b", ".."}) {
    ProjectionRequest request;
    request.relationship = selector;
    request.weight_property = "w";
    const exec::TopologyAdjacencySource source(dir.path(), true);
    const auto p = build_algorithm_projection(source, dir.path(), true, request);
    if (p) {
      EXPECT_TRUE(p->entries.empty()) << selector;
    }
  }
}

// A state kept between calls hands out its projection again, and a new one once the files under
// it changed, even when only the weight table did.
TEST(AlgorithmProjectionTest, KeptStateFollowsTheWeightTable) {
  TempDir dir;
  TempDir other;
  const auto weighted = [](double w) {
    storage::PropertyMap props;
    props.emplace("w", PropertyValue::floating(w));
    return props;
  };
  write_graph(dir.path(), 2, {{"R", 1, 2, weighted(3.0)}});
  write_graph(other.path(), 2, {{"R", 1, 2, weighted(5.0)}});
  exec::AdjacencyState state(dir.path(), false);
  ProjectionRequest request;
  request.weight_property = "w";
  const auto weight_of = [&](const ProjectionRequest& r) {
    const auto p = build_algorithm_projection(state, dir.path(), false, r);
    EXPECT_TRUE(p) << p.error().to_string();
    return p && p->entries.size() == 1 ? p->entries[0].weight : -1.0;
  };
  EXPECT_EQ(weight_of(request), 3.0);
  EXPECT_EQ(weight_of(request), 3.0);
  // A request that differs only in its direction is its own projection.
  ProjectionRequest incoming = request;
  incoming.direction = ProjectionDirection::kIncoming;
  const auto in = build_algorithm_projection(state, dir.path(), false, incoming);
  ASSERT_TRUE(in);
  EXPECT_EQ(listings(*in), (std::vector<Listing>{{2, 1, 1}}));

  const auto table = std::filesystem::directory_iterator(other.path() / "edge_properties")->path();
  const auto incoming_file = table.filename().string() + ".incoming";
  std::filesystem::copy_file(table, dir.path() / "edge_properties" / incoming_file);
  std::filesystem::rename(dir.path() / "edge_properties" / incoming_file,
                          dir.path() / "edge_properties" / table.filename());
  state.refresh_if_stale();
  EXPECT_EQ(weight_of(request), 5.0);
}

}  // namespace
}  // namespace kw::algorithms::algorithm_projection_test
