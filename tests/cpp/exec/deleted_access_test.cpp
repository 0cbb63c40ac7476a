#include <gtest/gtest.h>

#include "exec/physical_planner.h"

namespace kw::exec::deleted_access_test {
namespace {

using ir::ExprId;
using ir::GraphOp;
using ir::IrExpr;

struct Fixture {
  ir::GraphPlan plan;
  ExprId var(uint32_t v) { return plan.push_expr(IrExpr::VarRef{{v}}); }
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
    f.plan.push_op(GraphOp{GraphOp::Delete{{{1}}, {}, false}});
    f.project(c.expr(f));
    const auto checked = check_deleted_entity_access(f.plan, 1, true, true);
    EXPECT_EQ(!checked.has_value(), c.refused);
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "DeletedEntityAccess: cannot access an entity after it has been deleted");
    }
    EXPECT_TRUE(check_deleted_entity_access(f.plan, 1, false, true).has_value());
    // A Delete at or after the start does not count.
    EXPECT_TRUE(check_deleted_entity_access(f.plan, 0, true, true).has_value());
  }
}

}  // namespace
}  // namespace kw::exec::deleted_access_test
