#include "bulk/bulk_input_columns.h"

#include <arrow/api.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kw::bulk::bulk_input_columns_test {
namespace {

// The column must be what Arrow's own all-null column is, at lengths around a bitmap byte and
// past one page of values, and stay readable after the pages behind it were only ever read.
TEST(BulkInputColumnsTest, NullIdentityColumnIsArrowsAllNullColumn) {
  for (const int64_t n : {int64_t{0}, int64_t{1}, int64_t{8}, int64_t{9}, int64_t{300000}}) {
    const auto column = null_identity_column(n);
    ASSERT_NE(column, nullptr) << n;
    ASSERT_TRUE(column->ValidateFull().ok()) << n;
    EXPECT_EQ(column->null_count(), n);
    const auto want = arrow::MakeArrayOfNull(arrow::fixed_size_binary(16), n).ValueOrDie();
    EXPECT_TRUE(column->Equals(*want)) << n;
    if (n > 0) {
      EXPECT_TRUE(column->IsNull(n - 1)) << n;
    }
    const auto* bytes = static_cast<const arrow::FixedSizeBinaryArray&>(*column).raw_values();
    for (int64_t i = 0; i < n * 16; i += 4096) ASSERT_EQ(bytes[i], 0) << n;
  }
}

// Slices are filled on several threads: lengths across a slice boundary must give exactly the
// column a builder makes, and a column past 2 GiB of text is refused before it is allocated.
TEST(BulkInputColumnsTest, RepeatedTextColumnEqualsBuiltColumn) {
  struct Case {
    std::string text;
    int64_t n;
  };
  const std::vector<Case> cases = {
      {"KNOWS", 0}, {"KNOWS", 1}, {"KNOWS", 65537}, {"", 70000}, {"été", 3}};
  for (const auto& c : cases) {
    const auto column = repeated_text_column(c.text, c.n);
    ASSERT_NE(column, nullptr) << c.text << " " << c.n;
    ASSERT_TRUE(column->ValidateFull().ok()) << c.text << " " << c.n;
    arrow::StringBuilder builder;
    for (int64_t i = 0; i < c.n; ++i) ASSERT_TRUE(builder.Append(c.text).ok());
    EXPECT_TRUE(column->Equals(*builder.Finish().ValueOrDie())) << c.text << " " << c.n;
  }
  EXPECT_EQ(repeated_text_column("abc", int64_t{INT32_MAX} / 3 + 1), nullptr);
}

std::shared_ptr<arrow::Array> text_column(const std::vector<std::optional<std::string>>& values,
                                          bool large) {
  std::shared_ptr<arrow::Array> out;
  const auto fill = [&](auto& builder) {
    for (const auto& v : values) {
      EXPECT_TRUE((v ? builder.Append(*v) : builder.AppendNull()).ok());
    }
    out = builder.Finish().ValueOrDie();
  };
  if (large) {
    arrow::LargeStringBuilder builder;
    fill(builder);
  } else {
    arrow::StringBuilder builder;
    fill(builder);
  }
  return out;
}

// The first differing row in row order, whichever slice of the rows finds its own first.
TEST(BulkInputColumnsTest, FirstOtherTextIsTheEarliestDifferingRow) {
  using Cells = std::vector<std::optional<std::string>>;
  Cells long_run(200000, std::string("KNOWS"));
  long_run[70000] = "KNOW";
  long_run[190000] = "LIKES";
  Cells late = long_run;
  late[70000] = std::nullopt;
  struct Case {
    std::string name;
    Cells cells;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"all equal with nulls", {"KNOWS", std::nullopt, "KNOWS"}, std::nullopt},
      {"only nulls", {std::nullopt, std::nullopt}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"first row", {"LIKES", "KNOWS"}, 0},
      {"after a null", {std::nullopt, "KNOWSX"}, 1},
      {"empty text", {"KNOWS", ""}, 1},
      {"two slices differ", long_run, 70000},
      {"a null where the first was", late, 190000},
  };
  for (const auto& c : cases) {
    for (const bool large : {false, true}) {
      EXPECT_EQ(first_other_text(*text_column(c.cells, large), "KNOWS"), c.want)
          << c.name << (large ? " (large)" : "");
    }
  }
}

}  // namespace
}  // namespace kw::bulk::bulk_input_columns_test
