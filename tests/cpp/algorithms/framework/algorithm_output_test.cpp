/*
 * Exercises build_algorithm_output(), which turns a handler's AlgorithmOutput into an Arrow record
 * batch or refuses it with a message naming the fault. An output carries its schema plus either
 * rows of variant values or prebuilt Arrow columns, and both forms are tested against the schema
 * that algorithm_output_columns() gives for the algorithm. Most tests start from empty_output(),
 * which already has that schema, and then change the one thing under test. The helpers in the
 * middle build the Arrow arrays for the column form.
 */
#include "algorithms/framework/algorithm_output.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kw::algorithms::algorithm_output_test {
namespace {

constexpr AlgorithmId kDegree{AlgorithmFamily::kRank, 4};

// The parse result is dereferenced unchecked, so the name must be one that the family knows.
AlgorithmId find_id(AlgorithmFamily family, std::string_view name) {
  return *parse_algorithm(family, name);
}

// Only the last byte varies and the other fifteen stay zero, so a test can tell rows apart by
// reading byte 15 alone.
UuidBytes uuid(uint8_t last) {
  UuidBytes u{};
  u[15] = last;
  return u;
}

TEST(AlgorithmOutputTest, RankTableKeepsRowsAndCarriesMetadata) {
  AlgorithmOutput out = empty_output(kDegree);
  // The UUIDs are out of order and one row is repeated on purpose. Sorting would put uuid(1) first
  // and removing duplicates would leave two rows, but the batch must keep three, starting 2, 1.
  // Negative zero is finite and so is accepted.
  out.rows = {{uuid(2), 0.5}, {uuid(1), -0.0}, {uuid(2), 0.5}};
  const auto batch = build_algorithm_output(kDegree.family, kDegree.index, std::move(out));
  ASSERT_TRUE(batch) << batch.error().fmt();
  const auto& schema = *(*batch)->schema();
  ASSERT_EQ(schema.num_fields(), 2);
  EXPECT_TRUE(schema.field(0)->type()->Equals(arrow::fixed_size_binary(16)));
  EXPECT_FALSE(schema.field(1)->nullable());
  // The algorithm's identity travels in the schema metadata as strings, the version included.
  EXPECT_EQ(schema.metadata()->Get("knotwright.algorithm").ValueOrDie(), "degree");
  EXPECT_EQ(schema.metadata()->Get("knotwright.verb").ValueOrDie(), "rank");
  EXPECT_EQ(schema.metadata()->Get("knotwright.algorithm_schema_version").ValueOrDie(), "1");
  ASSERT_EQ((*batch)->num_rows(), 3);
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*(*batch)->column(0));
  EXPECT_EQ(uuids.GetView(0)[15], 2);
  EXPECT_EQ(uuids.GetView(1)[15], 1);
}

// No rows is a valid result: the batch still has both columns, so a reader finds the same schema
// whether or not there is data.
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
  // The row is derived from the schema instead of being spelled out. Nullability is tested first,
  // so a nullable UUID column gets a null as well, and only a required one gets a value.
  for (const auto& column : shape.columns) {
    if (column.nullable) {
      row.emplace_back(std::monostate{});
    } else if (column.kind == OutputColumnKind::kUuid) {
      row.emplace_back(uuid(1));
    } else {
      // Ends the test as skipped, since a required column of another kind has no sample value
      // here.
      GTEST_SKIP() << "unexpected column kind in the spanning tree schema";
    }
  }
  out.rows.push_back(row);
  const auto batch = build_algorithm_output(mst.family, mst.index, std::move(out));
  ASSERT_TRUE(batch) << batch.error().fmt();
  // The single row holds a null weight, hence a null count of 1. The column is looked up by name
  // because the test does not fix its position.
  EXPECT_EQ((*batch)->column((*batch)->schema()->GetFieldIndex("weight"))->null_count(), 1);
}

