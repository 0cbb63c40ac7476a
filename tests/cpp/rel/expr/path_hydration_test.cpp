/*
 * Checks how node identities are turned into nodes with labels and properties read from Parquet
 * tables in a temporary directory. Graph writes the tables, path_node_hydration_settings derives
 * the output fields from a context pointing at them, and the resulting function is invoked
 * directly on arrays, without a query plan. Two tests cover a path given as a start node and its
 * relationships; the third covers single identities across several calls while files are replaced.
 */
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/temp_dir.h"
#include "rel/expr/lower_fixture.h"
#include "rel/expr/path_hydration.h"
#include "rel/functions/node_of_identity.h"
#include "relational/memory_budget.h"
#include "storage/catalog/parquet_io.h"

namespace kw::rel::path_hydration_test {
namespace {

// Each text is a JSON array holding one column, matched to the field at the same position. The row
// count comes from the first column, so there must be at least one field, and the columns must
// have equal lengths.
std::shared_ptr<arrow::RecordBatch> batch(const arrow::FieldVector& fields,
                                          const std::vector<std::string>& json) {
  arrow::ArrayVector columns;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto a = arrow::json::ArrayFromJSONString(fields[i]->type(), json[i]);
    EXPECT_TRUE(a.ok()) << a.status().ToString();
    columns.push_back(*a);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), columns[0]->length(), columns);
}

// Returns nothing because ASSERT_TRUE can only leave a void function; on failure it ends this
// helper, not the calling test.
void write(const std::filesystem::path& path, const std::shared_ptr<arrow::RecordBatch>& b) {
  std::filesystem::create_directories(path.parent_path());
  const std::vector<std::shared_ptr<arrow::RecordBatch>> batches{b};
  ASSERT_TRUE(storage::write_parquet_file(path, b->schema(), batches, 0).has_value());
}

const auto kUuid = arrow::fixed_size_binary(16);
// Each identity is 16 characters, the width of kUuid, and carries its own quotation marks so that
// it can be joined straight into JSON.
const std::string kA = "\"AAAAAAAAAAAAAAAA\"", kB = "\"BBBBBBBBBBBBBBBB\"",
                  kC = "\"CCCCCCCCCCCCCCCC\"", kD = "\"DDDDDDDDDDDDDDDD\"";

// A graph of A (labels 1 and 2), B (label 2), C (an id without a name) and properties of A and
// B in two tables; D is in no table.
struct Graph {
  config::testing::TempDir dir;
  Graph() {
    // type_ids lists all labels of a node. A's are stored as [2, 1], the reverse of the Admin,
    // Person order that the tests expect, so the stored order must not show through.
    write(dir.root() / "topology" / "nodes.parquet",
          batch({arrow::field("node_uuid", kUuid), arrow::field("type_id", arrow::uint32()),
                 arrow::field("type_ids", arrow::list(arrow::uint32()))},
                {"[" + kA + "," + kB + "," + kC + "]", "[1, 2, 9]", "[[2, 1], [2], [9]]"}));
    write(dir.root() / "properties" / "Admin.parquet",
          batch({arrow::field("node_uuid", kUuid), arrow::field("name", arrow::utf8())},
                {"[" + kA + "]", "[\"ann\"]"}));
    // A appears here too, with another name and a null age, so a test can tell which table
    // supplied a value.
    write(dir.root() / "properties" / "Person.parquet",
          batch({arrow::field("node_uuid", kUuid), arrow::field("name", arrow::utf8()),
                 arrow::field("age", arrow::int64())},
                {"[" + kA + "," + kB + "]", "[\"shadowed\", \"bob\"]", "[null, 7]"}));
  }
};

