/*
 * Runs topology commits against real files in temporary directories, from parsing and advancing
 * the counters to undoing a commit that fails part way. Tables hold a single int64 that marks
 * which commit wrote them: stage_value puts the marker in, stored_value reads it back. A commit
 * consumes its StagedList, so each one is given a list of its own. FailingRenames goes into
 * commit_topology_files to break a chosen step, after which the tests look at the tables, the
 * counters, the leftovers and the torn state.
 */
#include "storage/topology/generation_counters.h"

#include <fstream>
#include <sstream>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/parquet_io.h"
#include "storage/topology/test_workspace.h"
#include "storage/topology/workspace_integrity.h"

namespace kw::storage::generation_counters_test {
namespace {

using namespace testing;
namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  // An ofstream does not create directories, so the parent must exist first. The temporary stream
  // closes at the end of its statement, which puts the text on disk before the caller goes on.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::shared_ptr<arrow::RecordBatch> one_column_batch(int64_t value) {
  arrow::Int64Builder builder;
  // EXPECT rather than ASSERT, since ASSERT macros return void and cannot be used in a function
  // that returns a value.
  EXPECT_TRUE(builder.Append(value).ok());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("v", arrow::int64())}), 1,
                                  {builder.Finish().ValueOrDie()});
}

// Writes the table under a temporary name and records it in the list; the target itself receives
// it when the list is committed.
Status stage_value(StagedList& staged, const fs::path& target, int64_t value) {
  const auto batch = one_column_batch(value);
  const std::shared_ptr<arrow::RecordBatch> batches[] = {batch};
  return stage_table_file(staged, target, batch->schema(), batches);
}

// Gives -1 both for a missing file and for one that cannot be read, so markers must not be
// negative. The cast is unchecked: the file's first column must be int64 with at least one row.
int64_t stored_value(const fs::path& path) {
  auto read = read_parquet_if_exists(path);
  if (!read || !*read) return -1;
  return static_cast<const arrow::Int64Array&>(*(**read)->column(0)).Value(0);
}

TEST(GenerationCountersTest, ReadingTheCountersFile) {
  // No text means that no counters file is written; no counters means that the read must fail with
  // the given suffix.
  struct Case {
    std::optional<std::string> text;
    std::optional<GenerationCounters> counters;
    std::string error_suffix;
  };
  const std::string topo = ": expected {\"topology_generation\": <u64>}";
  const std::string search = ": expected \"search_generation\" to be a u64";
  // A missing file reads as zeros, and a missing search counter takes the topology value, so 5
  // alone gives {5, 5}. Numbers must be written as plain unsigned integers: 1e3 and 1.0 are
  // refused although their values are whole. In the 30-byte case the NUL follows a complete
  // object, so a parser that stopped there would wrongly accept 5.
  const Case cases[] = {
      {std::nullopt, GenerationCounters{0, 0}, ""},
      {"{\"topology_generation\":5}", GenerationCounters{5, 5}, ""},
      {" {\"x\": [1], \"search_generation\": 2, \"topology_generation\": 7} ",
       GenerationCounters{7, 2}, ""},
      {"{\"topology_generation\":-1}", std::nullopt, topo},
      {"{\"topology_generation\":5.5}", std::nullopt, topo},
      {"{\"topology_generation\":1e3}", std::nullopt, topo},
      {"{\"topology_generation\":\"5\"}", std::nullopt, topo},
      {"[5]", std::nullopt, topo},
      {"{\"topology_generation\":5,\"search_generation\":-1}", std::nullopt, search},
      {"{\"topology_generation\":5,\"search_generation\":1.0}", std::nullopt, search},
      {std::string("{\"topology_generation\":5}\0junk", 30), std::nullopt,
       ": NUL byte in JSON text"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.text) write_text(generation_counters_path(dir.path()), *c.text);
    const auto result = read_generation_counters(dir.path());
    if (c.counters) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(*result, *c.counters);
    } else {
      // Reading the text is valid here because the one case without text expects counters and
      // takes the other branch.
      ASSERT_FALSE(result.has_value()) << *c.text;
      EXPECT_EQ(result.error().message(),
                "corrupt " + generation_counters_path(dir.path()).string() + c.error_suffix);
    }
  }
  TempDir dir;
  write_text(generation_counters_path(dir.path()), "{");
  const auto syntax = read_generation_counters(dir.path());
  ASSERT_FALSE(syntax.has_value());
  // Only the prefix is compared for a syntax error, unlike the exact messages above.
  EXPECT_TRUE(syntax.error().message().starts_with("corrupt "));
}

