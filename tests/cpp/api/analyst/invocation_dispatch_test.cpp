/*
 * Replays prepared invocation descriptors for the rank, cluster and similar verbs and compares the
 * result with a direct call of the verb, then checks that stale, mistyped, misdirected or
 * undecodable descriptors are refused with the expected error. A small fixture graph is built for
 * each test. Request builders pair a prepare closure with a run closure over the same options, so
 * both sides of a comparison ask for the same work. Descriptors go in through invoke_descriptor,
 * as canonical bytes, or straight to one verb's runner. Where a test appends edges, the descriptor
 * must be prepared before the append, or there is no change for the replay to notice.
 */
#include "api/analyst/invocation_dispatch.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>

#include "algorithms/rank/rank_degree.h"
#include "algorithms/similar/similar_implementations.h"
#include "api/analyst/analyst_verbs.h"
#include "api/analyst/cluster_verb.h"
#include "api/write/write_coordinator.h"
#include "exec/graph_fixture.h"

namespace kw::api::invocation_dispatch_test {
namespace {

using exec::testing::append_edges;
using exec::testing::NodeSpec;
using exec::testing::write_graph;
using invocation::DescriptorResult;
using invocation::InvocationDescriptor;
using Batch = std::shared_ptr<arrow::RecordBatch>;

// Whole numbers such as the 1 and 0 of the first vector are stored as floats too, so each list
// holds one kind of value.
storage::PropertyValue floats(std::vector<double> values) {
  std::vector<storage::PropertyValue> items;
  for (double v : values) items.push_back(storage::PropertyValue::floating(v));
  return storage::PropertyValue::list(std::move(items));
}

// Two triangles of people with vectors "emb", joined by one edge, and one node outside the
// label.
KnotWright people_graph() {
  auto opened = KnotWright::open_with_defaults(std::nullopt);
  // gtest's ASSERT macros need a void function, so the helpers that return a value use EXPECT.
  EXPECT_TRUE(opened);
  KnotWright engine = std::move(*opened);
  // Node specs carry the label as its numeric id while the requests name it as text, so "Person"
  // has to be interned in this engine's catalog before the nodes are written.
  const uint32_t person = *(*engine.lock_runtime_catalog())->intern_label("Person");
  std::vector<NodeSpec> nodes;
  // Entry i belongs to node i + 1. No vector has zero length, so the cosine of each pair is
  // defined.
  const std::vector<std::vector<double>> vectors = {{1, 0},   {2, 0.1}, {-1, 0},
                                                    {0, 1},   {0.5, 2}, {-0.3, -1}};
  for (const auto& v : vectors) {
    NodeSpec spec{{person}};
    spec.properties.emplace("emb", floats(v));
    nodes.push_back(std::move(spec));
  }
  // Node 7 has neither label nor vector, and the LIKES edge from node 1 is the only one that
  // touches it.
  nodes.push_back(NodeSpec{});
  // Edge ends are one-based positions in `nodes`, and the 7 equals its size. Nodes 1 to 3 and 4 to
  // 6 form two directed cycles, and 3 to 4 is the single bridge between them.
  write_graph(engine.graph_workspace_path, 7,
              {{"KNOWS", 1, 2}, {"KNOWS", 2, 3}, {"KNOWS", 3, 1}, {"KNOWS", 3, 4},
               {"KNOWS", 4, 5}, {"KNOWS", 5, 6}, {"KNOWS", 6, 4}, {"LIKES", 1, 7}},
              false, nodes);
  return engine;
}

// An unknown name marks the test as failed but still returns 0, so the caller carries on with
// whichever algorithm has index 0. Read the first failure, not the later ones.
uint8_t index_of(AlgorithmFamily family, std::string_view name) {
  const auto id = parse_algorithm(family, name);
  EXPECT_TRUE(id) << name;
  return id ? id->index : 0;
}

// One analyst request: how it is prepared and how the verb runs it directly.
struct Request {
  std::string name;
  // Both closures receive the engine when they are called, so one request can be prepared again
  // after the graph has changed.
  std::function<DescriptorResult<InvocationDescriptor>(const KnotWright&)> prepare;
  std::function<Result<Batch>(const KnotWright&)> run;
};

// The options are captured by value because the local is gone when the closures run, and because
// preparing and running must use equal settings. Leaving out `via` keeps the option empty, which
// the tests treat as all relationship types.
Request rank_request(std::string name, uint8_t algorithm, std::optional<std::string> via = {}) {
  RankOptions options;
  options.algorithm = algorithm;
  options.via = std::move(via);
  return {std::move(name),
          [options](const KnotWright& e) { return prepare_rank_invocation(e, "Person", options); },
          [options](const KnotWright& e) { return rank(e, "Person", options); }};
}

// Takes the algorithm by name, unlike the rank and similar builders, so a misspelt name shows up
// here as a failed lookup in index_of.
Request cluster_request(std::string name, std::string_view by, bool directed) {
  ClusterOptions options;
  options.algorithm = index_of(AlgorithmFamily::kCluster, by);
  options.directed = directed;
  return {std::move(name),
          [options](const KnotWright& e) {
            return prepare_cluster_invocation(e, "Person", options);
          },
          [options](const KnotWright& e) { return cluster(e, "Person", options); }};
}

// `via` and `vector_property` stay empty unless given: node similarity needs no vectors, knn and
// cosine are asked without relationships, and filtered_knn gets both.
Request similar_request(std::string name, uint8_t algorithm, uint64_t k,
                        std::optional<std::string> via = {},
                        std::optional<std::string> vector_property = {}) {
  SimilarOptions options;
  options.algorithm = algorithm;
  options.k = k;
  options.via = std::move(via);
  options.vector_property = std::move(vector_property);
  return {std::move(name),
          [options](const KnotWright& e) {
            return prepare_similar_invocation(e, "Person", options);
          },
          [options](const KnotWright& e) { return similar(e, "Person", options); }};
}

// The streamed error() is evaluated only when the expectation fails, so a successful result is
// never asked for its error. After a failure the caller gets a default descriptor, and its later
// checks then fail as well.
InvocationDescriptor prepared(const Request& request, const KnotWright& engine) {
  auto descriptor = request.prepare(engine);
  EXPECT_TRUE(descriptor) << request.name << ": " << descriptor.error().message();
  return descriptor ? *descriptor : InvocationDescriptor{};
}

// Each request here reads relationships, and the refusal test relies on that: a new KNOWS edge
// between two people has to make every one of them stale. A request that reads vectors alone
// belongs in vector_requests.
std::vector<Request> requests() {
  return {
      rank_request("rank degree", algorithms::kRankDegreeIndex),
      rank_request("rank pagerank over KNOWS", index_of(AlgorithmFamily::kRank, "pagerank"),
                   "KNOWS"),
      cluster_request("cluster louvain", "louvain", false),
      cluster_request("cluster components directed", "strongly_connected", true),
      similar_request("similar node_similarity", algorithms::kNodeSimilarityIndex, 3),
      similar_request("similar node_similarity over KNOWS", algorithms::kNodeSimilarityIndex, 1,
                      "KNOWS"),
  };
}

// Requests that read vectors only, so a new relationship leaves them valid.
std::vector<Request> vector_requests() {
  return {
      similar_request("similar knn", algorithms::kKnnIndex, 2, {}, "emb"),
      similar_request("similar cosine", algorithms::kCosineIndex, 1, {}, "emb"),
      similar_request("similar filtered_knn", algorithms::kFilteredKnnIndex, 2, "KNOWS", "emb"),
  };
}

TEST(InvocationDispatchTest, ReplayGivesTheVerbsTableAndWritesNothing) {
  const KnotWright engine = people_graph();
  auto all = requests();
  for (auto& request : vector_requests()) all.push_back(std::move(request));
  for (const auto& request : all) {
    SCOPED_TRACE(request.name);
    const InvocationDescriptor descriptor = prepared(request, engine);
    // The verb's own answer is the reference, so no expected tables need updating when an
    // algorithm changes.
    const auto direct = request.run(engine);
    ASSERT_TRUE(direct) << direct.error().to_string();
    // Two empty tables would compare equal and show nothing about the replay.
    ASSERT_GT((*direct)->num_rows(), 0);
    // The value is copied out, so the replays do not run while this statement's temporary still
    // holds the lock.
    const auto before = *(*engine.lock_generation_uuid());

    const auto replayed = invoke_descriptor(engine, descriptor);
    ASSERT_TRUE(replayed) << replayed.error().message();
    // Schema metadata is compared as well, so a replay has to reproduce what the verb attaches to
    // its table and not just the cells.
    EXPECT_TRUE((*replayed)->Equals(**direct, /*check_metadata=*/true));
    // The canonical bytes alone must be enough to rebuild the whole invocation.
    const auto from_bytes = invoke_descriptor_bytes(engine, descriptor.canonical_bytes);
    ASSERT_TRUE(from_bytes) << from_bytes.error().message();
    EXPECT_TRUE((*from_bytes)->Equals(**direct, true));

    EXPECT_EQ(*(*engine.lock_generation_uuid()), before);
    // A replay leaves the graph as it was, so the same request prepares the same bytes.
    EXPECT_EQ(prepared(request, engine).canonical_bytes, descriptor.canonical_bytes);
  }
}

TEST(InvocationDispatchTest, ChangedProjectionIsRefusedUntilPreparedAgain) {
  // One engine serves all passes, so parallel 2 to 5 edges pile up, six by the last request. Each
  // descriptor is prepared within its own pass and is therefore stale by exactly one append.
  KnotWright engine = people_graph();
  for (const auto& request : requests()) {
    SCOPED_TRACE(request.name);
    const InvocationDescriptor stale = prepared(request, engine);
    // The edge is written to the workspace directly and not through a statement, so the replay has
    // to notice the change itself. It is a KNOWS edge between two people, which puts it in the
    // projection with or without a `via`.
    append_edges(engine.graph_workspace_path, {{"KNOWS", 2, 5}});
    const auto refused = invoke_descriptor(engine, stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "KW_PROJECTION_CHANGED");
    EXPECT_EQ(refused.error().message(),
              "the graph projection changed after descriptor preparation");
    // Preparing the same request again succeeds, which shows that the refusal came from the
    // descriptor's age and not from the changed graph.
    const auto fresh = invoke_descriptor(engine, prepared(request, engine));
    ASSERT_TRUE(fresh) << fresh.error().message();
  }
}

TEST(InvocationDispatchTest, AnEdgeOutsideTheSelectorKeepsTheDescriptorValid) {
  KnotWright engine = people_graph();
  const auto request = rank_request("rank over KNOWS", algorithms::kRankDegreeIndex, "KNOWS");
  const InvocationDescriptor descriptor = prepared(request, engine);
  // This edge is outside the projection on two counts: its type is not KNOWS, and node 7 is not a
  // Person. The graph changes, but what the descriptor was prepared over does not.
  append_edges(engine.graph_workspace_path, {{"LIKES", 2, 7}});
  const auto replayed = invoke_descriptor(engine, descriptor);
  ASSERT_TRUE(replayed) << replayed.error().message();
}

// Works on a copy, so one prepared descriptor can serve many cases. An empty `value` removes the
// parameter, and a present one adds or replaces it. `canonical_bytes` is left as it was, so pass
// the result to invoke_descriptor and not on as bytes.
InvocationDescriptor with_parameter(InvocationDescriptor d, const std::string& name,
                                    std::optional<invocation::DescriptorValue> value) {
  if (value) {
    d.parameters.insert_or_assign(name, *value);
  } else {
    d.parameters.erase(name);
  }
  return d;
}

TEST(InvocationDispatchTest, ParametersAreReadInOrderWithQuotedNames) {
  const KnotWright engine = people_graph();
  const auto rank_d = prepared(rank_request("rank", algorithms::kRankDegreeIndex), engine);
  const auto cluster_d = prepared(cluster_request("cluster", "louvain", false), engine);
  const auto similar_d =
      prepared(similar_request("similar", algorithms::kNodeSimilarityIndex, 2), engine);
  using V = invocation::DescriptorValue;
  struct Case {
    std::string name;
    InvocationDescriptor descriptor;
    std::string message;
  };
  // Each case removes a parameter or gives it another type. The third breaks both `via` and
  // `label` and expects the message about `label`, which pins the order of reading: with `via`
  // read first, its message would come back instead.
  const std::vector<Case> cases = {
      {"rank without via", with_parameter(rank_d, "via", std::nullopt),
       R"(parameter "via" must be utf8)"},
      {"rank with directed as text", with_parameter(rank_d, "directed", V(std::string("true"))),
       R"(parameter "directed" must be bool)"},
      {"rank label before via",
       with_parameter(with_parameter(rank_d, "via", std::nullopt), "label", V(uint64_t{1})),
       R"(parameter "label" must be utf8)"},
      {"cluster without directed", with_parameter(cluster_d, "directed", std::nullopt),
       R"(parameter "directed" must be bool)"},
      {"cluster vector_property as bool", with_parameter(cluster_d, "vector_property", V(true)),
       R"(parameter "vector_property" must be utf8)"},
      {"similar k as float", with_parameter(similar_d, "k", V(2.0)),
       R"(parameter "k" must be u64)"},
      {"similar without k", with_parameter(similar_d, "k", std::nullopt),
       R"(parameter "k" must be u64)"},
      {"similar via as list", with_parameter(similar_d, "via", V(invocation::Utf8List{{"*"}})),
       R"(parameter "via" must be utf8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = invoke_descriptor(engine, c.descriptor);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "KW_DESCRIPTOR_INVALID");
    // The prefix is common to all cases, so the table holds only the part after it.
    EXPECT_EQ(result.error().message(), "invalid invocation descriptor: " + c.message);
  }
}

TEST(InvocationDispatchTest, AbsentViaRunsOverEveryRelationshipType) {
  const KnotWright engine = people_graph();
  for (const auto& request : {cluster_request("cluster", "louvain", false),
                              similar_request("similar", algorithms::kNodeSimilarityIndex, 3)}) {
    SCOPED_TRACE(request.name);
    const auto descriptor = prepared(request, engine);
    // Preparation writes an unset `via` as "*", so erasing it below really changes the descriptor.
    ASSERT_EQ(std::get<std::string>(descriptor.parameters.at("via")), "*");
    const auto all = invoke_descriptor(engine, descriptor);
    // The `{}` is an empty optional and erases `via`. Rank is not in this list because it refuses
    // a descriptor without `via`, as the first case of the parameter test shows.
    const auto without = invoke_descriptor(engine, with_parameter(descriptor, "via", {}));
    ASSERT_TRUE(all && without);
    EXPECT_TRUE((*without)->Equals(**all, true));
  }
}

TEST(InvocationDispatchTest, EachRunnerRefusesAnotherVerb) {
  const KnotWright engine = people_graph();
  const auto rank_d = prepared(rank_request("rank", algorithms::kRankDegreeIndex), engine);
  const auto cluster_d = prepared(cluster_request("cluster", "louvain", false), engine);
  using Runner = DescriptorBatch (*)(const KnotWright&, const InvocationDescriptor&);
  // The descriptor is held by pointer, so the two prepared above are shared between cases and must
  // outlive the table.
  struct Case {
    Runner runner;
    const InvocationDescriptor* descriptor;
    std::string message;
  };
  // rank_d goes to every runner but rank's own, which gets cluster_d. The analyze and embedding
  // runners both ask for an analyze descriptor, so only the first word of the message tells which
  // one refused.
  const std::vector<Case> cases = {
      {run_rank_descriptor, &cluster_d, "rank dispatch requires a rank descriptor"},
      {run_cluster_descriptor, &rank_d, "cluster dispatch requires a cluster descriptor"},
      {run_similar_descriptor, &rank_d, "similar dispatch requires a similarity descriptor"},
      {run_paths_descriptor, &rank_d, "paths dispatch requires a paths descriptor"},
      {run_analyze_descriptor, &rank_d, "analyze dispatch requires an analyze descriptor"},
      {run_embedding_descriptor, &rank_d, "embedding dispatch requires an analyze descriptor"},
  };
  for (const auto& c : cases) {
    // Calling the runner directly leaves out invoke_descriptor, so the check has to be the
    // runner's own.
    const auto result = c.runner(engine, *c.descriptor);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), "invalid invocation descriptor: " + c.message);
  }
}

// Needs at least eight bytes, since positions 4 to 7 are read without a length check.
std::vector<uint8_t> with_version(std::vector<uint8_t> bytes, uint8_t version) {
  // The contract version follows the four magic bytes; only one of its bytes is non-zero.
  for (size_t i = 4; i < 8; ++i) {
    // Replacing whichever byte is non-zero keeps the helper free of byte order: 1, 0, 0, 0 becomes
    // 2, 0, 0, 0.
    if (bytes[i] != 0) bytes[i] = version;
  }
  return bytes;
}

TEST(InvocationDispatchTest, BytesThatDoNotDecodeFailBeforeTheWriteSlot) {
  KnotWright engine = people_graph();
  // Prepared while the coordinator still works, before it is poisoned below.
  const auto good = prepared(rank_request("rank", algorithms::kRankDegreeIndex), engine)
                        .canonical_bytes;
  // A poisoned coordinator refuses every slot, so only a failure before the slot gets through.
  poison_write_coordinator_for_testing(*engine.write_coordinator, false, true);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string code;
    std::string message;
  };
  auto trailing = good;
  trailing.push_back(0);
  // An empty message means that only the code is compared. The "other magic" bytes stop right
  // after the version, so its expected message also shows that the magic is checked before the
  // missing body matters.
  const std::vector<Case> cases = {
      {"version 2", with_version(good, 2), "KW_UNSUPPORTED_CONTRACT_VERSION",
       "unsupported invocation descriptor contract version 2"},
      {"other magic", std::vector<uint8_t>{'K', 'W', 'I', 'X', 1, 0, 0, 0},
       "KW_DESCRIPTOR_INVALID", "invalid invocation descriptor: descriptor magic is not KWID"},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 20),
       "KW_DESCRIPTOR_INVALID", ""},
      {"trailing byte", trailing, "KW_DESCRIPTOR_INVALID", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = invoke_descriptor_bytes(engine, c.bytes);
    ASSERT_FALSE(result);
    // An engine error here would mean that decoding had let the bytes through and the poisoned
    // coordinator refused them.
    EXPECT_EQ(result.error().engine_error(), nullptr) << result.error().message();
    EXPECT_EQ(result.error().code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  // The control case: valid bytes do get past decoding and meet the poisoned coordinator. Without
  // it, the null checks above could pass even if the poison had no effect.
  const auto blocked = invoke_descriptor_bytes(engine, good);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().engine_error(), nullptr);
}

