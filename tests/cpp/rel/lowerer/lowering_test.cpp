/*
 * Lowers hand-built graph plans to relational plans and checks the resulting rows, schemas,
 * explain text, variable bindings and error messages. Tests on LoweringTest start from the
 * workspace its SetUp writes, build operators with helpers such as node_scan and hop, and pass
 * them to lower_graph_plan, or to lower_plan and lower_op_range when the bindings map or the input
 * row matters. Row checks go mainly through rows_of, which executes a plan with and without the
 * optimizer. The lowerer records node shapes while it lowers, so a test that reads them must ask
 * the same object afterwards. The LowererState tests at the end need no files.
 */
#include <gtest/gtest.h>

#include "lowering_fixture.h"
#include "ir/runtime_catalog.h"
#include "ontology/compile.h"
#include "ontology/ontology_handle.h"
#include "plan/expand_nodes.h"
#include "rel/lowerer/lowering_steps.h"
#include "rel/lowerer/write_helpers.h"
#include "rel/values/user_values.h"

namespace kw::rel::testing::lowering_test {
namespace {

using relational::testing::run;
using relational::testing::run_unoptimized;

// Carries operators only. An operator that holds an ExprId needs the expressions of the plan whose
// push_expr made that id, so tests with expressions keep that plan and pass its exprs along.
ir::GraphPlan plan_of(std::vector<ir::GraphOp> ops) {
  ir::GraphPlan p;
  for (auto& op : ops) p.push_op(std::move(op));
  return p;
}

// Without a label the type stays unset and the scan covers all nodes. With one, it also works as a
// filter when the variable is already bound.
ir::GraphOp node_scan(uint32_t var, std::optional<uint32_t> label = std::nullopt) {
  ir::GraphOp::NodeScan s{v(var), std::nullopt};
  if (label) s.ty = t(*label);
  return s;
}

// Rows of a plan, checked to be the same with and without the optimizer.
std::vector<std::string> rows_of(const relational::LogicalPlan& plan) {
  auto optimized = run(plan);
  auto plain = run_unoptimized(plan);
  // The streamed text is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(optimized.has_value()) << optimized.error().to_string() << "\n"
                                     << plan.display_indent_schema();
  EXPECT_TRUE(plain.has_value()) << plain.error().to_string();
  // The checks above are EXPECTs and do not return, so this guard keeps the dereferences below
  // from touching a failed result.
  if (!optimized || !plain) return {};
  // The two executions may deliver rows in different orders, so they are compared sorted. The
  // caller still gets the unsorted rows and must sort before relying on positions.
  EXPECT_EQ(relational::testing::sorted(*optimized), relational::testing::sorted(*plain));
  return *optimized;
}

// googletest creates a new fixture object for each test, so every test has its own dir_ and a
// newly written workspace. Files that a test adds under root() must be in place before it lowers a
// plan that should see them.
class LoweringTest : public ::testing::Test {
 protected:
  void SetUp() override { write_workspace(dir_.path()); }
  const std::filesystem::path& root() const { return dir_.path(); }

  TempDir dir_;
};

TEST_F(LoweringTest, ScansAndJoinExpansionsReadTheWorkspace) {
  struct Case {
    const char* name;
    std::vector<ir::GraphOp> ops;
    size_t rows;
  };
  // The counts follow from the data. Two fresh scans give 6 * 6 = 36 rows. Two Person nodes times
  // three KNOWS edges give 6, and times one LIKES edge give 2. The undirected hop sees edges 10,
  // 11 and 12 from both ends and loop 13 once, so 3 * 2 + 1 = 7. Returning to the source leaves
  // only the loop, and a Person destination leaves only edge 12, 1 to 4.
  const std::vector<Case> cases = {
      {"no operator is one empty row", {}, 1},
      {"label test reads type_ids", {node_scan(0, 2)}, 2},
      {"labelled scan", {node_scan(0, kPerson)}, 2},
      {"two fresh scans multiply", {node_scan(0), node_scan(1)}, 36},
      {"rescan of a bound node only filters", {node_scan(0), node_scan(0, kPerson)}, 2},
      {"edge scan of a named type", {ir::GraphOp::EdgeScan{v(0), t(kKnows)}}, 3},
      {"edge scan of a type without a name matches nothing",
       {ir::GraphOp::EdgeScan{v(0), t(kUnnamed)}},
       0},
      {"edge scan keeps the rows before it",
       {node_scan(0, kPerson), ir::GraphOp::EdgeScan{v(1), t(kKnows)}}, 6},
      {"typed edge scan keeps the rows before it",
       {node_scan(0, kPerson), ir::GraphOp::TypedEdgeScan{v(1), t(kLikes)}}, 2},
      {"outgoing hop", {node_scan(0), hop(0, 1, 2, std::nullopt)}, 4},
      {"incoming hop", {node_scan(0), hop(0, 1, 2, std::nullopt, ir::Direction::kIn)}, 4},
      {"undirected hop sees a loop once",
       {node_scan(0), hop(0, 1, 2, std::nullopt, ir::Direction::kUndirected)},
       7},
      {"typed hop", {node_scan(0), hop(0, 1, 2, kKnows)}, 3},
      {"hop back to the bound source", {node_scan(0), hop(0, 1, 0, std::nullopt)}, 1},
      {"hop to a bound destination",
       {node_scan(0), node_scan(2, kPerson), hop(0, 1, 2, std::nullopt)},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lowerer lowerer = workspace_lowerer(root());
    // Makes hops lower to joins. Without it a plain named hop becomes an extension node, as
    // HopFormChoice checks, and this table would no longer cover the join form.
    lowerer.join_expansion = true;
    auto plan = lower_graph_plan(lowerer, plan_of(c.ops));
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(rows_of(*plan).size(), c.rows) << plan->display_indent_schema();
  }
}

TEST_F(LoweringTest, NodePropertiesAreAttachedOnce) {
  Lowerer lowerer = workspace_lowerer(root());
  // The second scan meets a variable that is already bound, so it may filter again but must not
  // attach the property columns a second time.
  auto plan = lower_graph_plan(lowerer, plan_of({node_scan(0, kPerson), node_scan(0, kPerson)}));
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const auto& schema = *plan->schema();
  EXPECT_TRUE(schema.index_of("var_0", "name").has_value());
  // Counts matching columns by adding booleans. Both the topology and Person.parquet have a
  // created_at, and only the topology's may appear.
  size_t created = 0;
  for (size_t i = 0; i < schema.size(); ++i) created += schema.field_name(i) == "created_at";
  EXPECT_EQ(created, 1u) << "a property named like a topology field is never attached";
  // Sorted so that the two rows have fixed places and can be checked by index.
  auto rows = relational::testing::sorted(rows_of(*plan));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("Ann"), std::string::npos);
  EXPECT_NE(rows[1].find("Dan"), std::string::npos);
  // The shape lists what the scan attached: the label's table, then "_untyped".
  EXPECT_EQ(lowerer.node_shapes().at(v(0)), (std::vector<std::string>{"name", "age"}));
}

TEST_F(LoweringTest, AnUnlabelledScanReadsEveryLabelsTableInEveryMode) {
  // Under an ontology a node's properties sit in its label's table: a scan that names no label
  // reads them there as it reads "_untyped".
  for (const auto mode :
       {ir::OntologyMode::kExploratory, ir::OntologyMode::kAdvisory, ir::OntologyMode::kStrict}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Lowerer lowerer = workspace_lowerer(root(), false, mode);
    auto plan = lower_graph_plan(lowerer, plan_of({node_scan(0)}));
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    const auto& schema = *plan->schema();
    // Both columns must be there although the scan names no label: name comes from Person.parquet
    // and age from _untyped.parquet.
    ASSERT_TRUE(schema.index_of("var_0", "name") && schema.index_of("var_0", "age"))
        << plan->display_indent_schema();
    const auto rows = rows_of(*plan);
    // Attaching property tables must neither drop nor repeat nodes. Four of the six nodes have no
    // row in Person.parquet and must still come out.
    EXPECT_EQ(rows.size(), 6u);
    for (const char* name : {"Ann", "Dan"}) {
      // Exactly one row per name shows that a property lands on its own node: Ann on node 1 and
      // Dan on node 4.
      EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                              [&](const std::string& row) {
                                return row.find(name) != std::string::npos;
                              }),
                1)
          << name;
    }
    EXPECT_EQ(lowerer.node_shapes().at(v(0)), (std::vector<std::string>{"name", "age"}));
  }
}

