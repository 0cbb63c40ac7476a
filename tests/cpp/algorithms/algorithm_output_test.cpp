/*
 * Feeds hand-made rows to build_algorithm_output and checks the Arrow record batch, or the
 * refusal, that comes back. The tests take their schema from empty_output or
 * algorithm_output_columns, so it is the canonical one except where a case changes it on purpose;
 * the rows then vary in width, type, nulls and finiteness. Where an algorithm is looked up by
 * name, its row is built column by column from the schema, which keeps the width right if columns
 * are added.
 */
#include "algorithms/algorithm_output.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kw::algorithms {
namespace {

constexpr AlgorithmId kDegree{AlgorithmFamily::kRank, 4};

// The family must know the name: the parse result is dereferenced without a test for failure.
AlgorithmId find_id(AlgorithmFamily family, std::string_view name) {
  return *parse_algorithm(family, name);
}

// Only the last byte varies, so a test can tell rows apart by byte 15 alone.
UuidBytes uuid(uint8_t last) {
  UuidBytes u{};
  u[15] = last;
  return u;
}

TEST(AlgorithmOutputTest, RankTableKeepsRowsAndCarriesMetadata) {
  AlgorithmOutput out = empty_output(kDegree);
  // The first and third rows are equal and the UUIDs are out of order, so three rows with 2 before
  // 1 show that nothing is sorted or merged. The score -0.0 is finite and has to be accepted.
  out.rows = {{uuid(2), 0.5}, {uuid(1), -0.0}, {uuid(2), 0.5}};
  const auto batch = build_algorithm_output(kDegree.family, kDegree.index, std::move(out));
  ASSERT_TRUE(batch) << batch.error().fmt();
  const auto& schema = *(*batch)->schema();
  ASSERT_EQ(schema.num_fields(), 2);
  EXPECT_TRUE(schema.field(0)->type()->Equals(arrow::fixed_size_binary(16)));
  EXPECT_FALSE(schema.field(1)->nullable());
  EXPECT_EQ(schema.metadata()->Get("knotwright.algorithm").ValueOrDie(), "degree");
  EXPECT_EQ(schema.metadata()->Get("knotwright.verb").ValueOrDie(), "rank");
  EXPECT_EQ(schema.metadata()->Get("knotwright.algorithm_schema_version").ValueOrDie(), "1");
  ASSERT_EQ((*batch)->num_rows(), 3);
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*(*batch)->column(0));
  EXPECT_EQ(uuids.GetView(0)[15], 2);
  EXPECT_EQ(uuids.GetView(1)[15], 1);
}

// No rows is a valid result: both columns must still be there, so a reader meets the same shape as
// in a filled table.
TEST(AlgorithmOutputTest, EmptyRowsGiveTheFullSchema) {
  const auto batch = build_algorithm_output(kDegree.family, kDegree.index, empty_output(kDegree));
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)->num_rows(), 0);
  EXPECT_EQ((*batch)->num_columns(), 2);
}

TEST(AlgorithmOutputTest, ListsAndNullableColumns) {
  const auto mst = find_id(AlgorithmFamily::kAnalyze, "minimum_spanning_tree");
  const auto shape = algorithm_output_columns(mst);
  AlgorithmOutput out = empty_output(mst);
  AlgorithmRow row;
  for (const auto& column : shape.columns) {
    // Nullability is tested before the kind, so a nullable column gets a null whatever it holds.
    // The single null counted in weight below comes from here.
    if (column.nullable) {
      row.emplace_back(std::monostate{});
    } else if (column.kind == OutputColumnKind::kUuid) {
      row.emplace_back(uuid(1));
    } else {
      GTEST_SKIP() << "unexpected column kind in the spanning tree schema";
    }
  }
  out.rows.push_back(row);
  const auto batch = build_algorithm_output(mst.family, mst.index, std::move(out));
  ASSERT_TRUE(batch) << batch.error().fmt();
  EXPECT_EQ((*batch)->column((*batch)->schema()->GetFieldIndex("weight"))->null_count(), 1);
}

