/*
 * Follows one artifact through the states an inspection can report: missing, current, stale and
 * incompatible. The test is a single sequence in one directory, where graph rewrites and builds
 * between inspections cause each change, so the steps cannot be reordered. verdict reduces a
 * report to one string for the comparisons.
 */
#include "storage/text/text_index_inspection.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "storage/catalog/parquet_file_write.h"
#include "storage/temp_dir.h"
#include "storage/text/text_test_graph.h"
#include "storage/text/text_index_build.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::text_index_inspection_test {
namespace {

namespace fs = std::filesystem;

using text_testing::uuid;
using text_testing::write_graph;

TextInspectionRequest inspect_in(const fs::path& root, uint32_t label = 1) {
  TextInspectionRequest r;
  r.graph_dir = root;
  r.search_root = root;
  r.label = "Doc";
  r.label_id = label;
  return r;
}

// Publishes a version if the graph has changed since the last one and returns its directory, whose
// last component is the generation a report names.
fs::path build(const fs::path& root) {
  TextIndexRequest r;
  r.graph_dir = root;
  r.search_root = root;
  r.label = "Doc";
  r.label_id = 1;
  return ensure_text_index(r).value()->version.version_dir;
}

// Gives "state/reason", with "-" for no reason, as in "current/-". An error gives its own text, so
// a failed comparison shows what went wrong.
std::string verdict(const SearchResult<TextIndexReport>& r) {
  if (!r) return r.error().to_string();
  return r->state + "/" + r->reason.value_or("-");
}

TEST(TextIndexInspectionTest, States) {
  const testing::TempDir root;
  write_graph(root.path(), "apple");
  const auto missing = inspect_text_index_state(inspect_in(root.path()));
  EXPECT_EQ(verdict(missing), "missing/not_built");
  // The selection comes from the graph, so it is known before any artifact exists.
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
  // Both names trim to title. Inspection takes the repeat as one name, whereas ensure_text_index
  // refuses such a list.
  twice.properties = std::vector<std::string>{"title", "title "};
  EXPECT_EQ(verdict(inspect_text_index_state(twice)), "current/-");

  // Changes the source and leaves the artifact alone, so the report below still names the old
  // generation beside a new source fingerprint.
  write_graph(root.path(), "apple pie");
  const auto stale = inspect_text_index_state(inspect_in(root.path()));
  EXPECT_EQ(verdict(stale), "stale/source_fingerprint_changed");
  EXPECT_NE(stale->artifact_source_fingerprint, stale->source_fingerprint);
  EXPECT_EQ(stale->artifact_generation, version.filename().string());

  // Label 9 has no text properties, which is reported as a state and not as an error.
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
  // Both names are 16 characters long, so the rest of the manifest keeps its bytes and its places.
  text.replace(at, 16, "xapian-1.5-honey");
  std::ofstream(fresh / "manifest.json", std::ios::trunc) << text;
  EXPECT_EQ(verdict(inspect_text_index_state(inspect_in(root.path()))), "incompatible/backend_version");
}

}  // namespace
}  // namespace kw::storage::text_index_inspection_test
