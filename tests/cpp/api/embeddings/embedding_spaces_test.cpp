#include "api/embeddings/embedding_spaces.h"

#include <gtest/gtest.h>

#include "storage/search/embedding_space_files.h"
#include "storage/embeddings/catalog_store.h"
#include "storage/records/compatibility_descriptor.h"

namespace kw::api::embedding_spaces_test {
namespace {

// A caller space of two dimensions whose source projection carries `version`: one space each.
storage::EmbeddingCompatibilityDescriptor versioned(int version) {
  storage::EmbeddingCompatibilityDescriptor d;
  d.producer = storage::CallerSuppliedProducer{};
  d.dimensions = 2;
  d.input_recipe = JsonValue{{"kind", "test"}};
  d.source_projection_recipe = JsonValue{{"version", version}};
  return d;
}

// Spaces made as a publication makes them, up to their descriptor: listed, without a
// generation, which is all the listing's bound counts.
std::vector<Sha256Digest> make_spaces(const std::filesystem::path& root, int count) {
  std::vector<Sha256Digest> ids;
  for (int v = 0; v < count; ++v) {
    const auto d = versioned(v);
    const auto id = storage::compatibility_id_of_descriptor(d);
    EXPECT_TRUE(id);
    const auto dir = storage::create_space_dir_chain(root, *id);
    EXPECT_TRUE(dir);
    EXPECT_TRUE(storage::bind_space_descriptor(*dir, d, *id));
    ids.push_back(*id);
  }
  return ids;
}

// At the listing's bound the spaces list; past it the refusal is a resource error that counts
// the spaces and those no alias names, and says how to remove them, which still works: the
// listing answers again once the project is back within its bound.
TEST(EmbeddingSpacesTest, PastTheBoundTheListingSaysHowManySpacesAndHowToRemoveThem) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine) << engine.error().to_string();
  const auto root = embedding_root(*engine);
  const auto ids = make_spaces(root, 1'024);
  const auto listed = list_embedding_space_lineages(*engine);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->size(), 1'024u);

  const auto extra = make_spaces(root, 1'025).back();
  ASSERT_TRUE(storage::bind_catalog_alias(root, "named", ids.front(), false,
                                          engine_catalog_limits()));
  const auto refused = list_embedding_space_lineages(*engine);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_api(ApiErrorCode::kResourceLimit)) << refused.error().to_string();
  const std::string text(refused.error().message());
  for (const std::string& part : std::vector<std::string>{
           "the project holds 1025 embedding spaces, more than the 1024 embedding_spaces() lists",
        "1024 of them no alias names", "bind_embedding_space_alias(", "delete_embedding_space(",
        (root / "embeddings" / "spaces").string()}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
  }

  // A space no alias names, removed the way the refusal says.
  const auto bound = resolve_published_embedding_space(*engine, "spare", digest_hex(extra), true);
  ASSERT_TRUE(bound) << bound.error().to_string();
  const auto deleted = delete_embedding_space(*engine, std::string("spare"));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_TRUE(*deleted);
  const auto again = list_embedding_space_lineages(*engine);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->size(), 1'024u);
}

}  // namespace
}  // namespace kw::api::embedding_spaces_test
