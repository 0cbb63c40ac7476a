/*
 * Runs whole embeddings and checks that the output does not depend on load order, that the result
 * records how it was made, and that limits are enforced. Options pass through validated before a
 * run, and execute gives each run a context of its own. Graphs come from the reference JSON or
 * from isolated_nodes, shuffled reorders one, and table_bytes turns an output table into a string
 * for exact comparison. The last test calls the projection digest directly, without a run.
 */
#include "algorithms/embeddings/embedding_frame.h"

#include <algorithm>
#include <functional>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "algorithms/embeddings/embedding_test_graph.h"

namespace kw::algorithms::embedding_frame_test {
namespace {

using testing::projection_from_json;
using testing::read_embedding_reference;
using testing::small_uuid;

// The algorithm is derived from the option set itself, so the two cannot disagree here. Callers
// must pass options that validate, because the result is dereferenced whatever the expectation
// finds.
ValidatedEmbeddingRequest validated(EmbeddingOptions options, bool directed = true) {
  EmbeddingRequest r;
  r.options = std::move(options);
  r.algorithm = embedding_options_algorithm(r.options);
  r.directed = directed;
  auto v = validate_embedding_options(r);
  EXPECT_TRUE(v.has_value()) << v.error().message();
  return *v;
}

Result<EmbeddingRunResult> execute(const AlgorithmProjection& p,
                                   const ValidatedEmbeddingRequest& request,
                                   AlgorithmLimits limits = {}, bool cancelled = false,
                                   const HashGnnTypeLabels* labels = nullptr) {
  // The cancel flag is set before the run starts, so the cancelled case covers a request that is
  // already cancelled on entry.
  AlgorithmExecutionContext context(limits, std::make_shared<std::atomic<bool>>(cancelled));
  return execute_embedding(p, request, {}, context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit,
                           labels);
}

// Record ids start at 1, while the UUID holds the zero-based position in its last two bytes, high
// byte first: position 300 gives 0x01, 0x2C. Two bytes keep UUIDs distinct up to 65,536 nodes.
AlgorithmProjection isolated_nodes(uint64_t n) {
  AlgorithmProjection p;
  for (uint64_t i = 0; i < n; ++i) {
    p.nodes.push_back(i + 1);
    UuidBytes u{};
    u[14] = static_cast<uint8_t>(i >> 8);
    u[15] = static_cast<uint8_t>(i);
    p.node_uuids.push_back(u);
  }
  // Offsets has one entry more than there are nodes. All zeros give every node an empty neighbour
  // range, and n = 0 still leaves one entry.
  p.offsets.assign(n + 1, 0);
  p.index_uuids();
  return p;
}

// The same graph with its positions permuted: what another load order of the store gives.
AlgorithmProjection shuffled(const AlgorithmProjection& source, uint64_t rotation) {
  const uint64_t n = source.nodes.size();
  // For four nodes and rotation 1 this map is 1, 2, 3, 0, and its inverse new_of_old is 3, 0, 1,
  // 2.
  std::vector<uint64_t> old_of_new(n);
  for (uint64_t i = 0; i < n; ++i) old_of_new[i] = (i + rotation) % n;
  std::vector<uint64_t> new_of_old(n);
  for (uint64_t i = 0; i < n; ++i) new_of_old[old_of_new[i]] = i;
  AlgorithmProjection p;
  p.directed = source.directed;
  p.offsets.push_back(0);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t old = old_of_new[i];
    // Record ids follow the new position, while UUID, features and edges move with the node, so
    // the UUID is what still identifies it.
    p.nodes.push_back(100 + i);
    p.node_uuids.push_back(source.node_uuids[old]);
    if (!source.features.empty()) p.features.push_back(source.features[old]);
    for (auto e : source.neighbours_at(old)) {
      // Targets are positions, so they must go through the inverse map; left unchanged, the edges
      // would join different nodes.
      e.target = new_of_old[e.target];
      p.entries.push_back(e);
    }
    p.offsets.push_back(p.entries.size());
  }
  p.index_uuids();
  return p;
}

// Raw bytes are stricter than float comparison: 0.0 and -0.0 differ here. The schema text includes
// its metadata, so a change there shows up too. The casts are unchecked, so column 0 must hold
// 16-byte UUIDs and column 1 fixed-size lists of 32-bit floats.
std::string table_bytes(const arrow::RecordBatch& batch) {
  std::string out = batch.schema()->ToString(true);
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(0));
  const auto& lists = static_cast<const arrow::FixedSizeListArray&>(*batch.column(1));
  const auto& values = static_cast<const arrow::FloatArray&>(*lists.values());
  out.append(reinterpret_cast<const char*>(uuids.raw_values()), uuids.length() * 16);
  out.append(reinterpret_cast<const char*>(values.raw_values()), values.length() * 4);
  return out;
}

