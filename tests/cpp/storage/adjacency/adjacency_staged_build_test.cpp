/*
 * Runs adjacency index builds against temporary workspaces and compares what lands on disk with
 * what the build returned, announced or had finished when it was cancelled. Each test writes
 * Parquet edges and a topology generation into a source directory, then builds into a separate
 * target or back into the same root. The results are read from the returned entries, the manifest
 * and a walk of the directory. The cancellation and planned-files callbacks are supplied here, so
 * those checks depend on when the build calls them. Edge rows are given as edge id, source, target
 * and, in exploratory files, a type name.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "storage/adjacency/adjacency_build.h"
#include "storage/adjacency/adjacency_files.h"
#include "storage/adjacency/adjacency_validation.h"
#include "storage/catalog/workspace_fixture.h"

namespace kw::storage::adjacency_staged_build_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Dir = AdjacencyDirection;

// Edge 1 runs from 0 to 1 and edge 2 from 1 to 2, so the highest source is 1 and the highest
// target is 2. The two directions then have different row counts, and swapping them would show.
void write_workspace(const fs::path& root) {
  testing::set_generation(root, 5);
  testing::write_edges(root / "topology" / "edges" / "KNOWS.parquet", {{1, 0, 1}, {2, 1, 2}});
}

// Leaves the manifest out so that CSR files and manifest can be checked separately after a
// cancelled build. A directory that was never created counts as zero; without the early return the
// iterator would throw on the missing path.
size_t csr_files(const fs::path& root) {
  const fs::path dir = adjacency_index_dir(root);
  if (!fs::exists(dir)) return 0;
  size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path() != adjacency_manifest_path(root)) ++count;
  }
  return count;
}

TEST(AdjacencyStagedBuildTest, BuildsIntoTheTargetOnly) {
  TempDir source;
  TempDir target;
  write_workspace(source.path());
  const auto entries = build_adjacency_index(source.path(), target.path(), 7, {});
  ASSERT_TRUE(entries.has_value()) << entries.error();
  // The last two numbers are rows and edges. Rows run from key 0 to the highest key, so sources up
  // to 1 give 2 rows and targets up to 2 give 3. With a single type, the "_all" files have the
  // same counts as the typed ones.
  EXPECT_EQ(*entries, (std::vector<AdjacencyManifestEntry>{{"KNOWS", Dir::kOut, 5, 7, 2, 2},
                                                           {"KNOWS", Dir::kIn, 5, 7, 3, 2},
                                                           {"_all", Dir::kOut, 5, 7, 2, 2},
                                                           {"_all", Dir::kIn, 5, 7, 3, 2}}));
  EXPECT_EQ(*read_adjacency_manifest(target.path()), *entries);
  EXPECT_FALSE(fs::exists(adjacency_index_dir(source.path())));
}

// The build polls before its work, before each of the four CSR files, after the last one and
// after the manifest; the poll numbered `cancel_at` answers true.
TEST(AdjacencyStagedBuildTest, CancellationStopsAtEachPoint) {
  // The three expectations describe what stays in the target after the stop: a cancelled build
  // does not clear away files it has already finished.
  struct Case {
    int cancel_at;
    bool index_dir;
    size_t files;
    bool manifest;
  };
  // Poll 4 comes before the third CSR file, so two exist by then. Poll 6 finds all four but no
  // manifest, and poll 7 still reports cancellation although the manifest is already in place.
  const std::vector<Case> cases = {
      {1, false, 0, false}, {2, true, 0, false}, {4, true, 2, false},
      {6, true, 4, false},  {7, true, 4, true},
  };
  for (const auto& c : cases) {
    TempDir source;
    TempDir target;
    write_workspace(source.path());
    int polls = 0;
    // Exactly one poll answers true, because the counter is compared with == and later polls would
    // say false again. A build that noticed the answer late, or dropped it, would run on and leave
    // more files than the case expects.
    const auto entries = build_adjacency_index(source.path(), target.path(), 7,
                                               [&] { return ++polls == c.cancel_at; });
    ASSERT_FALSE(entries.has_value()) << c.cancel_at;
    EXPECT_EQ(entries.error().code(), "KW_CANCELLED");
    EXPECT_EQ(entries.error().message(), "operation was cancelled");
    EXPECT_EQ(fs::exists(adjacency_index_dir(target.path())), c.index_dir) << c.cancel_at;
    EXPECT_EQ(csr_files(target.path()), c.files) << c.cancel_at;
    EXPECT_EQ(fs::exists(adjacency_manifest_path(target.path())), c.manifest) << c.cancel_at;
  }
}


// The checked build describes its index as a full inspection (which reads the topology and every
// file again) would, also when the topology or the file set changed after the build. (The files'
// contents are the build's to check: it reads each back as it writes it.)
TEST(AdjacencyStagedBuildTest, CheckedBuildDescribesItsIndexAsAFullInspection) {
  using testing::EdgeRow;
  struct File {
    std::string name;
    std::vector<EdgeRow> rows;
    bool exploratory = false;
  };
  // A case that sets neither of the last two fields leaves the index as built and expects it to be
  // current.
  struct Case {
    std::string name;
    std::vector<File> files;
    // Applied between the build and the inspection.
    std::function<void(const fs::path&)> after = {};
    AdjacencyFreshnessState state = AdjacencyFreshnessState::kCurrent;
  };
  // Edges 4 and 5 are both self-loops on node 2, edges 1 and 3 both run from 0 to 1, and the ids
  // are out of order, so the build has to sort rows and keep parallel edges apart.
  const std::vector<EdgeRow> loops = {{4, 2, 2}, {1, 0, 1}, {3, 0, 1}, {2, 1, 0}, {5, 2, 2}};
  const std::vector<Case> cases = {
      {"no edges", {}},
      {"one typed file, self-loops and parallel edges", {{"KNOWS", loops}}},
      {"two typed files", {{"KNOWS", loops}, {"LIKES", {{9, 3, 0}, {7, 0, 3}}}}},
      {"an exploratory file of one type",
       {{"_exploratory", {{2, 1, 2, "KNOWS"}, {3, 2, 2, "KNOWS"}, {1, 2, 1, "KNOWS"}}, true}}},
      {"an exploratory file with an unnamed row",
       {{"_exploratory", {{2, 1, 2, "KNOWS"}, {3, 2, 2, "_all"}}, true}}},
      {"an exploratory file beside a typed one",
       {{"KNOWS", {{1, 0, 1}}},
        {"_exploratory", {{2, 1, 2, "KNOWS"}, {3, 2, 0, "SEES"}, {4, 2, 1, "KNOWS"}}, true}}},
      {"a file removed after the build",
       {{"KNOWS", loops}},
       [](const fs::path& root) { fs::remove(adjacency_file_path(root, "KNOWS", Dir::kOut)); },
       AdjacencyFreshnessState::kIncompatible},
      {"the topology moved on after the build",
       {{"KNOWS", loops}},
       [](const fs::path& root) {
         testing::write_edges(root / "topology" / "edges" / "KNOWS.parquet", {{1, 0, 1}});
         testing::set_generation(root, 6);
       },
       AdjacencyFreshnessState::kStale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    testing::set_generation(root.path(), 5);
    // Made explicitly because the case without edges writes no file, yet the edge directory should
    // still exist for it.
    fs::create_directories(root.path() / "topology" / "edges");
    for (const auto& file : c.files) {
      testing::write_edges(root.path() / "topology" / "edges" / (file.name + ".parquet"),
                           file.rows, file.exploratory);
    }
    // Source and target are the same root here, so the later inspection finds the topology and the
    // index side by side.
    const auto built = build_checked_adjacency_index(root.path(), root.path(), 7, {});
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_TRUE(built->issues.empty());
    // This second, unchecked build writes over the first one in the same root. The same build
    // time, 7, keeps the entries comparable. It has to run before the change below, since
    // rebuilding afterwards would restore a removed file or catch up with the new generation.
    EXPECT_EQ(built->entries, *build_adjacency_index(root.path(), root.path(), 7, {}));
    if (c.after) c.after(root.path());
    const auto described = inspect_built_adjacency_index(root.path(), *built);
    const auto inspected = inspect_adjacency_index(root.path());
    ASSERT_TRUE(described.has_value()) << described.error();
    ASSERT_TRUE(inspected.has_value()) << inspected.error();
    // Comparing the two reports alone would pass if both were wrong in the same way, so the state
    // is also pinned per case.
    EXPECT_EQ(*described, *inspected);
    EXPECT_EQ(described->state, c.state);
  }
}

}  // namespace
}  // namespace kw::storage::adjacency_staged_build_test

namespace kw::storage::adjacency_staged_build_test {
namespace {

// What a build plans is what it writes: each file by its name below the root and its exact
// length, heard before the rows are built; the manifest it wrote ahead is the one it keeps. The
// CSR lengths hold from no row to rows whose keys leave nodes out in one direction.
TEST(AdjacencyStagedBuildTest, APlannedBuildWritesExactlyTheFilesItPlanned) {
  struct Case {
    const char* name;
    std::vector<testing::EdgeRow> rows;
    bool exploratory;
  };
  // Far-apart keys make the two directions differ in length: sources up to 40 need 41 rows and 42
  // offsets, while targets up to 900 need 901 rows and 902 offsets. A size planned from the edge
  // count alone would be wrong.
  const std::vector<Case> cases = {
      {"one relationship", {{1, 0, 1}}, false},
      {"keys far apart in each direction", {{1, 0, 900}, {2, 40, 3}, {3, 7, 7}}, false},
      {"one type in the exploratory file", {{2, 1, 2, "KNOWS"}, {3, 5, 0, "KNOWS"}}, true},
      {"two types, each with its own highest keys",
       {{1, 0, 1, "KNOWS"}, {2, 30, 9, "LIKES"}, {3, 5, 2, "KNOWS"}, {4, 2, 60, "LIKES"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir source;
    TempDir target;
    testing::set_generation(source.path(), 5);
    testing::write_edges(source.path() / "topology" / "edges" /
                             (c.exploratory ? "_exploratory.parquet" : "KNOWS.parquet"),
                         c.rows, c.exploratory);
    // Stays empty if the build never calls back, and the comparison with the written files then
    // fails.
    std::vector<PlannedIndexFile> heard;
    const auto built = build_checked_adjacency_index(
        source.path(), target.path(), 7, {},
        [&](std::vector<PlannedIndexFile> files) { heard = std::move(files); });
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_TRUE(built->issues.empty());
    // Maps make the comparison independent of the order in which files are announced or found on
    // disk.
    std::map<std::string, uint64_t> planned;
    for (const auto& file : heard) planned[file.relative] = file.size;
    std::map<std::string, uint64_t> written;
    // Walks the whole target and not just the index directory, so a leftover temporary file or an
    // unannounced one also breaks the equality.
    for (const auto& entry : fs::recursive_directory_iterator(target.path())) {
      if (!entry.is_regular_file()) continue;
      // The generic form uses forward slashes on every platform, which is the spelling the planned
      // names are compared in.
      written[fs::relative(entry.path(), target.path()).generic_string()] = entry.file_size();
    }
    EXPECT_EQ(planned, written);
    // The manifest reads as the unplanned build's.
    TempDir unplanned;
    ASSERT_TRUE(build_checked_adjacency_index(source.path(), unplanned.path(), 7, {}));
    // Compared byte for byte, which works because both builds get the same build time.
    EXPECT_EQ(testing::read_file(adjacency_manifest_path(target.path())),
              testing::read_file(adjacency_manifest_path(unplanned.path())));
  }
}

}  // namespace
}  // namespace kw::storage::adjacency_staged_build_test
