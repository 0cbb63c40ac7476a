#include "storage/catalog/written_bytes.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/parquet_io.h"
#include "storage/catalog/workspace_fixture.h"
#include "storage/project/publication_test_util.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/staged_files.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::storage::written_bytes_test {
namespace {

namespace fs = std::filesystem;
using Batch = std::shared_ptr<arrow::RecordBatch>;
using testing::TempDir;

std::shared_ptr<arrow::Schema> table_schema() {
  return arrow::schema({arrow::field("id", arrow::int64(), false),
                        arrow::field("name", arrow::utf8(), true,
                                     arrow::key_value_metadata({"kind"}, {"text"}))},
                       arrow::key_value_metadata({"table"}, {"things"}));
}

Batch rows(int64_t first, int64_t count) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  for (int64_t i = first; i < first + count; ++i) {
    EXPECT_TRUE(ids.Append(i).ok());
    EXPECT_TRUE(names.Append("n" + std::to_string(i)).ok());
  }
  return arrow::RecordBatch::Make(table_schema(), count,
                                  {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie()});
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

void stage_and_commit(const fs::path& target, int64_t first, int64_t count, bool append) {
  StagedList staged;
  const Batch batch = rows(first, count);
  if (append) {
    auto taken = stage_appended_rows(staged, target, table_schema(), std::span(&batch, 1));
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_TRUE(*taken);
  } else {
    ASSERT_TRUE(stage_table_file(staged, target, table_schema(), std::span(&batch, 1)));
  }
  ASSERT_TRUE(commit_staged_files(std::move(staged)));
}

int64_t rows_in(const fs::path& file) {
  auto read = read_parquet_if_exists(file);
  EXPECT_TRUE(read && *read);
  return read && *read ? (**read)->num_rows() : -1;
}

// Appends that take the bytes this process wrote instead of reading the file write the same
// files as appends that read it, and what is kept for a committed table (its bytes, its schema)
// is what the file holds and what a read of it gives.
TEST(WrittenBytesTest, AppendsFromKeptBytesWriteWhatAppendsFromTheFileWrite) {
  TempDir kept_dir;
  TempDir read_dir;
  const fs::path kept = kept_dir.path() / "t.parquet";
  const fs::path read = read_dir.path() / "t.parquet";
  stage_and_commit(kept, 0, 3, false);
  stage_and_commit(read, 0, 3, false);
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    forget_written_bytes(read);
    stage_and_commit(kept, round * 10, 2, true);
    stage_and_commit(read, round * 10, 2, true);
    const std::string on_disk = file_bytes(kept);
    EXPECT_EQ(on_disk, file_bytes(read));
    const auto held = find_written_bytes(kept, status_of(kept));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*held, on_disk);
    const auto schema = read_parquet_schema(kept);
    auto decoded = read_parquet_if_exists(kept);
    ASSERT_TRUE(schema && decoded && *decoded);
    EXPECT_TRUE(schema->Equals(*(**decoded)->schema(), /*check_metadata=*/true));
    EXPECT_EQ((**decoded)->num_rows(), 3 + 2 * round);
  }
}