// Each case is refused with one exact message, which also settles which fault is reported when a
// row has several.
TEST(AlgorithmOutputTest, RefusalsNameTheFirstFault) {
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    AlgorithmOutput output;
    std::string error;
  };
  AlgorithmOutput flag_differs = empty_output(kDegree);
  // One differing flag is enough: the schema is compared as a whole, not just by its columns. Both
  // schema cases have no rows, so nothing but the schema can cause the refusal.
  flag_differs.schema.family_flag = false;
  AlgorithmOutput wrong_family = empty_output(kDegree);
  wrong_family.schema = algorithm_output_columns({AlgorithmFamily::kCluster, 0});
  // The braces fill rows first and then schema. Row numbers in messages count from zero, so the
  // fourth row, with three values, is "row 3". Values are not converted: an Int64 1 is refused for
  // a Float64 score. In the last case both cells are wrong, a string for the UUID and a NaN score,
  // and the message names node_uuid because columns are checked from the left.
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
    ASSERT_FALSE(batch) << c.name;
    // The two prefixes are common to these refusals, so the table holds only the part that
    // differs.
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
        // The value 1 would fit an unsigned column. It is refused because the type held by the
        // variant decides, not the number.
        row.emplace_back(int64_t{1});
        if (depth_name.empty()) depth_name = column.name;
        break;
      default: row.emplace_back(std::monostate{});
    }
  }
  // Makes sure the row really contains a signed value. Without an unsigned count column in the
  // schema there would be nothing for the builder to refuse.
  ASSERT_FALSE(depth_name.empty());
  const auto batch = build_algorithm_output(dfs.family, dfs.index, {{row}, shape});
  ASSERT_FALSE(batch);
  EXPECT_NE(batch.error().message().find("requires UInt64, received Int64"), std::string::npos)
      << batch.error().message();
}

TEST(AlgorithmOutputTest, EmbeddingListsMustBeFinite) {
  const auto node2vec = find_id(AlgorithmFamily::kAnalyze, "node2vec");
  const auto shape = algorithm_output_columns(node2vec);
  // The same row is built twice and differs in one list element: negative zero passes, infinity
  // does not.
  for (const bool finite : {true, false}) {
    AlgorithmRow row;
    for (const auto& column : shape.columns) {
      if (column.kind == OutputColumnKind::kVector) {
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
      // The vector column is expected to be the last one in the schema, hence size() - 1.
      const auto& type = *(*batch)->schema()->field(static_cast<int>(shape.columns.size()) - 1)->type();
      ASSERT_EQ(type.id(), arrow::Type::LIST);
      // The name of the list's child field is part of the schema that readers see, so it is pinned
      // apart from the LIST type.
      EXPECT_EQ(static_cast<const arrow::ListType&>(type).value_field()->name(), "item");
    }
  }
}

// Builds a 16-byte binary column with one UUID per entry of lasts. With null_first the first entry
// is replaced by a null and its number is ignored: ({7, 1, 2}, true) gives null, uuid(1), uuid(2).
std::shared_ptr<arrow::Array> uuid_array(const std::vector<uint8_t>& lasts,
                                         bool null_first = false) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (size_t i = 0; i < lasts.size(); ++i) {
    if (i == 0 && null_first) {
      EXPECT_TRUE(builder.AppendNull().ok());
    } else {
      // The pointer leads into a temporary that lives until the end of this full expression;
      // Append copies the 16 bytes before that.
      EXPECT_TRUE(builder.Append(uuid(lasts[i]).data()).ok());
    }
  }
  return builder.Finish().ValueOrDie();
}

// Works for builders that can be default-constructed and take a vector in AppendValues. The
// fixed-size binary builder needs its type up front, which is why uuid_array() is separate.
template <typename Builder, typename T>
std::shared_ptr<arrow::Array> array_of(const std::vector<T>& values) {
  Builder builder;
  EXPECT_TRUE(builder.AppendValues(values).ok());
  return builder.Finish().ValueOrDie();
}

// Fixing T to double lets callers pass a braced list, from which array_of() could not deduce T.
std::shared_ptr<arrow::Array> doubles(const std::vector<double>& values) {
  return array_of<arrow::DoubleBuilder>(values);
}

// A list of `items` split as `offsets` says, typed with the given item field.
std::shared_ptr<arrow::Array> uuid_lists(const std::vector<int32_t>& offsets,
                                         const std::shared_ptr<arrow::Array>& items,
                                         bool nullable_item = false) {
  // Offsets hold one entry more than there are lists: {0, 2} is one list of two items, and {0, 1,
  // 3} is a list of item 0 followed by a list of items 1 and 2. nullable_item changes only the
  // declared type and is independent of whether items contains a null.
  const auto type = arrow::list(arrow::field("item", arrow::fixed_size_binary(16), nullable_item));
  const auto offset_array = array_of<arrow::Int32Builder>(offsets);
  return arrow::ListArray::FromArrays(type, *offset_array, *items).ValueOrDie();
}

