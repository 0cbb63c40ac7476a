/*
 * Builds small graph plans by hand and asks check_deleted_entity_access whether the operators from
 * a given index on may still read what earlier Delete operators removed. Nothing is executed or
 * stored; the answer depends on the plan alone. The first test varies the expression read after
 * one fixed Delete, and the second varies how the deleted entity is renamed, collected or nested
 * before it is read. In both, the read is a Project pushed last, and the start index decides which
 * Deletes count.
 */
#include <gtest/gtest.h>

#include "exec/physical_planner.h"

namespace kw::exec::deleted_access_test {
namespace {

using ir::ExprId;
using ir::GraphOp;
using ir::IrExpr;

// Owns the plan under construction. The helpers push expressions into it and return their ids, so
// nested calls add the inner expression first, and an id is meaningful only within the same
// Fixture.
struct Fixture {
  ir::GraphPlan plan;
  ExprId var(uint32_t v) { return plan.push_expr(IrExpr::VarRef{{v}}); }
  // Always reads property id 0; the cases differ in the base, not in the property. On a map the
  // same expression picks an entry.
  ExprId prop(ExprId base) { return plan.push_expr(IrExpr::PropertyAccess{base, {0}}); }
  ExprId call(std::string name, std::vector<ExprId> args) {
    return plan.push_expr(IrExpr::FunctionCall{std::move(name), std::move(args)});
  }
  void project(ExprId e) { plan.push_op(GraphOp{GraphOp::Project{{ir::ProjectItem{e, std::nullopt,
      std::nullopt}}, false}}); }
};

TEST(DeletedEntityAccessTest, RefusesReadsOfDeletedEntities) {
  struct Case {
    std::string name;
    std::function<ExprId(Fixture&)> expr;
    bool refused;
  };
  // Only variable 1 is deleted. Returning it bare or asking for its type is allowed, while its
  // properties and labels are refused, also when the labels are wrapped in another call.
  const std::vector<Case> cases = {
      {"property", [](Fixture& f) { return f.prop(f.var(1)); }, true},
      {"bare variable", [](Fixture& f) { return f.var(1); }, false},
      {"type", [](Fixture& f) { return f.call("TYPE", {f.var(1)}); }, false},
      {"labels", [](Fixture& f) { return f.call("labels", {f.var(1)}); }, true},
      {"size of labels",
       [](Fixture& f) { return f.call("size", {f.call("labels", {f.var(1)})}); }, true},
      {"another variable", [](Fixture& f) { return f.prop(f.var(2)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The Delete is operator 0 and the Project operator 1, so a start of 1 puts the Delete before
    // the checked part.
    f.plan.push_op(GraphOp{GraphOp::Delete{{{1}}, {}, false}});
    f.project(c.expr(f));
    const auto checked = check_deleted_entity_access(f.plan, 1, true, true);
    EXPECT_EQ(!checked.has_value(), c.refused);
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "DeletedEntityAccess: cannot access an entity after it has been deleted");
    }
    // With the third argument false the same plan passes, whatever the expression reads.
    EXPECT_TRUE(check_deleted_entity_access(f.plan, 1, false, true).has_value());
    // A Delete at or after the start does not count.
    EXPECT_TRUE(check_deleted_entity_access(f.plan, 0, true, true).has_value());
  }
}

// Variables 1 (a), 2 (r) and 3 (b) come from MATCH (a)-[r]->(b); the plans pass them on under
// other names before or after a DELETE.
TEST(DeletedEntityAccessTest, FollowsWhatHoldsTheDeletedEntity) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> build;
    bool refused;
  };
  using ir::VarId;
  const auto match = [](Fixture& f) {
    f.plan.push_op(GraphOp{GraphOp::NodeScan{{1}, std::nullopt}});
    f.plan.push_op(
        GraphOp{GraphOp::Expand{{1}, {2}, {3}, std::nullopt, ir::Direction::kOut, 1, 1}});
  };
  const auto del = [](Fixture& f, uint32_t var, bool detach) {
    f.plan.push_op(GraphOp{GraphOp::Delete{{{var}}, {}, detach}});
  };
  // Collects a variable into a list without grouping keys and unwinds it again, so that the entity
  // is reachable only through list and alias. The list variable itself stays usable next to the
  // alias.
  const auto collect_unwind = [](Fixture& f, uint32_t var, uint32_t list, uint32_t alias) {
    f.plan.push_op(GraphOp{GraphOp::Aggregate{
        {}, {}, {}, {ir::AggExpr{ir::AggFunc::kCollect, f.var(var), std::nullopt, "l",
                                 VarId{list}}}}});
    f.plan.push_op(GraphOp{GraphOp::Unwind{f.var(list), {alias}}});
  };
  const std::vector<Case> cases = {
      {"unwound list collected before the delete",
       [&](Fixture& f) {
         match(f);
         f.plan.push_op(GraphOp{GraphOp::Aggregate{
             {f.var(3)}, {"b"}, {VarId{3}},
             {ir::AggExpr{ir::AggFunc::kCollect, f.var(3), std::nullopt, "l", VarId{10}}}}});
         // The list in variable 10 was filled before this point and still holds the deleted node,
         // so unwinding it into 11 and reading a property must be refused.
         del(f, 3, true);
         f.plan.push_op(GraphOp{GraphOp::Unwind{f.var(10), {11}}});
         f.project(f.prop(f.var(11)));
       },
       true},
      {"deleting an unwound alias pins no item of the list",
       [&](Fixture& f) {
         match(f);
         collect_unwind(f, 3, 10, 11);
         del(f, 11, false);
         // The alias stands for a different item in each row, so its deletion does not show which
         // item the subscript picks, and the read passes.
         f.project(f.prop(f.call("_subscript", {f.var(10), f.var(1)})));
       },
       false},
      {"deleting an alias of the matched node deletes the node",
       [&](Fixture& f) {
         match(f);
         f.plan.push_op(GraphOp{GraphOp::With{{ir::ProjectItem{f.var(3), "x", VarId{12}},
                                               ir::ProjectItem{f.var(3), "b", VarId{3}}},
                                              false, std::nullopt}});
         // Variables 12 and 3 name the same node after the With. Deleting it as 12 must also count
         // for 3, and from there for the list item unwound into 13.
         del(f, 12, false);
         f.plan.push_op(GraphOp{GraphOp::Unwind{
             f.plan.push_expr(IrExpr::ListLiteral{{f.var(3)}}), {13}}});
         f.project(f.prop(f.var(13)));
       },
       true},
      {"an entry of a map holding it, picked but not read",
       [&](Fixture& f) {
         match(f);
         const auto map = f.plan.push_expr(IrExpr::MapLiteral{{{"e", f.var(3)}}});
         f.plan.push_op(GraphOp{GraphOp::With{{ir::ProjectItem{map, "m", VarId{12}},
                                               ir::ProjectItem{f.var(3), "b", VarId{3}}},
                                              false, std::nullopt}});
         del(f, 3, true);
         // The property access on variable 12 only takes the entry out of the map, and keys does
         // not count as a read of the entity.
         f.project(f.call("keys", {f.prop(f.var(12))}));
       },
       false},
      {"the entry of a map holding it, read",
       [&](Fixture& f) {
         match(f);
         const auto map = f.plan.push_expr(IrExpr::MapLiteral{{{"e", f.var(3)}}});
         f.plan.push_op(GraphOp{GraphOp::With{{ir::ProjectItem{map, "m", VarId{12}},
                                               ir::ProjectItem{f.var(3), "b", VarId{3}}},
                                              false, std::nullopt}});
         del(f, 3, true);
         // Two accesses: the inner one picks entry e from the map, the outer one reads a property
         // of the deleted node.
         f.project(f.prop(f.prop(f.var(12))));
       },
       true},
      {"relationship removed with its end node",
       [&](Fixture& f) {
         match(f);
         del(f, 3, true);
         f.project(f.prop(f.var(2)));
       },
       true},
      {"relationship kept when its end node goes without DETACH",
       [&](Fixture& f) {
         match(f);
         // Without DETACH the node's relationships are not removed along with it, so reading
         // variable 2 passes. With DETACH, as in the case above, it is refused.
         del(f, 3, false);
         f.project(f.prop(f.var(2)));
       },
       false},
      {"live start of a held relationship whose end is deleted",
       [&](Fixture& f) {
         match(f);
         collect_unwind(f, 2, 10, 11);
         del(f, 3, true);
         // The expansion runs outwards from 1 to 3, so the start of the held relationship is node
         // 1, which is still there, although the relationship itself is gone.
         f.project(f.prop(f.call("startNode", {f.var(11)})));
       },
       false},
      {"deleted end of a held relationship",
       [&](Fixture& f) {
         match(f);
         collect_unwind(f, 2, 10, 11);
         del(f, 3, true);
         f.project(f.prop(f.call("endNode", {f.var(11)})));
       },
       true},
      {"deleted end of a held relationship matched the other way",
       [&](Fixture& f) {
         f.plan.push_op(GraphOp{GraphOp::NodeScan{{1}, std::nullopt}});
         // With kIn the relationship runs from 3 to 1, so its start is now the deleted node, and
         // startNode is refused where it passed before.
         f.plan.push_op(
             GraphOp{GraphOp::Expand{{1}, {2}, {3}, std::nullopt, ir::Direction::kIn, 1, 1}});
         collect_unwind(f, 2, 10, 11);
         del(f, 3, true);
         f.project(f.prop(f.call("startNode", {f.var(11)})));
       },
       true},
      {"relationship of a node matched under OPTIONAL MATCH",
       [&](Fixture& f) {
         f.plan.push_op(GraphOp{GraphOp::NodeScan{{1}, std::nullopt}});
         ir::GraphPlan child;
         // The expansion sits in a child plan, so the link between node 1 and relationship 2 is
         // found only if the check also looks inside the Optional.
         child.push_op(
             GraphOp{GraphOp::Expand{{1}, {2}, {3}, std::nullopt, ir::Direction::kOut, 1, 1}});
         f.plan.push_op(GraphOp{GraphOp::Optional{ir::Box<ir::GraphPlan>(std::move(child))}});
         del(f, 1, true);
         f.project(f.prop(f.var(2)));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.build(f);
    // Each build ends with the Project, so the last index is the read under test and every Delete
    // lies before it.
    const auto checked = check_deleted_entity_access(f.plan, f.plan.ops.size() - 1, true, true);
    EXPECT_EQ(!checked.has_value(), c.refused);
  }
}

}  // namespace
}  // namespace kw::exec::deleted_access_test