TEST_F(LoweringTest, EdgePropertiesComeFromTheTableOfTheirOwnType) {
  // Both tables hold a row for every edge; each edge must take its own type's weight.
  for (const auto& [rel, base] : std::vector<std::pair<std::string, double>>{{"KNOWS", 1},
                                                                            {"LIKES", 100}}) {
    auto schema = arrow::schema({arrow::field("edge_uuid", arrow::fixed_size_binary(16), false),
                                 arrow::field("weight", arrow::float64(), true),
                                 arrow::field("src_id", arrow::uint64(), true)});
    // Weight is base + edge id, so the value tells which table it came from. For edge 12 the KNOWS
    // file holds 13 and the LIKES file 112.
    arrow::DoubleBuilder weights;
    arrow::UInt64Builder src;
    for (uint64_t e = 10; e <= 13; ++e) {
      ASSERT_TRUE(weights.Append(base + static_cast<double>(e)).ok());
      // 999 is no node of the graph. The column exists only to clash with the edge's own src_id.
      ASSERT_TRUE(src.Append(999).ok());
    }
    auto batch = arrow::RecordBatch::Make(
        schema, 4,
        {storage::testing::uuid_array({10, 11, 12, 13}), weights.Finish().ValueOrDie(),
         src.Finish().ValueOrDie()});
    const auto file = root() / "edge_properties" / (rel + ".parquet");
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(storage::write_parquet_layout(file, schema, {batch}, 16).has_value());
  }
  Lowerer lowerer = workspace_lowerer(root());
  lowerer.join_expansion = true;
  // The hop has no type, so both property tables can apply. Its edge is variable 2 and its far
  // node variable 3, hence the var_2 qualifier in the checks below.
  auto plan = lower_graph_plan(lowerer, plan_of({node_scan(0), hop(0, 2, 3, std::nullopt)}));
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const auto& schema = *plan->schema();
  const auto weight = schema.index_of("var_2", "weight");
  ASSERT_TRUE(weight.has_value()) << plan->display_indent_schema();
  size_t src_ids = 0;
  for (size_t i = 0; i < schema.size(); ++i) {
    // The qualifier is tested too, so that only columns belonging to the edge are counted.
    src_ids += schema.at(i).qualifier == "var_2" && schema.field_name(i) == "src_id";
  }
  EXPECT_EQ(src_ids, 1u) << "a property named like an edge column is not attached";
  EXPECT_TRUE(plan->display_indent_schema().find("var_2__eprops_1") != std::string::npos);

  // Collects batches instead of calling rows_of, because the check needs typed column values and
  // not row text.
  relational::SessionContext session;
  auto batches = session.collect(*plan);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  std::vector<std::pair<uint64_t, double>> seen;
  const auto edge_id = *schema.index_of("var_2", "edge_id");
  for (const auto& b : *batches) {
    // static_pointer_cast does not check the type, so these lines rely on edge_id being uint64 and
    // weight being float64. A change of either column type must be followed here.
    auto ids = std::static_pointer_cast<arrow::UInt64Array>(b->column(static_cast<int>(edge_id)));
    auto ws = std::static_pointer_cast<arrow::DoubleArray>(b->column(static_cast<int>(*weight)));
    for (int64_t r = 0; r < b->num_rows(); ++r) seen.emplace_back(ids->Value(r), ws->Value(r));
  }
  // Rows may be split over several batches and come in any order, so the pairs are sorted by edge
  // id before the comparison.
  std::sort(seen.begin(), seen.end());
  // KNOWS edges take 1 + id, so 10 gives 11, 11 gives 12 and 13 gives 14. The LIKES edge 12 takes
  // 100 + 12 = 112. A value from the wrong table would differ by 99.
  const std::vector<std::pair<uint64_t, double>> expected = {
      {10, 11}, {11, 12}, {12, 112}, {13, 14}};
  EXPECT_EQ(seen, expected);
}

