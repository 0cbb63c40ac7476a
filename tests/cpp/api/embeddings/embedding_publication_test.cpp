#include "api/embeddings/embedding_publication.h"

#include <arrow/api.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/embeddings/embedding_spaces.h"
#include "api/query/statement_entry.h"
#include "contract/cancellation.h"
#include "storage/embeddings/embedding_source.h"
#include "storage/project/file_io.h"
#include "storage/records/record_file.h"

namespace kw::api::embedding_publication_test {
namespace {

NodeSelector doc_titled(std::string title) {
  return NodePropertySelector{"Doc", "title", ir::LiteralValue::Str{std::move(title)}};
}

// The caller rows of both documents the tests make, in the space "docs".
CallerEmbeddingRequest two_docs_request() {
  CallerEmbeddingRequest request;
  request.name = "docs";
  request.dimensions = 2;
  request.source_projection = JsonValue::object({{"by", "test"}});
  request.rows = {{doc_titled("a"), {1.0f, 0.0f}}, {doc_titled("b"), {0.0f, 1.0f}}};
  return request;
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
    CallerEmbeddingRequest request = two_docs_request();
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

// What the listing shows of each space: identity, aliases and active generation.
std::vector<std::string> space_listing(const KnotWright& engine) {
  std::vector<std::string> out;
  const auto spaces = list_embedding_space_lineages(engine);
  if (!spaces) return {"listing failed: " + spaces.error().to_string()};
  for (const auto& space : *spaces) {
    std::string line = space.compatibility_id;
    for (const auto& alias : space.aliases) line += " " + alias;
    line += space.active ? " active " + digest_hex(space.active->generation_id) : " no active";
    out.push_back(std::move(line));
  }
  return out;
}

// A call cancelled (the interrupt key, interpreter exit) once its rows are resolved stops with
// the cancellation and writes nothing: a new alias stays unbound, a republished space keeps the
// generation it had.
TEST(CallerEmbeddingPublicationTest, ACancelledCallPublishesNothing) {
  for (const bool republish : {false, true}) {
    auto engine = KnotWright::open_with_defaults(std::nullopt);
    ASSERT_TRUE(engine) << engine.error().to_string();
    ASSERT_TRUE(execute(*engine, "CREATE (:Doc {title: 'a'}), (:Doc {title: 'b'})"));
    CallerEmbeddingRequest request = two_docs_request();
    if (republish) {
      const auto first = publish_caller_embeddings(*engine, request);
      ASSERT_TRUE(first) << first.error().to_string();
    }
    const auto before = space_listing(*engine);
    request.rows[0].vector = {1.0f, 1.0f};
    CancellationToken call;
    request.after_rows_resolved = [&] { call.cancel(); };
    {
      const CallCancellationScope scope(&call);
      const auto published = publish_caller_embeddings(*engine, request);
      ASSERT_FALSE(published) << republish;
      EXPECT_NE(published.error().to_string().find("cancelled"), std::string::npos)
          << published.error().to_string();
    }
    EXPECT_EQ(space_listing(*engine), before) << republish;
  }
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(absent)";
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A publication into a space no alias names makes its generation active at once; when the
// catalog write that moves the alias onto it then fails, the call is refused and the space keeps
// the pointer and journal it had.
TEST(CallerEmbeddingPublicationTest, AFailedCatalogWriteLeavesAnUnnamedSpaceAsItWas) {
  struct Case {
    std::string name;
    std::string kind;  // the step of the catalog write that fails
    std::string file;  // the start of the name of the file it fails on
  };
  const std::vector<Case> cases = {
      {"its scratch file cannot be written", "write", ".catalog.json."},
      {"it cannot be renamed into place", "rename", "catalog.json"},
  };
  for (const auto& c : cases) {
    auto engine = KnotWright::open_with_defaults(std::nullopt);
    ASSERT_TRUE(engine) << engine.error().to_string();
    ASSERT_TRUE(execute(*engine, "CREATE (:Doc {title: 'a'}), (:Doc {title: 'b'})"));
    CallerEmbeddingRequest request = two_docs_request();
    const auto first = publish_caller_embeddings(*engine, request);
    ASSERT_TRUE(first) << first.error().to_string();
    // The alias moves to another space, and no alias names the first one any more.
    CallerEmbeddingRequest other = two_docs_request();
    other.source_projection = JsonValue::object({{"by", "other"}});
    other.replace = true;
    ASSERT_TRUE(publish_caller_embeddings(*engine, other));
    const auto space =
        embedding_root(*engine) / "embeddings" / "spaces" / first->compatibility_id;
    const std::string pointer = file_bytes(space / "active.json");
    const std::string journal = file_bytes(space / "mutations.json");
    const auto before = space_listing(*engine);

    request.name = "again";
    request.rows[0].vector = {1.0f, 1.0f};
    {
      const storage::ScopedIoFaultHook fail(
          [&](std::string_view kind, const std::filesystem::path& path)
              -> std::optional<storage::IoError> {
            if (kind != c.kind || !path.filename().string().starts_with(c.file)) return {};
            return storage::IoError::other("injected catalog write failure");
          });
      const auto refused = publish_caller_embeddings(*engine, request);
      ASSERT_FALSE(refused) << c.name;
    }
    EXPECT_EQ(file_bytes(space / "active.json"), pointer) << c.name;
    EXPECT_EQ(file_bytes(space / "mutations.json"), journal) << c.name;
    EXPECT_EQ(space_listing(*engine), before) << c.name;
  }
}

// A listing that reads a space in full hands the listing file what it read: the space's pointer
// and manifest are opened once, by the read itself.
TEST(CallerEmbeddingPublicationTest, AFullReadOfASpaceOpensEachRecordOnce) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine) << engine.error().to_string();
  ASSERT_TRUE(execute(*engine, "CREATE (:Doc {title: 'a'}), (:Doc {title: 'b'})"));
  const auto published = publish_caller_embeddings(*engine, two_docs_request());
  ASSERT_TRUE(published) << published.error().to_string();
  const auto space =
      embedding_root(*engine) / "embeddings" / "spaces" / published->compatibility_id;
  // The same pointer under a new identity: nothing kept of the space is believed any more.
  std::filesystem::copy_file(space / "active.json", space / "active.copy");
  std::filesystem::rename(space / "active.copy", space / "active.json");
  std::map<std::string, int> opened;
  {
    const storage::ScopedRecordOpenHook count(
        [&](const std::filesystem::path& path) { ++opened[path.filename().string()]; });
    ASSERT_EQ(space_listing(*engine).size(), 1u);
  }
  for (const char* record : {"active.json", "manifest.json"}) {
    EXPECT_EQ(opened[record], 1) << record;
  }
}

// A result table whose rows cannot all be taken as they are fails with the first failing row's
// reason, before any node is looked up; a clean table is checked against the stored nodes.
TEST(M18EmbeddingPublicationTest, ResultRowsFailInOrder) {
  struct Case {
    std::string name;
    bool null_row = false;
    bool null_coordinate = false;
    std::string error;
  };
  const Case cases[] = {
      {"a row naming no node", false, false, "node selector matched no nodes"},
      {"a null coordinate", false, true, "M18 embedding row contains null coordinates"},
      {"a null row", true, false, "M18 embedding result contains null rows"},
      {"a null row and a null coordinate", true, true, "M18 embedding result contains null rows"},
  };
  const auto metadata = arrow::key_value_metadata(
      {"knotwright.algorithm", "knotwright.verb", "knotwright.algorithm_version",
       "knotwright.algorithm_schema_version", "knotwright.dimensions", "knotwright.seed",
       "knotwright.rng_version", "knotwright.rng_derivation"},
      {"fast_random_projection", "analyze", "fastrp-v1", "1", "2", "0", "splitmix64-v1",
       "knotwright-embedding-substream-v1"});
  const auto item = arrow::field("item", arrow::float32(), false);
  const auto schema = arrow::schema(
      {arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
       arrow::field("embedding", arrow::fixed_size_list(item, 2), false)},
      metadata);
  for (const auto& c : cases) {
    auto engine = KnotWright::open_with_defaults(std::nullopt);
    ASSERT_TRUE(engine) << engine.error().to_string();
    ASSERT_TRUE(execute(*engine, "CREATE (:Doc {title: 'a'})"));
    arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
    arrow::FloatBuilder values;
    for (uint8_t row = 0; row < 3; ++row) {
      Uuid::Bytes bytes{};
      bytes[15] = static_cast<uint8_t>(row + 1);
      ASSERT_TRUE(uuids.Append(bytes.data()).ok());
      ASSERT_TRUE(values.Append(1.0f).ok());
      ASSERT_TRUE((c.null_coordinate && row == 2 ? values.AppendNull() : values.Append(2.0f)).ok());
    }
    std::shared_ptr<arrow::Array> uuid_array;
    std::shared_ptr<arrow::Array> value_array;
    ASSERT_TRUE(uuids.Finish(&uuid_array).ok());
    ASSERT_TRUE(values.Finish(&value_array).ok());
    std::shared_ptr<arrow::Buffer> validity;
    if (c.null_row) {
      auto bitmap = arrow::AllocateEmptyBitmap(3);
      ASSERT_TRUE(bitmap.ok());
      validity = std::move(*bitmap);
      arrow::bit_util::SetBit(validity->mutable_data(), 0);
      arrow::bit_util::SetBit(validity->mutable_data(), 2);
    }
    const auto lists = std::make_shared<arrow::FixedSizeListArray>(
        schema->field(1)->type(), 3, value_array, validity, c.null_row ? 1 : 0);
    M18EmbeddingRequest request;
    request.name = "docs";
    request.algorithm = "fast_random_projection";
    request.algorithm_version = "fastrp-v1";
    request.dimensions = 2;
    request.result = arrow::RecordBatch::Make(schema, 3, {uuid_array, lists});
    const auto published = publish_m18_embeddings(*engine, request);
    ASSERT_FALSE(published) << c.name;
    EXPECT_NE(published.error().to_string().find(c.error), std::string::npos)
        << c.name << ": " << published.error().to_string();
  }
}

}  // namespace
}  // namespace kw::api::embedding_publication_test