TEST(GenerationCountersTest, AdvancingAndOverflow) {
  TempDir dir;
  write_text(generation_counters_path(dir.path()), "{\"topology_generation\":5,\"extra\":1}");
  // The flags choose topology and search, in that order. The search counter is absent and so
  // counts as 5; it must be written out as 5, or the next read would take it from the new topology
  // value 6. The unknown "extra" key is not carried over.
  auto next = advance_generation_counters(dir.path(), true, false);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(read_text(generation_counters_path(dir.path())),
            "{\"search_generation\":5,\"topology_generation\":6}");

  // This is the largest uint64_t, so adding one would wrap to 0. The failed call must leave the
  // file byte for byte as it was, which also shows that the search counter was not advanced alone.
  // Advancing search by itself still works, from 1 to 2.
  const std::string max = "{\"search_generation\":1,\"topology_generation\":18446744073709551615}";
  write_text(generation_counters_path(dir.path()), max);
  auto overflow = advance_generation_counters(dir.path(), true, true);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "topology generation counter overflow");
  EXPECT_EQ(read_text(generation_counters_path(dir.path())), max);
  auto search_only = advance_generation_counters(dir.path(), false, true);
  ASSERT_TRUE(search_only.has_value());
  EXPECT_EQ(search_only->search_generation, 2u);
}

TEST(GenerationCountersTest, CommitAdvancesWhatTheTablesConcern) {
  struct Case {
    std::vector<std::string> targets;
    std::optional<uint64_t> returned;
    std::optional<GenerationCounters> counters;  // none: no counters file written
  };
  // Node tables advance both counters, edge tables only topology, property tables only search, and
  // edge property tables neither. A generation is returned only when topology advances. The last
  // case spells its edge path with "." and a doubled slash, which must be classed like the plain
  // spelling.
  const Case cases[] = {
      {{"topology/nodes.parquet"}, 1, GenerationCounters{1, 1}},
      {{"topology/edges/KNOWS.parquet"}, 1, GenerationCounters{1, 0}},
      {{"properties/Person.parquet"}, std::nullopt, GenerationCounters{0, 1}},
      {{"edge_properties/KNOWS.parquet"}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
      {{"topology/./edges//A.parquet", "properties/P.parquet"}, 1, GenerationCounters{1, 1}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    StagedList staged;
    for (const std::string& target : c.targets) {
      ASSERT_TRUE(stage_value(staged, dir.path() / target, 1));
    }
    const auto result = commit_topology_files(std::move(staged), dir.path());
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, c.returned);
    // Existence is checked separately because a missing file also reads as {0, 0}, so the values
    // alone could not show that nothing was written.
    EXPECT_EQ(fs::exists(generation_counters_path(dir.path())), c.counters.has_value());
    if (c.counters) {
      EXPECT_EQ(*read_generation_counters(dir.path()), *c.counters);
    }
    for (const std::string& target : c.targets) EXPECT_EQ(stored_value(dir.path() / target), 1);
  }
}

// Fails the n-th rename or swap of names it is asked for (and, when `sticky`, every later one);
// without `swaps` it stands for a file system that cannot swap names.
class FailingRenames final : public TopologyFileOps {
 public:
  // Counting starts at 1, so a fail_at of 1 breaks the very first operation.
  explicit FailingRenames(int fail_at, bool sticky = false, bool swaps = true)
      : fail_at_(fail_at), sticky_(sticky), swaps_(swaps) {}
  Status rename(const fs::path& from, const fs::path& to) override {
    if (failing()) return fail(KwError::storage("injected rename failure"));
    return TopologyFileOps::rename(from, to);
  }
  Result<bool> exchange(const fs::path& a, const fs::path& b) override {
    // False is an answer, not an error: it reports that swapping is unavailable. It returns before
    // failing() runs, so the attempt does not use up a count.
    if (!swaps_) return false;
    if (failing()) return fail(KwError::storage("injected rename failure"));
    return TopologyFileOps::exchange(a, b);
  }

 private:
  // Renames and swaps share one count. With fail_at 2, call 1 passes and call 2 fails; call 3
  // passes again unless sticky is set, and that decides whether an undo can succeed.
  bool failing() {
    ++calls_;
    return calls_ == fail_at_ || (sticky_ && calls_ > fail_at_);
  }
  int fail_at_;
  bool sticky_;
  bool swaps_;
  int calls_ = 0;
};

TEST(GenerationCountersTest, FailedCommitLeavesThePreviousTopology) {
  const std::vector<std::string> targets = {"topology/nodes.parquet", "topology/edges/A.parquet",
                                            "topology/edges/B.parquet", "properties/P.parquet",
                                            "edge_properties/E.parquet"};
  // Five tables and the counters file: a failure at each of the six renames, with the old
  // tables kept by swapping names and by links where names cannot be swapped.
  for (int step = 0; step < 12; ++step) {
    // Steps 0 to 5 fail at 1 to 6 with swapping, and steps 6 to 11 repeat this with linking; step
    // 7, for example, gives fail_at 2 without swaps.
    const int fail_at = step % 6 + 1;
    const bool swaps = step < 6;
    SCOPED_TRACE(std::to_string(fail_at) + (swaps ? " swapping" : " linking"));
    TempDir dir;
    {
      StagedList first;
      // Only the even indexes are committed first, so the second commit replaces three tables and
      // creates two. Its undo must therefore both restore old files and remove new ones.
      for (size_t i = 0; i < targets.size(); i += 2) {
        ASSERT_TRUE(stage_value(first, dir.path() / targets[i], 1));
      }
      ASSERT_TRUE(commit_topology_files(std::move(first), dir.path()).has_value());
    }
    const std::string counters_before = read_text(generation_counters_path(dir.path()));

    StagedList second;
    for (const std::string& target : targets) {
      ASSERT_TRUE(stage_value(second, dir.path() / target, 2));
    }
    // Not sticky, so only the chosen operation fails and the renames made while undoing go
    // through.
    FailingRenames ops(fail_at, /*sticky=*/false, swaps);
    const auto result = commit_topology_files(std::move(second), dir.path(), ops);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "injected rename failure");

    EXPECT_EQ(read_text(generation_counters_path(dir.path())), counters_before);
    for (size_t i = 0; i < targets.size(); ++i) {
      const int64_t expected = i % 2 == 0 ? 1 : -1;  // old content, or still absent
      EXPECT_EQ(stored_value(dir.path() / targets[i]), expected) << targets[i];
    }
    // No temporary or saved copy is left behind, and the workspace is whole.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".bak")) << name;
    }
    EXPECT_FALSE(*topology_workspace_torn(dir.path()));
  }
}

