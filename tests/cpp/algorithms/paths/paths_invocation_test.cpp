// Prepared paths calls and their replay, through the engine.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "api/analyst/invocation_dispatch.h"
#include "api/analyst/paths_verb.h"
#include "exec/graph_fixture.h"

namespace kw::api::paths_invocation_test {
namespace {

using exec::testing::node_uuid;
using exec::testing::write_graph;
using invocation::DescriptorValue;
using invocation::InvocationDescriptor;
using A = algorithms::PathsAlgorithm;

// The key "w" is the property name the requests below pass as weight, capacity or cost, so it must
// change together with them.
storage::PropertyMap weight(double w) {
  storage::PropertyMap p;
  p.emplace("w", storage::PropertyValue::floating(w));
  return p;
}

// 1 -> 2 -> 4 (w 1, 1), 1 -> 3 -> 4 (w 2, 3); 5 stands alone.
KnotWright road_graph() {
  auto opened = KnotWright::open_with_defaults(std::nullopt);
  EXPECT_TRUE(opened);
  KnotWright engine = std::move(*opened);
  // Nodes are numbered from 1 here. Node 5 gets no edge, so that the staleness test can later
  // connect it.
  write_graph(engine.graph_workspace_path, 5,
              {{"R", 1, 2, weight(1)}, {"R", 2, 4, weight(1)}, {"R", 1, 3, weight(2)},
               {"R", 3, 4, weight(3)}});
  return engine;
}

// Endpoints and descriptor parameters hold Uuid values, while terminal_uuids in a request takes
// the raw node_uuid form. This wraps one into the other.
Uuid node(uint8_t n) { return Uuid(node_uuid(n)); }

PathsRequest request_for(A algorithm) {
  PathsRequest r;
  r.algorithm = algorithm;
  return r;
}

// Returns a value, so it cannot use ASSERT. A failed preparation is reported with its message and
// yields an empty descriptor, and the calling test carries on with that.
InvocationDescriptor prepared(const KnotWright& engine, const PathsEndpoints& endpoints,
                              const PathsRequest& request) {
  auto d = prepare_paths_invocation(engine, endpoints, request);
  EXPECT_TRUE(d) << d.error().message();
  return d ? *d : InvocationDescriptor{};
}

TEST(PathsInvocationTest, ParametersHoldTheNormalisedRequest) {
  const KnotWright engine = road_graph();
  auto walk = request_for(A::kRandomWalk);
  // Only k is set. walk_length and seed are left out so that the checks below see the values
  // preparation fills in.
  walk.k = 2;
  const auto w = prepared(engine, {node(1), std::nullopt, {}}, walk);
  EXPECT_EQ(w.verb, AlgorithmFamily::kPaths);
  EXPECT_EQ(w.algorithm, static_cast<uint8_t>(A::kRandomWalk));
  std::vector<std::string> names;
  for (const auto& [name, value] : w.parameters) names.push_back(name);
  // Options that stay unset, such as target and weight, have no entry at all. walk_length and seed
  // were not set either, yet appear with their resolved defaults.
  EXPECT_EQ(names, (std::vector<std::string>{"directed", "k", "seed", "source_uuid", "via",
                                             "walk_length"}));
  EXPECT_EQ(std::get<uint64_t>(w.parameters.at("walk_length")), 10u);
  EXPECT_EQ(std::get<uint64_t>(w.parameters.at("seed")), 0u);
  EXPECT_EQ(std::get<std::string>(w.parameters.at("via")), "*");
  EXPECT_EQ(std::get<Uuid>(w.parameters.at("source_uuid")), node(1));

  auto steiner = request_for(A::kMinSteinerTree);
  steiner.directed = false;
  // Terminals go in as 4, 1 and are expected back as 1, 4, so the order in which a caller names
  // them does not show in the descriptor.
  steiner.terminal_uuids = {node_uuid(4), node_uuid(1)};
  const auto s = prepared(engine, {std::nullopt, std::nullopt, {node(4), node(1)}}, steiner);
  EXPECT_EQ(std::get<invocation::UuidList>(s.parameters.at("terminal_uuids")).items,
            (std::vector<Uuid>{node(1), node(4)}));
  EXPECT_FALSE(s.parameters.contains("walk_length"));
}

TEST(PathsInvocationTest, ReplayReadsEveryParameterBack) {
  const KnotWright engine = road_graph();
  auto flow = request_for(A::kMinCostMaxFlowEdges);
  flow.capacity_property = "w";
  flow.cost_property = "w";
  flow.via = "R";
  const PathsEndpoints ends{node(1), node(4), {}};
  const auto d = prepared(engine, ends, flow);
  // Replay gets only the engine and the descriptor, so a parameter that was not stored or not read
  // back would make its result differ from the direct call.
  const auto replayed = invoke_descriptor(engine, d);
  ASSERT_TRUE(replayed) << replayed.error().message();
  const auto direct = paths(engine, ends, flow);
  ASSERT_TRUE(direct);
  EXPECT_TRUE((*replayed)->Equals(**direct, true));
  // The maximum flow sends 1 through node 2 and min(2, 3) = 2 through node 3, so all four edges
  // carry flow.
  EXPECT_EQ((*replayed)->num_rows(), 4);
}

TEST(PathsInvocationTest, ParametersOfTheWrongKindNameThemselves) {
  const KnotWright engine = road_graph();
  auto astar = request_for(A::kAstar);
  astar.weight = "w";
  const auto d = prepared(engine, {node(1), node(4), {}}, astar);
  // Copies the valid descriptor and changes one parameter: a value replaces or adds the entry,
  // nullopt removes it. With a single change per case, the message can only concern that
  // parameter.
  const auto with = [&](const std::string& name, std::optional<DescriptorValue> value) {
    InvocationDescriptor changed = d;
    if (value) {
      changed.parameters.insert_or_assign(name, *value);
    } else {
      changed.parameters.erase(name);
    }
    return changed;
  };
  struct Case {
    std::string name;
    InvocationDescriptor descriptor;
    std::string message;
  };
  // A missing via, directed or k gives the same message as one of the wrong kind. Optional
  // parameters are checked when present. The seed case also shows that kinds are checked before
  // the question whether astar takes a seed at all.
  const std::vector<Case> cases = {
      {"source as text", with("source_uuid", DescriptorValue(std::string("x"))),
       R"(parameter "source_uuid" must be uuid)"},
      {"no via", with("via", std::nullopt), R"(parameter "via" must be utf8)"},
      {"no directed", with("directed", std::nullopt), R"(parameter "directed" must be bool)"},
      {"no k", with("k", std::nullopt), R"(parameter "k" must be u64)"},
      {"weight as bool", with("weight", DescriptorValue(true)),
       R"(parameter "weight" must be utf8)"},
      {"seed as float", with("seed", DescriptorValue(1.0)), R"(parameter "seed" must be u64)"},
      {"terminals as one uuid", with("terminal_uuids", DescriptorValue(node(1))),
       R"(parameter "terminal_uuids" must be uuid_list)"},
      {"prize as list", with("prize_property", DescriptorValue(invocation::Utf8List{{"p"}})),
       R"(parameter "prize_property" must be utf8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = invoke_descriptor(engine, c.descriptor);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "KW_DESCRIPTOR_INVALID");
    EXPECT_EQ(result.error().message(), "invalid invocation descriptor: " + c.message);
  }
  // A descriptor carrying a selector the algorithm refuses fails in the preparation.
  auto tree = request_for(A::kGomoryHuTree);
  // Needed for the preparation to succeed, since gomory_hu_tree is refused on a directed request.
  tree.directed = false;
  InvocationDescriptor gomory = prepared(engine, {}, tree);
  // The value has the right kind, so reading the parameters succeeds and the refusal comes from
  // the option rules. That is why the code is KW_VALIDATION and not KW_DESCRIPTOR_INVALID.
  gomory.parameters.insert_or_assign("source_uuid", node(1));
  const auto refused = invoke_descriptor(engine, gomory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "gomory_hu_tree does not accept positional source or target selectors");
  EXPECT_EQ(refused.error().code(), "KW_VALIDATION");
}

TEST(PathsInvocationTest, ANewEdgeOnTheSelectionMakesTheDescriptorStale) {
  KnotWright engine = road_graph();
  auto bfs = request_for(A::kBfs);
  const auto d = prepared(engine, {node(1), std::nullopt, {}}, bfs);
  // The edge goes in after the preparation and before the replay. With the steps swapped, the
  // descriptor would already cover it and nothing would be stale.
  exec::testing::append_edges(engine.graph_workspace_path, {{"R", 4, 5}});
  const auto stale = invoke_descriptor(engine, d);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), "KW_PROJECTION_CHANGED");
  const auto fresh = invoke_descriptor(engine, prepared(engine, {node(1), std::nullopt, {}}, bfs));
  ASSERT_TRUE(fresh) << fresh.error().message();
  // The new edge 4 -> 5 brings node 5 within reach, so all five nodes have a row. Without it the
  // same search reaches four.
  EXPECT_EQ((*fresh)->num_rows(), 5);
}

}  // namespace
}  // namespace kw::api::paths_invocation_test