TEST_F(LoweringTest, EdgePropertyOfMixedKindsAcrossTypesReadsEachValue) {
  // KNOWS holds `w` as an integer, LIKES as a text, and only KNOWS holds `k`.
  auto knows = arrow::schema({arrow::field("edge_uuid", arrow::fixed_size_binary(16), false),
                              arrow::field("w", arrow::int64(), true),
                              arrow::field("k", arrow::int64(), true)});
  arrow::Int64Builder ws;
  ASSERT_TRUE(ws.AppendValues({1, 2, 3}).ok());
  auto w_values = ws.Finish().ValueOrDie();
  // The same array fills w and k, so for a KNOWS edge both must read the same number: 1 for edge
  // 10, 2 for edge 11 and 3 for edge 13.
  auto knows_batch = arrow::RecordBatch::Make(
      knows, 3, {storage::testing::uuid_array({10, 11, 13}), w_values, w_values});
  auto likes = arrow::schema({arrow::field("edge_uuid", arrow::fixed_size_binary(16), false),
                              arrow::field("w", arrow::utf8(), true)});
  auto likes_batch = arrow::RecordBatch::Make(
      likes, 1, {storage::testing::uuid_array({12}), storage::testing::utf8_array({"x"})});
  std::filesystem::create_directories(root() / "edge_properties");
  ASSERT_TRUE(storage::write_parquet_layout(root() / "edge_properties" / "KNOWS.parquet", knows,
                                            {knows_batch}, 16)
                  .has_value());
  ASSERT_TRUE(storage::write_parquet_layout(root() / "edge_properties" / "LIKES.parquet", likes,
                                            {likes_batch}, 16)
                  .has_value());
  Lowerer lowerer = workspace_lowerer(root());
  lowerer.join_expansion = true;
  auto plan = lower_graph_plan(lowerer, plan_of({node_scan(0), hop(0, 2, 3, std::nullopt)}));
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const auto& schema = *plan->schema();
  const auto edge_id = schema.index_of("var_2", "edge_id");
  const auto w = schema.index_of("var_2", "w");
  const auto k = schema.index_of("var_2", "k");
  // One w column has to serve both types, although one file stores integers and the other text.
  // The column k must exist even though LIKES has none.
  ASSERT_TRUE(edge_id && w && k) << plan->display_indent_schema();
  relational::SessionContext session;
  auto batches = session.collect(*plan);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  std::vector<std::string> seen;
  for (const auto& b : *batches) {
    auto ids = std::static_pointer_cast<arrow::UInt64Array>(b->column(static_cast<int>(*edge_id)));
    // w mixes kinds, so it is converted to user values before printing. Each value then shows its
    // own kind, integer or string. k has a single kind and is printed as it is.
    auto plain_w = to_user_values(b->column(static_cast<int>(*w))).ValueOrDie();
    auto ks = b->column(static_cast<int>(*k));
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      seen.push_back(std::to_string(ids->Value(r)) + " " +
                     plain_w->GetScalar(r).ValueOrDie()->ToString() + " " +
                     ks->GetScalar(r).ValueOrDie()->ToString());
    }
  }
  // Sorting as text agrees with sorting by edge id here because all four ids have two digits.
  std::sort(seen.begin(), seen.end());
  // Edge 12 is the LIKES edge: its w stays the text x and its k is null, since no LIKES row could
  // supply one.
  const std::vector<std::string> expected = {
      "10 union{int: int64 = 1} 1", "11 union{int: int64 = 2} 2",
      "12 union{string: string = x} null", "13 union{int: int64 = 3} 3"};
  EXPECT_EQ(seen, expected);
}

TEST_F(LoweringTest, NamesThatAreNoFileStemsReadNoFile) {
  // Files a name that escapes its directory would reach.
  for (const char* key : {"node_uuid", "edge_uuid"}) {
    auto schema = arrow::schema({arrow::field(key, arrow::fixed_size_binary(16), false),
                                 arrow::field("secret", arrow::utf8(), true)});
    auto batch = arrow::RecordBatch::Make(schema, 1, {storage::testing::uuid_array({1}),
                                                      storage::testing::utf8_array({"x"})});
    // One file per kind of table. From properties/ the name ../leak leads to leak.parquet in the
    // root, and from edge_properties/ the name ../eleak leads to eleak.parquet there.
    const std::string file = std::string(key) == "node_uuid" ? "leak.parquet" : "eleak.parquet";
    ASSERT_TRUE(storage::write_parquet_layout(root() / file, schema, {batch}, 16).has_value());
  }
  Lowerer lowerer = workspace_lowerer(root());
  // No node has label 3, because label ids are n % 3, so rows would prove nothing. The test looks
  // at the schema, where a file that was read would show its secret column.
  lowerer.label_names[3] = "../leak";
  lowerer.relation_type_names[5] = "../eleak";
  auto plan = lower_graph_plan(lowerer, plan_of({node_scan(0, 3), hop(0, 1, 2, 5)}));
  // Such a name is not an error. The lowering succeeds and goes on without that property table,
  // and age is still attached from _untyped.parquet.
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const auto& schema = *plan->schema();
  for (size_t i = 0; i < schema.size(); ++i) EXPECT_NE(schema.field_name(i), "secret");
  EXPECT_EQ(lowerer.node_shapes().at(v(0)), std::vector<std::string>{"age"});
}