// Ready-made columns must be held to the same rules as rows. The first half compares the two forms
// of one result, the table then covers refusals and the list column that rows are not tested with
// here.
TEST(AlgorithmOutputTest, PrebuiltColumnsMeetTheRowChecks) {
  // The same two rows as rows and as columns give the same batch, metadata included.
  AlgorithmOutput as_rows = empty_output(kDegree);
  as_rows.rows = {{uuid(2), 0.5}, {uuid(1), -0.0}};
  AlgorithmOutput as_columns = empty_output(kDegree);
  as_columns.columns = {uuid_array({2, 1}), doubles({0.5, -0.0})};
  const auto want = build_algorithm_output(kDegree.family, kDegree.index, std::move(as_rows));
  const auto got = build_algorithm_output(kDegree.family, kDegree.index, std::move(as_columns));
  ASSERT_TRUE(want && got) << (got ? "" : got.error().fmt());
  EXPECT_TRUE((*got)->Equals(**want, /*check_metadata=*/true));

  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const AlgorithmId bfs{AlgorithmFamily::kPaths, 0};
  const auto strings = array_of<arrow::StringBuilder>(std::vector<std::string>{"x"});
  const std::vector<int64_t> ints64 = {1};
  const std::vector<int32_t> ints32 = {1};
  // Fills the four bfs columns with one row. The first three are valid, so the path column alone
  // decides the outcome.
  const auto one_path = [&](const std::shared_ptr<arrow::Array>& paths) {
    return std::vector<std::shared_ptr<arrow::Array>>{uuid_array({1}), uuid_array({2}),
                                                      doubles({1.0}), paths};
  };
  struct Case {
    std::string name;
    AlgorithmId id;
    std::vector<std::shared_ptr<arrow::Array>> columns;
    std::vector<AlgorithmRow> rows;
    std::string error;  // empty: accepted
  };
  // The first column sets the expected length, so two UUIDs beside one score make column 1 short.
  // Int32 has no output kind and is reported as an unknown type, while Int64 is named. Declared
  // nullability and real nulls are separate faults: a nullable item type is refused even with no
  // null inside, and a null is refused under a non-nullable type. In the last case Slice(1, 1)
  // keeps only the list of items 1 and 2, so the null at item 0 is out of reach and the batch is
  // accepted.
  const std::vector<Case> cases = {
      {"too few columns", kDegree, {uuid_array({1})}, {},
       "handler returned 1 columns but schema requires 2"},
      {"short column", kDegree, {uuid_array({1, 2}), doubles({1.0})}, {},
       "column 1 has 1 values but schema requires 2"},
      {"rows beside columns", kDegree, {uuid_array({1}), doubles({1.0})}, {{uuid(1), 1.0}},
       "handler returned both rows and columns"},
      {"int for float", kDegree, {uuid_array({1}), array_of<arrow::Int64Builder>(ints64)}, {},
       "field score requires Float64, received Int64"},
      {"type no kind names", kDegree, {uuid_array({1}), array_of<arrow::Int32Builder>(ints32)}, {},
       "field score requires Float64, received an unknown type"},
      {"null uuid", kDegree, {uuid_array({1, 2}, /*null_first=*/true), doubles({1.0, 2.0})}, {},
       "field node_uuid requires FixedSizeBinary(16), received Null"},
      {"nan", kDegree, {uuid_array({1}), doubles({nan})}, {},
       "field score contains a non-finite Float64"},
      {"left column first", kDegree, {strings, doubles({nan})}, {},
       "field node_uuid requires FixedSizeBinary(16), received Utf8"},
      {"path list", bfs, one_path(uuid_lists({0, 2}, uuid_array({1, 2}))), {}, ""},
      {"nullable path item", bfs, one_path(uuid_lists({0, 2}, uuid_array({1, 2}), true)), {},
       "field path requires List<FixedSizeBinary(16)>, received an unknown type"},
      {"null path item", bfs, one_path(uuid_lists({0, 2}, uuid_array({1, 2}, true))), {},
       "field path contains a null list item"},
      // Only the items the rows reach are read.
      {"null item outside the rows", bfs,
       one_path(uuid_lists({0, 1, 3}, uuid_array({7, 1, 2}, true))->Slice(1, 1)), {}, ""},
  };
  for (const auto& c : cases) {
    // Starts with the canonical schema, so a refusal comes from the columns or rows put in below.
    AlgorithmOutput output = empty_output(c.id);
    output.columns = c.columns;
    output.rows = c.rows;
    const auto batch = build_algorithm_output(c.id.family, c.id.index, std::move(output));
    if (c.error.empty()) {
      // The message, and with it the call to error(), is evaluated only when the expectation
      // fails.
      EXPECT_TRUE(batch) << c.name << ": " << batch.error().fmt();
      continue;
    }
    ASSERT_FALSE(batch) << c.name;
    EXPECT_EQ(batch.error().fmt(), "C++ algorithm execution failed: invalid algorithm output: " +
                                       c.error)
        << c.name;
  }
}

}  // namespace
}  // namespace kw::algorithms::algorithm_output_test