// When the old tables cannot be put back the workspace stays marked torn, and the saved copies
// of the old tables are kept rather than deleted.
TEST(GenerationCountersTest, FailedUndoLeavesTheWorkspaceMarkedTorn) {
  TempDir dir;
  {
    StagedList first;
    ASSERT_TRUE(stage_value(first, node_table_path(dir.path()), 1));
    ASSERT_TRUE(stage_value(first, edge_table_dir(dir.path()) / "A.parquet", 1));
    ASSERT_TRUE(commit_topology_files(std::move(first), dir.path()).has_value());
  }
  StagedList second;
  ASSERT_TRUE(stage_value(second, node_table_path(dir.path()), 2));
  ASSERT_TRUE(stage_value(second, edge_table_dir(dir.path()) / "A.parquet", 2));
  // The node table is replaced by the first operation, the second fails, and being sticky it makes
  // putting the node table back fail too.
  FailingRenames ops(2, /*sticky=*/true);
  ASSERT_FALSE(commit_topology_files(std::move(second), dir.path(), ops).has_value());

  EXPECT_TRUE(*topology_workspace_torn(dir.path()));
  EXPECT_EQ(stored_value(node_table_path(dir.path())), 2);  // replaced, not put back
  // The old node table stays under a leftover's name.
  int saved = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!is_topology_leftover(entry.path().filename().string())) continue;
    // Only content 1 counts, so a leftover that holds the new value 2, or that is not a readable
    // table and gives -1, is not taken for the saved copy.
    saved += stored_value(entry.path()) == 1 ? 1 : 0;
  }
  EXPECT_EQ(saved, 1);
  // A torn workspace refuses further commits, even a valid one that uses the ordinary file
  // operations.
  StagedList third;
  ASSERT_TRUE(stage_value(third, node_table_path(dir.path()), 3));
  const auto refused = commit_topology_files(std::move(third), dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("interrupted topology commit"), std::string::npos);
}

TEST(StagedFilesTest, StagingReplacesOrAppends) {
  TempDir dir;
  const fs::path target = dir.path() / "t" / "x.parquet";
  StagedList staged;
  EXPECT_FALSE(staged_path_of(staged, target).has_value());
  ASSERT_TRUE(stage_value(staged, target, 1));
  const fs::path first = *staged_path_of(staged, target);
  EXPECT_TRUE(first.filename().string().starts_with("x.parquet."));
  EXPECT_EQ(first.extension(), ".tmp");
  // Staging the same target again replaces its entry and deletes the earlier temporary file, so
  // the list still has one entry.
  ASSERT_TRUE(stage_value(staged, target, 2));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(staged.entries().size(), 1u);
  EXPECT_EQ(stored_value(*staged_path_of(staged, target)), 2);

  const auto batch = one_column_batch(3);
  const std::shared_ptr<arrow::RecordBatch> batches[] = {batch};
  // Adding, unlike staging, keeps the existing entry for the target. Both are then committed in
  // order, so the later value 3 ends up over 2.
  ASSERT_TRUE(add_staged_table_file(staged, target, batch->schema(), batches));
  EXPECT_EQ(staged.entries().size(), 2u);
  ASSERT_TRUE(commit_staged_files(std::move(staged)));
  EXPECT_EQ(stored_value(target), 3);

  StagedList dropped;
  ASSERT_TRUE(stage_value(dropped, dir.path() / "y.parquet", 1));
  // The path is copied before the move, as the list's entries cannot be relied on afterwards. The
  // moved-to list owns the temporary file and deletes it when destroyed without a commit.
  const fs::path temp = dropped.entries().front().temp;
  { StagedList gone = std::move(dropped); }
  EXPECT_FALSE(fs::exists(temp));

  StagedList none;
  // A bare file name has an empty parent path, and it is refused at staging rather than at commit.
  const auto no_parent = stage_value(none, fs::path("x.parquet"), 1);
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().message(), "staged path x.parquet has no parent directory");
}

}  // namespace
}  // namespace kw::storage::generation_counters_test
