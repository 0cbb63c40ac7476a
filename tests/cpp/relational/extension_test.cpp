/*
 * Adds custom nodes to the engine and checks that they survive optimizing, planning and execution
 * with the right rows. A logical TagNode tells the optimizer what may move below it, TagPlanner
 * turns it into a TagExec, and TagQueryPlanner brings that planner into a session. A second node,
 * WidenNode, takes part in column pruning by mapping its output positions to its input. Other
 * tests cover a failing optimizer rule, constant folding and the columns that scans keep. Most
 * checks compare the printed optimized plan first and then the collected rows.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "relational/functions/function.h"
#include "relational/physical/operators.h"
#include "relational/optimizer_pruning.h"

namespace kw::relational::extension_test {
namespace {

using testing::table;
using Rows = std::vector<std::string>;

// A pass-through node that appends a constant column "tag" under its own qualifier; it
// protects the tag from filter push-down (it does not exist below) and, when asked, accepts
// limits below it.
class TagNode final : public UserDefinedLogicalNode {
 public:
  // The tag field goes after all input fields, and TagExec appends its column in the same place;
  // the two orders must agree or values would land under the wrong field. The qualifier makes the
  // column addressable as "tag.tag".
  TagNode(LogicalPlan input, bool limit_ok) : input_(std::move(input)), limit_ok_(limit_ok) {
    auto fields = input_.schema()->fields();
    fields.push_back({"tag", arrow::field("tag", arrow::utf8(), false)});
    schema_ = *PlanSchema::make(std::move(fields));
  }
  std::string name() const override { return "Tag"; }
  std::vector<LogicalPlan> inputs() const override { return {input_}; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<Expr> expressions() const override { return {}; }
  std::string explain_line() const override { return "Tag: limit_ok=" + std::to_string(limit_ok_); }
  // Optimizer rules use this to put the node on top of a changed input. Going through the
  // constructor derives the schema again from the new input, and an empty input list keeps the
  // present one. The expressions can be ignored because expressions() returns none.
  RelResult<std::shared_ptr<const UserDefinedLogicalNode>> with_exprs_and_inputs(
      std::vector<Expr>, std::vector<LogicalPlan> inputs) const override {
    ++rebuilds;
    return std::make_shared<TagNode>(inputs.empty() ? input_ : inputs[0], limit_ok_);
  }
  // Filter terms that use these columns have to stay above the node. Terms on other columns may
  // sink below it, since the node passes its input rows through unchanged.
  std::vector<Column> prevent_predicate_push_down_columns() const override {
    return {Column("tag", "tag")};
  }
  bool supports_limit_pushdown() const override { return limit_ok_; }
  // Compares the flag and the whole input plan, so two nodes built separately from equal inputs
  // are equal. hash_value is made from the same two parts, which keeps equal nodes on equal
  // hashes; a new field that matters to equality belongs here too.
  bool equals(const UserDefinedLogicalNode& other) const override {
    const auto* o = dynamic_cast<const TagNode*>(&other);
    return o && o->limit_ok_ == limit_ok_ && o->input_ == input_;
  }
  size_t hash_value() const override { return input_.hash() * 3 + limit_ok_; }

  static inline int rebuilds = 0;

 private:
  LogicalPlan input_;
  bool limit_ok_;
  SchemaPtr schema_;
};

class TagExec final : public BaseExec {
 public:
  TagExec(ExecPlanPtr input, std::shared_ptr<arrow::Schema> schema)
      : BaseExec(std::move(schema), {std::move(input)}) {}
  std::string name() const override { return "TagExec"; }
  // Rebuilds the operator over a new child and keeps the schema, so the new child must produce the
  // same columns as the old one.
  RelResult<ExecPlanPtr> with_new_children(std::vector<ExecPlanPtr> children) const override {
    if (children.empty()) return rel_fail(EngineError::internal("TagExec needs one child"));
    return std::make_shared<TagExec>(children[0], schema());
  }
  // Opens the child stream once and wraps it in a stream that adds the tag to each batch as it is
  // pulled, without gathering the input first. Errors from the child are passed on by the macros.
  RelResult<StreamPtr> execute(size_t partition, TaskContextPtr context) const override {
    KW_TRY(check_single_partition(*this, partition));
    KW_ASSIGN_OR_RETURN(auto in, execute_stream(children_[0], context));
    // The lambda outlives this call and keeps its own share of the child stream, so the stream
    // lives as long as the batches are still being read.
    std::shared_ptr<RecordBatchStream> src(std::move(in));
    auto schema = this->schema();
    return StreamPtr(std::make_unique<FnStream>(schema, [src, schema]() -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
      KW_ASSIGN_OR_RETURN(auto b, src->next());
      // A null batch marks the end of the stream and has to be handed on before anything is read
      // from it.
      if (!b) return nullptr;
      auto cols = b->columns();
      // The new column needs exactly as many values as the batch has rows, and it goes last to
      // match the schema.
      cols.push_back(*arrow::MakeArrayFromScalar(arrow::StringScalar("t"), b->num_rows()));
      return arrow::RecordBatch::Make(schema, b->num_rows(), cols);
    }));
  }
  std::string explain_line(DisplayFormat) const override { return "TagExec"; }
};

class TagPlanner final : public ExtensionPlanner {
 public:
  // The answer has three forms: an empty optional when the node is of another type, so that it is
  // left for others to plan, an error when a TagNode arrives without a physical input, and
  // otherwise the finished operator.
  RelResult<std::optional<ExecPlanPtr>> plan_extension(const PhysicalPlanner&, const UserDefinedLogicalNode& node,
                                                       const std::vector<LogicalPlan>&,
                                                       const std::vector<ExecPlanPtr>& inputs,
                                                       const SessionState&) const override {
    if (!dynamic_cast<const TagNode*>(&node)) return std::nullopt;
    if (inputs.empty()) return rel_fail(EngineError::internal("Tag requires one physical input"));
    // The operator takes its schema from the logical node, so both plans describe the same
    // columns.
    return ExecPlanPtr(std::make_shared<TagExec>(inputs[0], node.schema()->to_arrow()));
  }
};

class TagQueryPlanner final : public QueryPlanner {
 public:
  // Uses the default planner for everything and adds TagPlanner for the one node type the default
  // cannot handle.
  RelResult<ExecPlanPtr> create_physical_plan(const LogicalPlan& plan, const SessionState& state) const override {
    return DefaultPhysicalPlanner({std::make_shared<TagPlanner>()}).create_physical_plan(plan, state);
  }
};

// Counts rewrites and reads a typed configuration extension.
struct Marker {
  int value = 0;
};
// Returns the plan untouched and records what configuration it was given. The recorded values are
// static, so the test can read them after the session has taken the rule.
class CountingRule final : public PhysicalOptimizerRule {
 public:
  std::string name() const override { return "counting"; }
  RelResult<ExecPlanPtr> optimize(ExecPlanPtr plan, const ConfigOptions& config) const override {
    // A missing extension is recorded as -1, which cannot be mistaken for the 7 that tag_session
    // stores.
    seen = config.extensions.get<Marker>() ? config.extensions.get<Marker>()->value : -1;
    batch = config.execution.batch_size;
    return plan;
  }
  static inline int seen = 0;
  static inline size_t batch = 0;
};

// Joins all the pieces in one session: the Marker extension, the planner that knows TagNode and
// the recording rule.
SessionContext tag_session() {
  ConfigOptions config;
  config.extensions.set(std::make_shared<Marker>(Marker{7}));
  return SessionContext(SessionStateBuilder()
                            .with_config(std::move(config))
                            .with_query_planner(std::make_shared<TagQueryPlanner>())
                            .with_physical_optimizer_rule(std::make_shared<CountingRule>())
                            .build());
}

LogicalPlan numbers() { return table("n", {{"x", arrow::int64(), "[1, 2, 3, 4, 5, 6]"}}, true); }

TEST(ExtensionTest, RoundTripsThroughOptimizerAndPlanner) {
  auto node = std::make_shared<TagNode>(numbers(), false);
  // The filter on x may go below the node; the one on the protected tag column may not.
  auto plan = LogicalPlanBuilder::extension(node)
                  .filter(and_(binary(col("n.x"), Operator::kGt, lit_i64(2)),
                               binary(col("tag.tag"), Operator::kEq, lit_str("t"))))
                  .project({col("n.x"), col("tag.tag")})
                  .build();
  ASSERT_TRUE(plan) << plan.error().to_string();
  auto ctx = tag_session();
  auto optimized = ctx.optimize(*plan);
  ASSERT_TRUE(optimized) << optimized.error().to_string();
  // The AND has been split. n.x > 2 sinks through the node to the scan, while the test on tag.tag
  // stays above it, because that column does not exist below.
  EXPECT_EQ(optimized->display_indent(),
            "Projection: n.x, tag.tag\n"
            "  Filter: tag.tag = Utf8(\"t\")\n"
            "    Tag: limit_ok=0\n"
            "      Filter: n.x > Int64(2)\n"
            "        TableScan: n");
  auto got = ctx.collect(*plan);
  ASSERT_TRUE(got) << got.error().to_string();
  // The filter on x drops 1 and 2, and each remaining row carries the constant tag.
  EXPECT_EQ(testing::rows(*got), Rows({"3|t", "4|t", "5|t", "6|t"}));
  EXPECT_EQ(CountingRule::seen, 7);
  EXPECT_EQ(CountingRule::batch, 8192u);
  // A second plan built the same way compares equal, so plan equality also works when a custom
  // node lies inside.
  EXPECT_EQ(*plan, *LogicalPlanBuilder::extension(node)
                        .filter(and_(binary(col("n.x"), Operator::kGt, lit_i64(2)),
                                     binary(col("tag.tag"), Operator::kEq, lit_str("t"))))
                        .project({col("n.x"), col("tag.tag")})
                        .build());

  // Without a planner for the node, planning names it.
  SessionContext plain;
  auto unplanned = plain.create_physical_plan(*plan);
  ASSERT_FALSE(unplanned);
  EXPECT_NE(unplanned.error().message().find("custom node to an execution plan: Tag"), std::string::npos);
}

TEST(ExtensionTest, LimitGoesBelowOnlyWhenTheNodeAllowsIt) {
  for (const bool ok : {false, true}) {
    // Skips one row and takes two.
    auto plan = LogicalPlanBuilder::extension(std::make_shared<TagNode>(numbers(), ok)).limit(1, 2).build();
    ASSERT_TRUE(plan);
    auto ctx = tag_session();
    auto optimized = ctx.optimize(*plan);
    ASSERT_TRUE(optimized);
    // Below the node the limit must keep skip plus fetch, 1 + 2 = 3 rows, and skip none, because
    // the skipping is still done above. Pushing skip=1 down as well would drop two rows in total.
    const bool pushed = optimized->display_indent().find("Tag: limit_ok=1\n    Limit: skip=0, fetch=3") !=
                        std::string::npos;
    EXPECT_EQ(pushed, ok) << optimized->display_indent();
    auto got = ctx.collect(*plan);
    ASSERT_TRUE(got);
    // The rows are the same in both rounds: pushing the limit down saves work but may not change
    // the answer.
    EXPECT_EQ(testing::rows(*got), Rows({"2|t", "3|t"}));
  }
}

TEST(ExtensionTest, OptimizerFailureIsReportedOrSkipped) {
  class Broken final : public OptimizerRule {
   public:
    std::string name() const override { return "broken"; }
    RelResult<LogicalPlan> rewrite(const LogicalPlan& plan, const ConfigOptions&) const override {
      // Replacing the single column x by a literal gives the plan another output schema, which the
      // optimizer must refuse.
      return make_projection(plan, {lit_i64(1)});  // changes the schema
    }
  };
  const auto plan = numbers();
  ConfigOptions config;
  Optimizer optimizer({std::make_shared<Broken>()});
  auto failed = optimizer.optimize(plan, config);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("Optimizer rule 'broken' failed"), std::string::npos);
  // With this flag the failed rewrite is dropped and optimizing goes on from the plan as it was
  // before the rule, so the result equals the input.
  config.skip_failed_rules = true;
  auto skipped = optimizer.optimize(plan, config);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, plan);
}

// Constant folding evaluates immutable calls once and keeps the output names.
TEST(ExtensionTest, ConstantFoldingKeepsNames) {
  // The constants stand in a projection and in a filter, since names matter in the first and not
  // in the second.
  auto plan = LogicalPlanBuilder(numbers())
                  .project({binary(lit_i64(2), Operator::kMultiply, lit_i64(3)),
                            *call_builtin("upper", {lit_str("a")}), col("x")})
                  .filter(binary(col("x"), Operator::kGt, binary(lit_i64(1), Operator::kPlus, lit_i64(3))))
                  .build();
  ASSERT_TRUE(plan);
  SessionContext ctx;
  auto optimized = ctx.optimize(*plan);
  ASSERT_TRUE(optimized) << optimized.error().to_string();
  // Folded projection expressions get an alias with their old text, so 2 * 3 becomes 6 but is
  // still called "Int64(2) * Int64(3)" and the output schema does not change. The filter's 1 + 3
  // becomes a bare 4, as a predicate names no output column. The filter has also moved below the
  // projection.
  EXPECT_EQ(optimized->display_indent(),
            "Projection: Int64(6) AS Int64(2) * Int64(3), Utf8(\"A\") AS upper(Utf8(\"a\")), x\n"
            "  Filter: x > Int64(4)\n"
            "    TableScan: n");
  auto got = ctx.collect(*plan);
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::rows(*got), Rows({"6|A|5", "6|A|6"}));
}

// Adds "w.a" and "w.b" after its input; says which input columns it reads and drops the added
// columns nobody reads.
class WidenNode final : public UserDefinedLogicalNode, public ColumnPrunableNode {
 public:
  // Input fields come first and added ones follow, so position i below the input width is input
  // column i, and position width + k is added_[k]. Both pruning methods depend on this layout.
  WidenNode(LogicalPlan input, std::vector<std::string> added)
      : input_(std::move(input)), added_(std::move(added)) {
    auto fields = input_.schema()->fields();
    for (const auto& name : added_) fields.push_back({"w", arrow::field(name, arrow::int64())});
    schema_ = *PlanSchema::make(std::move(fields));
  }
  std::string name() const override { return "Widen"; }
  std::vector<LogicalPlan> inputs() const override { return {input_}; }
  SchemaPtr schema() const override { return schema_; }
  std::vector<Expr> expressions() const override { return {}; }
  std::string explain_line() const override {
    std::string out = "Widen:";
    for (const auto& name : added_) out += " " + name;
    return out;
  }
  RelResult<std::shared_ptr<const UserDefinedLogicalNode>> with_exprs_and_inputs(
      std::vector<Expr>, std::vector<LogicalPlan> inputs) const override {
    return std::make_shared<WidenNode>(inputs.empty() ? input_ : inputs[0], added_);
  }
  // Translates the output positions read above into positions the child must supply, with one
  // inner list for the single child. With an input of three columns, outputs {1, 3} need input
  // column 1; position 3 is w.a, which the node makes itself.
  std::optional<std::vector<std::vector<size_t>>> necessary_children_exprs(
      const std::vector<size_t>& output_columns) const override {
    std::vector<size_t> in;
    for (const size_t i : output_columns) {
      if (i < input_.schema()->size()) in.push_back(i);
    }
    return std::vector<std::vector<size_t>>{in};
  }
  // Builds a narrower node over the pruned input, keeping just the added columns that are read.
  // For an input of three columns and outputs {1, 3}, "a" is at 3 + 0 and stays, while "b" at 3 +
  // 1 is dropped.
  RelResult<std::shared_ptr<const UserDefinedLogicalNode>> with_used_outputs(
      const std::vector<size_t>& output_columns, std::vector<LogicalPlan> inputs) const override {
    std::vector<std::string> kept;
    // The width comes from the old input, because output_columns counts positions in the schema
    // before pruning. The width of the new, narrower input would shift every added column.
    const size_t width = input_.schema()->size();
    for (size_t k = 0; k < added_.size(); ++k) {
      if (std::find(output_columns.begin(), output_columns.end(), width + k) !=
          output_columns.end()) {
        kept.push_back(added_[k]);
      }
    }
    return std::make_shared<WidenNode>(inputs.empty() ? input_ : inputs[0], std::move(kept));
  }
  bool equals(const UserDefinedLogicalNode& other) const override {
    const auto* o = dynamic_cast<const WidenNode*>(&other);
    return o && o->input_ == input_ && o->added_ == added_;
  }
  // Hashes the number of added names, not the names. Equal nodes still hash alike, and nodes that
  // differ in a name are told apart by equals.
  size_t hash_value() const override { return input_.hash() * 5 + added_.size(); }

 private:
  LogicalPlan input_;
  std::vector<std::string> added_;
  SchemaPtr schema_;
};

Expr count_of(std::vector<Expr> args) {
  auto e = aggregate_builtin("count", std::move(args), false, {});
  EXPECT_TRUE(e.has_value());
  return *e;
}

// The first two rows agree in x and y but differ in z, so a distinct over x and y leaves three of
// the four rows.
LogicalPlan xyz() {
  return table("n", {{"x", arrow::int64(), "[1, 1, 2, 2]"},
                     {"y", arrow::int64(), "[1, 1, 3, 4]"},
                     {"z", arrow::utf8(), R"(["p", "q", "r", "s"])"}});
}

// Only what the nodes above read is carried: the unread outputs of inner projections and
// extension nodes go, and scans read fewer columns. What a node reads itself (a filter, join
// keys, every column of a distinct) stays, and the answer does not change.
TEST(ColumnPruningTest, CarriesOnlyTheColumnsReadAbove) {
  struct Case {
    std::string name;
    RelResult<LogicalPlan> plan;
    std::string optimized;
    Rows rows;
  };
  // Makes a plan that starts with a WidenNode adding w.a and w.b to the columns x, y and z.
  const auto widened = [] {
    return LogicalPlanBuilder::extension(std::make_shared<WidenNode>(xyz(), Rows{"a", "b"}));
  };
  std::vector<Case> cases;
  // The count reads w.a and the filter reads n.y, so the scan keeps y alone and the node stops
  // adding b. The projection asked for n.x and n.z too, but nothing above it reads them.
  cases.push_back({"extension",
                   widened()
                       .filter(binary(col("n.y"), Operator::kGt, lit_i64(1)))
                       .project({col("n.x"), col("n.z"), col("w.a"), col("w.b")})
                       .aggregate({}, {count_of({col("w.a")})})
                       .build(),
                   "Aggregate: groupBy=[[]], aggr=[[count(w.a)]]\n"
                   "  Projection: w.a\n"
                   "    Filter: n.y > Int64(1)\n"
                   "      Widen: a\n"
                   "        TableScan: n projection=[y]",
                   {"0"}});
  // count(*) reads no column, yet the distinct needs both of its own. With x alone the rows 1, 1,
  // 2, 2 would shrink to two, and the count would be 2 instead of 3.
  cases.push_back({"distinct keeps its columns",
                   LogicalPlanBuilder(xyz())
                       .project({col("n.x"), col("n.y")})
                       .distinct()
                       .aggregate({}, {count_of({wildcard()})})
                       .build(),
                   "Aggregate: groupBy=[[]], aggr=[[count(*)]]\n"
                   "  Distinct:\n"
                   "    Projection: n.x, n.y\n"
                   "      TableScan: n projection=[x, y]",
                   {"3"}});
  // n.x and m.k are not in the output but decide which rows match, so both scans keep them. m.v is
  // projected and never read, so it goes. Each of the four n rows finds one partner, which gives a
  // count of 4.
  cases.push_back({"join keys",
                   LogicalPlanBuilder(xyz())
                       .join(table("m", {{"k", arrow::int64(), "[1, 2]"},
                                         {"v", arrow::utf8(), R"(["one", "two"])"}}),
                             JoinType::kInner, {{col("n.x"), col("m.k")}})
                       .project({col("n.z"), col("m.v")})
                       .aggregate({}, {count_of({col("n.z")})})
                       .build(),
                   "Aggregate: groupBy=[[]], aggr=[[count(n.z)]]\n"
                   "  Projection: n.z\n"
                   "    Inner Join: n.x = m.k\n"
                   "      TableScan: n projection=[x, z]\n"
                   "      TableScan: m projection=[k]",
                   {"4"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.plan) << c.plan.error().to_string();
    SessionContext ctx;
    auto optimized = ctx.optimize(*c.plan);
    ASSERT_TRUE(optimized) << optimized.error().to_string();
    EXPECT_EQ(optimized->display_indent(), c.optimized);
    // Pruning inside the plan may not alter the columns the caller sees at the top.
    EXPECT_TRUE(optimized->schema()->equals(*c.plan->schema()));
    if (c.name == "extension") continue;  // no execution plan for the node here
    auto got = ctx.collect(*c.plan);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(testing::rows(*got), c.rows);
  }
}

}  // namespace
}  // namespace kw::relational::extension_test