TEST_F(LoweringTest, ExplainLinesOfGraphNodes) {
  auto with_rules = [&] {
    Lowerer l = workspace_lowerer(root());
    // Each rule wraps the plan made so far, so the last rule listed ends up on top. That is why
    // the expected lines show symmetric before transitive.
    l.inference_rules[kKnows] = {{"transitive:KNOWS", "conservative_min"},
                                 {"symmetric:KNOWS", "conservative_min"}};
    return l;
  };
  struct Case {
    const char* name;
    std::vector<ir::GraphOp> ops;
    std::vector<std::string> lines;  // in plan order, top first
  };
  // The text shows a missing type as rel=* and a missing upper bound as hops=1..*. A hop of 0 to 1
  // counts as variable-length because its minimum is not 1. In the optional match, keys=1 stands
  // for var_0, the one variable that both sides bind.
  const std::vector<Case> cases = {
      {"typed hop",
       {node_scan(0), hop(0, 1, 2, kKnows)},
       {"Expand: rel=KNOWS, dir=->, edge=var_1"}},
      {"untyped undirected hop",
       {node_scan(0), hop(0, 1, 2, std::nullopt, ir::Direction::kUndirected)},
       {"Expand: rel=*, dir=--, edge=var_1"}},
      {"variable-length hop with its rules",
       {node_scan(0), hop(0, 1, 2, kKnows, ir::Direction::kIn, 1, std::nullopt)},
       {"OntologyInfer: rel=KNOWS rule_id=symmetric:KNOWS",
        "OntologyInfer: rel=KNOWS rule_id=transitive:KNOWS",
        "VarLenExpand: rel=KNOWS, hops=1..*, dir=<-, edge=var_1"}},
      {"zero to one hop is variable-length",
       {node_scan(0), hop(0, 1, 2, std::nullopt, ir::Direction::kOut, 0, 1)},
       {"VarLenExpand: rel=*, hops=0..1, dir=->, edge=var_1"}},
      {"optional match",
       {node_scan(0), ir::GraphOp::Optional{ir::Box<ir::GraphPlan>(
                          plan_of({node_scan(0), hop(0, 1, 2, kKnows)}))}},
       {"OptionalMatch: keys=1", "Expand: rel=KNOWS, dir=->, edge=var_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lowerer lowerer = with_rules();
    auto plan = lower_graph_plan(lowerer, plan_of(c.ops));
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    const std::string text = plan->display_indent_schema();
    // Each search starts where the previous match ended, so the lines must appear in the given
    // order. Other plan lines may stand between them.
    size_t at = 0;
    for (const auto& line : c.lines) {
      const size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << text;
      at = found + line.size();
    }
  }
}

// A hop becomes an extension node only if join expansion is off, a directory is set and its type
// has a name. Each later case breaks one of these conditions and must fall back to the join form.
TEST_F(LoweringTest, HopFormChoice) {
  struct Case {
    const char* name;
    bool join_expansion;
    bool with_dir;
    std::optional<uint32_t> rel;
    bool expects_node;
  };
  const std::vector<Case> cases = {
      {"plain typed hop", false, true, kKnows, true},
      {"join expansion requested", true, true, kKnows, false},
      {"no project directory", false, false, kKnows, false},
      {"type without a name", false, true, kUnnamed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lowerer lowerer = c.with_dir ? workspace_lowerer(root()) : Lowerer::make(nullptr, nullptr);
    // Replaces the map for both kinds of lowerer. The one without a directory starts without these
    // names, and its case should differ from the first by the directory alone.
    lowerer.relation_type_names = {{kKnows, "KNOWS"}};
    lowerer.join_expansion = c.join_expansion;
    VarNames bindings;
    auto plan = lower_plan(lowerer, plan_of({node_scan(0), hop(0, 1, 2, c.rel)}).ops, {}, bindings);
    if (!plan) {
      // A typed join hop without a name reaches the typed edge scan, which refuses it.
      EXPECT_FALSE(c.expects_node);
      EXPECT_NE(plan.error().message().find("TypedEdgeScan: TypeId(99)"), std::string::npos);
      continue;
    }
    // The hop is the last operator, so its node is the root of the plan. as returns null when the
    // root is of another kind.
    EXPECT_EQ(plan->as<relational::Extension>() != nullptr, c.expects_node)
        << plan->display_indent_schema();
    // Both forms must bind the edge and the far node under the same names, so that later operators
    // need not know which form was chosen.
    EXPECT_EQ(bindings.at(v(1)), "var_1");
    EXPECT_EQ(bindings.at(v(2)), "var_2");
  }
}

TEST_F(LoweringTest, ExpandNodeSchemaInAdvisoryModeHasNoTypeName) {
  // join_expansion is left off, so the schema checked here is the one the expand node declares,
  // not one that results from joins.
  Lowerer lowerer = workspace_lowerer(root(), false, ir::OntologyMode::kAdvisory);
  auto plan = lower_graph_plan(lowerer, plan_of({node_scan(0), hop(0, 1, 2, kKnows)}));
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->schema()->index_of("var_1", "rel_type_name").has_value());
  EXPECT_TRUE(plan->schema()->index_of("var_1", "edge_uuid").has_value());
  EXPECT_TRUE(plan->schema()->index_of("var_2", "type_ids").has_value());
}

TEST_F(LoweringTest, ErrorsStopTheLoweringAndKeepEarlierBindings) {
  Lowerer lowerer = workspace_lowerer(root());
  VarNames bindings;
  // Variable 9 is bound nowhere, so the third operator fails. The two scans before it have bound
  // variables 0 and 1, and the two after it must not run, which gives the size of 2 checked below.
  auto ops = plan_of({node_scan(0), node_scan(1), ir::GraphOp::RelationshipUnique{v(9), {}},
                      node_scan(2), node_scan(3)})
                 .ops;
  auto plan = lower_plan(lowerer, ops, {}, bindings);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind(), KwError::Kind::kPlan);
  EXPECT_EQ(plan.error().message(), "unbound variable: its value is not held here");
  EXPECT_EQ(bindings.size(), 2u);
  EXPECT_FALSE(bindings.contains(v(2)));

  struct Case {
    ir::GraphOp op;
    std::string message;
  };
  // Only the start of each message is compared, because the first one goes on with a description
  // of the operator.
  const std::vector<Case> refused = {
      {ir::GraphOp::LimitParam{"n"},
       "unsupported expression: operator not yet lowered (deferred to #577+): "},
      {ir::GraphOp::Union{false, {plan_of({node_scan(0)})}},
       "unsupported expression: UNION requires at least two branch plans"},
      {hop(0, 1, 2, kUnnamed, ir::Direction::kOut, 1, std::nullopt),
       "unsupported expression: VarLenExpand: TypeId(99) has no known relation name; ontology "
       "may be incomplete or stale"},
  };
  for (const auto& c : refused) {
    // Variable 0 is bound by hand, so the hop finds its source without a scan and fails for the
    // intended reason.
    VarNames b{{v(0), "var_0"}};
    auto r = lower_plan(Lowerer::make(nullptr, nullptr), std::vector<ir::GraphOp>{c.op}, {}, b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message);
  }
  // The missing name is reported before the missing directory.
  VarNames b{{v(0), "var_0"}};
  Lowerer bare = Lowerer::make(nullptr, nullptr);
  bare.relation_type_names = {{kKnows, "KNOWS"}};
  // A range of 2 to 3 hops is variable-length, which has no join form to fall back on and
  // therefore needs the directory. The type has a name here, so the missing directory is the first
  // thing to report.
  const std::vector<ir::GraphOp> two_to_three = {hop(0, 1, 2, kKnows, ir::Direction::kOut, 2, 3)};
  auto no_dir = lower_plan(bare, two_to_three, {}, b);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message(),
            "unsupported expression: variable-length expand requires a project directory; lower "
            "via new_for_writes or new_with_dir");
}

TEST_F(LoweringTest, OpRangeStartsFromTheCallersRow) {
  Lowerer lowerer = workspace_lowerer(root());
  // Stands for a row the caller already holds: one column x under the qualifier var_9.
  auto schema = *relational::PlanSchema::make({{"var_9", arrow::field("x", arrow::int64(), true)}});
  VarNames bindings;
  // With no operators the result is just the caller's row, and its schema must come back
  // unchanged.
  auto empty = lower_op_range(lowerer, {}, {}, bindings, schema, nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->schema()->equals(*schema));
  const std::vector<ir::GraphOp> scan = {node_scan(0, kPerson)};
  auto scanned = lower_op_range(lowerer, scan, {}, bindings, schema, nullptr);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  EXPECT_EQ(scanned->schema()->field_name(0), "x") << "the scan is joined after the caller's row";
  // The caller's row counts as one row, so joining it to the two Person nodes gives 1 * 2 = 2.
  EXPECT_EQ(rows_of(*scanned).size(), 2u);
}

