/*
 * Round-trips small Parquet property tables through materialize_algorithm_property and checks the
 * joined result row by row. Numbers stand in for nodes: a helper turns each into a 16-byte UUID,
 * and the same number fixes the name and score stored for it, so a row joined to the wrong node
 * shows up as a wrong value. One helper writes the table under a temporary root, another builds
 * the result batch, and both get their UUID column from the same function so that keys match. The
 * first test covers lookup and misses, the second covers the inputs that are refused with an exact
 * message.
 */
#include "algorithms/framework/property_materialization.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "exec/graph_fixture.h"

namespace kw::algorithms::property_materialization_test {
namespace {

using exec::testing::TempDir;

// Time-ordered UUIDs: the first eight bytes are equal for all of them, as in one bulk load.
std::array<uint8_t, 16> ordered_uuid(uint32_t i) {
  // The value-initialised array leaves every byte not set below at zero, so two UUIDs differ only
  // in bytes 12 to 15. A hash or comparison that looked at the first eight bytes alone would take
  // all nodes for one.
  std::array<uint8_t, 16> out{};
  out[0] = 0x01;
  out[6] = 0x70;
  std::memcpy(out.data() + 12, &i, 4);
  return out;
}

std::shared_ptr<arrow::Array> uuid_array(const std::vector<std::optional<uint32_t>>& ids) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (const auto& id : ids) {
    if (id) {
      // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so
      // compiles only in a void function.
      EXPECT_TRUE(builder.Append(ordered_uuid(*id).data()).ok());
    } else {
      EXPECT_TRUE(builder.AppendNull().ok());
    }
  }
  return builder.Finish().ValueOrDie();
}

// Writes properties/<label>.parquet under root with node_uuid, name and score columns. Id 7
// becomes name "7" and score 70. A missing id gives a NULL node_uuid, while its name and score are
// still filled, as "0" and 0, so all three columns keep the same length.
void write_property_table(const std::filesystem::path& root, const std::string& label,
                          const std::vector<std::optional<uint32_t>>& ids) {
  arrow::Int64Builder score;
  arrow::StringBuilder name;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(score.Append(static_cast<int64_t>(ids[i].value_or(0)) * 10).ok());
    EXPECT_TRUE(name.Append(std::to_string(ids[i].value_or(0))).ok());
  }
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16)),
                               arrow::field("name", arrow::utf8()),
                               arrow::field("score", arrow::int64())});
  auto table = arrow::Table::Make(
      schema, {uuid_array(ids), name.Finish().ValueOrDie(), score.Finish().ValueOrDie()});
  std::filesystem::create_directories(root / "properties");
  auto out = arrow::io::FileOutputStream::Open((root / "properties" / (label + ".parquet")).string())
                 .ValueOrDie();
  const auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  // 256 is the largest number of rows in a row group, so a table of 3000 rows is split into 12
  // groups: 11 full ones and a last one of 184 rows.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 256,
                                         parquet::default_writer_properties(), arrow_properties)
                  .ok());
  ASSERT_TRUE(out->Close().ok());
}

// With `column`, the result also has that column of doubles, as a rank result has `score`.
std::shared_ptr<arrow::RecordBatch> result_of(const std::vector<std::optional<uint32_t>>& ids,
                                              const std::string& column = "") {
  // The key field is declared non-nullable here, unlike the one in the stored table.
  arrow::FieldVector fields{arrow::field("node_uuid", arrow::fixed_size_binary(16), false)};
  arrow::ArrayVector columns{uuid_array(ids)};
  if (!column.empty()) {
    arrow::DoubleBuilder values;
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(values.Append(0.5).ok());
    fields.push_back(arrow::field(column, arrow::float64(), false));
    columns.push_back(values.Finish().ValueOrDie());
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(ids.size()),
                                  columns);
}

TEST(PropertyMaterializationTest, EveryResultRowFindsItsOwnTableRow) {
  TempDir dir;
  // Enough rows to span several row groups and make the lookup probe past collisions.
  std::vector<std::optional<uint32_t>> stored;
  for (uint32_t i = 0; i < 3000; ++i) stored.emplace_back(i);
  write_property_table(dir.path(), "Node", stored);
  std::vector<std::optional<uint32_t>> asked;
  // The comparison happens before the decrement, so the body sees 2999 down to 0 and the unsigned
  // counter ends the loop without another pass. Asking in reverse means a join that merely copied
  // rows in stored order would fail.
  for (uint32_t i = 3000; i-- > 0;) asked.emplace_back(i);
  asked.emplace_back(999999);  // not in the table: NULL properties
  const auto out = materialize_algorithm_property(dir.path(), {"Node"}, result_of(asked));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& batch = **out;
  ASSERT_EQ(batch.num_columns(), 3);
  EXPECT_EQ(batch.schema()->field(1)->name(), "name");
  EXPECT_EQ(batch.schema()->field(2)->name(), "score");
  const auto& names = static_cast<const arrow::StringArray&>(*batch.column(1));
  const auto& scores = static_cast<const arrow::Int64Array&>(*batch.column(2));
  // Result order must be kept: row 0 asked for id 2999, so it must carry score 29990 and name
  // "2999".
  for (int64_t row = 0; row < 3000; ++row) {
    const int64_t id = 2999 - row;
    ASSERT_EQ(scores.Value(row), id * 10) << row;
    ASSERT_EQ(names.GetString(row), std::to_string(id)) << row;
  }
  // The miss must be a real NULL. Id 0 legitimately stores score 0 and name "0", so a default
  // value could not be told apart from a found row.
  EXPECT_TRUE(scores.IsNull(3000));
  EXPECT_TRUE(names.IsNull(3000));
}

TEST(PropertyMaterializationTest, RefusedPropertyTables) {
  struct Case {
    std::vector<std::optional<uint32_t>> stored;
    std::string message;
    // Rows of the result; by default two of the stored nodes.
    std::vector<std::optional<uint32_t>> asked = {1, 3};
    // A column of the result beside node_uuid, when there is one.
    std::string result_column = "";
  };
  const std::string duplicate =
      "invalid algorithm property materialization: property table Node contains duplicate rows "
      "for one node_uuid";
  const std::vector<Case> cases = {
      {{1, 2, 3, 2}, duplicate},
      // A table that lists the result's rows in its order still holds a repeat the result has.
      {{1, 2, 3, 2}, duplicate, {1, 2, 3, 2}},
      {{1, 2, 2, 3}, duplicate, {1, 2, 2, 3}},
      {{1, std::nullopt, 3},
       "invalid algorithm property materialization: property table Node contains a NULL "
       "node_uuid"},
      // The stored property would hide the result's column, or be hidden by it.
      {{1, 2, 3},
       "invalid algorithm property materialization: property column score is ambiguous across "
       "selected tables or result fields",
       {1, 3},
       "score"},
      {{1, 2, 3},
       "invalid algorithm property materialization: property column name is ambiguous across "
       "selected tables or result fields",
       {1, 2, 3},
       "name"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_property_table(dir.path(), "Node", c.stored);
    const auto out = materialize_algorithm_property(dir.path(), {"Node"},
                                                    result_of(c.asked, c.result_column));
    // Fatal, because error() may only be read when the call has failed.
    ASSERT_FALSE(out.has_value()) << c.message;
    EXPECT_EQ(out.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kw::algorithms::property_materialization_test