TEST(PathHydrationTest, NodesKeepAllTheirLabelsAndProperties) {
  Graph g;
  testing::IrBuilder b;
  LowerContext ctx(b.arena, b.vars);
  ctx.topology_dir = g.dir.root().string();
  ctx.label_names = {{1, "Admin"}, {2, "Person"}};
  const auto made = path_node_hydration_settings(ctx);
  ASSERT_TRUE(made.has_value());
  const auto& settings = *made;
  ASSERT_TRUE(settings.has_value());
  std::vector<std::string> names;
  for (const auto& f : settings->fields) names.push_back(f->name());
  // name occurs in both property tables but gives one field, and node_uuid and labels come ahead
  // of the properties.
  EXPECT_EQ(names, (std::vector<std::string>{"node_uuid", "labels", "name", "age"}));

  const auto f = path_nodes_function(*settings, hydrate_path_nodes);
  const auto rel =
      arrow::struct_({arrow::field("src_uuid", kUuid), arrow::field("dst_uuid", kUuid)});
  relational::ScalarFunctionArgs args;
  args.num_rows = 3;
  // Row 0 starts at A and has two relationships, row 1 has a null start, and row 2 starts at D
  // with an empty list, so its path is D alone.
  args.args = {
      *arrow::json::ArrayFromJSONString(kUuid, "[" + kA + ", null, " + kD + "]"),
      *arrow::json::ArrayFromJSONString(
          arrow::list(rel), "[[{\"src_uuid\": " + kA + ", \"dst_uuid\": " + kB +
                                "}, {\"src_uuid\": " + kC + ", \"dst_uuid\": " + kB +
                                "}], [], []]")};
  auto out = f->invoke(args);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const auto result = std::static_pointer_cast<arrow::ListArray>(out->make_array());
  // Slices out the nodes of one row and picks one of their fields; a name the struct lacks gives a
  // null pointer, which expect_field checks.
  auto field_of = [&](int64_t row, const std::string& name) {
    return std::static_pointer_cast<arrow::StructArray>(result->value_slice(row))
        ->GetFieldByName(name);
  };
  auto expect_field = [&](int64_t row, const std::string& name,
                          const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
    const auto expected = *arrow::json::ArrayFromJSONString(type, json);
    const auto actual = field_of(row, name);
    ASSERT_TRUE(actual != nullptr) << name;
    EXPECT_TRUE(actual->Equals(*expected)) << name << ": " << actual->ToString();
  };
  const auto labels = arrow::list(arrow::field("item", arrow::utf8(), true));
  // A, B, C: the second relationship is walked against its direction. A keeps both labels and
  // takes its name from the first table holding it.
  expect_field(0, "labels", labels, R"([["Admin", "Person"], ["Person"], []])");
  expect_field(0, "name", arrow::utf8(), R"(["ann", "bob", null])");
  expect_field(0, "age", arrow::int64(), "[null, 7, null]");
  EXPECT_FALSE(result->IsValid(1));
  // D is in no table, yet it still yields one node, with no labels and a null name, whereas the
  // null start in row 1 makes the whole list null.
  expect_field(2, "labels", labels, "[[]]");
  expect_field(2, "name", arrow::utf8(), "[null]");
}

TEST(PathHydrationTest, DisconnectedRelationshipFails) {
  Graph g;
  testing::IrBuilder b;
  LowerContext ctx(b.arena, b.vars);
  ctx.topology_dir = g.dir.root().string();
  const auto settings = path_node_hydration_settings(ctx);
  ASSERT_TRUE(settings.has_value() && settings->has_value());
  const auto f = path_nodes_function(**settings, hydrate_path_nodes);
  const auto rel =
      arrow::struct_({arrow::field("src_uuid", kUuid), arrow::field("dst_uuid", kUuid)});
  relational::ScalarFunctionArgs args;
  args.num_rows = 1;
  // The path starts at A but its only relationship joins B and C, so neither direction leads on
  // from A. The call fails as a whole, and the error counts relationships from 0.
  args.args = {*arrow::json::ArrayFromJSONString(kUuid, "[" + kA + "]"),
               *arrow::json::ArrayFromJSONString(
                   arrow::list(rel), "[[{\"src_uuid\": " + kB + ", \"dst_uuid\": " + kC + "}]]")};
  auto out = f->invoke(args);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "a path's nodes: relationship 0 does not meet the node before it");
}

