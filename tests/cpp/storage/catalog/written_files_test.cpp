#include "storage/catalog/written_files.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/workspace_fixture.h"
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
  const Batch three = rows("[1, 2, 3]", R"(["a", "", "c"])", R"([["x"], [], ["y", "z"]])",
                           "[1, 2, 3]");
  struct Case {
    std::string name;
    std::vector<Batch> batches;
  };
  const std::vector<Case> cases = {
      {"one batch", {three}},
      {"a slice", {three->Slice(1, 2)}},
      {"several batches and an empty one",
       {three->Slice(0, 1), three->Slice(0, 0), three->Slice(2)}},
      {"no rows", {three->Slice(0, 0)}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir.path() / "things.parquet";
    StagedList staged;
    ASSERT_TRUE(stage_table_file(staged, target, table_schema(), c.batches)) << c.name;
    ASSERT_TRUE(commit_staged_files(std::move(staged))) << c.name;
    expect_kept_as_read(target, c.name);

    // Rows appended as a row group behind the stored ones are kept joined to them, also after
    // several appends that no read came between (each list of a different length, an empty one
    // among them), and after appends that follow such a read.
    const std::vector<std::vector<Batch>> appends = {
        {rows("[9]", R"(["q"])", "[[]]", "[9]")},
        {rows("[10, 11]", R"(["", "r"])", R"([["s"], []])", "[10, 11]")},
        {three->Slice(0, 0)},
        {three->Slice(1), rows("[12]", R"(["t"])", R"([["u", "v"]])", "[12]")},
    };
    for (const size_t read_after : {size_t{1}, appends.size()}) {
      for (size_t i = 0; i < appends.size(); ++i) {
        StagedList appended;
        auto grown = stage_appended_rows(appended, target, table_schema(), appends[i]);
        ASSERT_TRUE(grown && *grown) << c.name << ", append " << i;
        ASSERT_TRUE(commit_staged_files(std::move(appended))) << c.name << ", append " << i;
        if ((i + 1) % read_after == 0) {
          expect_kept_as_read(target, c.name + ", " + std::to_string(i + 1) + " appends");
        }
      }
    }
  }
}

// A stored table whose directory became a link is not grown through it: the new file and its
// rename would land outside the workspace, which a new table's write refuses as well.
TEST(WrittenFilesTest, ATableInALinkedDirectoryIsNotGrownThroughIt) {
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  StagedList staged;
  const Batch first[] = {rows("[1]", R"(["a"])", "[[]]", "[1]")};
  ASSERT_TRUE(stage_table_file(staged, elsewhere / "things.parquet", table_schema(), first));
  ASSERT_TRUE(commit_staged_files(std::move(staged)));
  fs::create_directory(dir.path() / "workspace");
  const fs::path linked = dir.path() / "workspace" / "tables";
  fs::create_directory_symlink(elsewhere, linked);

  StagedList appended;
  const Batch more[] = {rows("[9]", R"(["q"])", "[[]]", "[9]")};
  const auto grown = stage_appended_rows(appended, linked / "things.parquet", table_schema(), more);
  ASSERT_FALSE(grown);
  EXPECT_NE(grown.error().message().find("a symbolic link is not followed"), std::string::npos)
      << grown.error().message();
  EXPECT_TRUE(appended.entries().empty());
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(elsewhere)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{elsewhere / "things.parquet"});
}

