/*
 * Checks which cell check_bulk_text_columns reports when text is not valid UTF-8. Small Arrow
 * arrays are laid out from raw bytes and offsets, put into record batches and passed to the check,
 * whose error is compared by row, field, message and code. The row is counted over all batches of
 * the input.
 */
#include "bulk/bulk_text_check.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kw::bulk {
namespace {

// A Utf8 array over `bytes` cut at `offsets`, the cells marked in `nulls` null: bytes laid out
// by hand, as a caller's buffers arrive, with nothing checked on the way.
std::shared_ptr<arrow::Array> raw_text(const std::string& bytes,
                                       const std::vector<int32_t>& offsets,
                                       const std::vector<bool>& nulls = {}) {
  // Left null when no flags are given; Arrow reads a missing bitmap as no nulls.
  std::shared_ptr<arrow::Buffer> validity;
  if (!nulls.empty()) {
    arrow::TypedBufferBuilder<bool> b;
    // Arrow's bitmap marks valid cells with 1, hence the negation.
    for (const bool null : nulls) EXPECT_TRUE(b.Append(!null).ok());
    validity = b.Finish().ValueOrDie();
  }
  auto offset_buffer = arrow::Buffer::FromVector(offsets);
  // One more offset than cells: "ok\xff" cut at {0, 2, 3} gives two cells, "ok" and the single
  // byte 0xff.
  return std::make_shared<arrow::StringArray>(static_cast<int64_t>(offsets.size()) - 1,
                                              offset_buffer, arrow::Buffer::FromString(bytes),
                                              validity);
}

// Puts each item in a list of its own, with offsets 0, 1, 2 for two items, so a bad item's index
// is also its list's row.
std::shared_ptr<arrow::Array> lists_of(std::shared_ptr<arrow::Array> items) {
  arrow::Int32Builder b;
  for (int32_t i = 0; i <= items->length(); ++i) EXPECT_TRUE(b.Append(i).ok());
  auto offsets = b.Finish().ValueOrDie();
  return arrow::ListArray::FromArrays(*offsets, *items).ValueOrDie();
}

TEST(BulkTextCheckTest, RefusesTheFirstCellThatIsNotUtf8) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<arrow::Array>> columns;
    std::optional<std::pair<uint64_t, std::string>> refused;  // row, field
  };
  using At = std::pair<uint64_t, std::string>;
  // The byte 0xff occurs nowhere in valid UTF-8.
  const std::string bad = "ok\xff";
  // Each cell must be valid by itself: C3 A9 is one character, but cut at {0, 1, 2} it leaves row
  // 0 with a lone lead byte. Bytes under a null or outside a slice do not count. Literals such as
  // "\xff" "ab" are split because a hex escape would otherwise take the letters a and b as further
  // digits.
  const std::vector<Case> cases = {
      {"valid", {raw_text("abc\xc3\xa9", {0, 1, 5})}, std::nullopt},
      {"invalid second cell", {raw_text(bad, {0, 2, 3})}, At{1, "c0"}},
      {"null over invalid bytes", {raw_text(bad, {0, 2, 3}, {false, true})}, std::nullopt},
      {"character cut between cells", {raw_text("\xc3\xa9", {0, 1, 2})},
       At{0, "c0"}},
      {"slice past invalid bytes", {raw_text(bad, {0, 2, 3})->Slice(0, 1)}, std::nullopt},
      {"slice starting at invalid bytes", {raw_text("\xff" "ab", {0, 1, 3})->Slice(1, 1)},
       std::nullopt},
      {"in a list", {lists_of(raw_text(bad, {0, 2, 3}))}, At{1, "c0"}},
      {"invalid cell past blocks of plain ASCII",
       {raw_text(std::string(9000, 'a') + "\xff", {0, 4500, 9000, 9001})}, At{2, "c0"}},
      // The earlier row wins across columns; on one row, the earlier column.
      {"earliest row across columns",
       {raw_text("a\xff" "b", {0, 1, 2, 3}), raw_text("\xff" "ab", {0, 1, 2, 3})},
       At{0, "c1"}},
      {"earlier column on one row",
       {raw_text("\xff" "ab", {0, 1, 2, 3}), raw_text("\xff" "ab", {0, 1, 2, 3})},
       At{0, "c0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrow::FieldVector fields;
    for (size_t i = 0; i < c.columns.size(); ++i) {
      fields.push_back(arrow::field("c" + std::to_string(i), c.columns[i]->type()));
    }
    // The length of a sliced column is that of the slice, so the batch has only the rows in view.
    const auto rows = c.columns.front()->length();
    auto batch = arrow::RecordBatch::Make(arrow::schema(fields), rows, c.columns);
    const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {batch};
    auto checked = check_bulk_text_columns(EntityKind::kNode, batches);
    if (!c.refused) {
      EXPECT_TRUE(checked) << checked.error().to_string();
      continue;
    }
    // Has to stop the case here, as the lines below read an error that exists only on failure.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().row_ordinal, c.refused->first);
    EXPECT_EQ(checked.error().field, c.refused->second);
    EXPECT_EQ(checked.error().message, "text is not valid UTF-8");
    EXPECT_EQ(checked.error().code, BulkReasonCode::kSchemaMismatch);
  }
}

TEST(BulkTextCheckTest, CountsRowsOfEarlierBatches) {
  auto schema = arrow::schema({arrow::field("s", arrow::utf8())});
  auto good = arrow::RecordBatch::Make(schema, 2, {raw_text("ab", {0, 1, 2})});
  auto bad = arrow::RecordBatch::Make(schema, 2, {raw_text("a\xff", {0, 1, 2})});
  const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {good, good, bad};
  auto checked = check_bulk_text_columns(EntityKind::kEdge, batches);
  ASSERT_FALSE(checked);
  // Two earlier batches of 2 rows each, plus row 1 of the third, where the bad byte lies: 2 + 2 +
  // 1 = 5.
  EXPECT_EQ(checked.error().row_ordinal, 5u);
  EXPECT_EQ(checked.error().kind, EntityKind::kEdge);
}

}  // namespace
}  // namespace kw::bulk
