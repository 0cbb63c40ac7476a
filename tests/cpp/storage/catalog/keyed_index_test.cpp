/*
 * Checks how rows are found by the value of one column, first on in-memory Arrow arrays and then
 * on Parquet files. The integer and string tests run one table of bounds through both a built
 * index and a plain scan, so the two paths have to agree. The UUID tests cover a unique 16-byte
 * key index and the cache that holds it per file identity. That cache is reached through a free
 * function and outlives each call, so the order and number of look-ups decide what a test sees.
 * The last tests remove the UUIDs a file holds from a caller's set, repeating the call because
 * successive look-ups take different routes.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <set>
#include <vector>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/parquet_io.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::keyed_index_test {
namespace {

// An empty optional becomes a null slot, so positions in the list are row numbers. EXPECT is used
// here because gtest's ASSERT macros need a function returning void.
std::shared_ptr<arrow::Array> int_column(const std::vector<std::optional<int64_t>>& values) {
  arrow::Int64Builder builder;
  for (const auto& v : values) {
    EXPECT_TRUE((v ? builder.Append(*v) : builder.AppendNull()).ok());
  }
  return *builder.Finish();
}

std::shared_ptr<arrow::Array> string_column(const std::vector<std::optional<std::string>>& values) {
  arrow::StringBuilder builder;
  for (const auto& v : values) {
    EXPECT_TRUE((v ? builder.Append(*v) : builder.AppendNull()).ok());
  }
  return *builder.Finish();
}

// Wraps the bound in an optional so that a case can place it next to `std::nullopt`, which stands
// for an open end.
std::optional<ValueBound> at(std::shared_ptr<arrow::Scalar> value, bool inclusive) {
  return ValueBound{std::move(value), inclusive};
}

std::shared_ptr<arrow::Scalar> i64(int64_t v) { return std::make_shared<arrow::Int64Scalar>(v); }

TEST(ValueRowIndexTest, IntegerBoundsGiveTheRowsInRowOrder) {
  // Duplicates, nulls, negative values and the ends of the integer range.
  const auto column = int_column({5, std::nullopt, -3, 5, 9, INT64_MAX, 2, std::nullopt, 5,
                                  INT64_MIN});
  const auto index = ValueRowIndex::build(column);
  ASSERT_NE(index, nullptr);
  // `rows` tells two outcomes apart: an empty vector means the question was answered and no row
  // matches, while nullopt means the index declines and the caller learns nothing about the rows.
  struct Case {
    const char* name;
    std::optional<ValueBound> lower;
    std::optional<ValueBound> upper;
    std::optional<std::vector<int64_t>> rows;
  };
  // Expected rows are in ascending row order, not value order: between 2 and 9 inclusive the
  // values by row are 5, 5, 9, 2, 5, giving 0, 3, 4, 6, 8. Rows 1 and 7 are null and match no
  // range, even one open at both ends. Exclusive bounds at INT64_MAX and INT64_MIN must give no
  // rows, which stepping the bound by one would break through overflow. A null constant equals
  // nothing, so it is answered with no rows, whereas a constant of another kind, or one too large
  // for int64, is declined.
  const std::vector<Case> cases = {
      {"equality", at(i64(5), true), at(i64(5), true), std::vector<int64_t>{0, 3, 8}},
      {"absent value", at(i64(4), true), at(i64(4), true), std::vector<int64_t>{}},
      {"exclusive ends", at(i64(2), false), at(i64(9), false), std::vector<int64_t>{0, 3, 8}},
      {"inclusive ends", at(i64(2), true), at(i64(9), true),
       std::vector<int64_t>{0, 3, 4, 6, 8}},
      {"open above", at(i64(9), false), std::nullopt, std::vector<int64_t>{5}},
      {"open below", std::nullopt, at(i64(-3), true), std::vector<int64_t>{2, 9}},
      {"everything not null", std::nullopt, std::nullopt,
       std::vector<int64_t>{0, 2, 3, 4, 5, 6, 8, 9}},
      {"past the largest value", at(i64(INT64_MAX), false), std::nullopt, std::vector<int64_t>{}},
      {"before the smallest value", std::nullopt, at(i64(INT64_MIN), false),
       std::vector<int64_t>{}},
      {"crossed ends", at(i64(9), true), at(i64(2), true), std::vector<int64_t>{}},
      {"narrower integer constant", at(std::make_shared<arrow::Int32Scalar>(9), true),
       at(std::make_shared<arrow::UInt8Scalar>(9), true), std::vector<int64_t>{4}},
      {"null constant", at(arrow::MakeNullScalar(arrow::int64()), true), std::nullopt,
       std::vector<int64_t>{}},
      {"float constant is not answered", at(std::make_shared<arrow::DoubleScalar>(5.0), true),
       std::nullopt, std::nullopt},
      {"string constant is not answered", at(std::make_shared<arrow::StringScalar>("5"), true),
       std::nullopt, std::nullopt},
      {"unsigned beyond the range is not answered",
       at(std::make_shared<arrow::UInt64Scalar>(UINT64_MAX), true), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index->rows_between(c.lower, c.upper), c.rows) << c.name;
    // A column read without its index gives the same rows.
    EXPECT_EQ(ValueRowIndex::scan_rows_between(*column, c.lower, c.upper), c.rows) << c.name;
  }
}

TEST(ValueRowIndexTest, StringsAnswerEqualityOnly) {
  // Row 2 is null and row 4 is the empty string; the empty-string case expects 4 alone, so the two
  // must stay distinct. "ab" is there to catch a comparison that stops at the shorter length.
  const auto column = string_column({"b", "a", std::nullopt, "b", "", "ab"});
  const auto index = ValueRowIndex::build(column);
  ASSERT_NE(index, nullptr);
  const auto s = [](const char* v) -> std::shared_ptr<arrow::Scalar> {
    return std::make_shared<arrow::StringScalar>(v);
  };
  struct Case {
    const char* name;
    std::optional<ValueBound> lower;
    std::optional<ValueBound> upper;
    std::optional<std::vector<int64_t>> rows;
  };
  // Equality is expressed as two inclusive bounds with the same value. Different ends or a missing
  // end make it a range, which is declined for strings with nullopt even though matching rows
  // exist.
  const std::vector<Case> cases = {
      {"equality", at(s("b"), true), at(s("b"), true), std::vector<int64_t>{0, 3}},
      {"empty string", at(s(""), true), at(s(""), true), std::vector<int64_t>{4}},
      {"prefix is not equal", at(s("a"), true), at(s("a"), true), std::vector<int64_t>{1}},
      {"absent", at(s("c"), true), at(s("c"), true), std::vector<int64_t>{}},
      {"range is not answered", at(s("a"), true), at(s("b"), true), std::nullopt},
      {"open end is not answered", at(s("a"), true), std::nullopt, std::nullopt},
      {"integer constant is not answered", at(i64(1), true), at(i64(1), true), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index->rows_between(c.lower, c.upper), c.rows) << c.name;
    // A column read without its index gives the same rows.
    EXPECT_EQ(ValueRowIndex::scan_rows_between(*column, c.lower, c.upper), c.rows) << c.name;
  }
}

// A null result from `build` is the signal that no index is available, both for an unsupported
// type and for a null array, so callers have to test the pointer before using it.
TEST(ValueRowIndexTest, OtherColumnTypesAreNotIndexed) {
  arrow::DoubleBuilder doubles;
  ASSERT_TRUE(doubles.Append(1.5).ok());
  EXPECT_EQ(ValueRowIndex::build(*doubles.Finish()), nullptr);
  EXPECT_EQ(ValueRowIndex::build(nullptr), nullptr);
}

// Each UUID is derived from one byte: the first byte is the value, the last is that value XOR
// 0x5a, and the rest are zero. For 9 the ends are 0x09 and 0x53. Equal inputs therefore give equal
// UUIDs, which the duplicate tests rely on.
std::shared_ptr<arrow::Array> uuid_column(const std::vector<std::optional<uint8_t>>& firsts) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (const auto& f : firsts) {
    if (!f) {
      EXPECT_TRUE(builder.AppendNull().ok());
      continue;
    }
    std::array<uint8_t, 16> bytes{};
    bytes[0] = *f;
    bytes[15] = static_cast<uint8_t>(*f ^ 0x5a);
    EXPECT_TRUE(builder.Append(bytes.data()).ok());
  }
  return *builder.Finish();
}

TEST(UuidRowIndexTest, FindsEachRowAndRefusesDuplicates) {
  const auto column = uuid_column({9, 3, std::nullopt, 200, 7});
  const auto index = UuidRowIndex::build(*column);
  ASSERT_NE(index, nullptr);
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
  // Row 2 is left out because it is null. A null does not stop the index from being built, and the
  // rows after it keep their own numbers.
  for (const int64_t row : {0, 1, 3, 4}) EXPECT_EQ(index->find(uuids.GetValue(row)), row);
  std::array<uint8_t, 16> absent{};
  // Row 1 ends in 0x03 ^ 0x5a = 0x59 while this key ends in 0, so a look-up that trusted the
  // leading bytes would wrongly return 1.
  absent[0] = 3;  // same first byte as row 1, other last byte
  EXPECT_EQ(index->find(absent.data()), -1);

  // One UUID can map to one row only, so a repeated key refuses the whole index instead of picking
  // a row. A column that is not fixed-size binary is refused as well.
  EXPECT_EQ(UuidRowIndex::build(*uuid_column({1, 2, 1})), nullptr);
  EXPECT_EQ(UuidRowIndex::build(*int_column({1})), nullptr);
}

// An index is kept under the file's identity and built from its second look-up on; another
// identity (the file replaced) starts afresh from the rows given. A column that cannot be
// indexed is not tried again.
TEST(UuidRowIndexTest, KeptPerFileIdentity) {
  // The path does not have to exist, as the rows come from the array passed in. The two identities
  // share the path and differ in the inode, like a file replaced by rename.
  FileIdentity first{"/nowhere/nodes.parquet", 1, 2, 3, 4, 5};
  FileIdentity replaced = first;
  replaced.inode = 99;
  const auto a = uuid_column({1, 2});
  const auto b = uuid_column({2, 1});
  // The first look-up returns null, the second builds, and the third must return the same pointer,
  // which shows that the index was kept and not rebuilt.
  EXPECT_EQ(uuid_row_index(first, "node_uuid", *a), nullptr);
  const auto kept = uuid_row_index(first, "node_uuid", *a);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(uuid_row_index(first, "node_uuid", *a), kept);
  EXPECT_EQ(uuid_row_index(replaced, "node_uuid", *b), nullptr);
  const auto fresh = uuid_row_index(replaced, "node_uuid", *b);
  ASSERT_NE(fresh, nullptr);
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*b);
  // `b` holds the rows of `a` swapped. Its row 0 sits at row 1 in `a`, so an index left over from
  // the first identity would answer 1 here.
  EXPECT_EQ(fresh->find(uuids.GetValue(0)), 0);
  // Asking for the replaced identity displaced the entry of the first one, so the count of
  // look-ups starts again and this call gets null.
  EXPECT_EQ(uuid_row_index(first, "node_uuid", *a), nullptr) << "replaced file, fresh start";

  FileIdentity repeated{"/nowhere/repeated.parquet", 1, 2, 3, 4, 5};
  const auto twice = uuid_column({4, 4});
  // The first null is the usual answer to a first look-up; the later ones come from the duplicate
  // UUID, which can't be indexed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(uuid_row_index(repeated, "node_uuid", *twice), nullptr);
}

}  // namespace
}  // namespace kw::storage::keyed_index_test

namespace kw::storage::keyed_index_test {
namespace {

// A one-column table file of 16-byte UUIDs (`valid` false: a null in that row).
void write_uuid_file(const std::filesystem::path& path, const std::vector<Uuid>& uuids,
                     const std::vector<bool>& valid = {}) {
  // An empty `valid` means every row is present; otherwise it needs one flag per UUID, since it is
  // indexed without a bounds check. A null row still takes its place in the file.
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (size_t i = 0; i < uuids.size(); ++i) {
    const bool present = valid.empty() || valid[i];
    EXPECT_TRUE((present ? builder.Append(uuids[i].bytes().data()) : builder.AppendNull()).ok());
  }
  const auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16))});
  const auto batch =
      arrow::RecordBatch::Make(schema, static_cast<int64_t>(uuids.size()), {*builder.Finish()});
  ASSERT_TRUE(write_parquet_file(path, schema, {&batch, 1}, 1024));
}

TEST(RemoveHeldUuidsTest, EveryLookUpOfOneFileVersionFindsTheSameUuids) {
  storage::testing::TempDir dir;
  const auto path = dir.path() / "nodes.parquet";
  std::vector<Uuid> stored;
  for (int i = 0; i < 50; ++i) stored.push_back(Uuid::new_v7());
  write_uuid_file(path, stored);
  const auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16))});
  const Uuid absent = Uuid::new_v7();
  // The first look-up scans the column, the second builds the row index, the third uses it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The call erases from this set the UUIDs found in the file, so it has to be filled again for
    // each round. Only `absent` should be left.
    std::set<Uuid> uuids = {stored[0], stored[31], absent};
    ASSERT_TRUE(remove_held_uuids(path, schema, "node_uuid", uuids));
    EXPECT_EQ(uuids, std::set<Uuid>{absent});
  }
  // A missing file holds nothing: the call succeeds and leaves the set as it was.
  std::set<Uuid> none_held = {absent};
  ASSERT_TRUE(remove_held_uuids(dir.path() / "missing.parquet", schema, "node_uuid", none_held));
  EXPECT_EQ(none_held.size(), 1u);
}

TEST(RemoveHeldUuidsTest, ABrokenColumnIsReportedWhateverItsIndex) {
  storage::testing::TempDir dir;
  const Uuid first = Uuid::new_v7();
  const auto with_null = dir.path() / "with_null.parquet";
  // The wanted UUID is in row 0 and the null in row 1, so finding every requested key must not
  // hide the broken row. Three rounds check that the error does not depend on how many look-ups
  // came before.
  write_uuid_file(with_null, {first, Uuid::new_v7()}, {true, false});
  const auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16))});
  for (int round = 0; round < 3; ++round) {
    std::set<Uuid> uuids = {first};
    auto removed = remove_held_uuids(with_null, schema, "node_uuid", uuids);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "graph has null node_uuid data");
    EXPECT_EQ(removed.error().code(), "KW_VALIDATION");
  }
  // A column name that is not in the schema gives the malformed error, distinct from the null one,
  // and the message carries the requested name.
  std::set<Uuid> uuids = {first};
  auto other_column = remove_held_uuids(with_null, schema, "edge_uuid", uuids);
  ASSERT_FALSE(other_column);
  EXPECT_EQ(other_column.error().message(), "graph has malformed edge_uuid data");
}

}  // namespace
}  // namespace kw::storage::keyed_index_test
