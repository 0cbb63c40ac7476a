/*
 * Checks when ensure_text_index publishes a version, when it reuses the current one and which
 * property selections it refuses. States is one sequence in one directory, where each step relies
 * on the artifact the step before left. Refusals runs its cases over one graph, which works
 * because none of them may write anything.
 */
#include "storage/text/text_index_build.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/parquet_file_write.h"
#include "storage/temp_dir.h"
#include "storage/text/text_test_graph.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::text_index_build_test {
namespace {

namespace fs = std::filesystem;

using text_testing::uuid;
using text_testing::write_graph;

// The default label 1 is the one whose nodes carry title in the test graph; 9 serves as a label
// without nodes.
TextIndexRequest index_in(const fs::path& root, uint32_t label = 1) {
  TextIndexRequest r;
  r.graph_dir = root;
  r.search_root = root;
  r.label = "Doc";
  r.label_id = label;
  return r;
}

TEST(TextIndexBuildTest, States) {
  const testing::TempDir root;
  write_graph(root.path(), "apple");
  auto request = index_in(root.path());
  const auto first = ensure_text_index(request);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->form, TextArtifactForm::kIndex);
  EXPECT_TRUE((*first)->published);
  EXPECT_EQ((*first)->version.manifest.properties, std::vector<std::string>{"title"});
  EXPECT_TRUE((*first)->version.manifest.source_fingerprint.starts_with("kw-fnv1a256:"));

  // Neither the graph nor the request has changed, so the same version directory comes back and
  // nothing is published.
  const auto reused = ensure_text_index(request).value();
  EXPECT_FALSE(reused->published);
  EXPECT_EQ(reused->version.version_dir, (*first)->version.version_dir);

  // A forced rebuild publishes a new version even though the source is the same.
  request.rebuild = true;
  const auto rebuilt = ensure_text_index(request).value();
  EXPECT_TRUE(rebuilt->published);
  EXPECT_NE(rebuilt->version.version_dir, (*first)->version.version_dir);
  // Cleared again, since a forced rebuild would publish with or without a changed graph and the
  // steps below would prove nothing.
  request.rebuild = false;

  write_graph(root.path(), "apple pie");
  const auto refreshed = ensure_text_index(request).value();
  EXPECT_TRUE(refreshed->published);

  // The same selection named explicitly reaches the same artifact.
  request.properties = std::vector<std::string>{" title"};
  // The leading space is trimmed, so " title" selects what the automatic choice found: title.
  const auto named = ensure_text_index(request).value();
  EXPECT_FALSE(named->published);
  EXPECT_EQ(named->version.version_dir, refreshed->version.version_dir);
}

TEST(TextIndexBuildTest, Refusals) {
  const testing::TempDir root;
  write_graph(root.path(), "apple");
  struct Case {
    std::string name;
    uint32_t label;
    // Unset and empty differ: unset takes the properties observed for the label and may find none,
    // which is no error, while an explicit empty list is refused.
    std::optional<std::vector<std::string>> properties;
    std::string error;  // empty: no text properties, nothing written
  };
  const std::string unobserved = " is not observed as a string for the selected label";
  const Case cases[] = {
      {"no text properties", 9, std::nullopt, ""},
      {"a name twice", 1, std::vector<std::string>{"title", "title "},
       "invalid search properties: normalized property names must not contain duplicates"},
      {"an unobserved name", 1, std::vector<std::string>{"title", "summary"},
       "invalid search property: \"summary\"" + unobserved},
      {"a label without nodes", 9, std::vector<std::string>{"title"},
       "invalid search property: \"title\"" + unobserved},
      {"an empty list", 1, std::vector<std::string>{},
       "invalid search properties: at least one property is required"},
  };
  for (const auto& c : cases) {
    auto request = index_in(root.path(), c.label);
    request.properties = c.properties;
    const auto r = ensure_text_index(request);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_FALSE(r->has_value()) << c.name;
    } else {
      // A success maps to an empty string, which cannot equal the message expected in this branch,
      // so an unexpected success fails here too.
      EXPECT_EQ(r ? "" : r.error().to_string(), c.error) << c.name;
    }
  }
  // Checked once after the loop: had any case written an index, the directory would still be
  // there.
  EXPECT_FALSE(fs::exists(root.path() / "indexes"));
}

}  // namespace
}  // namespace kw::storage::text_index_build_test
