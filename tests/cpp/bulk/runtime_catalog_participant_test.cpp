/*
 * Stages runtime catalogs into a temporary graph workspace and reads them back from disk to see
 * which labels survived. Each case gets its own directory, performs its writes in order and then
 * checks either the labels found and absent or the error that stopped the write.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "api/write/graph_publication.h"
#include "ir/runtime_catalog_file.h"
#include "storage/topology/test_workspace.h"

namespace kw::api::runtime_catalog_participant_test {
namespace {

namespace fs = std::filesystem;
using storage::testing::TempDir;

ir::RuntimeCatalog catalog_with(const std::vector<std::string>& labels) {
  ir::RuntimeCatalog catalog;
  for (const auto& label : labels) EXPECT_TRUE(catalog.intern_label_at(label, 5));
  return catalog;
}

// The file follows the last write only; a workspace without `topology` gets one, and one whose
// `topology` is an ordinary file refuses with the path.
TEST(RuntimeCatalogParticipantTest, WritesTheLastCatalogOrNamesWhatStoppedIt) {
  struct Case {
    std::string name;
    bool topology_is_file;
    std::vector<std::vector<std::string>> writes;
    std::vector<std::string> found;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"fresh workspace", false, {{"Person"}}, {"Person"}, {}},
      {"a second write replaces the first", false, {{"Person"}, {"City"}}, {"City"}, {"Person"}},
      {"topology is a file", true, {{"Person"}}, {}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path workspace = dir.path() / "graph";
    fs::create_directories(workspace);
    // The temporary stream is closed at the end of this statement, so the file is in place before
    // staging needs a directory of that name.
    if (c.topology_is_file) std::ofstream(workspace / "topology") << "x";
    Status last = ok();
    for (const auto& labels : c.writes) {
      // Each pass overwrites the status, so the checks below judge the last write of the case.
      last = stage_runtime_catalog_participant(workspace, catalog_with(labels));
    }
    if (c.topology_is_file) {
      ASSERT_FALSE(last) << c.name;
      EXPECT_EQ(last.error().code(), "KW_IO") << c.name;
      // Only the start of the message is fixed; what follows the colon is printed on failure but
      // not compared.
      EXPECT_TRUE(last.error().message().starts_with(
          "failed to create " + (workspace / "topology").string() + ": "))
          << c.name << ": " << last.error().message();
      continue;
    }
    ASSERT_TRUE(last) << c.name << ": " << last.error().message();
    auto read = ir::read_runtime_catalog(workspace);
    ASSERT_TRUE(read) << c.name;
    for (const auto& label : c.found) EXPECT_TRUE(read->find_label(label)) << c.name << label;
    // Absent labels tell a replaced catalog from a merged one: after Person and then City, Person
    // must be gone.
    for (const auto& label : c.absent) EXPECT_FALSE(read->find_label(label)) << c.name << label;
  }
}

}  // namespace
}  // namespace kw::api::runtime_catalog_participant_test
