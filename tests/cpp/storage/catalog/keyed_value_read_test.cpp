/*
 * Checks reading the rows of a Parquet file whose column equals one value. A helper writes a small
 * table and moves it into place, another runs the look-up and turns the outcome into a short
 * string, and the tests compare those strings. Look-ups are repeated on an unchanged file and made
 * again after the file is replaced, because an ordering of the rows may be kept between calls.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/parquet_file_write.h"
#include "storage/topology/test_workspace.h"

namespace kw::storage {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<arrow::Schema> people_schema() {
  return arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                        arrow::field("score", arrow::float64()),
                        arrow::field("key", arrow::fixed_size_binary(2))});
}

// `text` must be exactly two bytes, the width of the type.
std::shared_ptr<arrow::Scalar> key_of(const std::string& text) {
  return std::make_shared<arrow::FixedSizeBinaryScalar>(arrow::Buffer::FromString(text),
                                                        arrow::fixed_size_binary(2));
}

// Rows (id, name); a negative id is written as null. Replaced by rename, as the writers do.
void write_people(const fs::path& file, const std::vector<std::pair<int64_t, std::string>>& rows) {
  // The score is the same in every row, as the tests use that column only to see a look-up on
  // floats declined.
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::DoubleBuilder scores;
  arrow::FixedSizeBinaryBuilder keys(arrow::fixed_size_binary(2));
  for (const auto& [id, name] : rows) {
    ASSERT_TRUE((id < 0 ? ids.AppendNull() : ids.Append(id)).ok());
    ASSERT_TRUE(names.Append(name).ok());
    ASSERT_TRUE(scores.Append(0.5).ok());
    // The key is the name cut or padded to two bytes: "e" becomes "e_", "e2" stays as it is and
    // "null" becomes "nu". Thus "e_" and "e2" share a first byte but must not match each other.
    std::string key = name;
    key.resize(2, '_');
    ASSERT_TRUE(keys.Append(key).ok());
  }
  auto batch = arrow::RecordBatch::Make(
      people_schema(), static_cast<int64_t>(rows.size()),
      {*ids.Finish(), *names.Finish(), *scores.Finish(), *keys.Finish()});
  // The scratch file and the old file exist together until the rename, so the new version cannot
  // have the old one's inode. Writing in place would keep the inode and make the versions harder
  // to tell apart.
  const fs::path scratch = file.string() + ".new";
  ASSERT_TRUE(write_parquet_layout(scratch, people_schema(), {batch}, 2).has_value());
  fs::rename(scratch, file);
}

// The names of the rows found, in the order given; "none" when the lookup declined.
std::string names_found(const fs::path& file, const std::string& column,
                        const arrow::Scalar& value) {
  // The result has three layers: an error, then an optional that is empty when the look-up
  // declines, then the batches. An empty string from this helper means the look-up was answered
  // with no rows, which differs from "none".
  auto read = read_rows_with_value(file, people_schema(), column, value);
  if (!read) return "error: " + read.error().message();
  if (!*read) return "none";
  std::string out;
  for (const auto& batch : **read) {
    const auto& names = static_cast<const arrow::StringArray&>(*batch->GetColumnByName("name"));
    for (int64_t i = 0; i < names.length(); ++i) {
      if (!out.empty()) out += ',';
      out.append(names.GetView(i));
    }
  }
  return out;
}

TEST(KeyedValueReadTest, EqualRowsAreFoundInFileOrder) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "people.parquet";
  write_people(file, {{5, "e"}, {3, "c"}, {-1, "null"}, {5, "e2"}, {9, "i"}, {0, "zero"}});
  struct Case {
    const char* name;
    std::string column;
    std::shared_ptr<arrow::Scalar> value;
    std::string expected;
  };
  // The null id must not match 0, whatever its slot holds in the value buffer. The unsigned
  // constant 1 << 63 is one more than the largest int64, so no row can equal it and the answer is
  // no rows, not a decline. Constants of a different kind from the column, such as the text "5" or
  // the float 5.0 against integers, are declined instead of converted.
  const Case cases[] = {
      {"duplicates in file order", "id", arrow::MakeScalar(int64_t{5}), "e,e2"},
      {"narrower integer", "id", arrow::MakeScalar(int32_t{3}), "c"},
      {"unsigned integer", "id", arrow::MakeScalar(uint64_t{9}), "i"},
      {"zero is not null", "id", arrow::MakeScalar(int64_t{0}), "zero"},
      {"absent value", "id", arrow::MakeScalar(int64_t{4}), ""},
      {"above every value", "id", arrow::MakeScalar(uint64_t{1} << 63), ""},
      {"text", "name", arrow::MakeScalar("e2"), "e2"},
      {"fixed-size binary", "key", key_of("e2"), "e2"},
      {"fixed-size binary, shared prefix", "key", key_of("e_"), "e"},
      {"text against fixed-size binary", "key", arrow::MakeScalar("e2"), "none"},
      {"null value", "id", arrow::MakeNullScalar(arrow::int64()), "none"},
      {"text against integers", "id", arrow::MakeScalar("5"), "none"},
      {"float against integers", "id", arrow::MakeScalar(5.0), "none"},
      {"unordered column type", "score", arrow::MakeScalar(0.5), "none"},
      {"missing column", "age", arrow::MakeScalar(int64_t{5}), "none"},
  };
  for (int round = 0; round < 2; ++round) {  // built, then taken from the cache
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (round == 0 ? " (first)" : " (kept)"));
      EXPECT_EQ(names_found(file, c.column, *c.value), c.expected);
    }
  }
}

// An ordering kept for one version of a file must never address the rows of the next.
TEST(KeyedValueReadTest, ReplacedFileIsOrderedAgain) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "people.parquet";
  write_people(file, {{1, "a"}, {2, "b"}, {3, "c"}});
  EXPECT_EQ(names_found(file, "id", *arrow::MakeScalar(int64_t{3})), "c");
  // Id 3 moves from row 2 to row 0, and row 2 now holds id 4. A kept ordering of the first version
  // would return "d-new" for 3, and would still find a row for 2, which is gone.
  write_people(file, {{3, "c-new"}, {1, "a-new"}, {4, "d-new"}});
  EXPECT_EQ(names_found(file, "id", *arrow::MakeScalar(int64_t{3})), "c-new");
  EXPECT_EQ(names_found(file, "id", *arrow::MakeScalar(int64_t{2})), "");

  fs::remove(file);
  // A missing file is neither an error nor a decline: the answer is one batch with zero rows and
  // the requested schema, so callers can read the columns as usual.
  auto missing = read_rows_with_value(file, people_schema(), "id", *arrow::MakeScalar(int64_t{3}));
  ASSERT_TRUE(missing) << missing.error();
  ASSERT_TRUE(*missing);
  ASSERT_EQ((*missing)->size(), 1u);
  EXPECT_EQ((*missing)->front()->num_rows(), 0);
  EXPECT_TRUE((*missing)->front()->schema()->Equals(*people_schema()));
}

}  // namespace
}  // namespace kw::storage
