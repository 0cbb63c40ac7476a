// CREATE and MERGE patterns, SET, REMOVE and DELETE as the write operations they bind to.

#include <gtest/gtest.h>

#include <sstream>

#include "ir/binder/plan_text.h"
#include "ir/debug_text.h"

namespace kw::ir::binder::testing::bind_write_test {
namespace {

// Writes one line per node, then one per relationship, in the pattern's own order. Endpoints are
// printed as stored with the direction as a word, so `(a)<-[r:R]-(b)` reads `v0->v2 In`: the arrow
// in the text does not turn round.
std::string pattern_text(const GraphPlan& plan, const CreatePattern& pattern) {
  std::ostringstream out;
  for (const auto& n : pattern.nodes) {
    out << "node v" << n.var.value;
    for (const auto l : n.labels) out << ":" << l.value;
    if (n.properties) out << " " << expr_text(plan, *n.properties);
    if (n.is_reference) out << " ref";
    out << "\n";
  }
  for (const auto& e : pattern.edges) {
    out << "edge v" << e.var.value << " v" << e.src.value << "->v" << e.dst.value << " "
        << direction_name(e.direction);
    if (e.rel_type) out << " :" << e.rel_type->value;
    if (e.properties) out << " " << expr_text(plan, *e.properties);
    out << "\n";
  }
  return out.str();
}

// The result points into `plan`, which must outlive it; it is null when the plan has no top-level
// CREATE or MERGE.
const CreatePattern* first_pattern(const GraphPlan& plan) {
  for (const auto& op : plan.ops) {
    if (const auto* c = op.get_if<GraphOp::Create>()) return &c->pattern;
    if (const auto* m = op.get_if<GraphOp::Merge>()) return &m->pattern;
  }
  return nullptr;
}

TEST(BinderWrite, CreateAndMergePatterns) {
  struct Case {
    const char* query;
    const char* pattern;
  };
  // Runtime ids start at 2147483648, which is bit 31 alone, and count up over labels and relation
  // types together in the order they are met: in the first row KNOWS takes that id and Person the
  // next. They restart in each row because each bind gets a fresh catalog. A created node without
  // a map counts as `{}`, hence `{}.#0`.
  const Case cases[] = {
      // An earlier variable is referred to; new ones are created, relationship before the
      // node after it.
      {"MATCH (a) CREATE (a)-[r:KNOWS]->(b:Person)",
       "node v0 ref\nnode v2:2147483649\nedge v1 v0->v2 Out :2147483648\n"},
      // A later node's map sees an earlier created node's map; a relationship's map does not.
      {"CREATE (a {x: 1}), (b {y: a.x})", "node v0 {x: 1}\nnode v1 {y: {x: 1}.#0}\n"},
      {"CREATE (a), (b {y: a.x})-[:R {z: a.x}]->(c)",
       "node v0\nnode v1 {y: {}.#0}\nnode v3\nedge v2 v1->v3 Out :2147483648 {z: v0.#0}\n"},
      // A node repeated without labels is created once.
      {"CREATE (a:L)-[:R]->(b), (a)-[:S]->(c)",
       "node v0:2147483648\nnode v2\nnode v4\nedge v1 v0->v2 Out :2147483649\n"
       "edge v3 v0->v4 Out :2147483650\n"},
      {"CREATE (a)<-[r:R]-(b)", "node v0\nnode v2\nedge v1 v0->v2 In :2147483648\n"},
      {"MATCH (a), (b) MERGE (a)-[:R]-(b)",
       "node v0 ref\nnode v1 ref\nedge v2 v0->v1 Undirected :2147483648\n"},
  };
  for (const auto& c : cases) {
    const Bound bound = bind_text(c.query);
    ASSERT_TRUE(bound.plan) << c.query << "\n" << diagnostics_text(bound.errors);
    const CreatePattern* pattern = first_pattern(*bound.plan);
    ASSERT_NE(pattern, nullptr) << c.query;
    EXPECT_EQ(pattern_text(*bound.plan, *pattern), c.pattern) << c.query;
  }
}

TEST(BinderWrite, CreatedVariablesAreEntitiesForLaterClauses) {
  // Variables are numbered as written, so a is v0, r is v1 and b is v2. The relationship points
  // left, so `startNode(r)` must give b, the node written last.
  const Bound bound =
      bind_text("CREATE p = (a:L)<-[r:R]-(b) RETURN startNode(r), a, r, length(p)");
  ASSERT_TRUE(bound.plan) << diagnostics_text(bound.errors);
  const std::string text = plan_text(*bound.plan);
  // The leading line break makes the match cover the whole last line, so Project must be the final
  // operation.
  EXPECT_TRUE(text.ends_with(
      "\nProject _node_struct(v2) AS startNode(r), _node_struct(v0, 'L') AS a, "
      "_rel_struct(v1, 'R') AS r, _path_fixed_length(v1) AS length(p)\n"))
      << text;
}

TEST(BinderWrite, SetRemoveAndDeleteItems) {
  // The items of one SET go to a single operation but are sorted into lists by form: `a.x = 1` and
  // `b.y = a.x` to `items`, the three whole-map assignments to `map_items`, and `a:L:M` to
  // `label_items` as one item with two labels.
  const Bound set = bind_text(
      "MATCH (a)-[r]->(b) SET a.x = 1, a += b, a = {k: 1}, a:L:M, b += r, b.y = a.x "
      "REMOVE a.x, b:L");
  ASSERT_TRUE(set.plan) << diagnostics_text(set.errors);
  const auto* op = set.plan->ops[3].get_if<GraphOp::Set>();
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(op->items.size(), 2u);
  EXPECT_EQ(expr_text(*set.plan, op->items[1].value), "v0.#0");
  ASSERT_EQ(op->map_items.size(), 3u);
  // A node or relationship on the right of += and = stands for its properties.
  EXPECT_EQ(expr_text(*set.plan, op->map_items[0].map), "properties(v2)");
  EXPECT_FALSE(op->map_items[0].replace);
  EXPECT_EQ(expr_text(*set.plan, op->map_items[1].map), "{k: 1}");
  EXPECT_TRUE(op->map_items[1].replace);
  EXPECT_EQ(expr_text(*set.plan, op->map_items[2].map), "properties(v1)");
  ASSERT_EQ(op->label_items.size(), 1u);
  EXPECT_EQ(op->label_items[0].labels.size(), 2u);
  const auto* remove = set.plan->ops[4].get_if<GraphOp::Remove>();
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->items.size(), 1u);
  // b is v2 because the relationship r, written before it, took v1.
  EXPECT_EQ(remove->label_items[0].target, VarId{2});

