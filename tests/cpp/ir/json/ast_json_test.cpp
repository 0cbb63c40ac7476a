/*
 * Checks the JSON written for parsed queries, going from query text through cypher::parse_query to
 * ast_query_json. One test pins the layout and the complete content of a small statement, and the
 * other looks for fragments in the JSON of many queries. Layout is stripped before most
 * comparisons, so expected JSON can be written on one line.
 */
#include "ir/json/ast_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cypher/parse_query.h"
#include "ir/json/json_test_util.h"

namespace kw::ir::json::ast_json_test {
namespace {

using testing::without_layout;

// EXPECT_TRUE records a failure but carries on, so the early return is what keeps an empty parse
// result from being dereferenced. ASSERT_TRUE can't be used here, as it needs a function that
// returns void. The empty string returned then fails the caller's fragment search too.
std::string flat_ast(std::string_view text) {
  auto parsed = cypher::parse_query(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) return {};
  return without_layout(ast_query_json(*parsed));
}

TEST(AstJsonTest, StatementLayout) {
  const std::string text = ast_query_json(*cypher::parse_query("RETURN 1"));
  // The 33 characters are the brace and its newline (2), the indented dialect line with its
  // newline (28) and the start of the next member (3). This part is checked before the layout is
  // stripped, because it covers the indentation.
  EXPECT_EQ(text.substr(0, 33), "{\n  \"dialect\": \"OpenCypher9\",\n  \"");
  EXPECT_EQ(text.back(), '}');
  // Spans are offsets into the query with the end excluded: in "RETURN 1" the literal is at 7 to 8
  // and the whole statement at 0 to 8.
  EXPECT_EQ(without_layout(text),
            R"({"dialect":"OpenCypher9","clauses":[{"Return":{"distinct":false,"items":[{"expr":{"Literal":{"Int":[1,{"start":7,"end":8}]}},"alias":null,"display":"1","span":{"start":7,"end":8}}],"order_by":null,"skip":null,"limit":null,"span":{"start":0,"end":8}}}],"span":{"start":0,"end":8}})");
}

// Each query's JSON, layout removed, holds the fragment.
TEST(AstJsonTest, Fragments) {
  struct Case {
    std::string query;
    std::string fragment;
  };
  // Many fragments stop in the middle of an object, so they also fix the names and order of the
  // members up to that point. A closing comma ends a number: "max_hops":3, can't match a value of
  // 30. Spans inside fragments depend on the exact query text, so editing a query means recounting
  // them; in "MATCH (n) RETURN n.name" the second n is at offset 17.
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n.name",
       R"({"Property":{"object":{"Var":{"name":"n","span":{"start":17,"end":18}}},"key":"name",)"},
      {"MATCH (n) RETURN n", R"("where_clause":null,)"},
      {"MATCH (n)-[r]->(m) RETURN r",
       R"({"Rel":{"var":"r","types":[],"direction":"Out","min_hops":null,"max_hops":null,"properties":null,)"},
      {"MATCH ()-[:KNOWS*1..3]-() RETURN 1",
       R"("types":["KNOWS"],"direction":"Undirected","min_hops":1,"max_hops":3,)"},
      {"MATCH (n) RETURN n", R"({"Node":{"var":"n","labels":[],"properties":null,)"},
      {"MATCH () RETURN 1", R"({"Node":{"var":null,)"},
      {"RETURN *", R"("items":[{"expr":{"Var":{"name":"*",)"},
      {"RETURN -5", R"({"Literal":{"Int":[-5,)"},
      {"RETURN null", R"({"Literal":{"Null":{"start":7,"end":11}}})"},
      {"WITH 1 AS x RETURN NOT x", R"({"UnaryOp":{"op":"Not",)"},
      {"WITH 1 AS x RETURN x IS NOT NULL", R"("negated":true,)"},
      {"MATCH (n) RETURN count(*)",
       R"({"FunctionCall":{"name":["count"],"distinct":false,"star":true,"args":[],)"},
      {"MATCH (n) RETURN count(DISTINCT n)", R"("distinct":true,"star":false,)"},
      {"RETURN CASE WHEN true THEN 1 END", R"({"Case":{"subject":null,)"},
      {"RETURN CASE WHEN true THEN 1 END", R"("else_expr":null,)"},
      {"RETURN [x IN [1] | x]", R"("filter":null,"projection":{"Var")"},
      {"CALL db.labels()", R"({"Call":{"procedure":["db","labels"],"args":[],"args_explicit":true,"yield_items":[],)"},
      {"CALL db.labels", R"("args_explicit":false,)"},
      {"MERGE (n:A) RETURN n", R"("on_create":[],"on_match":[],)"},
      {"MATCH (n) REMOVE n.x, n:A",
       R"("items":[{"Property":[{"object":{"Var":{"name":"n","span":{"start":17,"end":18}}},"key":"x","span":{"start":17,"end":20}},{"start":17,"end":20}]},{"Label":{"var":"n","labels":["A"],)"},
      {"MATCH (n) SET n.x = 1, n += {a: 1}, n:B",
       R"({"PropertyMerge":{"var":"n","map":{"Map":{"entries":{"a":{"Literal":{"Int":[1,)"},
      {"RETURN 1 UNION ALL RETURN 2", R"({"Union":{"all":true,)"},
      {"RETURN (1)", R"({"Parenthesized":{"inner":{"Literal")"},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-->() } RETURN n",
       R"({"ExistentialSubquery":{"body":{"Full":{"dialect":"OpenCypher9","clauses":[{"Match")"},
      {"MATCH (n) RETURN n ORDER BY n DESC",
       R"("order_by":{"items":[{"expr":{"Var":{"name":"n",)"},
      {"MATCH (n) RETURN n ORDER BY n DESC", R"("order":"Descending",)"},
      {"RETURN 'a\"b'", R"({"Str":["a\"b",)"},
  };
  for (const auto& c : cases) {
    const std::string flat = flat_ast(c.query);
    EXPECT_NE(flat.find(c.fragment), std::string::npos) << c.query << "\n" << flat;
  }
}

}  // namespace
}  // namespace kw::ir::json::ast_json_test