TEST_F(LoweringTest, NodeBoundByUuidAloneGainsItsIdentity) {
  Lowerer lowerer = workspace_lowerer(root());
  // The variable is bound, but its row carries only the uuid. The scan has to look up the other
  // topology columns and the properties through it.
  auto schema = *relational::PlanSchema::make(
      {{"var_0", arrow::field("node_uuid", arrow::fixed_size_binary(16), true)}});
  VarNames bindings{{v(0), "var_0"}};
  const std::vector<ir::GraphOp> rescan = {node_scan(0, kPerson)};
  auto plan = lower_op_range(lowerer, rescan, {}, bindings, schema, nullptr);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  for (const char* name : {"node_id", "type_id", "type_ids", "name"}) {
    EXPECT_TRUE(plan->schema()->index_of("var_0", name).has_value()) << name;
  }
  // No bound rows are passed, so nothing gives var_0 the uuid of an existing node. An empty result
  // shows that the lookup drops such a row and does not keep it with nulls.
  EXPECT_TRUE(rows_of(*plan).empty()) << "a row whose node_uuid is no node is dropped";
}

TEST_F(LoweringTest, BoundRowsJoinTheTopologyOfARangeScan) {
  // Id 40 lies outside the workspace's 1 to 6, so the extra node cannot coincide with one on disk.
  auto extra = storage::testing::node_batch(storage::topology_node_schema(), {40});
  auto empty = storage::testing::node_batch(storage::topology_node_schema(), {});
  struct Case {
    const char* name;
    bool with_dir;
    std::shared_ptr<arrow::RecordBatch> rows;
    size_t expected;
  };
  // Six stored nodes plus the extra one make 7. Without a directory only the extra node is left,
  // and an empty batch leaves the stored 6.
  const std::vector<Case> cases = {
      {"topology and the extra node", true, extra, 7},
      {"no directory: the extra node alone", false, extra, 1},
      {"no extra rows are ignored", true, empty, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lowerer lowerer = c.with_dir ? workspace_lowerer(root()) : Lowerer::make(nullptr, nullptr);
    VarNames bindings;
    auto plan = lower_op_range(lowerer, std::vector<ir::GraphOp>{node_scan(0)}, {}, bindings,
                               relational::PlanSchema::empty(), c.rows);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(rows_of(*plan).size(), c.expected);
  }
}

TEST_F(LoweringTest, ProcedureCallsKeepTheRowsMatchingTheirArguments) {
  using Lit = ir::LiteralValue;
  // Each table row lists the argument values first and the output last. The types of a and b
  // differ in letter case, and both spellings must be accepted.
  ir::ProcedureDefinition proc{"p",
                               {{"a", "INTEGER", false}, {"b", "integer", true}},
                               {{"out", "STRING", true}},
                               {{Lit::Int{1}, Lit::Int{2}, Lit::Str{"x"}},
                                {Lit::Int{1}, Lit::Int{3}, Lit::Str{"y"}},
                                {Lit::Int{1}, Lit::Null{}, Lit::Str{"z"}}}};
  struct Case {
    const char* name;
    Lit b;
    std::vector<std::string> rows;
  };
  // The argument a is 1 in every call and every table row, so b alone selects the row. A null
  // argument must match the row with a null b, unlike ordinary SQL equality, where null equals
  // nothing.
  const std::vector<Case> cases = {
      {"equal arguments", Lit::Int{2}, {"x"}},
      {"nulls equal nulls", Lit::Null{}, {"z"}},
      {"no matching row", Lit::Int{9}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ir::GraphPlan p;
    // The Call holds expression ids, so the literals are pushed into p first and p.exprs is passed
    // to lower_plan with the operators.
    const auto a = p.push_expr(ir::IrExpr::Literal{Lit::Int{1}});
    const auto b = p.push_expr(ir::IrExpr::Literal{c.b});
    p.push_op(ir::GraphOp::Call{proc, {a, b}, {ir::ProcedureYield{"out", "o", v(4)}}});
    VarNames bindings;
    auto plan = lower_plan(Lowerer::make(nullptr, nullptr), p.ops, p.exprs, bindings);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->schema()->field_name(0), "o");
    // Compared without sorting, since no case expects more than one row.
    EXPECT_EQ(rows_of(*plan), c.rows);
    // A yielded column is bound under its alias o, not under a name of the form var_4 as scanned
    // nodes are.
    EXPECT_EQ(bindings.at(v(4)), "o");
  }
}

TEST_F(LoweringTest, ExistsAndPatternPredicates) {
  auto exists = [](std::vector<ir::GraphOp> child, bool negated) {
    return ir::GraphOp::Exists{ir::Box<ir::GraphPlan>(plan_of(std::move(child))), negated};
  };
  // Variable 0 is also bound by the outer scan, which is what correlates the pattern. The lambdas
  // build a new plan for each use, because the cases take the plans apart.
  auto knows_from_0 = [] { return plan_of({node_scan(0), hop(0, 1, 2, kKnows)}); };
  auto likes_from_0 = [] { return plan_of({node_scan(0), hop(0, 3, 4, kLikes)}); };
  struct Case {
    const char* name;
    ir::GraphOp op;
    size_t rows;
  };
  // KNOWS edges start at nodes 1, 2 and 5, so the correlated pattern keeps 3 nodes and its
  // negation keeps 3, 4 and 6. LIKES starts only at node 1, which KNOWS already covers, so the OR
  // gives the same counts and node 1 must not appear twice. An uncorrelated pattern keeps all 6
  // rows or none: label 2 matches nodes 2 and 5, while label 99 matches nothing and empties its
  // product.
  const std::vector<Case> cases = {
      {"uncorrelated pattern with matches", exists({node_scan(5, 2)}, false), 6},
      {"uncorrelated pattern without matches",
       exists({node_scan(5, 0), node_scan(6, kUnnamed)}, false),
       0},
      {"negated uncorrelated pattern with matches", exists({node_scan(5, 2)}, true), 0},
      {"correlated pattern", exists(knows_from_0().ops, false), 3},
      {"negated correlated pattern", exists(knows_from_0().ops, true), 3},
      {"OR of two patterns",
       exists({ir::GraphOp::Union{false, {knows_from_0(), likes_from_0()}}}, false), 3},
      {"negated OR of two patterns",
       exists({ir::GraphOp::Union{false, {knows_from_0(), likes_from_0()}}}, true), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lowerer lowerer = workspace_lowerer(root());
    lowerer.join_expansion = true;
    VarNames bindings;
    auto plan = lower_plan(lowerer, plan_of({node_scan(0), c.op}).ops, {}, bindings);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // The outer node's topology columns and the properties of every table: name, age.
    EXPECT_EQ(plan->schema()->size(), 8u) << "only the outer columns remain";
    EXPECT_EQ(rows_of(*plan).size(), c.rows) << plan->display_indent_schema();
    // Variables bound inside the pattern must not leak out, so only the outer node remains.
    EXPECT_EQ(bindings.size(), 1u);
  }
}

TEST_F(LoweringTest, OrPatternsMustCorrelateAlike) {
  Lowerer lowerer = workspace_lowerer(root());
  lowerer.join_expansion = true;
  // Both patterns have the same form, but the first hangs on variable 0 and the second on variable
  // 3. The third binds only variable 8, which the outer plan does not know.
  auto alt_a = plan_of({node_scan(0), hop(0, 1, 2, kKnows)});
  auto alt_b = plan_of({node_scan(3), hop(3, 1, 2, kKnows)});
  auto alt_none = plan_of({node_scan(8)});
  struct Case {
    std::vector<ir::GraphPlan> alternatives;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{alt_a, alt_b},
       "unsupported expression: OR pattern predicates must correlate on the same bound variables"},
      {{alt_a, alt_none},
       "unsupported expression: pattern predicate must share at least one bound variable"},
  };
  for (const auto& c : cases) {
    VarNames bindings;
    auto child = plan_of({ir::GraphOp::Union{false, c.alternatives}});
    // Both variable 0 and variable 3 are bound outside, so each of the first two alternatives
    // would correlate alone. The first case fails only because they do so on different variables.
    auto ops = plan_of({node_scan(0), node_scan(3),
                        ir::GraphOp::Exists{ir::Box<ir::GraphPlan>(std::move(child)), false}})
                   .ops;
    auto plan = lower_plan(lowerer, ops, {}, bindings);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), c.message);
  }
}