TEST(AlgorithmOutputTest, RefusalsNameTheFirstFault) {
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    AlgorithmOutput output;
    std::string error;
  };
  AlgorithmOutput flag_differs = empty_output(kDegree);
  flag_differs.schema.family_flag = false;
  AlgorithmOutput wrong_family = empty_output(kDegree);
  wrong_family.schema = algorithm_output_columns({AlgorithmFamily::kCluster, 0});
  // Row numbers in the messages start at zero: three good rows come before the one with three
  // values, hence row 3. In the last case both cells are wrong, a string for the UUID and a NaN
  // score, and the error names node_uuid, so the left column is reported first.
  const std::vector<Case> cases = {
      {"schema flag", flag_differs, "handler returned a non-canonical logical schema"},
      {"other schema", wrong_family, "handler returned a non-canonical logical schema"},
      {"row width",
       {{{uuid(1), 1.0}, {uuid(1), 1.0}, {uuid(1), 1.0}, {uuid(1), 1.0, 2.0}},
        algorithm_output_columns(kDegree)},
       "row 3 has 3 values but schema requires 2"},
      {"null score", {{{uuid(1), std::monostate{}}}, algorithm_output_columns(kDegree)},
       "field score requires Float64, received Null"},
      {"int for float", {{{uuid(1), int64_t{1}}}, algorithm_output_columns(kDegree)},
       "field score requires Float64, received Int64"},
      {"nan", {{{uuid(1), nan}}, algorithm_output_columns(kDegree)},
       "field score contains a non-finite Float64"},
      {"infinity", {{{uuid(1), inf}}, algorithm_output_columns(kDegree)},
       "field score contains a non-finite Float64"},
      {"left column first", {{{std::string("x"), nan}}, algorithm_output_columns(kDegree)},
       "field node_uuid requires FixedSizeBinary(16), received Utf8"},
  };
  for (const auto& c : cases) {
    const auto batch = build_algorithm_output(kDegree.family, kDegree.index, c.output);
    // Ends the test at a case that was accepted, as there is no error to read then.
    ASSERT_FALSE(batch) << c.name;
    EXPECT_EQ(batch.error().fmt(), "C++ algorithm execution failed: invalid algorithm output: " +
                                       c.error)
        << c.name;
  }
}

TEST(AlgorithmOutputTest, UnsignedColumnRefusesSignedValues) {
  const auto dfs = find_id(AlgorithmFamily::kPaths, "dfs");
  const auto shape = algorithm_output_columns(dfs);
  AlgorithmRow row;
  std::string depth_name;
  for (const auto& column : shape.columns) {
    switch (column.kind) {
      case OutputColumnKind::kUuid: row.emplace_back(uuid(1)); break;
      case OutputColumnKind::kUnsignedCount:
        // The value 1 would fit an unsigned column; the signed type alone is what gets refused.
        row.emplace_back(int64_t{1});
        if (depth_name.empty()) depth_name = column.name;
        break;
      default: row.emplace_back(std::monostate{});
    }
  }
  // Without a count column the row would hold no signed value and the refusal below would have no
  // cause.
  ASSERT_FALSE(depth_name.empty());
  const auto batch = build_algorithm_output(dfs.family, dfs.index, {{row}, shape});
  ASSERT_FALSE(batch);
  EXPECT_NE(batch.error().message().find("requires UInt64, received Int64"), std::string::npos)
      << batch.error().message();
}

TEST(AlgorithmOutputTest, EmbeddingListsMustBeFinite) {
  const auto node2vec = find_id(AlgorithmFamily::kAnalyze, "node2vec");
  const auto shape = algorithm_output_columns(node2vec);
  for (const bool finite : {true, false}) {
    AlgorithmRow row;
    for (const auto& column : shape.columns) {
      if (column.kind == OutputColumnKind::kVector) {
        // One bad element is enough: {1.0, -0.0} passes, {1.0, infinity} does not.
        row.emplace_back(std::vector<float>{1.0F, finite ? -0.0F : INFINITY});
      } else if (column.kind == OutputColumnKind::kUuid) {
        row.emplace_back(uuid(1));
      } else {
        row.emplace_back(std::monostate{});
      }
    }
    const auto batch = build_algorithm_output(node2vec.family, node2vec.index, {{row}, shape});
    EXPECT_EQ(batch.has_value(), finite);
    if (!finite) {
      EXPECT_NE(batch.error().message().find("contains a non-finite Float32"), std::string::npos);
    } else {
      // The list is taken to be the last column; the type check below guards the cast to ListType
      // that follows it.
      const auto& type = *(*batch)->schema()->field(static_cast<int>(shape.columns.size()) - 1)->type();
      ASSERT_EQ(type.id(), arrow::Type::LIST);
      EXPECT_EQ(static_cast<const arrow::ListType&>(type).value_field()->name(), "item");
    }
  }
}

}  // namespace
}  // namespace kw::algorithms
