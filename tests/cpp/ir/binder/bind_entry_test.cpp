// The bind entry as the engine sees it: diagnostics become one engine error, typed UUID
// parameters are held to identity equalities, and CALL binds against the procedure table.

#include <gtest/gtest.h>

#include "cypher/parse_query.h"
#include "ir/binder/plan_text.h"
#include "ir/debug_text.h"

namespace kw::ir::binder::testing::bind_entry_test {
namespace {

// Parses and binds against an empty catalog. The UUID parameters have to be put into the context
// before the bind, because the check on their use is part of it.
Result<GraphPlan> bind_to_plan(std::string_view text, const ParameterMap& params = {}) {
  auto parsed = cypher::parse_query(text);
  EXPECT_TRUE(parsed) << text;
  BindContext ctx(nullptr, std::make_shared<SharedRuntimeCatalog>(), OntologyMode::kExploratory);
  ctx = std::move(ctx).with_typed_uuid_parameters(params);
  return bind_query_to_plan(ctx, *parsed);
}

LiteralValue uuid() { return LiteralValue::Uuid{{1, 2, 3}}; }

TEST(BinderEntry, DiagnosticsBecomeOneBindErrorWithTheFirstSpan) {
  // Both x and y are unknown while n.name is fine. The two messages are joined with a semicolon,
  // and the error takes the span of x at 17..18, not that of y further on.
  const auto result = bind_to_plan("MATCH (n) RETURN x, n.name, y");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "KW_PLAN");
  EXPECT_EQ(result.error().message(),
            "variable `x` used before it was introduced; variable `y` used before it was "
            "introduced");
  EXPECT_EQ(result.error().span(), (Span{17, 18}));
}

TEST(BinderEntry, ClassifiesUuidParameters) {
  EXPECT_EQ(classify_uuid_parameter(uuid()), TypedParameterClass::kDirect);
  EXPECT_EQ(classify_uuid_parameter(LiteralValue::List{{LiteralValue::Str{"a"}}}), std::nullopt);
  // The UUID sits two levels down, in a list within a map, next to an integer. One UUID at any
  // depth shown here is enough for kNested, while containers without one, such as the empty list,
  // are not classified.
  EXPECT_EQ(classify_uuid_parameter(LiteralValue::Map{
                {{"k", LiteralValue::List{{LiteralValue::Int{1}, uuid()}}}}}),
            TypedParameterClass::kNested);
  EXPECT_EQ(classify_uuid_parameter(LiteralValue::List{}), std::nullopt);
}

TEST(BinderEntry, TypedUuidParametersOnlyInDirectIdentityEqualities) {
  // id is a UUID itself, ids holds one in a list, and n is a plain integer that the rule must
  // leave alone, even in LIMIT.
  const ParameterMap params{{"id", uuid()},
                            {"ids", LiteralValue::List{{uuid()}}},
                            {"n", LiteralValue::Int{1}}};
  const std::string message_id =
      "typed UUID parameter `$id` is only supported as a direct node_uuid or edge_uuid identity "
      "equality predicate";
  struct Case {
    const char* query;
    // Holds the name of the parameter that the expected message blames.
    const char* validation;  // empty: binds
  };
  // Operand order and parentheses do not matter to an accepted equality. Refused are other
  // operators, an equality under NOT, a node compared by edge_uuid, a list holding a UUID and uses
  // outside a predicate such as SKIP or DELETE.
  const Case cases[] = {
      {"MATCH (n) WHERE n.node_uuid = $id RETURN n", ""},
      {"MATCH (n) WHERE (($id)) = (n.node_uuid) RETURN n", ""},
      {"MATCH ()-[r]->() WHERE r.edge_uuid = $id RETURN r", ""},
      {"MATCH (n) WHERE n.x = $n RETURN n LIMIT $n", ""},
      {"MATCH (n) WHERE n.node_uuid <> $id RETURN n", "id"},
      {"MATCH (n) WHERE NOT n.node_uuid = $id RETURN n", "id"},
      {"MATCH (n) WHERE $id IN [1] RETURN n", "id"},
      {"MATCH (n) WHERE n.edge_uuid = $id RETURN n", "id"},
      {"MATCH (n) WHERE n.node_uuid = $ids RETURN n", "ids"},
      {"MATCH (n) RETURN n SKIP $id", "id"},
      {"MATCH (n) DELETE $id", "id"},
  };
  for (const auto& c : cases) {
    const auto result = bind_to_plan(c.query, params);
    if (std::string_view(c.validation).empty()) {
      // The message is built only if the expectation fails, so the error of a successful result is
      // not read.
      EXPECT_TRUE(result) << c.query << ": " << result.error().message();
      continue;
    }
    ASSERT_FALSE(result) << c.query;
    EXPECT_EQ(result.error().code(), "KW_VALIDATION") << c.query;
    EXPECT_EQ(result.error().message(),
              "typed UUID parameter `$" + std::string(c.validation) +
                  "` is only supported as a direct node_uuid or edge_uuid identity equality "
                  "predicate")
        << c.query;
  }
  // A relationship's node_uuid is refused twice: as a structural field and for the parameter.
  BindOptions options;
  options.params = params;
  // bind_text returns the diagnostics one by one, so both refusals can be seen with their own
  // spans. bind_query_to_plan would fold them into one error.
  const Bound bound = bind_text("MATCH ()-[r]->() WHERE r.node_uuid = $id RETURN r", options);
  EXPECT_EQ(diagnostics_text(bound.errors),
            "10:structural identity field `node_uuid` is valid only on a node@23..35\n"
            "10:" + message_id + "@37..40");
}

// my.proc takes a required integer x and a nullable string y, while q has no inputs. The table is
// keyed by the exact name, which is why MY.PROC is not found below.
std::shared_ptr<const ProcedureTable> procedures() {
  auto table = std::make_shared<ProcedureTable>();
  ProcedureDefinition p;
  p.name = "my.proc";
  p.inputs = {{"x", "INTEGER", false}, {"y", "STRING", true}};
  p.outputs = {{"a", "INTEGER", false}, {"b", "STRING", false}};
  (*table)["my.proc"] = p;
  ProcedureDefinition q;
  q.name = "q";
  q.outputs = {{"z", "INTEGER", false}};
  (*table)["q"] = q;
  return table;
}

TEST(BinderEntry, CallBindsAgainstTheProcedureTable) {
  struct Case {
    const char* query;
    const char* result;  // the Call operation, or the diagnostics
  };
  // A standalone call without parentheses takes its arguments from parameters named after the
  // inputs, here $x and $y, and yields all outputs. Within a query the arguments must be written
  // out. Variables are numbered in YIELD order, so "YIELD b AS c, a" gives c v0, and after MATCH
  // (n) has taken v0, z becomes v1.
  const Case cases[] = {
      {"CALL my.proc",
       "args [$x, $y] yields [a AS a->v0, b AS b->v1]"},
      {"CALL my.proc(1, null) YIELD b AS c, a",
       "args [1, null] yields [b AS c->v0, a AS a->v1]"},
      {"MATCH (n) CALL q YIELD z RETURN z", "args [] yields [z AS z->v1]"},
      {"MATCH (n) CALL my.proc YIELD a RETURN n",
       "10:InvalidArgumentPassingMode: in-query calls require explicit arguments@10..31"},
      {"CALL my.proc(1)", "10:InvalidNumberOfArguments: `my.proc` expects 2, found 1@0..15"},
      {"CALL my.proc('s', 1)", "10:InvalidArgumentType: expected INTEGER@13..16"},
      {"CALL my.proc(1, 2)", "10:InvalidArgumentType: expected STRING@16..17"},
      {"CALL my.proc(count(1), 'a')",
       "10:InvalidAggregation: aggregate expressions are not valid procedure arguments@0..27"},
      {"MATCH (n) CALL my.proc(1, 'a') YIELD a AS n RETURN 1",
       "4:VariableAlreadyBound: `n`@10..44"},
      {"CALL my.proc(1, 'a') YIELD a AS x, b AS x",
       "4:VariableAlreadyBound: `x`@0..41"},
      {"CALL my.proc(1, 'a') YIELD *, a",
       "10:ProcedureOutputNotFound: `my.proc` has no output `*`@27..28"},
      {"MATCH (n) CALL my.proc(1, 'a') YIELD * RETURN 1",
       "10:UnexpectedSyntax: YIELD * is only valid for standalone calls@10..39"},
      {"CALL MY.PROC(1, 'a')", "10:ProcedureNotFound: `MY.PROC` is not registered@0..20"},
  };
  BindOptions options;
  options.procedures = procedures();
  for (const auto& c : cases) {
    const Bound bound = bind_text(c.query, options);
    // Without a plan, the expected text is the list of diagnostics instead of the call.
    if (!bound.plan) {
      EXPECT_EQ(diagnostics_text(bound.errors), c.result) << c.query;
      continue;
    }
    // The pointer refers into the plan held by bound, so it is valid for this round of the loop. A
    // later Call operation would replace an earlier one.
    const GraphOp::Call* call = nullptr;
    for (const auto& op : bound.plan->ops) {
      if (const auto* found = op.get_if<GraphOp::Call>()) call = found;
    }
    ASSERT_NE(call, nullptr) << c.query;
    std::string text = "args [";
    // The arguments are rendered through the plan, since expr_text needs it to print what
    // call->args refers to.
    for (size_t i = 0; i < call->args.size(); ++i) {
      text += (i ? ", " : "") + expr_text(*bound.plan, call->args[i]);
    }
    text += "] yields [";
    for (size_t i = 0; i < call->yields.size(); ++i) {
      const auto& y = call->yields[i];
      text += (i ? ", " : "") + y.field + " AS " + y.alias + "->v" + std::to_string(y.var.value);
    }
    EXPECT_EQ(text + "]", c.result) << c.query;
    // The operation carries a full procedure definition, which must equal the table's entry and
    // not merely share its name.
    EXPECT_EQ(call->procedure, options.procedures->find(call->procedure.name)->second);
  }
}

}  // namespace
}  // namespace kw::ir::binder::testing::bind_entry_test