// Bytes are served only for the file they were written to, as long as it shows the identity
// they were written under: a table replaced by other means, or a staged file never committed,
// is read from the disk.
TEST(WrittenBytesTest, KeptBytesServeOnlyTheFileTheyWereWrittenTo) {
  enum class Served { kNo, kYes, kEither };
  struct Case {
    const char* name;
    // Changes the committed table `t` behind the kept bytes' back; returns the rows it holds.
    std::function<int64_t(const fs::path& t)> change;
    // A file written again may get the freed inode back, and within one tick of the file
    // clock its identity too: then it holds the same bytes.
    Served served;
  };
  const Case cases[] = {
      {"replaced by a file written elsewhere",
       [](const fs::path& t) {
         const fs::path other = t.parent_path() / "other.parquet";
         const Batch batch = rows(100, 7);
         EXPECT_TRUE(write_parquet_file(other, table_schema(), std::span(&batch, 1), 0));
         fs::rename(other, t);
         return int64_t{7};
       },
       Served::kNo},
      {"removed and written again with the same rows",
       [](const fs::path& t) {
         const std::string bytes = file_bytes(t);
         fs::remove(t);
         std::ofstream(t, std::ios::binary) << bytes;
         return int64_t{5};
       },
       Served::kEither},
      {"left as it was", [](const fs::path&) { return int64_t{5}; }, Served::kYes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path t = dir.path() / "t.parquet";
    stage_and_commit(t, 0, 3, false);
    stage_and_commit(t, 3, 2, true);
    const struct stat before = status_of(t);
    ASSERT_NE(find_written_bytes(t, before), nullptr);
    const int64_t held = c.change(t);
    const struct stat now = status_of(t);
    const auto found = find_written_bytes(t, now);
    if (found != nullptr) {
      EXPECT_EQ(*found, file_bytes(t));
    }
    if (c.served != Served::kEither) {
      EXPECT_EQ(found != nullptr, c.served == Served::kYes);
    }
    stage_and_commit(t, 50, 1, true);
    EXPECT_EQ(rows_in(t), held + 1);
  }
  // A staged append that is dropped leaves nothing under its temporary name.
  TempDir dir;
  const fs::path t = dir.path() / "t.parquet";
  stage_and_commit(t, 0, 3, false);
  fs::path temp;
  {
    StagedList staged;
    const Batch batch = rows(9, 1);
    auto taken = stage_appended_rows(staged, t, table_schema(), std::span(&batch, 1));
    ASSERT_TRUE(taken && *taken);
    temp = staged.entries().front().temp;
    ASSERT_NE(find_written_bytes(temp, status_of(temp)), nullptr);
  }
  EXPECT_FALSE(fs::exists(temp));
  std::ofstream(temp, std::ios::binary) << file_bytes(t);
  EXPECT_EQ(find_written_bytes(temp, status_of(temp)), nullptr);
}

// A workspace snapshot streamed from the bytes just written is the one streamed from the files.
TEST(WrittenBytesTest, ASnapshotFromKeptBytesIsTheSnapshotOfTheFiles) {
  testing::NewProject project;
  TempDir workspace;
  const fs::path t = workspace.path() / "topology" / "nodes.parquet";
  fs::create_directories(t.parent_path());
  stage_and_commit(t, 0, 3, false);
  stage_and_commit(t, 3, 2, true);
  ASSERT_NE(find_written_bytes(t, status_of(t)), nullptr);
  auto from_kept = stream_graph_workspace_snapshot(workspace.path(), project.root);
  ASSERT_TRUE(from_kept) << from_kept.error();
  forget_written_bytes(t);
  auto from_files = stream_graph_workspace_snapshot(workspace.path(), project.root);
  ASSERT_TRUE(from_files) << from_files.error();
  EXPECT_EQ(from_kept->content_sha256, from_files->content_sha256);
}

// The counters a write reads are the ones the file holds, whether this process wrote them last
// or the file was replaced by other means since.
TEST(WrittenBytesTest, CountersReadAreTheOnesTheFileHolds) {
  TempDir workspace;
  const fs::path counters = generation_counters_path(workspace.path());
  const auto expect_counters = [&](uint64_t topology, uint64_t search) {
    auto read = read_generation_counters(workspace.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->topology_generation, topology);
    EXPECT_EQ(read->search_generation, search);
  };
  ASSERT_TRUE(advance_generation_counters(workspace.path(), true, true));
  ASSERT_TRUE(advance_generation_counters(workspace.path(), true, false));
  ASSERT_NE(find_written_bytes(counters, status_of(counters)), nullptr);
  expect_counters(2, 1);
  const fs::path other = counters.parent_path() / "other.json";
  std::ofstream(other) << generation_counters_text(GenerationCounters{9, 7});
  fs::rename(other, counters);
  expect_counters(9, 7);
  ASSERT_TRUE(advance_generation_counters(workspace.path(), false, true));
  expect_counters(9, 8);
  EXPECT_EQ(file_bytes(counters), generation_counters_text(GenerationCounters{9, 8}));
}

}  // namespace
}  // namespace kw::storage::written_bytes_test
