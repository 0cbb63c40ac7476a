/*
 * Checks what node and relationship variables yield when they are used as values: keys, labels,
 * properties, identity comparison and list membership. Each case builds an expression on a fresh
 * scene, which lowers it against the schema of a small joined plan, projects it and runs the plan.
 * The result is one text per node row, so each expectation lists the outcome for a full node, a
 * node without a name and an unmatched one.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>

#include "rel/expr/lower_expr.h"
#include "rel/expr/lower_fixture.h"
#include "relational/fixture.h"

namespace kw::rel::lower_entities_test {
namespace {

using ir::BinaryOperator;
using testing::IrBuilder;

// Node rows of n (Admin and Person, Person only, and an unmatched optional node) beside one
// relationship r of type KNOWS with a property since.
struct EntityScene {
  IrBuilder b;
  ir::ExprId n, r;
  // The property ids used by the cases are resolved here: prop(s.n, 1) reads "name". They have to
  // agree with the column names of the tables in run().
  PropNames props{{ir::PropId{1}, "name"}, {ir::PropId{2}, "age"}, {ir::PropId{3}, "since"}};

  // The ids 1 and 2 tie the variables to their tables. run() registers the properties of n under
  // VarId 1, so the two places must change together.
  EntityScene() {
    n = b.var(1, "n");
    r = b.var(2, "r");
  }

  // Gives one text per row, or a single "error: ..." entry when lowering, planning or execution
  // fails, so that a failure shows up as a plain mismatch.
  std::vector<std::string> run(ir::ExprId id) {
    // Each uuid is exactly 16 characters to fit the fixed-size column. The second row has a null
    // name but an age, which is why keys(n) gives "[age]" there; the third is null throughout,
    // like a node that an optional match did not find.
    auto nodes = relational::testing::table(
        "n", {{"node_uuid", arrow::fixed_size_binary(16),
               R"(["AAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBB", null])"},
              {"type_ids", arrow::list(arrow::uint32()), "[[1, 2], [2], null]"},
              {"name", arrow::utf8(), R"(["ann", null, null])"},
              {"age", arrow::int64(), "[30, 40, null]"}});
    // The single relationship row is cross-joined with three node rows, so an expression on r
    // gives the same text three times. Only `since` is a property; the columns before it must not
    // show up in keys(r).
    auto rels = relational::testing::table(
        "r", {{"edge_uuid", arrow::fixed_size_binary(16), R"(["EEEEEEEEEEEEEEEE"])"},
              {"src_uuid", arrow::fixed_size_binary(16), R"(["AAAAAAAAAAAAAAAA"])"},
              {"dst_uuid", arrow::fixed_size_binary(16), R"(["BBBBBBBBBBBBBBBB"])"},
              {"rel_type_name", arrow::utf8(), R"(["KNOWS"])"},
              {"created_at", arrow::int64(), "[0]"},
              {"since", arrow::int64(), "[1999]"}});
    auto plan =
        relational::LogicalPlanBuilder(std::move(nodes)).cross_join(std::move(rels)).build();
    EXPECT_TRUE(plan.has_value());
    LowerContext ctx(b.arena, b.vars, props);
    ctx.node_shapes[ir::VarId{1}] = {"name", "age"};
    // The two maps mirror each other and use the ids stored in type_ids, so [1, 2] reads as Admin
    // and Person. A label added to one belongs in the other too.
    ctx.label_names = {{1, "Admin"}, {2, "Person"}};
    ctx.label_ids = {{"Admin", 1}, {"Person", 2}};
    // The schema comes from the joined plan and not from one table, so columns of both n and r can
    // be found.
    ctx.with_shared(plan->schema());
    auto e = lower_expr(ctx, id);
    if (!e) return {"error: " + e.error().to_string()};
    auto projected = relational::LogicalPlanBuilder(*plan).project({e->alias("v")}).build();
    if (!projected) return {"error: " + projected.error().to_string()};
    auto rows = relational::testing::run(*projected);
    if (!rows) return {"error: " + rows.error().to_string()};
    for (auto& row : *rows) {
      // Keeps the values and drops the type in front of a list; rfind with position 0 tests for a
      // prefix.
      if (row.rfind("list<", 0) == 0) row = row.substr(row.find('['));
    }
    return *rows;
  }
};

TEST(LowerEntitiesTest, EntityVariablesAsValues) {
  struct Case {
    const char* what;
    std::function<ir::ExprId(EntityScene&)> build;
    std::vector<std::string> expected;
  };
  // The NULL in the third row matters as much as the values: labels(n) of an unmatched node is
  // null, not an empty list, and so is a membership test on it. n = n is null there too, since
  // comparing a null identity is unknown.
  const std::vector<Case> cases = {
      {"keys(n) lists the properties a row holds",
       [](EntityScene& s) { return s.b.call("keys", {s.n}); },
       {"[name, age]", "[age]", "NULL"}},
      {"keys(r) leaves out the identity columns",
       [](EntityScene& s) { return s.b.call("keys", {s.r}); },
       {"[since]", "[since]", "[since]"}},
      {"labels(n) in label id order",
       [](EntityScene& s) { return s.b.call("labels", {s.n}); },
       {"[Admin, Person]", "[Person]", "NULL"}},
      {"'Admin' IN labels(n)",
       [](EntityScene& s) {
         return s.b.bin(BinaryOperator::kIn, s.b.s("Admin"), s.b.call("labels", {s.n}));
       },
       {"true", "false", "NULL"}},
      {"any(x IN labels(n) WHERE x IN labels(n)) keeps the label table in the predicate",
       [](EntityScene& s) {
         // The variable's id must equal the VarId given to the quantifier below, which binds it.
         // The body calls labels(n) again inside the predicate, so the label names have to be
         // reachable there as well as in the list.
         const auto x = s.b.var(10, "unused");
         const auto body = s.b.bin(BinaryOperator::kIn, x, s.b.call("labels", {s.n}));
         return s.b.push(ir::IrExpr::Quantifier{ir::QuantifierKind::kAny, ir::VarId{10},
                                                s.b.call("labels", {s.n}), body});
       },
       {"true", "true", "NULL"}},
      {"n.name", [](EntityScene& s) { return s.b.prop(s.n, 1); }, {"ann", "NULL", "NULL"}},
      {"type(r)", [](EntityScene& s) { return s.b.call("type", {s.b.call("_rel_struct", {s.r})}); },
       {"KNOWS", "KNOWS", "KNOWS"}},
      {"n = n compares identities",
       [](EntityScene& s) { return s.b.bin(BinaryOperator::kEq, s.n, s.n); },
       {"true", "true", "NULL"}},
      {"size([n, r]) holds both values",
       [](EntityScene& s) {
         // A list has a slot for each written item, so the size stays 2 in the row where n is
         // null.
         return s.b.call("size", {s.b.list({s.n, s.b.call("_rel_struct", {s.r})})}); },
       {"2", "2", "2"}},
      {"properties(n).age",
       [](EntityScene& s) {
         return s.b.call("toString",
                         {s.b.call("_subscript", {s.b.call("properties", {s.n}), s.b.s("age")})});
       },
       {"30", "40", "NULL"}},
      {"n['name'] reads the column",
       [](EntityScene& s) { return s.b.call("_subscript", {s.n, s.b.s("name")}); },
       {"ann", "NULL", "NULL"}},
  };
  for (const auto& c : cases) {
    // A new scene for each case keeps the nodes pushed by one expression out of the next one's
    // arena.
    EntityScene s;
    const ir::ExprId id = c.build(s);
    EXPECT_EQ(s.run(id), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kw::rel::lower_entities_test
