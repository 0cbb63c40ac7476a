/*
 * Joins chunked tables with combine_chunks_to_batch and compares the result with the batch Arrow's
 * own CombineChunksToBatch makes from the same table. Small builders produce the chunks, which are
 * grouped by column, wrapped as ChunkedArrays and put into a Table under one row count. One test
 * uses long fixed-width columns without nulls, the other four-row columns and a table that has no
 * chunks. Where batches are compared, ValidateFull runs first, so a malformed batch is reported as
 * such and not as a mismatch.
 */
#include "bulk/combined_chunks.h"

#include <arrow/api.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kw::bulk::combined_chunks_test {
namespace {

std::shared_ptr<arrow::Array> int64_run(int64_t first, int64_t n) {
  arrow::Int64Builder b;
  // UnsafeAppend does no capacity check, so the whole run has to be reserved first; n = 0 gives an
  // empty array.
  EXPECT_TRUE(b.Reserve(n).ok());
  for (int64_t i = 0; i < n; ++i) b.UnsafeAppend(first + i);
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> uuid_run(uint8_t seed, int64_t n) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (int64_t i = 0; i < n; ++i) {
    uint8_t bytes[16];
    // The cast wraps modulo 256, yet neighbouring rows still differ, so a shifted copy shows up:
    // seed 1 gives 1..16 in row 0 and 8..23 in row 1.
    for (int k = 0; k < 16; ++k) bytes[k] = static_cast<uint8_t>(seed + i * 7 + k);
    EXPECT_TRUE(b.Append(bytes).ok());
  }
  return b.Finish().ValueOrDie();
}

// T can't be deduced from a braced list, so callers name both the builder and the cell type. An
// empty optional becomes a null cell.
template <typename Builder, typename T>
std::shared_ptr<arrow::Array> values(const std::vector<std::optional<T>>& cells) {
  Builder b;
  for (const auto& c : cells) EXPECT_TRUE((c ? b.Append(*c) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

// The joined batch equals Arrow's own join for every kind of column a caller's table brings:
// fixed-width chunks that are slices of larger arrays (their offset must be honoured), chunks
// large enough to be copied in several pieces, empty chunks, and the columns left to Arrow
// (text, bits, nulls, no chunk at all).
TEST(CombinedChunksTest, JoinsAsArrowJoins) {
  const auto big = int64_run(0, 700'000);  // past one piece of the copy
  // Every column has to add up to 699,031 rows: 30 + 0 + 699,000 + 1, then 39,989 + 5 + 659,037,
  // then 2 + 699,029.
  const std::vector<std::pair<std::string, arrow::ArrayVector>> columns = {
      {"sliced", {int64_run(100, 50)->Slice(7, 30), int64_run(0, 0), big->Slice(3, 699'000),
                  int64_run(-5, 20)->Slice(19)}},
      {"uuids", {uuid_run(1, 40'000)->Slice(11), uuid_run(9, 5), uuid_run(3, 659'037)}},
      {"float", {values<arrow::DoubleBuilder, double>({1.5, 2.5}),
                 values<arrow::DoubleBuilder, double>(
                     std::vector<std::optional<double>>(699'029, 0.25))}},
  };
  int64_t rows = 0;
  for (const auto& chunk : columns[0].second) rows += chunk->length();
  arrow::FieldVector fields;
  std::vector<std::shared_ptr<arrow::ChunkedArray>> chunked;
  for (const auto& [name, chunks] : columns) {
    int64_t n = 0;
    for (const auto& chunk : chunks) n += chunk->length();
    // Table::Make does not check column lengths, so a change to one column's chunks that upsets
    // the sum has to be caught here.
    ASSERT_EQ(n, rows) << name;
    fields.push_back(arrow::field(name, chunks[0]->type()));
    chunked.push_back(std::make_shared<arrow::ChunkedArray>(chunks));
  }
  const auto table = arrow::Table::Make(arrow::schema(fields), chunked, rows);
  const auto joined = combine_chunks_to_batch(*table);
  ASSERT_TRUE(joined.ok()) << joined.status().ToString();
  ASSERT_TRUE((*joined)->ValidateFull().ok());
  const auto expected = table->CombineChunksToBatch().ValueOrDie();
  EXPECT_TRUE((*joined)->Equals(*expected));
}

TEST(CombinedChunksTest, LeavesColumnsWithNullsBitsAndTextToArrow) {
  using I = std::optional<int64_t>;
  using S = std::optional<std::string>;
  using B = std::optional<bool>;
  const auto ints = [](std::vector<I> v) { return values<arrow::Int64Builder, int64_t>(v); };
  const auto texts = [](std::vector<S> v) { return values<arrow::StringBuilder, std::string>(v); };
  const auto bits = [](std::vector<B> v) { return values<arrow::BooleanBuilder, bool>(v); };
  struct Case {
    std::string name;
    std::vector<arrow::ArrayVector> columns;  // each of 4 rows
  };
  // The chunks of a column add up to the 4 rows passed to Table::Make, split as 2 + 2, 1 + 3 or a
  // single chunk. S{} and B{} are empty optionals and so become nulls.
  const std::vector<Case> cases = {
      {"nulls in one chunk", {{ints({1, std::nullopt}), ints({3, 4})}}},
      {"text and bits", {{texts({"a", "bc"}), texts({S{}, "d"})}, {{bits({true}), bits({false, true, B{}})}}}},
      {"one chunk kept", {{ints({1, 2, 3, 4})}, {ints({5}), ints({6, 7, 8})}}},
  };
  for (const Case& c : cases) {
    arrow::FieldVector fields;
    std::vector<std::shared_ptr<arrow::ChunkedArray>> chunked;
    for (size_t i = 0; i < c.columns.size(); ++i) {
      // The type is read from the first chunk, so a case needs at least one chunk in every column.
      fields.push_back(arrow::field("c" + std::to_string(i), c.columns[i][0]->type()));
      chunked.push_back(std::make_shared<arrow::ChunkedArray>(c.columns[i]));
    }
    const auto table = arrow::Table::Make(arrow::schema(fields), chunked, 4);
    const auto joined = combine_chunks_to_batch(*table);
    ASSERT_TRUE(joined.ok()) << c.name;
    ASSERT_TRUE((*joined)->ValidateFull().ok()) << c.name;
    EXPECT_TRUE((*joined)->Equals(*table->CombineChunksToBatch().ValueOrDie())) << c.name;
  }
  // A table without rows or chunks is one empty batch.
  const auto empty = arrow::Table::Make(
      arrow::schema({arrow::field("n", arrow::int64())}),
      {std::make_shared<arrow::ChunkedArray>(arrow::ArrayVector{}, arrow::int64())}, 0);
  // There is no chunk to take a type from here, which is why the ChunkedArray was given int64
  // explicitly.
  const auto joined = combine_chunks_to_batch(*empty);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ((*joined)->num_rows(), 0);
  EXPECT_TRUE((*joined)->ValidateFull().ok());
}

}  // namespace
}  // namespace kw::bulk::combined_chunks_test
