#include "storage/catalog/written_files.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/workspace_fixture.h"
#include "storage/topology/parquet_io.h"
#include "storage/topology/staged_files.h"

namespace kw::storage::written_files_test {
namespace {

namespace fs = std::filesystem;
using Batch = std::shared_ptr<arrow::RecordBatch>;
using testing::TempDir;

std::shared_ptr<arrow::Array> parse(const std::shared_ptr<arrow::DataType>& type,
                                    const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

std::shared_ptr<arrow::Schema> table_schema() {
  return arrow::schema(
      {arrow::field("id", arrow::uint64(), false),
       arrow::field("name", arrow::utf8(), true,
                    arrow::key_value_metadata({"kind"}, {"text"})),
       arrow::field("tags", arrow::list(arrow::field("item", arrow::utf8(), true)), true),
       arrow::field("at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false)},
      arrow::key_value_metadata({"table"}, {"things"}));
}

Batch rows(const std::string& ids, const std::string& names, const std::string& tags,
           const std::string& at) {
  const auto schema = table_schema();
  auto id = parse(arrow::uint64(), ids);
  return arrow::RecordBatch::Make(
      schema, id->length(),
      {id, parse(arrow::utf8(), names), parse(schema->field(2)->type(), tags),
       parse(schema->field(3)->type(), at)});
}

// The rows kept for a file must be what a decoding of the file gives, or nothing.
void expect_kept_as_read(const fs::path& file, const std::string& what) {
  const auto kept = cached_parquet_batches(file);
  ASSERT_TRUE(kept.has_value()) << what;
  ASSERT_EQ(kept->size(), 1u) << what;
  auto read = read_parquet_if_exists(file);
  ASSERT_TRUE(read && *read) << what;
  const arrow::RecordBatch& decoded = ***read;
  EXPECT_TRUE(kept->front()->schema()->Equals(*decoded.schema(), true)) << what;
  EXPECT_TRUE(kept->front()->Equals(decoded, true)) << what << "\n"
                                                    << kept->front()->ToString() << "\n"
                                                    << decoded.ToString();
}

// Whatever the layout of the batches a write is given (sliced, several, empty, lists over a
// longer child), the rows kept for the committed file read as the file does.
TEST(WrittenFilesTest, KeptRowsReadAsTheCommittedFile) {
  const Batch three = rows("[1, 2, 3]", R"(["a", null, "c"])", R"([["x"], null, ["y", "z"]])",
                           "[1, 2, 3]");
  struct Case {
    std::string name;
    std::vector<Batch> batches;
  };
  const std::vector<Case> cases = {
      {"one batch", {three}},
      {"a slice", {three->Slice(1, 2)}},
      {"several batches and an empty one", {three->Slice(0, 1), three->Slice(0, 0), three->Slice(2)}},
      {"no rows", {three->Slice(0, 0)}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir.path() / "things.parquet";
    StagedList staged;
    ASSERT_TRUE(stage_table_file(staged, target, table_schema(), c.batches)) << c.name;
    ASSERT_TRUE(commit_staged_files(std::move(staged))) << c.name;
    expect_kept_as_read(target, c.name);

    // Rows appended as a row group behind the stored ones are kept joined to them.
    StagedList appended;
    const Batch more[] = {rows("[9]", R"(["q"])", "[[]]", "[9]")};
    auto grown = stage_appended_rows(appended, target, table_schema(), more);
    ASSERT_TRUE(grown && *grown) << c.name;
    ASSERT_TRUE(commit_staged_files(std::move(appended))) << c.name;
    expect_kept_as_read(target, c.name + ", appended");
  }
}

// Fails the n-th rename it is asked for.
class FailingRename final : public TopologyFileOps {
 public:
  explicit FailingRename(int fail_at) : fail_at_(fail_at) {}
  Status rename(const fs::path& from, const fs::path& to) override {
    if (++calls_ == fail_at_) return fail(KwError::storage("injected rename failure"));
    return TopologyFileOps::rename(from, to);
  }

 private:
  int fail_at_;
  int calls_ = 0;
};

// A write that never commits, or whose commit is undone, leaves nothing kept that stands for
// rows the files do not hold: reads give the stored rows, and no memory stays held.
TEST(WrittenFilesTest, AWriteThatDoesNotCommitKeepsNothing) {
  TempDir dir;
  const fs::path first = dir.path() / "a.parquet";
  const fs::path second = dir.path() / "b.parquet";
  const Batch old_rows[] = {rows("[1]", R"(["old"])", "[null]", "[1]")};
  for (const auto& file : {first, second}) {
    ASSERT_TRUE(write_parquet_file(file, table_schema(), old_rows, 0));
  }
  const Batch new_rows[] = {rows("[2]", R"(["new"])", "[null]", "[2]")};
  auto& cache = DecodedFileCache::shared();

  struct Case {
    std::string name;
    int fail_at;  // 0: the staged list is dropped without a commit
  };
  const std::vector<Case> cases = {{"dropped", 0}, {"first rename fails", 1},
                                   {"second rename fails", 2}};
  for (const auto& c : cases) {
    const uint64_t held_before = cache.bytes();
    {
      StagedList staged;
      for (const auto& file : {first, second}) {
        ASSERT_TRUE(stage_table_file(staged, file, table_schema(), new_rows)) << c.name;
      }
      if (c.fail_at > 0) {
        FailingRename ops(c.fail_at);
        EXPECT_FALSE(commit_staged_files(std::move(staged), ops)) << c.name;
      }
    }
    EXPECT_EQ(cache.bytes(), held_before) << c.name;
    for (const auto& file : {first, second}) {
      if (const auto kept = cached_parquet_batches(file)) {
        EXPECT_TRUE(kept->front()->Equals(*old_rows[0])) << c.name;
      }
      auto read = read_parquet_batches(file, nullptr);
      ASSERT_TRUE(read) << c.name;
      EXPECT_TRUE(read->front()->Equals(*old_rows[0])) << c.name;
    }
  }
}

}  // namespace
}  // namespace kw::storage::written_files_test