// Replaced by rename, as the engine replaces its files.
void replace(const std::filesystem::path& path, const std::shared_ptr<arrow::RecordBatch>& b) {
  // The file is written in full beside its target, as Admin.parquet.new for instance, and then
  // renamed over it, so the target name passes from the old content to the new without a
  // half-written state.
  auto staged = path;
  staged += ".new";
  write(staged, b);
  std::filesystem::rename(staged, path);
}

// In one run of the statement, a call site's hydrator reads the node tables once for all its
// batches, and again once one of their files was replaced: what it kept never answers for a
// file that is gone.
TEST(PathHydrationTest, KeptTablesFollowReplacedFiles) {
  Graph g;
  testing::IrBuilder b;
  LowerContext ctx(b.arena, b.vars);
  ctx.topology_dir = g.dir.root().string();
  ctx.label_names = {{1, "Admin"}, {2, "Person"}};
  const auto settings = path_node_hydration_settings(ctx);
  ASSERT_TRUE(settings.has_value() && settings->has_value());
  // One function serves all the steps, so whatever its hydrator kept from earlier calls is still
  // there when the files change.
  const auto f = node_of_identity_function(**settings, kept_path_node_hydrator());
  const auto root = g.dir.root();
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string uuids;
    std::string labels;
    std::string names;
  };
  // Steps build on each other and must run in this order: adelaide from the third is still
  // expected in the fourth, where only the labels change. The second step asks for B before A, so
  // the output has to follow the input and not the table.
  const std::vector<Step> steps = {
      {"first batch", [] {}, "[" + kA + "," + kB + "," + kD + "]",
       R"([["Admin", "Person"], ["Person"], []])", R"(["ann", "bob", null])"},
      {"next batch, other rows", [] {}, "[" + kB + "," + kA + "]",
       R"([["Person"], ["Admin", "Person"]])", R"(["bob", "ann"])"},
      {"a property table replaced",
       [&] {
         replace(root / "properties" / "Admin.parquet",
                 batch({arrow::field("node_uuid", kUuid), arrow::field("name", arrow::utf8())},
                       {"[" + kA + "]", "[\"adelaide\"]"}));
       },
       "[" + kA + "," + kB + "]", R"([["Admin", "Person"], ["Person"]])",
       R"(["adelaide", "bob"])"},
      {"the node table replaced",
       [&] {
         replace(root / "topology" / "nodes.parquet",
                 batch({arrow::field("node_uuid", kUuid), arrow::field("type_id", arrow::uint32()),
                        arrow::field("type_ids", arrow::list(arrow::uint32()))},
                       {"[" + kA + "," + kB + "]", "[1, 2]", "[[1], [1, 2]]"}));
       },
       "[" + kA + "," + kB + "]", R"([["Admin"], ["Admin", "Person"]])",
       R"(["adelaide", "bob"])"},
  };
  const auto labels_type = arrow::list(arrow::field("item", arrow::utf8(), true));
  // Declared outside the loop, so that one scope stays open across all the calls and they count as
  // a single run.
  const relational::MemoryBudgetScope run(std::make_shared<relational::MemoryBudget>(1 << 30));
  for (const auto& step : steps) {
    // The files change before the call, so this very call has to answer from the new ones.
    step.change();
    relational::ScalarFunctionArgs args;
    args.args = {*arrow::json::ArrayFromJSONString(kUuid, step.uuids)};
    args.num_rows = args.args[0].length();
    auto out = f->invoke(args);
    ASSERT_TRUE(out.has_value()) << step.name << ": " << out.error().to_string();
    const auto nodes = std::static_pointer_cast<arrow::StructArray>(out->make_array());
    const auto labels = nodes->GetFieldByName("labels");
    const auto names = nodes->GetFieldByName("name");
    ASSERT_TRUE(labels != nullptr && names != nullptr) << step.name;
    EXPECT_TRUE(labels->Equals(*arrow::json::ArrayFromJSONString(labels_type, step.labels)))
        << step.name << ": " << labels->ToString();
    EXPECT_TRUE(names->Equals(*arrow::json::ArrayFromJSONString(arrow::utf8(), step.names)))
        << step.name << ": " << names->ToString();
  }
}

}  // namespace
}  // namespace kw::rel::path_hydration_test