TEST_F(LoweringTest, UnionAndProcedureRows) {
  auto person_branch = [] { return plan_of({node_scan(0, kPerson)}); };
  // The last member lists the rows: {{}} is one row without values, while {} in the next
  // definition is no row at all.
  ir::ProcedureDefinition no_columns_one_row{"p", {}, {}, {{}}};
  ir::ProcedureDefinition no_columns_no_rows{"p", {}, {}, {}};
  struct Case {
    const char* name;
    std::vector<ir::GraphOp> ops;
    size_t rows;
  };
  // Both branches return the same two Person nodes, so UNION leaves 2 rows and UNION ALL 2 + 2 =
  // 4. A call multiplies the input by its matching rows: 6 * 1 = 6 for the single empty row and 6
  // * 0 = 0 for none.
  const std::vector<Case> cases = {
      {"union removes repeated rows",
       {ir::GraphOp::Union{false, {person_branch(), person_branch()}}},
       2},
      {"union all keeps them", {ir::GraphOp::Union{true, {person_branch(), person_branch()}}}, 4},
      {"procedure without columns and one row keeps every row",
       {node_scan(0), ir::GraphOp::Call{no_columns_one_row, {}, {}}}, 6},
      {"procedure without rows removes every row",
       {node_scan(0), ir::GraphOp::Call{no_columns_no_rows, {}, {}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lowerer lowerer = workspace_lowerer(root());
    VarNames bindings;
    auto plan = lower_plan(lowerer, plan_of(c.ops).ops, {}, bindings);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(rows_of(*plan).size(), c.rows) << plan->display_indent_schema();
  }
}

TEST_F(LoweringTest, WithPassesEntitiesUnderNewVariables) {
  Lowerer lowerer = workspace_lowerer(root());
  ir::GraphPlan p;
  p.push_op(node_scan(0, kPerson));
  const ir::ExprId ref = p.push_expr(ir::IrExpr::VarRef{v(0)});
  // The item projects the whole node held by variable 0 and binds it to variable 5 under the alias
  // m.
  p.push_op(ir::GraphOp::With{{ir::ProjectItem{ref, "m", v(5)}}, false, std::nullopt});
  VarNames bindings;
  auto plan = lower_plan(lowerer, p.ops, p.exprs, bindings);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // WITH replaces the scope: variable 0 is gone, and the entity's qualifier comes from the new
  // variable number, not from the alias.
  EXPECT_EQ(bindings, (VarNames{{v(5), "var_5"}}));
  const auto& schema = *plan->schema();
  // Every column of the node moves to the new qualifier. One left under var_0 would belong to a
  // variable that is no longer bound.
  for (size_t i = 0; i < schema.size(); ++i) EXPECT_EQ(*schema.at(i).qualifier, "var_5");
  EXPECT_TRUE(schema.index_of("var_5", "name").has_value());
  // The property list has to follow the node to its new variable, because later steps look it up
  // by variable.
  EXPECT_EQ(lowerer.node_shapes().at(v(5)), lowerer.node_shapes().at(v(0)));
  EXPECT_EQ(rows_of(*plan).size(), 2u);

  // An unbound variable fails and leaves the bindings alone.
  ir::GraphPlan bad;
  const ir::ExprId missing = bad.push_expr(ir::IrExpr::VarRef{v(7)});
  bad.push_op(ir::GraphOp::With{{ir::ProjectItem{missing, "x", v(8)}}, false, std::nullopt});
  VarNames kept{{v(1), "var_1"}};
  auto failed = lower_plan(lowerer, bad.ops, bad.exprs, kept);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "unbound variable: its value is not held here");
  EXPECT_EQ(kept, (VarNames{{v(1), "var_1"}}));
}

TEST_F(LoweringTest, AggregateItemsNeedTheirArguments) {
  struct Case {
    ir::AggFunc func;
    bool with_arg;
    std::string message;
  };
  // The last case supplies the value argument, so it passes the first check and stops at the
  // missing percentile. The others stop at the missing value.
  const std::vector<Case> cases = {
      {ir::AggFunc::kSum, false, "SUM requires an argument"},
      {ir::AggFunc::kCountDistinct, false, "COUNT DISTINCT requires an argument"},
      {ir::AggFunc::kCollectDistinct, false, "COLLECT requires an argument"},
      {ir::AggFunc::kPercentileDisc, false, "percentileDisc requires a value argument"},
      {ir::AggFunc::kPercentileCont, true, "percentileCont requires a percentile argument"},
  };
  for (const auto& c : cases) {
    ir::GraphPlan p;
    p.push_op(node_scan(0));
    ir::AggExpr agg;
    agg.func = c.func;
    agg.alias = "a";
    if (c.with_arg) agg.arg = p.push_expr(ir::IrExpr::Literal{ir::LiteralValue::Int{1}});
    p.push_op(ir::GraphOp::Aggregate{{}, {}, {}, {agg}});
    // Variable 3 belongs to the caller. An aggregation that succeeds would narrow the scope, so
    // finding it afterwards shows that the bindings are changed only on success.
    VarNames bindings{{v(3), "var_3"}};
    auto plan = lower_plan(workspace_lowerer(root()), p.ops, p.exprs, bindings);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), "unsupported expression: " + c.message);
    EXPECT_TRUE(bindings.contains(v(3))) << "a failed aggregation leaves the bindings";
  }
}