TEST(InvocationDispatchTest, SimilarPreparationRecordsTheParametersItsAlgorithmUses) {
  const KnotWright engine = people_graph();
  const auto plain =
      prepared(similar_request("node_similarity", algorithms::kNodeSimilarityIndex, 4), engine);
  std::vector<std::string> names;
  for (const auto& [name, value] : plain.parameters) names.push_back(name);
  // `vector_property` was not asked for and is not recorded, while `via` is recorded although the
  // request left it unset.
  EXPECT_EQ(names, (std::vector<std::string>{"k", "label", "via"}));
  struct Case {
    Request request;
    std::vector<std::string> names;
  };
  // knn does not record `via` at all, while filtered_node_similarity records it even when unset.
  // Expected names are in alphabetical order, matching the order in which the parameters are
  // walked.
  const std::vector<Case> cases = {
      {similar_request("knn", algorithms::kKnnIndex, 2, {}, "emb"),
       {"k", "label", "vector_property"}},
      {similar_request("filtered_knn", algorithms::kFilteredKnnIndex, 2, "KNOWS", "emb"),
       {"k", "label", "vector_property", "via"}},
      {similar_request("filtered_node_similarity", algorithms::kFilteredNodeSimilarityIndex, 2),
       {"k", "label", "via"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Looping over a member of the returned temporary keeps the whole descriptor alive until the
    // loop ends.
    for (const auto& [name, value] : prepared(c.request, engine).parameters) got.push_back(name);
    EXPECT_EQ(got, c.names) << c.request.name;
  }
  // Spelling out "*" and leaving `via` unset are the same request, so they must give identical
  // bytes and not two encodings of one invocation.
  const auto starred = prepared(
      similar_request("node_similarity *", algorithms::kNodeSimilarityIndex, 4, "*"), engine);
  EXPECT_EQ(starred.canonical_bytes, plain.canonical_bytes);

  SimilarOptions zero;
  // A `k` of zero is refused during preparation, so no descriptor for it comes into being.
  zero.k = 0;
  EXPECT_FALSE(prepare_similar_invocation(engine, "Person", zero));
  const auto bad_label = prepare_similar_invocation(engine, "Person\n", SimilarOptions{});
  ASSERT_FALSE(bad_label);
  // The newline appears in the message as a backslash and an n, which keeps the message on one
  // line.
  EXPECT_EQ(bad_label.error().message(), "invalid similar label \"Person\\n\"");
}

}  // namespace
}  // namespace kw::api::invocation_dispatch_test
