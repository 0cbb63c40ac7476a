/*
 * Fills an expression arena with parameters, inlines a name-to-value map and checks which nodes
 * turned into literals. Ids are positions in the arena, so inlining has to replace nodes where
 * they stand without adding or moving any. Names must match exactly, and a parameter without an
 * entry in the map stays a parameter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/expr_arena.h"

namespace kw::ir::parameter_inlining_test {
namespace {

using LV = LiteralValue;

IrExpr param(std::string name) { return IrExpr::Parameter{std::move(name)}; }
IrExpr literal(LV value) { return IrExpr::Literal{std::move(value)}; }

TEST(ParameterInliningTest, EveryValueKindBecomesALiteralInPlace) {
  const std::vector<LV> values = {
      LV::Null{},
      LV::Bool{true},
      LV::Int{-7},
      LV::Float{2.5},
      LV::Str{"text"},
      LV::Uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      LV::Duration{1, 2, 3, 4},
      LV::DateTime{1'700'000'000'000'000},
      LV::Date{19000},
      LV::LocalDateTime{19000, 5},
      LV::Time{3600},
      LV::ZonedTime{3600, -120},
      LV::ZonedDateTime{19000, 5, 60, "Europe/Paris"},
      LV::List{{LV::Int{1}, LV::List{{LV::Str{"nested"}}}}},
      LV::Map{{{"k", LV::Map{{{"inner", LV::Bool{false}}}}}}},
  };
  ExprArena arena;
  ParameterMap params;
  // Pushing in index order into an empty arena makes parameter p0 node 0, p1 node 1 and so on,
  // which the later lookup by id_at(i) relies on.
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string name = std::string("p").append(std::to_string(i));
    arena.push(param(name));
    params.emplace(name, values[i]);
  }
  // This node refers to the first and last of the 15 parameters by id. It must come out unchanged,
  // with both ids now leading to literals.
  const ExprId user = arena.push(IrExpr::ListLiteral{{ExprId{0}, ExprId{14}}});
  arena.inline_parameters(params);
  ASSERT_EQ(arena.size(), values.size() + 1);
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(arena[ExprArena::id_at(i)], literal(values[i])) << i;
  }
  EXPECT_EQ(arena[user], IrExpr(IrExpr::ListLiteral{{ExprId{0}, ExprId{14}}}));
}

TEST(ParameterInliningTest, OnlyExactlyNamedParametersChange) {
  ExprArena arena;
  arena.push(param("x"));
  arena.push(param("X"));
  arena.push(param("x"));
  arena.push(param("missing"));
  arena.push(param(" x"));
  arena.push(IrExpr::VarRef{VarId{3}});
  const ExprArena before = arena;

  // An empty map is a valid argument and leaves every node as it was.
  arena.inline_parameters({});
  EXPECT_EQ(arena, before);

  ParameterMap params;
  params.emplace("x", LV::List{{LV::Map{{{"a", LV::Int{1}}}}}});
  arena.inline_parameters(params);
  const std::vector<IrExpr> expected = {
      literal(params.at("x")), param("X"),  literal(params.at("x")),
      param("missing"),        param(" x"), IrExpr::VarRef{VarId{3}},
  };
  EXPECT_EQ(arena.nodes(), expected);

  // The arena holds its own copies: later changes of the map do not reach it, and a second
  // application changes nothing.
  const ExprArena once = arena;
  std::get<LV::List>(params.at("x").value).items.push_back(LV::Null{});
  EXPECT_EQ(arena, once);
  // The name x now has another value, but no parameter node called x is left to take it, so the
  // first literals stay.
  ParameterMap again;
  again.emplace("x", LV::Int{1});
  arena.inline_parameters(again);
  EXPECT_EQ(arena, once);
}

}  // namespace
}  // namespace kw::ir::parameter_inlining_test
