#include "storage/text/text_index_inspection.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "storage/catalog/parquet_file_write.h"
#include "storage/temp_dir.h"
#include "storage/text/text_index_build.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::text_index_inspection_test {
namespace {

namespace fs = std::filesystem;

NodeUuidBytes uuid(uint8_t id) {
  NodeUuidBytes u{};
  u[15] = id;
  return u;
}

// Nodes 1 and 2 of label 1, with one title each.
void write_graph(const fs::path& root, const std::string& first_title) {
  const auto schema = topology_node_schema();
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  arrow::UInt64Builder ids;
  arrow::UInt32Builder type_id;
  arrow::ListBuilder lists(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>(),
                           schema->GetFieldByName("type_ids")->type());
  auto& items = static_cast<arrow::UInt32Builder&>(*lists.value_builder());
  arrow::TimestampBuilder created(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                  arrow::default_memory_pool());
  arrow::TimestampBuilder updated(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                  arrow::default_memory_pool());
  for (uint8_t id : {1, 2}) {
    ASSERT_TRUE(uuids.Append(uuid(id).data()).ok());
    ASSERT_TRUE(ids.Append(id).ok());
    ASSERT_TRUE(type_id.Append(1).ok());
    ASSERT_TRUE(lists.Append().ok());
    ASSERT_TRUE(items.Append(1).ok());
    ASSERT_TRUE(created.Append(1).ok());
    ASSERT_TRUE(updated.Append(1).ok());
  }
  fs::create_directories(root / "topology");
  fs::create_directories(root / "properties");
  auto nodes = arrow::RecordBatch::Make(
      schema, 2,
      {uuids.Finish().ValueOrDie(), ids.Finish().ValueOrDie(), type_id.Finish().ValueOrDie(),
       lists.Finish().ValueOrDie(), created.Finish().ValueOrDie(), updated.Finish().ValueOrDie()});
  ASSERT_TRUE(write_parquet_layout(root / "topology" / "nodes.parquet", schema, {nodes}, 1 << 20));
  arrow::FixedSizeBinaryBuilder puuids(arrow::fixed_size_binary(16));
  ASSERT_TRUE(puuids.Append(uuid(1).data()).ok());
  ASSERT_TRUE(puuids.Append(uuid(2).data()).ok());
  arrow::StringBuilder titles;
  ASSERT_TRUE(titles.Append(first_title).ok());
  ASSERT_TRUE(titles.Append("pear").ok());
  auto pschema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16)),
                                arrow::field("title", arrow::utf8())});
  auto props = arrow::RecordBatch::Make(pschema, 2,
                                        {puuids.Finish().ValueOrDie(), titles.Finish().ValueOrDie()});
  ASSERT_TRUE(write_parquet_layout(root / "properties" / "Doc.parquet", pschema, {props}, 1 << 20));
}

TextInspectionRequest inspect_in(const fs::path& root, uint32_t label = 1) {
  TextInspectionRequest r;
  r.graph_dir = root;
  r.search_root = root;
  r.label = "Doc";
  r.label_id = label;
  return r;
}

fs::path build(const fs::path& root) {
  TextIndexRequest r;
  r.graph_dir = root;
  r.search_root = root;
  r.label = "Doc";
  r.label_id = 1;
  return ensure_text_index(r).value()->version.version_dir;
}

std::string verdict(const SearchResult<TextIndexReport>& r) {
  if (!r) return r.error().to_string();
  return r->state + "/" + r->reason.value_or("-");
}

TEST(TextIndexInspectionTest, States) {
  const testing::TempDir root;
  write_graph(root.path(), "apple");
  const auto missing = inspect_text_index_state(inspect_in(root.path()));
  EXPECT_EQ(verdict(missing), "missing/not_built");
  EXPECT_EQ(missing->properties, std::vector<std::string>{"title"});
  EXPECT_FALSE(missing->artifact_generation);

  const fs::path version = build(root.path());
  const auto current = inspect_text_index_state(inspect_in(root.path()));
  EXPECT_EQ(verdict(current), "current/-");
  EXPECT_EQ(current->artifact_generation, version.filename().string());
  EXPECT_EQ(current->artifact_source_fingerprint, current->source_fingerprint);
  EXPECT_EQ(current->artifact_source_generation, current->source_generation);

  // Named twice, inspected once.
  auto twice = inspect_in(root.path());
  twice.properties = std::vector<std::string>{"title", "title "};
  EXPECT_EQ(verdict(inspect_text_index_state(twice)), "current/-");

  write_graph(root.path(), "apple pie");
  const auto stale = inspect_text_index_state(inspect_in(root.path()));
  EXPECT_EQ(verdict(stale), "stale/source_fingerprint_changed");
  EXPECT_NE(stale->artifact_source_fingerprint, stale->source_fingerprint);
  EXPECT_EQ(stale->artifact_generation, version.filename().string());

  const auto none = inspect_text_index_state(inspect_in(root.path(), 9));
  EXPECT_EQ(verdict(none), "missing/no_text_properties");
  EXPECT_TRUE(none->properties.empty());

  // Another backend's manifest, even over a matching source.
  const fs::path fresh = build(root.path());
  std::stringstream bytes;
  bytes << std::ifstream(fresh / "manifest.json").rdbuf();
  std::string text = bytes.str();
  const auto at = text.find("xapian-1.4-glass");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 16, "xapian-1.5-honey");
  std::ofstream(fresh / "manifest.json", std::ios::trunc) << text;
  EXPECT_EQ(verdict(inspect_text_index_state(inspect_in(root.path()))), "incompatible/backend_version");
}

}  // namespace
}  // namespace kw::storage::text_index_inspection_test