TEST(EmbeddingFrameTest, RepeatAndShuffledLoadGiveIdenticalBytes) {
  const auto reference = read_embedding_reference("fastrp.json");
  const auto graph = projection_from_json(reference["graphs"]["weighted"]);
  Node2VecOptions n2v;
  n2v.dimensions = 8;
  n2v.walk_length = 6;
  n2v.walks_per_node = 3;
  FastRpOptions rp;
  rp.dimensions = 16;
  rp.seed = 7;
  HashGnnOptions hg;
  hg.dimensions = 32;
  const std::vector<EmbeddingOptions> all = {n2v, rp, hg};
  for (const auto& options : all) {
    SCOPED_TRACE(static_cast<int>(options.index()));
    const auto request = validated(options);
    auto first = execute(graph, request);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const std::string bytes = table_bytes(*first->table);
    // Rotation 0 leaves the positions alone and so serves as the plain repeat run.
    for (uint64_t rotation : {0, 1, 3}) {
      auto again = execute(shuffled(graph, rotation), request);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(table_bytes(*again->table), bytes);
      EXPECT_EQ(again->projection_digest, first->projection_digest);
    }
    auto reseeded_options = options;
    // The generic lambda sets the seed on whichever option set is held, so each type in the
    // variant needs a seed member.
    std::visit([](auto& o) { o.seed = 99; }, reseeded_options);
    auto reseeded = execute(graph, validated(reseeded_options));
    ASSERT_TRUE(reseeded.has_value());
    EXPECT_NE(table_bytes(*reseeded->table), bytes);
  }
}