// ---- writes

ir::GraphOp::Create create_node(ir::GraphPlan& p, uint32_t var,
                                std::vector<std::pair<std::string, ir::LiteralValue>> props) {
  // The property values and the map go into the caller's plan, so the returned operator is valid
  // only together with that plan's exprs.
  ir::IrExpr::MapLiteral map;
  for (auto& [k, value] : props) {
    map.entries.emplace_back(k, p.push_expr(ir::IrExpr::Literal{value}));
  }
  // The node gets one label with a name and one without, so tests can check how the lowering
  // treats each.
  ir::CreateNodeSpec spec{v(var), {t(kPerson), t(kUnnamed)}, p.push_expr(map), false};
  return ir::GraphOp::Create{ir::CreatePattern{{spec}, {}}};
}

TEST_F(LoweringTest, WritesNeedATargetAndBoundEntities) {
  ir::GraphPlan p;
  // All operators share this plan's expressions, so p.exprs can be passed in every case below.
  const ir::ExprId one = p.push_expr(ir::IrExpr::Literal{ir::LiteralValue::Int{1}});
  const auto create = create_node(p, 3, {{"name", ir::LiteralValue::Str{"Ann"}}});
  const ir::GraphOp set =
      ir::GraphOp::Set{{ir::SetPropItem{v(1), ir::PropId{0}, "w", one}}, {}, {}};
  const ir::GraphOp set_map = ir::GraphOp::Set{{}, {ir::SetMapItem{}}, {}};
  const ir::GraphOp remove =
      ir::GraphOp::Remove{{ir::RemovePropItem{v(1), ir::PropId{0}, "w"}}, {}};
  const ir::GraphOp remove_label = ir::GraphOp::Remove{{}, {ir::LabelItem{}}};
  const ir::GraphOp del = ir::GraphOp::Delete{{v(4)}, {}, false};
  struct Case {
    const char* name;
    bool for_writes;
    std::vector<ir::GraphOp> ops;
    std::string message;
  };
  const std::string unbound_tail =
      " has no node_uuid/edge_uuid column in the input — it must be bound by a preceding MATCH";
  // The set map case has no write target either but expects the driver message, so that check must
  // come before the one for the target. In the two unbound cases the scan binds variable 0, while
  // the write names variable 4 or 1.
  const std::vector<Case> cases = {
      {"create", false, {create}, "CREATE requires a write target; lower via new_for_writes"},
      {"set", false, {node_scan(1), set}, "SET requires a write target; lower via new_for_writes"},
      {"remove", false, {node_scan(1), remove},
       "REMOVE requires a write target; lower via new_for_writes"},
      {"delete", false, {node_scan(4), del},
       "DELETE requires a write target; lower via new_for_writes"},
      {"set map", false, {node_scan(1), set_map},
       "SET map and label assignments execute through the statement driver"},
      {"remove label", true, {node_scan(1), remove_label},
       "REMOVE label assignments execute through the statement driver"},
      {"delete unbound", true, {node_scan(0), del}, "DELETE target `d`" + unbound_tail},
      {"set unbound", true, {node_scan(0), set}, "SET target `n`" + unbound_tail},
      {"set on an untyped edge", true, {node_scan(0), hop(0, 1, 2, kKnows), set},
       "SET on an edge requires a known relation type (e.g. `-[r:KNOWS]->`); an untyped edge "
       "write is not yet supported (follow-up to #791)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lowerer lowerer = workspace_lowerer(root(), c.for_writes, ir::OntologyMode::kAdvisory);
    // These names appear in the messages as `n` and `d`. They are the names a user wrote, not the
    // internal var_1 and var_4.
    lowerer.variable_names = {{v(1), "n"}, {v(4), "d"}};
    VarNames bindings;
    auto ops = c.ops;
    auto plan = lower_plan(lowerer, ops, p.exprs, bindings);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), "unsupported expression: " + c.message);
  }
}

TEST_F(LoweringTest, WriteNodesFromWholePlans) {
  ir::GraphPlan p;
  const auto create = create_node(p, 3, {{"name", ir::LiteralValue::Str{"Ann"}}});
  struct Case {
    const char* name;
    std::vector<ir::GraphOp> ops;
    std::string line;
  };
  // display() gives the line of the root alone, so a match also shows that the write node is on
  // top of the plan.
  const std::vector<Case> cases = {
      {"create", {create}, "GraphCreate: nodes=1, edges=0"},
      {"detach delete",
       {node_scan(4), ir::GraphOp::Delete{{v(4)}, {}, true}},
       "GraphDelete: targets=1, detach=true"},
      {"delete of a relationship",
       {ir::GraphOp::EdgeScan{v(4), std::nullopt}, ir::GraphOp::Delete{{v(4)}, {}, false}},
       "GraphDelete: targets=1, detach=false"},
      {"remove",
       {node_scan(1), ir::GraphOp::Remove{{ir::RemovePropItem{v(1), ir::PropId{0}, "w"}}, {}}},
       "GraphRemove: targets=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lowerer lowerer = workspace_lowerer(root(), true);
    VarNames bindings;
    auto plan = lower_plan(lowerer, c.ops, p.exprs, bindings);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->display(), c.line);
  }
  // The summary CREATE keeps bindings; the one followed by more operators emits rows.
  Lowerer lowerer = workspace_lowerer(root(), true);
  VarNames bindings;
  auto summary = lower_plan(lowerer, std::vector<ir::GraphOp>{create}, p.exprs, bindings);
  ASSERT_TRUE(summary.has_value());
  const auto* node =
      dynamic_cast<const plan::GraphCreateNode*>(summary->as<relational::Extension>()->node.get());
  ASSERT_NE(node, nullptr);
  // The ids keep both labels, but only a label with a known name contributes to label_names. The
  // two lists can differ in length and must not be paired by index.
  EXPECT_EQ(node->nodes[0].label_ids, (std::vector<uint32_t>{kPerson, kUnnamed}));
  EXPECT_EQ(node->nodes[0].label_names, (std::vector<std::string>{"Person"}));
  // As the last operator, CREATE produces a summary and no node rows, so variable 3 must not look
  // bound.
  EXPECT_TRUE(bindings.empty());

  // Any operator after the CREATE, here a LIMIT, makes it emit the created node and bind variable
  // 3.
  const std::vector<ir::GraphOp> followed = {create, ir::GraphOp::Limit{1}};
  auto emitting = lower_plan(lowerer, followed, p.exprs, bindings);
  ASSERT_TRUE(emitting.has_value()) << emitting.error().message();
  const auto& schema = *emitting->schema();
  // The five columns are the created node's identity columns followed by its property. age is not
  // among them, since the node takes only the properties named in the CREATE.
  ASSERT_EQ(schema.size(), 5u);
  EXPECT_EQ(schema.field_name(3), "type_ids");
  EXPECT_TRUE(schema.index_of("var_3", "name").has_value());
  EXPECT_EQ(bindings.at(v(3)), "var_3");
  EXPECT_EQ(lowerer.node_shapes().at(v(3)), std::vector<std::string>{"name"});
}