  struct Case {
    const char* query;
    const char* last_op;
  };
  // Repeats are dropped and variables come out by ascending id: b is v0 and a is v1, so `DELETE a,
  // a, b` gives v0 v1. A path stands for its nodes and relationships, which already include a.
  // Items that are not plain variables stay expressions.
  const Case deletes[] = {
      {"MATCH (b), (a) DELETE a, a, b", "Delete v0 v1\n"},
      {"MATCH p = (a)-->(b) DETACH DELETE p, a", "DetachDelete v0 v1 v2\n"},
      {"MATCH (n) DELETE n.prop, [n][0]", "Delete v0.#0 _subscript([v0], 0)\n"},
  };
  for (const auto& c : deletes) {
    const Bound bound = bind_text(c.query);
    ASSERT_TRUE(bound.plan) << c.query << "\n" << diagnostics_text(bound.errors);
    const std::string text = plan_text(*bound.plan);
    // The text ends in a line break, so the search starts just before it to find the break ahead
    // of the last line. With two one-letter lines the size is 4, the search starts at 2 and finds
    // 1, and the last line begins at 2. No match means a single line, taken from 0.
    const size_t start = text.rfind('\n', text.size() - 2);
    EXPECT_EQ(text.substr(start == std::string::npos ? 0 : start + 1), c.last_op)
        << c.query;
  }
}

TEST(BinderWrite, EveryFailedItemIsReported) {
  // `n.a = 2` is valid and adds no line, while the three items on the unknown `x` add one each.
  // The property write marks only the variable (14..15); the other two mark the whole item.
  const Bound bound = bind_text("MATCH (n) SET x.k = 1, n.a = 2, x = {}, x:L");
  ASSERT_FALSE(bound.plan);
  EXPECT_EQ(diagnostics_text(bound.errors),
            "3:write target `x` is not a bound variable@14..15\n"
            "3:undefined variable `x`@32..38\n3:undefined variable `x`@40..43");
}

}  // namespace
}  // namespace kw::ir::binder::testing::bind_write_test