TEST(EmbeddingFrameTest, RunResultIdentity) {
  FastRpOptions rp;
  rp.dimensions = 64;
  rp.seed = 7;
  const auto graph = isolated_nodes(3);
  AlgorithmExecutionContext context;
  EmbeddingInvocationTexts texts{"Paper", std::nullopt, std::nullopt, true};
  auto result = execute_embedding(graph, validated(rp), texts, context, kEmbeddingMemoryLimit,
                                  kEmbeddingWorkLimit, nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->algorithm, "fast_random_projection");
  EXPECT_EQ(result->algorithm_version, "fastrp-v1");
  EXPECT_EQ(result->rng_version, "splitmix64-v1");
  EXPECT_EQ(result->rng_derivation, "knotwright-embedding-substream-v1");
  EXPECT_EQ(result->seed, 7u);
  EXPECT_EQ(result->algorithm_schema_version, "1");
  EXPECT_EQ(result->invocation.label, "Paper");
  EXPECT_EQ(result->limits,
            (std::array<uint64_t, 5>{10'000'000, 100'000'000, 10'000'000, 10'000, 10'000'000}));
  // The seed is a number in the result but text in the table's schema metadata.
  EXPECT_EQ(result->table->schema()->metadata()->Get("knotwright.seed").ValueOrDie(), "7");
  // The graph has no edges, yet each node still gets its row.
  EXPECT_EQ(result->table->num_rows(), 3);
}

TEST(EmbeddingFrameTest, LimitsAndBudgetRefusals) {
  struct Case {
    std::string name;
    // A function, so that each graph is built only when its case runs.
    std::function<AlgorithmProjection()> graph;
    EmbeddingOptions options;
    AlgorithmLimits limits;
    bool cancelled = false;
    // Empty means the run must succeed.
    std::string message;
  };
  // One 30,000 by 4,096 float matrix takes 491,520,000 bytes and would fit the limit alone; the
  // refusal expected below counts more than that.
  Node2VecOptions wide;
  wide.dimensions = 4096;
  // 1,000 nodes with 1,000 walks of length 10,000: 40 GB of walk tokens alone.
  Node2VecOptions long_walks;
  // The tokens take 1,000 x 1,000 x 10,000 x 4 = 40,000,000,000 bytes; the remaining 12,208,016 in
  // the expected message is everything else that is counted.
  long_walks.walks_per_node = 1000;
  long_walks.walk_length = 10000;
  long_walks.dimensions = 8;
  HashGnnOptions hashgnn;
  AlgorithmLimits few_nodes;
  few_nodes.max_nodes = 2;
  AlgorithmLimits few_rows;
  few_rows.max_output_rows = 2;
  const std::vector<Case> cases = {
      {"node limit", [] { return isolated_nodes(3); }, FastRpOptions{}, few_nodes, false,
       "algorithm node limit exceeded: observed 3, limit 2"},
      {"output rows", [] { return isolated_nodes(3); }, FastRpOptions{}, few_rows, false,
       "algorithm output row limit exceeded: observed 3, limit 2"},
      {"cancelled", [] { return isolated_nodes(3); }, FastRpOptions{}, {}, true,
       "algorithm execution cancelled"},
      {"node2vec 1,000 nodes at 4096 passes", [] { return isolated_nodes(1000); }, [] {
         // The widest node2vec vectors, with a single walk of length 1 and one epoch to keep the
         // training short.
         Node2VecOptions o;
         o.dimensions = 4096;
         o.walk_length = 1;
         o.walks_per_node = 1;
         o.epochs = 1;
         return o;
       }(), {}, false, ""},
      {"node2vec 30,000 nodes at 4096", [] { return isolated_nodes(30000); }, wide, {}, false,
       "embedding memory limit exceeded: observed 1575120656, limit 1073741824"},
      {"walk list counted", [] { return isolated_nodes(1000); }, long_walks, {}, false,
       "embedding memory limit exceeded: observed 40012208016, limit 1073741824"},
      {"hashgnn empty selection", [] { return isolated_nodes(0); }, hashgnn, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = execute(c.graph(), validated(c.options), c.limits, c.cancelled);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.message);
      // These options already passed validation, so a refusal at this stage is an execution error.
      EXPECT_EQ(result.error().kind(), KwError::Kind::kExecution);
    }
  }
}

TEST(EmbeddingFrameTest, DigestCoversTypeLabels) {
  // The graph stays fixed, so any difference between digests comes from the labels. A null pointer
  // differs from an empty label set, and an empty set differs from one whose only label is empty
  // text.
  const auto graph = isolated_nodes(2);
  HashGnnTypeLabels labels;
  labels.nodes[small_uuid(0)] = "string:1:a";
  labels.nodes[small_uuid(1)] = "string:1:b";
  HashGnnTypeLabels swapped;
  swapped.nodes[small_uuid(0)] = "string:1:b";
  swapped.nodes[small_uuid(1)] = "string:1:a";
  HashGnnTypeLabels empty;
  HashGnnTypeLabels empty_text;
  empty_text.nodes[small_uuid(0)] = "";
  const auto digest = [&](const HashGnnTypeLabels* l) {
    return *embedding_descriptor_projection_digest(graph, l);
  };
  const auto none = digest(nullptr);
  EXPECT_NE(none, digest(&empty));
  EXPECT_NE(digest(&labels), digest(&swapped));
  EXPECT_NE(digest(&empty), digest(&empty_text));
  // The same pairs inserted in the opposite order must give the same digest.
  HashGnnTypeLabels reordered;
  reordered.nodes[small_uuid(1)] = "string:1:b";
  reordered.nodes[small_uuid(0)] = "string:1:a";
  EXPECT_EQ(digest(&labels), digest(&reordered));
}

}  // namespace
}  // namespace kw::algorithms::embedding_frame_test
