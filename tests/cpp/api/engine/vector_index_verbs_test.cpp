/*
 * Stores vectors for single nodes under a label and a model name, and checks what gets published.
 * The fixture opens a project in a temporary directory with two Doc and three Movie nodes. Tests
 * take node UUIDs from members(), order a vector through index_search_label, then look at the
 * engine's generation, the project's current one and the search publication in artifact_dir(). A
 * successful order moves the generations together; a refused one must leave them and the published
 * version as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/engine/adjacency_verbs.h"
#include "api/engine/engine_test_util.h"
#include "api/engine/text_index_verbs.h"
#include "api/query/statement_entry.h"
#include "storage/search/label_scan.h"
#include "storage/search/search_key.h"
#include "storage/search/search_publication.h"
#include "storage/vectors/vector_artifact_update.h"

namespace kw::api::vector_index_verbs_test {
namespace {

namespace fs = std::filesystem;
using testing::current_generation;
using testing::engine_generation;
using testing::TempDir;

// The UUIDs of a label's nodes in the engine's workspace, ascending.
std::vector<Uuid> members(const KnotWright& engine, std::string_view label) {
  auto id = resolve_search_label(engine, label);
  EXPECT_TRUE(id) << id.error();
  // The bound of 1000 rows is far above the five nodes the fixture creates, so it plays no part in
  // these tests.
  auto nodes = storage::collect_label_nodes(engine.graph_workspace_path, *id,
                                            storage::LabelScanBounds{"rows", 1000, {}});
  EXPECT_TRUE(nodes);
  std::vector<Uuid> out;
  for (const auto& n : *nodes) out.emplace_back(n);
  return out;
}

// The directory depends on both label and model. Every vector stored here uses the pair Doc and
// minilm, so loads before and after an order look at the same artifact.
fs::path artifact_dir(const KnotWright& engine) {
  return storage::search_artifact_dir(engine.graph_workspace_path,
                                      *storage::canonical_vector_key("Doc", "minilm"));
}

class VectorIndexVerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so tests may use *engine without
    // checking it again.
    auto opened = KnotWright::open(dir.path().string(), WriteOptions{});
    ASSERT_TRUE(opened) << opened.error();
    engine.emplace(std::move(*opened));
    ASSERT_TRUE(execute(*engine, "CREATE (:Doc {k: 1}), (:Doc {k: 2}), (:Movie {k: 3}), "
                                 "(:Movie {k: 4}), (:Movie {k: 5})"));
  }
  // Declared before engine, so it is destroyed after it: the directory must outlast the engine
  // working in it.
  TempDir dir;
  // Optional because opening can fail and happens only in SetUp, after the fixture has been
  // constructed.
  std::optional<KnotWright> engine;
};

TEST_F(VectorIndexVerbsTest, StoresPublishesAndRefusesOtherLabels) {
  const auto docs = members(*engine, "Doc");
  ASSERT_EQ(docs.size(), 2u);
  const Uuid before = engine_generation(*engine);
  ASSERT_TRUE(index_search_label(*engine, "Doc", VectorIndexOrder{docs[0], {0.1f, 0.7f, 0.2f},
                                                                    "minilm"}));
  EXPECT_NE(engine_generation(*engine), before);
  EXPECT_EQ(engine_generation(*engine), current_generation(dir.path()));
  auto current = storage::load_search_publication_at(artifact_dir(*engine));
  // Two separate conditions: the load worked, and it found a publication.
  ASSERT_TRUE(current && *current);

  const Uuid published = engine_generation(*engine);
  // A node that exists but carries another label, so the refusal comes from the label check and
  // not from an unknown UUID.
  const auto movie = members(*engine, "Movie").front();
  const auto refused =
      index_search_label(*engine, "Doc", VectorIndexOrder{movie, {1, 0, 0}, "minilm"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "KW_VALIDATION");
  EXPECT_EQ(refused.error().message(),
            "invalid search node: UUID does not exist with the required label");
  EXPECT_EQ(engine_generation(*engine), published);
  EXPECT_EQ(current_generation(dir.path()), published);
  // The Movie node would not fit this label either; the message shows that the label is resolved
  // before the node is looked at.
  const auto unknown = index_search_label(*engine, "Nope", VectorIndexOrder{movie, {1}, "minilm"});
  EXPECT_EQ(unknown.error().message(), "unknown search label \"Nope\"");
}

// The row bound counts the label's members, not the graph's nodes.
TEST_F(VectorIndexVerbsTest, RowBoundCountsMembersOnly) {
  const auto docs = members(*engine, "Doc");
  storage::VectorSearchLimits limits;
  limits.vector_topology_rows = 2;  // the graph holds five nodes, the label two
  const storage::GenerationRoom room{engine->graph_workspace_path};
  // The bound is inclusive: two members pass a limit of 2. Counting all five nodes of the graph
  // would already fail here.
  EXPECT_TRUE(index_search_label(*engine, "Doc", VectorIndexOrder{docs[1], {1, 2}, "minilm"},
                                 limits, room));
  limits.vector_topology_rows = 1;
  // The order names one node, the same as before, yet it is refused: what counts is the label's
  // two members against a limit of 1, not the vectors in the order.
  const auto over =
      index_search_label(*engine, "Doc", VectorIndexOrder{docs[1], {2, 1}, "minilm"}, limits, room);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "search resource limit exceeded for vector_topology_rows: limit 1");
}

// A version past the room the generation has left is refused before it is published, and the
// workspace is put back: later graph writes still publish.
TEST_F(VectorIndexVerbsTest, VersionPastTheGenerationRoomLeavesTheWorkspace) {
  const auto docs = members(*engine, "Doc");
  ASSERT_TRUE(index_search_label(*engine, "Doc", VectorIndexOrder{docs[0], {1, 0}, "minilm"}));
  const Uuid published = engine_generation(*engine);
  const auto version = storage::load_search_publication_at(artifact_dir(*engine));
  ASSERT_TRUE(version && *version);
  storage::GenerationRoom room{engine->graph_workspace_path};
  // Leaves the whole generation too little room for a further version, while the first one was
  // stored under the default room.
  room.total_bytes = 4096;
  const auto refused = index_search_label(
      *engine, "Doc", VectorIndexOrder{docs[1], {0, 1}, "minilm"}, {}, room);
  ASSERT_FALSE(refused);
  // Only total_bytes was lowered, yet the error names vector_parquet_bytes: the room left for the
  // generation acts as a bound on the vector file.
  EXPECT_TRUE(refused.error().message().starts_with(
      "search resource limit exceeded for vector_parquet_bytes: limit "))
      << refused.error().message();
  EXPECT_EQ(engine_generation(*engine), published);
  const auto after = storage::load_search_publication_at(artifact_dir(*engine));
  ASSERT_TRUE(after && *after);
  // The publication still points at the directory of the first version, so the refused one was
  // never selected.
  EXPECT_EQ((*after)->version_dir, (*version)->version_dir);
  ASSERT_TRUE(execute(*engine, "CREATE (:Doc {k: 9})"));
  EXPECT_NE(engine_generation(*engine), published);
  EXPECT_EQ(engine_generation(*engine), current_generation(dir.path()));
}

}  // namespace
}  // namespace kw::api::vector_index_verbs_test