TEST_F(LoweringTest, CreatePropertiesAreChecked) {
  using Lit = ir::LiteralValue;
  const Lit map = Lit::Map{{{"a", Lit::Int{1}}}};
  // The map sits two lists deep, so a check that looked only at the direct elements would miss it.
  const Lit nested = Lit::List{{Lit::List{{map}}}};
  struct Case {
    const char* name;
    std::pair<std::string, Lit> prop;
    bool followed;
    std::string message;  // empty: lowers
  };
  // A property called node_id clashes only when the created node is emitted, because then it would
  // share a qualifier with the topology column of that name. The summary form emits no such
  // column, so the same property lowers there.
  const std::vector<Case> cases = {
      {"map value", {"m", map}, false, "CREATE property `m` cannot store map values"},
      {"map deep in a list", {"m", nested}, false, "CREATE property `m` cannot store map values"},
      {"list of numbers", {"m", Lit::List{{Lit::Int{1}, Lit::Int{2}}}}, true, ""},
      {"reserved name on the emitting road", {"node_id", Lit::Int{1}}, true,
       "CREATE property `node_id` collides with a reserved node topology field"},
      {"reserved name on the summary road", {"node_id", Lit::Int{1}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ir::GraphPlan p;
    std::vector<ir::GraphOp> ops = {create_node(p, 3, {c.prop})};
    // The added LIMIT is what switches the CREATE from its summary form to the emitting one.
    if (c.followed) ops.push_back(ir::GraphOp::Limit{1});
    Lowerer lowerer = workspace_lowerer(root(), true);
    VarNames bindings;
    auto plan = lower_plan(lowerer, ops, p.exprs, bindings);
    if (c.message.empty()) {
      EXPECT_TRUE(plan.has_value()) << plan.error().message();
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message(), "unsupported expression: " + c.message);
      // The check must come before the variable is bound, so that a refused CREATE leaves nothing
      // behind.
      EXPECT_TRUE(bindings.empty());
    }
  }
}

TEST(LowererState, NamesAndRulesFromTheOntologyAndTheCatalog) {
  ontology::OntologyDoc doc{.ontology_id = "kg", .version = "1"};
  doc.entity_types = {{"A", false, std::nullopt}, {"B", false, std::nullopt}};
  const ontology::SemanticFlags transitive_symmetric{.transitive = true, .symmetric = true};
  // PART_OF carries both flags and should get two rules. NEXT carries none and should get no
  // entry.
  doc.relation_types = {{"PART_OF", "A", "A", std::nullopt, transitive_symmetric},
                        {"NEXT", "A", "B", std::nullopt, {}}};
  auto compiled = ontology::compile_ontology(doc);
  ASSERT_TRUE(compiled.has_value());
  auto handle = ontology::share_ontology_handle(std::move(*compiled));
  auto catalog = std::make_shared<StatementGraphCatalog>();
  catalog->relation_type_names = {{3, "SEEN"}};

  Lowerer lowerer = Lowerer::make(catalog, handle);
  // The ids are asked from the compiled ontology, so the test does not depend on how it numbers
  // its types.
  const uint32_t part_of = *handle->relation_type_id("PART_OF");
  const uint32_t next = *handle->relation_type_id("NEXT");
  EXPECT_EQ(lowerer.relation_type_names.at(part_of), "PART_OF");
  EXPECT_EQ(lowerer.relation_type_names.at(next), "NEXT");
  // A type from the runtime catalog is stored under its encoded id, not under the raw 3, which
  // keeps it apart from the ids the ontology assigns.
  EXPECT_EQ(lowerer.relation_type_names.at(ir::encode_runtime_relation_type_id(3)), "SEEN");
  EXPECT_EQ(lowerer.label_names.at(*handle->entity_type_id("B")), "B");
  using Rules = std::vector<std::pair<std::string, std::string>>;
  // The order matters: transitive comes first, and since each rule wraps the one before, the
  // explain text shows them the other way round.
  EXPECT_EQ(lowerer.inference_rules.at(part_of),
            (Rules{{"transitive:PART_OF", "conservative_min"},
                   {"symmetric:PART_OF", "conservative_min"}}));
  // A type without rules has no entry at all, not an empty one, so code reading this map must test
  // for the key before calling at.
  EXPECT_FALSE(lowerer.inference_rules.contains(next));
}

TEST(LowererState, NodeShapePropertiesStaySortedAndUnique) {
  Lowerer lowerer = Lowerer::make(nullptr, nullptr);
  // This function sorts and ignores repeats, so b, a, b becomes a, b. Shapes recorded by a scan
  // keep the order in which tables were attached, such as name before age.
  for (const char* name : {"b", "a", "b"}) record_node_shape_property(lowerer, v(1), name);
  EXPECT_EQ(lowerer.node_shapes().at(v(1)), (std::vector<std::string>{"a", "b"}));
}

TEST(LowererState, ExplainNeedsNoProjectDirectory) {
  auto text =
      lower_plan_for_explain(plan_of({node_scan(0), ir::GraphOp::Limit{0}}), nullptr, nullptr);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_NE(text->find("var_0"), std::string::npos) << *text;
}

}  // namespace
}  // namespace kw::rel::testing::lowering_test
