#include "api/embeddings/embedding_publication.h"

#include <gtest/gtest.h>

#include "api/query/statement_entry.h"
#include "storage/embeddings/embedding_source.h"

namespace kw::api::embedding_publication_test {
namespace {

NodeSelector doc_titled(std::string title) {
  return NodePropertySelector{"Doc", "title", ir::LiteralValue::Str{std::move(title)}};
}

// A graph write between the first resolution of the rows and the publication attempt: the
// attempt resolves the rows again against the graph it publishes for, never publishing rows
// resolved before the write.
TEST(CallerEmbeddingPublicationTest, AWriteAfterTheRowsAreResolvedIsSeenByTheAttempt) {
  struct Case {
    std::string name;
    std::string write;  // empty: none
    std::string error;  // empty: published
  };
  const std::vector<Case> cases = {
      {"no write", "", ""},
      {"unrelated write", "CREATE (:Other {title: 'b'})", ""},
      {"a row's node deleted", "MATCH (d:Doc {title: 'b'}) DETACH DELETE d",
       "node selector matched no nodes"},
      {"a row's node renamed", "MATCH (d:Doc {title: 'b'}) SET d.title = 'c'",
       "node selector matched no nodes"},
  };
  for (const auto& c : cases) {
    auto engine = KnotWright::open_with_defaults(std::nullopt);
    ASSERT_TRUE(engine) << engine.error().to_string();
    ASSERT_TRUE(execute(*engine, "CREATE (:Doc {title: 'a'}), (:Doc {title: 'b'})"));
    CallerEmbeddingRequest request;
    request.name = "docs";
    request.dimensions = 2;
    request.source_projection = JsonValue::object({{"by", "test"}});
    request.rows = {{doc_titled("a"), {1.0f, 0.0f}}, {doc_titled("b"), {0.0f, 1.0f}}};
    bool wrote = false;
    request.after_rows_resolved = [&] {
      if (c.write.empty()) return;
      wrote = static_cast<bool>(execute(*engine, c.write));
    };
    const auto published = publish_caller_embeddings(*engine, request);
    EXPECT_EQ(wrote, !c.write.empty()) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(published) << c.name;
      EXPECT_NE(published.error().to_string().find(c.error), std::string::npos)
          << c.name << ": " << published.error().to_string();
      continue;
    }
    ASSERT_TRUE(published) << c.name << ": " << published.error().to_string();
    ASSERT_TRUE(published->active) << c.name;
    EXPECT_EQ(published->active->vector_count, 2u) << c.name;
    // The generation describes the graph as it is now, after the write.
    const auto now = storage::current_search_generation(engine->graph_workspace_path);
    ASSERT_TRUE(now);
    EXPECT_EQ(published->active->graph_generation, *now) << c.name;
  }
}

}  // namespace
}  // namespace kw::api::embedding_publication_test
