/*
 * These tests build graph plan nodes directly over small schema-only inputs and check what the
 * planner relies on: explain text, output schemas, column pruning, rebuilding with new expressions
 * or inputs, equality and hashing. Output columns are addressed by position, with the input's
 * columns first and the node's own after them, so the indexes in the expectations follow from the
 * helper that made the input. Several tests run the real optimizer to see which filters a node
 * holds back or takes over. The write nodes come last; by default their output is a row of
 * counters in place of the input's columns.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "plan/expand_nodes.h"
#include "plan/ontology_infer_node.h"
#include "plan/optional_match_node.h"
#include "plan/read_node_schemas.h"
#include "plan/unwind_node.h"
#include "plan/write_nodes.h"
#include "relational/config.h"
#include "relational/functions/function.h"
#include "relational/optimizer.h"

namespace kw::plan::graph_nodes_test {
namespace {

using relational::LogicalPlan;
using relational::LogicalPlanBuilder;
using relational::PlanSchema;
using relational::QualifiedField;

// The plan is a leaf made from a schema alone, which is enough because no test here executes a
// plan.
LogicalPlan input_plan(std::vector<QualifiedField> fields) {
  auto schema = PlanSchema::make(std::move(fields));
  EXPECT_TRUE(schema.has_value());
  auto plan = LogicalPlanBuilder::empty(false, *schema).build();
  EXPECT_TRUE(plan.has_value());
  return *plan;
}

// node_uuid is column 0 and node_id is column 1, so whatever a read node adds over this input
// starts at index 2.
LogicalPlan two_columns(const std::string& q = "var_1") {
  return input_plan({{q, arrow::field("node_uuid", arrow::fixed_size_binary(16), false)},
                     {q, arrow::field("node_id", arrow::uint64(), false)}});
}

// The type is uint64 whatever the name says, so f("edge_uuid") is not a 16-byte identifier. Tests
// that depend on the real type build their field by hand.
std::shared_ptr<arrow::Field> f(const std::string& name, bool nullable = false) {
  return arrow::field(name, arrow::uint64(), nullable);
}

// The schema always has three edge columns, of which "weight" is passed as the property, while
// edge_prop_count is set separately. A caller can therefore make the two disagree on purpose.
std::shared_ptr<ExpandNode> expand_over(LogicalPlan input, size_t edge_prop_count) {
  auto node = std::make_shared<ExpandNode>(input);
  node->rel_type_name = "KNOWS";
  node->src_var = ir::VarId{1};
  node->dst_var = ir::VarId{2};
  node->edge_var = ir::VarId{7};
  node->edge_prop_count = edge_prop_count;
  node->dir = "/tmp/p";
  // The schema is computed from the input and the variables, so those must be known first. The
  // columns come out as input, fixed edge columns, edge properties, then destination node columns:
  // 2 + 2 + 1 + 3 = 8.
  node->schema_ =
      *expand_node_schema(input, node->dst_var, node->edge_var, {f("edge_uuid"), f("src_id")},
                          {f("weight")}, {f("node_uuid"), f("node_id"), f("type_id")});
  return node;
}

TEST(GraphReadNodes, ExplainLines) {
  auto in = two_columns();
  auto expand = expand_over(in, 1);
  // Copying the node keeps everything but the direction the same, so the two explain lines differ
  // just in "->" and "--".
  auto undirected = std::make_shared<ExpandNode>(*expand);
  undirected->direction = ir::Direction::kUndirected;

  VarLenExpandNode var_len(in);
  var_len.rel_type_name = "KNOWS";
  var_len.min_hops = 1;
  var_len.direction = ir::Direction::kIn;
  var_len.edge_var = ir::VarId{4};
  // The copy is taken after the shared fields are set and before max_hops is. The original thus
  // stays unbounded and prints "1..*", and the copy prints "1..3".
  VarLenExpandNode bounded = var_len;
  bounded.max_hops = 3;

  OntologyInferNode infer(in, "PART_OF", "transitive:PART_OF", "conservative_min");
  auto opt0 = *OptionalMatchNode::make(in, two_columns("var_9"), {}, {});
  auto opt2 = *OptionalMatchNode::make(in, two_columns("var_9"), {{0, 0}, {1, 1}}, {});
  auto unwind = *UnwindNode::make(in, relational::lit_i64(1), "var_3", f("x"));

  struct Case {
    // The table holds plain pointers, so the nodes above must stay alive until the loop ends.
    const relational::UserDefinedLogicalNode* node;
    std::string name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {expand.get(), "Expand", "Expand: rel=KNOWS, dir=->, edge=var_7"},
      {undirected.get(), "Expand", "Expand: rel=KNOWS, dir=--, edge=var_7"},
      {&var_len, "VarLenExpand", "VarLenExpand: rel=KNOWS, hops=1..*, dir=<-, edge=var_4"},
      {&bounded, "VarLenExpand", "VarLenExpand: rel=KNOWS, hops=1..3, dir=<-, edge=var_4"},
      {&infer, "OntologyInfer", "OntologyInfer: rel=PART_OF rule_id=transitive:PART_OF"},
      {opt0.get(), "OptionalMatch", "OptionalMatch: keys=0"},
      {opt2.get(), "OptionalMatch", "OptionalMatch: keys=2"},
      {unwind.get(), "Unwind", "Unwind: alias=var_3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.node->name(), c.name);
    EXPECT_EQ(c.node->explain_line(), c.line);
    // A limit above such a node cannot simply be applied to its input: an expansion may turn one
    // input row into none or many, and cutting the input first could leave too few rows.
    EXPECT_FALSE(c.node->supports_limit_pushdown()) << c.name;
  }
  // Comparing pointers shows that this node hands on its input's schema object and adds no column.
  EXPECT_EQ(infer.schema().get(), in.schema().get());
}

TEST(GraphReadNodes, ExpandSchemaAndRebuild) {
  auto node = expand_over(two_columns(), 1);
  const auto& s = *node->schema();
  ASSERT_EQ(s.size(), 8u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"var_1", "node_uuid"}, {"var_1", "node_id"}, {"var_7", "edge_uuid"}, {"var_7", "src_id"},
      {"var_7", "weight"},    {"var_2", "node_uuid"}, {"var_2", "node_id"}, {"var_2", "type_id"}};
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(*s.at(i).qualifier, expected[i].first);
    EXPECT_EQ(s.field_name(i), expected[i].second);
    // Column 4 is "weight". The helper passed it as non-nullable, so the schema builder is what
    // makes edge properties nullable, while the other columns keep what they had.
    EXPECT_EQ(s.field(i)->nullable(), i == 4) << i;
  }
  // A filter over the input's columns may move below the expansion; the added ones hold it.
  const auto held = node->prevent_predicate_push_down_columns();
  // The six held columns are the eight of the schema without the input's two, hence the offset of
  // 2 in the loop.
  ASSERT_EQ(held.size(), 6u);
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(*held[i].relation, expected[i + 2].first) << i;
    EXPECT_EQ(held[i].name, expected[i + 2].second) << i;
  }

  // Rebuilding over an input of four columns derives the schema anew: 4 from the input plus the 6
  // added ones gives 10. The property count carries over, since it belongs to the node and not to
  // the input.
  auto wider =
      input_plan({{"var_1", f("a")}, {"var_1", f("b")}, {"var_1", f("c")}, {"var_1", f("d")}});
  auto rebuilt = *node->with_exprs_and_inputs({}, {wider});
  const auto* r = dynamic_cast<const ExpandNode*>(rebuilt.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->schema()->size(), 10u);
  EXPECT_EQ(r->edge_prop_count, 1u);

  // An edge property count beyond the edge columns makes every edge column a property column.
  auto over = expand_over(two_columns(), 5);
  // An empty input list makes the node keep its present input. The count of 5 is cut to the three
  // edge columns at indexes 2 to 4, and all of them become nullable.
  auto r2 = *over->with_exprs_and_inputs({}, {});
  const auto* e2 = dynamic_cast<const ExpandNode*>(r2.get());
  EXPECT_EQ(e2->edge_prop_count, 3u);
  for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(e2->schema()->field(i)->nullable());
  EXPECT_TRUE(r2->equals(*r2));
  // The rebuilt node differs from its source in both the count and the nullable columns, so the
  // two must not compare equal.
  EXPECT_FALSE(r2->equals(*over));
}

TEST(GraphReadNodes, VarLenLeavesOutWhatNobodyReads) {
  auto in = two_columns();
  VarLenExpandNode node(in);
  node.src_var = ir::VarId{1};
  node.dst_var = ir::VarId{2};
  node.edge_var = ir::VarId{4};
  // The layout is var_1's node_uuid and node_id at 0 and 1, var_2's at 2 and 3, and the rels list
  // at 4. The index lists below refer to these positions.
  node.schema_ = *var_len_expand_node_schema(in, node.dst_var, node.edge_var,
                                              {f("node_uuid"), f("node_id")},
                                              var_len_edge_list_field({}));
  // The source's node_id is read whatever is used above.
  EXPECT_EQ(node.necessary_children_exprs({3})->front(), (std::vector<size_t>{1}));
  struct Case {
    std::vector<size_t> used;
    std::vector<std::string> names;
    bool rels;
  };
  // The input's two columns stay in each result, even when unused, because the input passed in is
  // not narrowed. From the added ones just those listed remain: {0, 3} keeps the destination's
  // node_id but drops its node_uuid and the list, and {4} keeps the list alone.
  const std::vector<Case> cases = {
      {{0, 3}, {"node_uuid", "node_id", "node_id"}, false},
      {{4}, {"node_uuid", "node_id", "rels"}, true},
      {{}, {"node_uuid", "node_id"}, false},
  };
  for (const auto& c : cases) {
    auto narrowed = node.with_used_outputs(c.used, {in});
    ASSERT_TRUE(narrowed.has_value()) << narrowed.error().to_string();
    const auto& schema = *(*narrowed)->schema();
    std::vector<std::string> names;
    // Names are collected without their qualifiers, so the two "node_id" entries of the first case
    // are var_1's and var_2's.
    for (size_t i = 0; i < schema.size(); ++i) names.push_back(schema.field_name(i));
    EXPECT_EQ(names, c.names);
    const auto* var_len = dynamic_cast<const VarLenExpandNode*>(narrowed->get());
    ASSERT_NE(var_len, nullptr);
    // The flag has to follow the schema: once the list column is pruned, the node must no longer
    // claim to emit it.
    EXPECT_EQ(var_len->emits_rels, c.rels);
    // A later rebuild keeps the narrowed layout.
    auto rebuilt = var_len->with_exprs_and_inputs({}, {in});
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ((*rebuilt)->schema()->size(), schema.size());
  }
}

TEST(GraphReadNodes, VarLenRebuildAddsRelsWhenMissing) {
  auto in = two_columns();
  VarLenExpandNode node(in);
  node.dst_var = ir::VarId{2};
  node.edge_var = ir::VarId{4};
  // The list column is filed under var_5 although the node's edge variable is var_4, so the
  // rebuild finds no list for its own variable.
  node.schema_ = *var_len_expand_node_schema(in, node.dst_var, ir::VarId{5}, {f("node_uuid")},
                                              var_len_edge_list_field({}));
  auto rebuilt = *node.with_exprs_and_inputs({}, {});
  const auto& s = *rebuilt->schema();
  // The count is 2 input columns, one destination column and one new list for var_4. The var_5
  // list is not carried along, or there would be five.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(*s.at(3).qualifier, "var_4");
  EXPECT_EQ(s.field_name(3), "rels");
  // The first child of a list type is its item field, here a struct describing one relationship.
  // Its last member, rel_type, may be null, while the first may not.
  const auto& item = s.field(3)->type()->field(0)->type();
  ASSERT_EQ(item->num_fields(), 4);
  EXPECT_EQ(item->field(3)->name(), "rel_type");
  EXPECT_TRUE(item->field(3)->nullable());
  EXPECT_FALSE(item->field(0)->nullable());
}

TEST(GraphReadNodes, UnwindElementColumns) {
  auto in = two_columns();
  // This struct has node_uuid as a 16-byte value together with node_id, and it is the one struct
  // in the table that is spread into columns.
  auto node_struct =
      arrow::struct_({arrow::field("node_uuid", arrow::fixed_size_binary(16)), f("node_id")});
  struct Case {
    std::shared_ptr<arrow::DataType> element;
    std::vector<std::pair<std::optional<std::string>, std::string>> added;
  };
  // An element that stays one value becomes an unqualified column named after the alias. A spread
  // element gives one column per struct member, with the alias as qualifier, so its members can be
  // addressed as var_3.node_id.
  const std::vector<Case> cases = {
      {arrow::int64(), {{std::nullopt, "var_3"}}},
      {node_struct, {{"var_3", "node_uuid"}, {"var_3", "node_id"}}},
      {arrow::struct_({f("x")}), {{std::nullopt, "var_3"}}},
      // A map that merely has an entity's key stays one value.
      {arrow::struct_({f("node_uuid")}), {{std::nullopt, "var_3"}}},
      {arrow::struct_({f("src_uuid"), f("nodes")}), {{std::nullopt, "var_3"}}},
  };
  for (const auto& c : cases) {
    // The element field is declared non-nullable, yet the added columns are expected to be
    // nullable.
    auto node = *UnwindNode::make(in, relational::lit_i64(1), "var_3",
                                  arrow::field("item", c.element, false));
    const auto& s = *node->schema();
    ASSERT_EQ(s.size(), 2 + c.added.size());
    for (size_t i = 0; i < c.added.size(); ++i) {
      EXPECT_EQ(s.at(2 + i).qualifier, c.added[i].first);
      EXPECT_EQ(s.field_name(2 + i), c.added[i].second);
      EXPECT_TRUE(s.field(2 + i)->nullable());
    }
  }
}

TEST(GraphReadNodes, UnwindRebuild) {
  auto in = two_columns();
  // The list expression here is a plain uint64 column and the element field is given separately,
  // so the element type starts as uint64 without being read from the expression.
  auto node = *UnwindNode::make(in, relational::col("var_1.node_id"), "x", f("item"));
  // A non-list expression keeps the element field; no expression keeps the list expression.
  auto kept = *node->with_exprs_and_inputs({relational::lit_i64(3)}, {});
  EXPECT_TRUE(kept->schema()->field(2)->type()->Equals(arrow::uint64()));
  auto same = *node->with_exprs_and_inputs({}, {});
  EXPECT_TRUE(same->equals(*node));
  // A one-element int64 array wrapped in a list scalar makes a real list literal. The rebuild
  // takes the element type from it, so column 2 changes from uint64 to int64 while keeping the
  // name "x".
  auto items = *arrow::MakeArrayFromScalar(arrow::Int64Scalar(1), 1);
  auto list = relational::lit(std::make_shared<arrow::ListScalar>(items));
  auto relisted = *node->with_exprs_and_inputs({list}, {});
  EXPECT_TRUE(relisted->schema()->field(2)->type()->Equals(arrow::int64()));
  EXPECT_EQ(relisted->schema()->field_name(2), "x");
}

TEST(GraphReadNodes, OptionalMatchSchemaAndRebuild) {
  auto outer = two_columns();
  auto inner = input_plan({{"var_1", f("node_id")}, {"var_5", f("edge_uuid")}});
  // The key pair joins outer column 1 to inner column 0, both var_1.node_id. The last argument
  // lists the inner columns to keep, here just column 1, so the schema has 2 + 1 columns and the
  // key is not repeated.
  auto node = *OptionalMatchNode::make(outer, inner, {{1, 0}}, {1});
  ASSERT_EQ(node->schema()->size(), 3u);
  // The kept inner column becomes nullable, because an outer row without a match still appears and
  // has no value for it.
  EXPECT_TRUE(node->schema()->field(2)->nullable());
  EXPECT_EQ(*node->schema()->at(2).qualifier, "var_5");

  // With no inner column kept, the output is the outer side's two columns alone.
  auto empty_keep = *OptionalMatchNode::make(outer, inner, {}, {});
  EXPECT_EQ(empty_keep->schema()->size(), 2u);

  auto other_inner = input_plan({{"var_1", f("node_id")}, {"var_6", f("edge_uuid")}});
  // A single input replaces the optional side and leaves the outer side alone. With no inputs both
  // sides stay, and the result equals the original and has the same hash.
  auto one = *node->with_exprs_and_inputs({}, {other_inner});
  const auto* o = dynamic_cast<const OptionalMatchNode*>(one.get());
  EXPECT_TRUE(o->outer == outer);
  EXPECT_TRUE(o->optional == other_inner);
  auto none = *node->with_exprs_and_inputs({}, {});
  EXPECT_TRUE(none->equals(*node));
  EXPECT_EQ(none->hash_value(), node->hash_value());
  EXPECT_FALSE(one->equals(*node));
  // The node has no ordering, so even comparing it with itself gives unordered and not equivalent.
  EXPECT_EQ(node->compare(*node), std::partial_ordering::unordered);
}

TEST(GraphReadNodes, OptimizerKeepsFiltersAboveReadNodes) {
  auto in = two_columns();
  auto node = *UnwindNode::make(in, relational::col("var_1.node_id"), "x", f("item"));
  // The filter tests var_1.node_id, a column that already exists below the unwind, which is the
  // case where moving it down would be tempting. It still has to be the root after optimization.
  auto plan = LogicalPlanBuilder::extension(node)
                  .filter(relational::eq(relational::col("var_1.node_id"),
                                         relational::lit(std::make_shared<arrow::UInt64Scalar>(1))))
                  .build();
  ASSERT_TRUE(plan.has_value());
  auto optimized = relational::Optimizer().optimize(*plan, relational::ConfigOptions{});
  ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
  EXPECT_NE(optimized->as<relational::Filter>(), nullptr) << optimized->display_indent();
}

// An expansion from var_1 over var_7 to var_2, whose input also holds relationship var_5.
std::shared_ptr<ExpandNode> expand_after_a_hop() {
  // The input has three columns: var_1.node_id at 0, var_5.edge_uuid at 1 and var_5.src_id at 2.
  // The edge identifiers here are real 16-byte values, unlike those made by f, and type_ids is a
  // list of uint32.
  auto in = input_plan({{"var_1", arrow::field("node_id", arrow::uint64(), false)},
                        {"var_5", arrow::field("edge_uuid", arrow::fixed_size_binary(16), false)},
                        {"var_5", f("src_id")}});
  auto node = std::make_shared<ExpandNode>(in);
  node->rel_type_name = "KNOWS";
  node->src_var = ir::VarId{1};
  node->dst_var = ir::VarId{2};
  node->edge_var = ir::VarId{7};
  node->schema_ = *expand_node_schema(
      in, node->dst_var, node->edge_var,
      {arrow::field("edge_uuid", arrow::fixed_size_binary(16), false)}, {},
      {f("node_id"), arrow::field("type_ids", arrow::list(arrow::uint32()), false)});
  return node;
}

TEST(GraphReadNodes, ExpansionTakesLabelAndRelationshipTestsOfAFilterAbove) {
  using relational::col;
  using relational::lit;
  // The label test asks whether the destination's type_ids list contains the given scalar. The
  // scalar's type is left to the caller so that the table can pass mismatched and null values.
  const auto label = [](std::shared_ptr<arrow::Scalar> value) {
    return *relational::call_builtin("array_has", {col("var_2.type_ids"), lit(std::move(value))});
  };
  // The function is looked up in the default registry, and its two column names may come in either
  // order.
  const auto disjoint = [](const char* a, const char* b) {
    return relational::call(
        relational::FunctionRegistry::default_registry()->scalar("cypher_relationship_disjoint"),
        {col(a), col(b)});
  };
  // This condition is neither a label test nor a relationship test, so the expansion cannot take
  // it and it must survive as a filter.
  const auto other = relational::eq(col("var_2.node_id"), relational::lit_i64(3));
  struct Case {
    const char* name;
    std::vector<relational::Expr> conjuncts;
    std::vector<uint32_t> labels;
    std::vector<std::string> distinct;
    bool filter_left;
  };
  // A label is taken when it is a non-null uint32, the element type of type_ids; an int64 7 or a
  // null stays in the filter. A relationship test is taken in both argument orders and stored as
  // the input's column, but not when the other side is src_id. In the last row two labels and one
  // relationship are taken, in filter order, and just the node_id comparison remains.
  const std::vector<Case> cases = {
      {"label", {label(std::make_shared<arrow::UInt32Scalar>(7))}, {7}, {}, false},
      {"label of another type", {label(std::make_shared<arrow::Int64Scalar>(7))}, {}, {}, true},
      {"null label", {label(arrow::MakeNullScalar(arrow::uint32()))}, {}, {}, true},
      {"relationship", {disjoint("var_7.edge_uuid", "var_5.edge_uuid")}, {}, {"var_5.edge_uuid"},
       false},
      {"relationship second", {disjoint("var_5.edge_uuid", "var_7.edge_uuid")}, {},
       {"var_5.edge_uuid"}, false},
      {"not a relationship", {disjoint("var_7.edge_uuid", "var_5.src_id")}, {}, {}, true},
      {"both and another",
       {label(std::make_shared<arrow::UInt32Scalar>(7)), other,
        disjoint("var_7.edge_uuid", "var_5.edge_uuid"), label(std::make_shared<arrow::UInt32Scalar>(9))},
       {7, 9}, {"var_5.edge_uuid"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = LogicalPlanBuilder::extension(expand_after_a_hop());
    // The conditions are stacked as separate filters, the first one nearest to the expansion, and
    // the optimizer has to look through all of them.
    for (const auto& e : c.conjuncts) builder = std::move(builder).filter(e);
    auto plan = std::move(builder).build();
    ASSERT_TRUE(plan.has_value());
    auto optimized = relational::Optimizer().optimize(*plan, relational::ConfigOptions{});
    ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
    // The root keeps its columns: a projection may sit on top of what was rewritten.
    const relational::LogicalPlan* at = &*optimized;
    while (at->as<relational::Projection>() != nullptr) at = &at->as<relational::Projection>()->input;
    const auto* filter = at->as<relational::Filter>();
    EXPECT_EQ(filter != nullptr, c.filter_left) << optimized->display_indent();
    // Stepping below a remaining filter lets the same checks run on the expansion in both kinds of
    // row.
    if (filter != nullptr) at = &filter->input;
    const auto* ext = at->as<relational::Extension>();
    ASSERT_NE(ext, nullptr) << optimized->display_indent();
    const auto* node = dynamic_cast<const ExpandNode*>(ext->node.get());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->dst_labels, c.labels);
    std::vector<std::string> distinct;
    for (const auto& column : node->distinct_from) distinct.push_back(column.flat_name());
    EXPECT_EQ(distinct, c.distinct);
    // This holds for the mixed row. The predicate must equal the leftover condition exactly, which
    // shows that the tests taken over are gone from the filter and not evaluated twice.
    if (c.filter_left && !c.labels.empty()) {
      EXPECT_EQ(filter->predicate, other);
    }
  }
}

TEST(GraphReadNodes, TakenTestsKeepTheirInputColumns) {
  auto node = expand_after_a_hop();
  node->dst_labels = {7};
  node->distinct_from = {relational::Column("var_5", "edge_uuid")};
  // Nobody above reads the input's relationship, but the test does.
  const auto needed = node->necessary_children_exprs({0});
  ASSERT_TRUE(needed.has_value());
  EXPECT_EQ((*needed)[0], (std::vector<size_t>{0, 1}));
  auto plain = expand_after_a_hop();
  // The tests taken over change which rows come out, so they must count in equality. Otherwise two
  // different expansions could be treated as the same plan.
  EXPECT_FALSE(plain->equals(*node));
  EXPECT_NE(plain->hash_value(), node->hash_value());
}

// ---- write nodes

SetTarget set_target(uint32_t var, int64_t value) {
  return SetTarget{ir::VarId{var}, false, "p", relational::lit_i64(value)};
}

TEST(GraphWriteNodes, ExplainSchemaAndExpressions) {
  auto in = two_columns();
  const auto mode = ir::OntologyMode::kExploratory;
  GraphSetNode set(in, {set_target(1, 10), set_target(2, 20)}, {}, "/p", mode);
  // The two node specs differ in their variable and their last member. The explain line counts
  // both, giving nodes=2.
  ResolvedNodeSpec ref{ir::VarId{1}, {}, {}, {}, {}, true};
  ResolvedNodeSpec fresh{ir::VarId{2}, {}, {}, {}, {}, false};
  ResolvedEdgeSpec edge{};
  auto create = GraphCreateNode::make(in, {ref, fresh}, {edge}, "/p", mode);
  GraphDeleteNode detach(in, {{ir::VarId{1}, false}}, true, "/p", mode);
  GraphDeleteNode plain(in, {{ir::VarId{1}, false}}, false, "/p", mode);
  GraphRemoveNode remove(in, {{ir::VarId{1}, false, "p"}}, {}, "/p", mode);

  struct Case {
    const GraphWriteNode* node;
    std::string line;
    std::vector<std::string> columns;
  };
  // The column lists depend on the kind of write and not on the input: set has one counter, delete
  // has two whether or not it detaches, and create has four.
  const std::vector<Case> cases = {
      {&set, "GraphSet: targets=2", {"properties_set"}},
      {create.get(), "GraphCreate: nodes=2, edges=1",
       {"nodes_created", "edges_created", "properties_set", "labels_added"}},
      {&detach, "GraphDelete: targets=1, detach=true", {"nodes_deleted", "edges_deleted"}},
      {&plain, "GraphDelete: targets=1, detach=false", {"nodes_deleted", "edges_deleted"}},
      {&remove, "GraphRemove: targets=1", {"properties_removed"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.node->explain_line(), c.line);
    const auto& s = *c.node->schema();
    ASSERT_EQ(s.size(), c.columns.size()) << c.line;
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s.field_name(i), c.columns[i]);
      EXPECT_TRUE(s.field(i)->type()->Equals(arrow::uint64()));
      EXPECT_FALSE(s.field(i)->nullable());
      // The counters belong to no variable, so they have no qualifier. They are never null, since
      // a write that touches nothing can still report zero.
      EXPECT_FALSE(s.at(i).qualifier.has_value());
    }
    // All output columns are held against pushdown. A counter does not exist until the write has
    // run, so a filter on it cannot move below the node.
    EXPECT_EQ(c.node->prevent_predicate_push_down_columns().size(), c.columns.size());
  }
  // Expressions come back in target order, and a rebuild must supply them in that same order.
  auto values = set.expressions();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(values[0] == relational::lit_i64(10));
  EXPECT_TRUE(values[1] == relational::lit_i64(20));
}

TEST(GraphWriteNodes, CreateRebuildReplacesComputedInOrder) {
  auto in = two_columns();
  auto e = [](int64_t v) { return relational::lit_i64(v); };
  // The values 1 to 4 mark the order in which expressions are listed: the properties of each node
  // spec in turn, x, y and z, and then the edge's w.
  ResolvedNodeSpec a{ir::VarId{1}, {}, {}, {}, {{"x", e(1)}, {"y", e(2)}}, false};
  ResolvedNodeSpec b{ir::VarId{2}, {}, {}, {}, {{"z", e(3)}}, false};
  ResolvedEdgeSpec edge{};
  edge.computed_properties = {{"w", e(4)}};
  auto node = GraphCreateNode::make(in, {a, b}, {edge}, "/p", ir::OntologyMode::kStrict);
  auto exprs = node->expressions();
  ASSERT_EQ(exprs.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(exprs[i] == e(i + 1));

  // Four expressions match the four slots and replace them by position. Three do not, and then the
  // node keeps all its old values and does not fill just some of them.
  auto four = *node->with_exprs_and_inputs({e(5), e(6), e(7), e(8)}, {});
  auto replaced = four->expressions();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(replaced[i] == e(i + 5));
  auto three = *node->with_exprs_and_inputs({e(5), e(6), e(7)}, {});
  EXPECT_TRUE(three->equals(*node));

  auto row_schema = *PlanSchema::make({{"var_2", f("node_uuid")}});
  // Given a row schema and the final true, the node emits rows in place of counters. The rebuild
  // must carry both over; the pointer comparison below shows that the very same schema object is
  // kept.
  GraphCreateNode emitting(in, {a, b}, {edge}, "/p", ir::OntologyMode::kStrict, row_schema, true);
  auto rebuilt = *emitting.with_exprs_and_inputs({}, {});
  EXPECT_TRUE(dynamic_cast<const GraphCreateNode*>(rebuilt.get())->emit_rows);
  EXPECT_EQ(rebuilt->schema().get(), row_schema.get());
  EXPECT_EQ(four->schema()->size(), 4u);
}

TEST(GraphWriteNodes, SetRebuildAndEquality) {
  auto in = two_columns();
  GraphSetNode set(in, {set_target(1, 10), set_target(2, 20)}, {{1, "A"}}, "/p/q",
                   ir::OntologyMode::kExploratory);
  // One expression for two targets does not fit, so the rebuild leaves both values as they were.
  // Two expressions replace both, and the result no longer equals the original.
  auto fewer = *set.with_exprs_and_inputs({relational::lit_i64(99)}, {});
  EXPECT_TRUE(fewer->equals(set));
  auto all = *set.with_exprs_and_inputs({relational::lit_i64(98), relational::lit_i64(99)}, {});
  EXPECT_FALSE(all->equals(set));

  GraphSetNode other_value(in, {set_target(1, 10), set_target(2, 21)}, {{1, "A"}}, "/p/q",
                           ir::OntologyMode::kExploratory);
  EXPECT_FALSE(other_value.equals(set));
  // The doubled separator names the same directory, and the two nodes compare equal. Equal nodes
  // must also hash alike, so the hash has to treat "/p//q" and "/p/q" as one path too.
  GraphSetNode doubled(in, {set_target(1, 10), set_target(2, 20)}, {{1, "A"}}, "/p//q",
                       ir::OntologyMode::kExploratory);
  EXPECT_TRUE(doubled.equals(set));
  EXPECT_EQ(doubled.hash_value(), set.hash_value());
  // The id-to-name map is part of the node's identity, even when the targets and the path are the
  // same.
  GraphSetNode other_map(in, {set_target(1, 10), set_target(2, 20)}, {{1, "B"}}, "/p/q",
                         ir::OntologyMode::kExploratory);
  EXPECT_FALSE(other_map.equals(set));
}

}  // namespace
}  // namespace kw::plan::graph_nodes_test
