/*
 * Reads one parameter map through the typed accessors, then runs Arrow batches through
 * check_result_schema. The first test looks at values, at absent optionals and at error texts. The
 * second pairs two descriptors with varied column sets in batches of zero rows, so the verdict
 * rests on the schema alone.
 */
#include "invocation/descriptor_parameters.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

namespace kw::invocation::descriptor_parameters_test {
namespace {

TEST(DescriptorParametersTest, AccessorsTellAbsentFromMistyped) {
  const DescriptorParameters p = {{"k", std::string("ten")},
                                  {"directed", true},
                                  {"label", std::string("P")},
                                  {"sizes", U64List{{25, 10}}}};
  // An absent optional parameter is a success that holds nullopt, while a present one of another
  // kind, such as k with text below, is an error.
  EXPECT_EQ(*descriptor_optional_u64(p, "seed"), std::nullopt);
  EXPECT_EQ(descriptor_optional_u64(p, "k").error().message(),
            "invalid invocation descriptor: parameter k must be u64");
  // A required parameter that is missing gives the same kind of text as a mistyped one: the empty
  // map yields "must be bool".
  EXPECT_EQ(descriptor_required_bool({}, "directed").error().message(),
            "invalid invocation descriptor: parameter directed must be bool");
  EXPECT_TRUE(*descriptor_required_bool(p, "directed"));
  EXPECT_EQ(*descriptor_required_utf8(p, "label"), "P");
  EXPECT_EQ(*descriptor_required_u64_list(p, "sizes"), (std::vector<uint64_t>{25, 10}));
  // Integers are not converted: a u64_list is refused as an f64_list although 25 and 10 would fit
  // in doubles.
  EXPECT_EQ(descriptor_required_f64_list(p, "sizes").error().message(),
            "invalid invocation descriptor: parameter sizes must be f64_list");
  EXPECT_EQ(*descriptor_optional_uuid_list(p, "terminal_uuids"), std::nullopt);
  EXPECT_EQ(descriptor_error_code(descriptor_required_f64(p, "label").error()),
            "KW_DESCRIPTOR_INVALID");
}

TEST(DescriptorParametersTest, ResultSchemaCheck) {
  const AlgorithmId degree = *parse_algorithm(AlgorithmFamily::kRank, "degree");
  InvocationDescriptor rank;
  rank.verb = degree.family;
  rank.algorithm = degree.index;
  const AlgorithmId embedding = *parse_algorithm(AlgorithmFamily::kAnalyze, "node2vec");
  InvocationDescriptor node2vec;
  node2vec.verb = embedding.family;
  node2vec.algorithm = embedding.index;
  // The last argument of arrow::field is nullability. Leaving it out, as the name column below
  // does, makes the field nullable.
  const auto uuid = arrow::field("node_uuid", arrow::fixed_size_binary(16), false);
  struct Case {
    std::string name;
    const InvocationDescriptor* descriptor;
    arrow::FieldVector fields;
    bool passes;
  };
  // Order and extra columns do not matter, but item type and nullability do. An embedding may be a
  // variable or a fixed-size list as long as its items are float32.
  const std::vector<Case> cases = {
      {"exact", &rank, {uuid, arrow::field("score", arrow::float64(), false)}, true},
      {"extra column, other order",
       &rank,
       {arrow::field("name", arrow::utf8()), arrow::field("score", arrow::float64(), false), uuid},
       true},
      {"float32 score", &rank, {uuid, arrow::field("score", arrow::float32(), false)}, false},
      {"nullable score", &rank, {uuid, arrow::field("score", arrow::float64(), true)}, false},
      {"missing score", &rank, {uuid}, false},
      {"list embedding",
       &node2vec,
       {uuid, arrow::field("embedding", arrow::list(arrow::float32()), false)},
       true},
      {"fixed-size list embedding",
       &node2vec,
       {uuid, arrow::field("embedding", arrow::fixed_size_list(arrow::float32(), 4), false)},
       true},
      {"float64 embedding",
       &node2vec,
       {uuid, arrow::field("embedding", arrow::list(arrow::float64()), false)},
       false},
  };
  for (const auto& c : cases) {
    arrow::ArrayVector columns;
    for (const auto& f : c.fields) {
      // Arrays of length 0 hold no nulls, so they also suit the fields declared non-nullable.
      columns.push_back(arrow::MakeArrayOfNull(f->type(), 0).ValueOrDie());
    }
    auto batch = arrow::RecordBatch::Make(arrow::schema(c.fields), 0, columns);
    const auto checked = check_result_schema(*c.descriptor, batch);
    EXPECT_EQ(checked.has_value(), c.passes) << c.name;
    if (!checked) {
      EXPECT_EQ(descriptor_error_code(checked.error()), "KW_SCHEMA_MISMATCH");
      EXPECT_EQ(checked.error().message(),
                "algorithm result schema does not match the invocation descriptor");
    }
  }
}

}  // namespace
}  // namespace kw::invocation::descriptor_parameters_test