// Every column type a table may hold comes back from the cache as a read of the file gives it;
// a type the cache cannot give in that form is not kept at all.
TEST(WrittenFilesTest, EveryColumnTypeIsKeptAsItReadsOrNotAtAll) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string rows;
    bool kept = true;
  };
  const std::vector<Case> cases = {
      {arrow::boolean(), "[true, null, false]"},
      {arrow::int32(), "[1, null, -3]"},
      {arrow::uint32(), "[1, 2, 4000000000]"},
      {arrow::float64(), "[1.5, null, -0.0]"},
      {arrow::binary(), R"(["YQ==", "Yg==", ""])"},
      {arrow::large_utf8(), R"(["a", "", "ccc"])"},
      // A writer's null string, list or struct slot may hide values a decoder never gives:
      // such arrays are left to the read.
      {arrow::binary(), R"(["YQ==", null, ""])", false},
      {arrow::large_utf8(), R"(["a", null, "ccc"])", false},
      {arrow::large_list(arrow::utf8()), R"([["a"], [null, "b"], []])", false},
      {arrow::fixed_size_binary(2), R"(["ab", null, "cd"])"},
      {arrow::date32(), "[0, null, 19000]"},
      // Stored as another type, so the file does not read back: its read fails, nothing is kept.
      {arrow::date64(), "[0, null, 86400000]", false},
      {arrow::time64(arrow::TimeUnit::MICRO), "[0, null, 86399999999]"},
      {arrow::timestamp(arrow::TimeUnit::NANO), "[1, null, 3]"},
      {arrow::timestamp(arrow::TimeUnit::SECOND, "+01:00"), "[1, null, 3]", false},
      {arrow::duration(arrow::TimeUnit::MICRO), "[-1, null, 3]"},
      {arrow::decimal128(10, 2), R"(["1.25", null, "-3.00"])"},
      {arrow::large_list(arrow::int64()), "[[1, 2], [null], []]"},
      {arrow::large_list(arrow::int64()), "[[1, 2], null, []]", false},
      {arrow::fixed_size_list(arrow::float32(), 2), "[[1, 2], [null, 5], [3, 4]]"},
      {arrow::fixed_size_list(arrow::float32(), 2), "[[1, 2], null, [3, 4]]", false},
      {arrow::map(arrow::utf8(), arrow::int64()), R"([[["k", 1]], null, []])", false},
      {arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())}),
       R"([{"a": 1, "b": "x"}, {"a": null, "b": "y"}])"},
      {arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())}),
       R"([{"a": 1, "b": "x"}, null, {"a": null, "b": null}])", false},
      // Read back as written, but not laid out as a decoder of other columns expects.
      {arrow::dictionary(arrow::int32(), arrow::utf8()), R"(["a", null, "a"])", false},
  };
  for (const auto& c : cases) {
    const std::string name = c.type->ToString();
    TempDir dir;
    const fs::path target = dir.path() / "values.parquet";
    const auto schema = arrow::schema({arrow::field("v", c.type)});
    std::shared_ptr<arrow::Array> values;
    if (c.type->id() == arrow::Type::DICTIONARY) {
      values = arrow::DictionaryArray::FromArrays(c.type, parse(arrow::int32(), "[0, null, 0]"),
                                                  parse(arrow::utf8(), R"(["a"])"))
                   .ValueOrDie();
    } else {
      values = parse(c.type, c.rows);
    }
    const Batch batch[] = {arrow::RecordBatch::Make(schema, values->length(), {values})};
    StagedList staged;
    ASSERT_TRUE(stage_table_file(staged, target, schema, batch)) << name;
    ASSERT_TRUE(commit_staged_files(std::move(staged))) << name;
    const bool kept = cached_parquet_batches(target).has_value();
    EXPECT_EQ(kept, c.kept) << name;
    if (kept) expect_kept_as_read(target, name);
  }
}

// Fails the n-th rename or swap of names it is asked for.
class FailingRename final : public TopologyFileOps {
 public:
  explicit FailingRename(int fail_at) : fail_at_(fail_at) {}
  Status rename(const fs::path& from, const fs::path& to) override {
    if (++calls_ == fail_at_) return fail(KwError::storage("injected rename failure"));
    return TopologyFileOps::rename(from, to);
  }
  Result<bool> exchange(const fs::path& a, const fs::path& b) override {
    if (++calls_ == fail_at_) return fail(KwError::storage("injected rename failure"));
    return TopologyFileOps::exchange(a, b);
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

// A write keeps a small table's rows, a large one's only where it asks for any the cache
// admits: the copy would be held beside the write's own columns. The table reads back whole
// either way.
TEST(WrittenFilesTest, OnlyASmallTableIsKeptUnlessAsked) {
  const auto schema = arrow::schema({arrow::field("id", arrow::uint64(), false)});
  struct Case {
    std::string name;
    int64_t rows;
    KeptRows asked;
    bool kept;
  };
  const std::vector<Case> cases = {{"small", 1000, KeptRows::kSmall, true},
                                   {"past 4 MiB", 600000, KeptRows::kSmall, false},
                                   {"past 4 MiB, admitted", 600000, KeptRows::kAdmitted, true}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir.path() / "ids.parquet";
    arrow::UInt64Builder ids;
    for (int64_t i = 0; i < c.rows; ++i) ASSERT_TRUE(ids.Append(static_cast<uint64_t>(i)).ok());
    const Batch written[] = {arrow::RecordBatch::Make(schema, c.rows, {ids.Finish().ValueOrDie()})};
    StagedList staged;
    ASSERT_TRUE(stage_table_file(staged, target, schema, written, c.asked)) << c.name;
    ASSERT_TRUE(commit_staged_files(std::move(staged))) << c.name;
    EXPECT_EQ(cached_parquet_batches(target).has_value(), c.kept) << c.name;
    auto read = read_parquet_if_exists(target);
    ASSERT_TRUE(read && *read) << c.name;
    EXPECT_TRUE((**read)->Equals(*written[0])) << c.name;
  }
}

}  // namespace
}  // namespace kw::storage::written_files_test
