/*
 * Checks that statements served from the engine's statement cache answer, fail and count names
 * just as statements prepared afresh do. The fixture runs a query on its engine and again on a
 * clone that has no cache, then compares the two tables, while the cache's hit and miss counters,
 * read before and after a run, show which way the run went. Lifting turns literals into
 * parameters, so that texts which differ only in such values can share one key and one plan. The
 * tests of lifting rules, of eviction and of the cache key call those parts directly, without an
 * engine.
 */
#include "api/query/statement_cache.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "api/engine/adjacency_verbs.h"
#include "api/engine/engine_reset.h"
#include "api/engine/engine_test_util.h"
#include "api/query/literal_lifting.h"
#include "api/query/statement_entry.h"
#include "cypher/lexer.h"
#include "cypher/parse_query.h"
#include "rel/expr/lower_expr.h"

namespace kw::api::statement_cache_test {
namespace {

using testing::TempDir;

ir::LiteralValue integer(int64_t v) { return ir::LiteralValue(ir::LiteralValue::Int{v}); }
ir::LiteralValue text(std::string v) { return ir::LiteralValue(ir::LiteralValue::Str{std::move(v)}); }
ir::LiteralValue integers(std::vector<int64_t> values) {
  ir::LiteralValue::List list;
  for (const int64_t v : values) list.items.push_back(integer(v));
  return ir::LiteralValue(std::move(list));
}

// The literals `query` lifts: its shape's text, each lifted literal written as its parameter.
std::optional<LiftedLiterals> lifted_of(std::string_view query, const ir::ParameterMap& params) {
  // The token check comes before the parse, so a statement it turns down is never parsed here.
  // Nullopt stands for a text that does not tokenize or parse as well as for one that is left as
  // written, and a caller cannot tell these apart.
  auto tokens = cypher::tokenize(query);
  if (!tokens || !may_lift_literals(*tokens)) return std::nullopt;
  auto parsed = cypher::parse_query(query);
  if (!parsed) return std::nullopt;
  return lift_literals(*parsed, query, params);
}

std::optional<std::string> lifted_text(std::string_view query) {
  const auto lifted = lifted_of(query, {});
  if (!lifted) return std::nullopt;
  // Cuts the shape after its first `;`, so that the cases can compare the statement's text alone.
  // Without a `;`, `npos + 1` wraps to 0 and the whole shape is returned.
  return lifted->shape.substr(lifted->shape.find(';') + 1);
}

// Joins the batches into one table, because `Table::Equals` looks at the values and not at how the
// rows are split into batches. The schema is passed along, so a result without batches still gives
// a table of no rows.
std::shared_ptr<arrow::Table> table_of(const QueryResult& result) {
  auto table = arrow::Table::FromRecordBatches(result.schema, result.batches);
  EXPECT_TRUE(table.ok()) << table.status().ToString();
  return *table;
}

// Each test starts with two people, ada with id 1 and bob with id 2, and one KNOWS edge from ada
// to bob. `SetUp` opens a new engine and replaces the old one, so a test may call it again to
// start over with this data.
class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KnotWright::open_with_defaults(std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    engine = std::make_unique<KnotWright>(std::move(*opened));
    ASSERT_TRUE(execute(*engine,
                        "CREATE (:Person {id: 1, name: 'ada'})-[:KNOWS]->(:Person {id: 2, "
                        "name: 'bob'})"));
  }

  // The same statement on a handle that prepares everything afresh.
  std::shared_ptr<arrow::Table> uncached(std::string_view query, const ir::ParameterMap& params) {
    // The clone is made on each call, after any writes the test has done so far. Only the clone's
    // pointer is cleared, so the fixture's engine keeps its cache and this run adds neither a hit
    // nor a miss to its counters.
    KnotWright plain = engine->clone();
    plain.statement_cache = nullptr;
    auto result = execute_with_params(plain, query, params);
    EXPECT_TRUE(result) << query << ": " << result.error();
    return result ? table_of(*result) : nullptr;
  }

  // The first call for a key fills the cache, and it takes a later call with the same key to test
  // the kept plan. Rows are compared in order, so a query that returns several rows needs an ORDER
  // BY for a steady result.
  void expect_same_as_uncached(std::string_view query, const ir::ParameterMap& params) {
    auto cached = execute_with_params(*engine, query, params);
    ASSERT_TRUE(cached) << query << ": " << cached.error();
    const auto expected = uncached(query, params);
    ASSERT_TRUE(expected);
    EXPECT_TRUE(table_of(*cached)->Equals(*expected))
        << query << "\n" << table_of(*cached)->ToString() << "\nexpected\n" << expected->ToString();
  }

  std::unique_ptr<KnotWright> engine;
};

// Each case runs one text with a series of values, and each run must match an uncached one. Values
// that match nothing are mixed in: `$id` = 3 finds nobody, and going back to 1 shows that the
// empty answer did not stick to the plan.
TEST_F(StatementCacheTest, RepeatedStatementsAnswerAsFreshOnesWithNewValues) {
  struct Case {
    std::string query;
    std::vector<ir::ParameterMap> runs;
  };
  const std::vector<Case> cases = {
      {"RETURN 1 AS x", {{}, {}}},
      {"MATCH (n:Person) WHERE n.id = $id RETURN n.name AS name",
       {{{"id", integer(1)}}, {{"id", integer(2)}}, {{"id", integer(3)}}, {{"id", integer(1)}}}},
      // Aggregates and counts of LIMIT take their values before lowering.
      {"MATCH (n:Person) WHERE n.id >= $low RETURN count(*) AS c",
       {{{"low", integer(0)}}, {{"low", integer(2)}}, {{"low", integer(5)}}}},
      {"MATCH (n:Person) RETURN n.name AS name ORDER BY name LIMIT $n",
       {{{"n", integer(1)}}, {{"n", integer(2)}}, {{"n", integer(0)}}}},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id IN $ids RETURN b.name AS name",
       {{{"ids", integers({1})}}, {{"ids", integers({2, 3})}}, {{"ids", integers({})}}}},
      // The same text with values of other kinds is another statement.
      {"RETURN $v AS v", {{{"v", integer(1)}}, {{"v", text("x")}}, {{"v", integer(2)}}}},
  };
  for (const auto& c : cases) {
    for (const auto& params : c.runs) expect_same_as_uncached(c.query, params);
  }
  // The test asks only for some hit, not for a number, since a change of kind such as `$v` going
  // from 1 to 'x' needs a plan of its own.
  const auto counts = engine->statement_cache->counts();
  EXPECT_GT(counts.hits, 0u);
}

TEST_F(StatementCacheTest, SecondRunIsTakenFromTheCache) {
  const std::string query = "MATCH (n:Person) WHERE n.id = $id RETURN n.name AS name";
  ASSERT_TRUE(execute_with_params(*engine, query, {{"id", integer(1)}}));
  // Read after the first run, so that the miss which prepared the plan is already counted. The
  // second run differs only in its value and must add exactly one hit and no miss.
  const auto before = engine->statement_cache->counts();
  auto second = execute_with_params(*engine, query, {{"id", integer(2)}});
  ASSERT_TRUE(second) << second.error();
  const auto after = engine->statement_cache->counts();
  EXPECT_EQ(after.hits, before.hits + 1);
  EXPECT_EQ(after.misses, before.misses);
  EXPECT_EQ(second->row_count, 1);
}

TEST_F(StatementCacheTest, LiteralKeysShareOnePlan) {
  // The id is part of the text here, so the texts for 1, 2 and 7 differ until the literal is
  // lifted. Without lifting, the run with 5 below would be a miss, as that text has not been seen
  // before.
  for (const std::string id : {"1", "2", "7", "2"}) {
    expect_same_as_uncached("MATCH (n:Person {id: " + id + "}) RETURN n.name AS name", {});
  }
  const auto before = engine->statement_cache->counts();
  ASSERT_TRUE(execute(*engine, "MATCH (n:Person {id: 5}) RETURN n.name AS name"));
  const auto after = engine->statement_cache->counts();
  EXPECT_EQ(after.hits, before.hits + 1);
  EXPECT_EQ(after.misses, before.misses);
}

// Lifted literals are numbered from 0 in the order of the text, with one count for the whole
// statement: `a: 1`, `c: 2` and the edge's `w: 3` become 0, 1 and 2. The parameter's name holds a
// space, which keeps it apart from a caller's `$kw_lifted_0`.
TEST(LiteralLiftingTest, OnlyLiteralsThatReadAsParametersAreLifted) {
  // Each pair is a query and its text after lifting, or nullopt when the statement stays as
  // written. A string in a property map is not lifted, while one compared in a WHERE is. A minus
  // sign goes with its number, so `-1` is one value. 9223372036854775808 is one more than the
  // largest int64 and 1e999 is too large for a double, and both leave their statement as written.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"MATCH (n:P {id: 5}) RETURN n", "MATCH (n:P {id: $lifted 0}) RETURN n"},
      {"MATCH (n {a: 1, b: 'x', c: 2})-[:R {w: 3}]->(m) RETURN m",
       "MATCH (n {a: $lifted 0, b: 'x', c: $lifted 1})-[:R {w: $lifted 2}]->(m) RETURN m"},
      {"MATCH (n {a: -1}) RETURN n", "MATCH (n {a: $lifted 0}) RETURN n"},
      {"MATCH (n {a: 1 + 1}) RETURN n", std::nullopt},
      {"MATCH (n {a: 9223372036854775808}) RETURN n", std::nullopt},
      {"MATCH (n {a: 1}) SET n.b = 2", std::nullopt},
      {"CREATE (n {a: 1})", std::nullopt},
      {"MATCH (n {a: '1'}) RETURN n", std::nullopt},
      // Comparisons of a WHERE, either way round, of every kind of scalar.
      {"MATCH (n) WHERE n.a = 1 RETURN {a: 1}", "MATCH (n) WHERE n.a = $lifted 0 RETURN {a: 1}"},
      {"MATCH (n) WHERE n.a <> -2.5 AND 'x' <= n.b OR n.c > true RETURN n",
       "MATCH (n) WHERE n.a <> $lifted 0 AND $lifted 1 <= n.b OR n.c > $lifted 2 RETURN n"},
      {"MATCH (n) WHERE (n.a < 1) AND NOT n.b >= 2 RETURN n",
       "MATCH (n) WHERE (n.a < $lifted 0) AND NOT n.b >= $lifted 1 RETURN n"},
      {"MATCH (n) WHERE n.a IN [1, null, 'x', 1] RETURN n",
       "MATCH (n) WHERE n.a IN $lifted 0 RETURN n"},
      {"MATCH (n) WHERE n.a IN [] RETURN n", "MATCH (n) WHERE n.a IN $lifted 0 RETURN n"},
      {"MATCH (n)-->(m) WITH m WHERE m.k.x = 'y' RETURN m",
       "MATCH (n)-->(m) WITH m WHERE m.k.x = $lifted 0 RETURN m"},
      {"MATCH (n) OPTIONAL MATCH (n)-[:R {w: 3}]->(m) WHERE m.a = 1 RETURN m",
       "MATCH (n) OPTIONAL MATCH (n)-[:R {w: $lifted 0}]->(m) WHERE m.a = $lifted 1 RETURN m"},
      // Both halves of a chain hold the middle literal: it is one value.
      {"MATCH (n) WHERE n.a < 1 < n.b RETURN n", "MATCH (n) WHERE n.a < $lifted 0 < n.b RETURN n"},
      // A caller's parameter keeps its name, whatever it spells.
      {"MATCH (n) WHERE n.a = 1 RETURN $kw_lifted_0 AS x",
       "MATCH (n) WHERE n.a = $lifted 0 RETURN $kw_lifted_0 AS x"},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-->(m {id: 4}) WHERE m.a = 5 } RETURN n",
       "MATCH (n) WHERE EXISTS { MATCH (n)-->(m {id: $lifted 0}) WHERE m.a = $lifted 1 } "
       "RETURN n"},
      // Nulls, operands wider than the literal, and what a projection or the plan reads.
      {"MATCH (n) WHERE n.a = null RETURN n", std::nullopt},
      {"MATCH (n) WHERE n.a = 1 + 2 RETURN n", std::nullopt},
      {"MATCH (n) WHERE n.a + 1 = 2 RETURN n", std::nullopt},
      {"MATCH (n) WHERE n.a = 1 IS NULL RETURN n", std::nullopt},
      {"MATCH (n) WHERE n.a[0] = 1 RETURN n", std::nullopt},
      {"MATCH (n) WHERE x = 1 RETURN n", std::nullopt},
      {"MATCH (n) WHERE n.a = 1e999 RETURN n", std::nullopt},
      {"MATCH (n) WHERE n.a IN [1, [2]] RETURN n", std::nullopt},
      {"MATCH (n) WHERE n.a IN [1, 2] + [3] RETURN n", std::nullopt},
      {"MATCH (n) WHERE 'L' IN labels(n) RETURN n", std::nullopt},
      {"MATCH (n) WHERE n.a STARTS WITH 'x' RETURN n", std::nullopt},
      {"MATCH (n) WHERE size([x IN [1, 2] WHERE x = 1]) > n.a RETURN n", std::nullopt},
      {"MATCH (n) RETURN n.a = 1, [x IN n.l WHERE x.b = 2] AS l, "
       "COUNT { MATCH (n)-->(m {id: 3}) WHERE m.a = 4 } AS c ORDER BY n.a = 5 SKIP 1 LIMIT 2",
       std::nullopt},
      {"UNWIND [1, 2] AS x WITH x WHERE x > 1 RETURN x", std::nullopt},
      // Identities are checked as written.
      {"MATCH (n {node_uuid: 1}) WHERE n.node_uuid = 'x' OR n.edge_uuid IN ['y'] RETURN n",
       std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto lifted = lifted_text(text);
    // This has to be an ASSERT: once both sides agree, a set `lifted` means that `expected` is set
    // too, and the dereference below is valid.
    ASSERT_EQ(lifted.has_value(), expected.has_value()) << text;
    if (lifted) {
      EXPECT_EQ(*lifted, *expected);
    }
  }
  const auto two = lifted_of("MATCH (n {a: 1, b: 22}) RETURN n", {});
  ASSERT_TRUE(two);
  // The text shows only the numbers, so the value behind a number is looked up here. The second
  // literal, 22, must be the one stored as `lifted 1`.
  EXPECT_EQ(two->params.at("lifted 1"), integer(22));
  // Each value keeps its kind; a text its escapes as read.
  const auto kinds = lifted_of(
      "MATCH (n) WHERE n.a = 7 AND n.b = 7.0 AND n.c = 'o\\'n\u00e9' AND n.d = false "
      "AND n.e IN [-1, null] RETURN n", {});
  ASSERT_TRUE(kinds);
  EXPECT_EQ(kinds->params.at("lifted 0"), integer(7));
  EXPECT_EQ(kinds->params.at("lifted 1"), ir::LiteralValue(ir::LiteralValue::Float{7.0}));
  // The parameter holds the text after reading: the backslash before the quote is gone and the
  // accented letter is its two UTF-8 bytes.
  EXPECT_EQ(kinds->params.at("lifted 2"), text("o'n\xc3\xa9"));
  EXPECT_EQ(kinds->params.at("lifted 3"), ir::LiteralValue(ir::LiteralValue::Bool{false}));
  ir::LiteralValue::List listed;
  // A whole list becomes one parameter, with the null kept as an item in its place. A null
  // compared by itself is not lifted, as the cases above show.
  listed.items = {integer(-1), ir::LiteralValue(ir::LiteralValue::Null{})};
  EXPECT_EQ(kinds->params.at("lifted 4"), ir::LiteralValue(std::move(listed)));
  // A caller's own name in the lifted range leaves the statement as written.
  EXPECT_FALSE(lifted_of("MATCH (n {a: 1}) RETURN n", {{"lifted 0", integer(1)}}));
}

// Each form runs with several literals, each answer as the statement prepared afresh as written
// gives it; the form's second literal and later ones are taken from the cache.
TEST_F(StatementCacheTest, LiteralsOfWhereShareOnePlanAndAnswerAsWritten) {
  // Together with the fixture's two people this makes seven. The new rows cover a negative id, a
  // float id 1.0 beside the integer 1, a person without an id, people without a score or flag, an
  // escaped quote and names outside ASCII.
  ASSERT_TRUE(execute(*engine,
                      "CREATE (:Person {id: 3, name: 'o\\'neil', score: 0.5, flag: true}), "
                      "(:Person {id: -4, name: 'zo\u00eb', score: 1.5, flag: false}), "
                      "(:Person {id: 5, name: '\u6771\u4eac', score: 1.0}), "
                      "(:Person {name: ''}), (:Person {id: 1.0, name: 'float one'})"));
  // The order of `literals` matters, as the first one sets the kind that the later ones are
  // compared with. For `n.id = @` that is the integer 1, so 2, -4 and 99 must be hits, while 1.0,
  // '1' and true are of other kinds and have only their answers checked.
  struct Form {
    std::string query;  // each `@` stands for the literal
    std::vector<std::string> literals;
  };
  // Inside `[@]` one literal may stand for several items: `1, 1, 2` gives the list `[1, 1, 2]`,
  // which holds a duplicate.
  const std::vector<Form> forms = {
      {"MATCH (n:Person) WHERE n.id = @ RETURN n.name AS name",
       {"1", "2", "-4", "99", "1.0", "5.0", "'1'", "true"}},
      {"MATCH (n:Person) WHERE @ = n.id RETURN n.name AS name", {"3", "-4", "1.0"}},
      {"MATCH (n:Person) WHERE n.id <> @ RETURN n.name AS name ORDER BY name", {"1", "3", "2.5"}},
      {"MATCH (n:Person) WHERE n.id < @ RETURN n.name AS name ORDER BY name", {"2", "-10", "1.5"}},
      {"MATCH (n:Person) WHERE n.id <= @ RETURN n.name AS name ORDER BY name", {"1", "-4", "'a'"}},
      {"MATCH (n:Person) WHERE n.id > @ RETURN n.name AS name ORDER BY name", {"1", "-5", "0.5"}},
      {"MATCH (n:Person) WHERE n.id >= @ RETURN n.name AS name ORDER BY name", {"3", "0", "4.9"}},
      {"MATCH (n:Person) WHERE n.name = @ RETURN n.id AS id",
       {"'ada'", "'o\\'neil'", "\"zo\u00eb\"", "'\u6771\u4eac'", "''", "'nobody'"}},
      {"MATCH (n:Person) WHERE n.name >= @ RETURN n.id AS id ORDER BY id", {"'p'", "'a'"}},
      {"MATCH (n:Person) WHERE n.score > @ RETURN n.name AS name ORDER BY name",
       {"0.75", "1", "-0.0", "2.0"}},
      {"MATCH (n:Person) WHERE n.flag = @ RETURN n.name AS name ORDER BY name",
       {"true", "false"}},
      {"MATCH (n:Person) WHERE n.id IN [@] RETURN n.name AS name ORDER BY name",
       {"1", "1, 1, 2", "2, 1", "1, null", "null", "", "'ada', 3", "1.0, -4", "5.0"}},
      // A null in the list makes a miss null rather than false, which NOT keeps.
      {"MATCH (n:Person) WHERE NOT n.id IN [@] RETURN n.name AS name ORDER BY name",
       {"1, 2", "1, null", "null", "", "3, 3"}},
      {"MATCH (n:Person) WHERE n.id = @ AND n.name <> 'x' OR n.score < @ "
       "RETURN n.name AS name ORDER BY name",
       {"1", "2", "1.0"}},
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id = @ RETURN b.name, a.id = @",
       {"1", "2", "3"}},
      {"MATCH (n:Person) WITH n, n.id AS id WHERE n.id >= @ RETURN id ORDER BY id",
       {"1", "3"}},
      {"MATCH (n:Person) WHERE n.id >= @ RETURN count(*) AS c, collect(n.name) AS names",
       {"1", "-100", "1000"}},
      {"MATCH (n:Person) WHERE n.id = @ OR n.id = null RETURN n.name AS name", {"1", "2"}},
  };
  // Puts the literal in place of each `@`. Moving `at` past the inserted text keeps the search
  // from reading the literal itself. The query is taken by value, so the form's own text stays
  // intact for the next literal.
  const auto with_literal = [](std::string query, const std::string& literal) {
    for (size_t at = query.find('@'); at != std::string::npos; at = query.find('@', at)) {
      query.replace(at, 1, literal);
      at += literal.size();
    }
    return query;
  };
  for (const auto& form : forms) {
    std::optional<StatementCache::Counts> first;
    std::string first_kinds;
    for (const auto& literal : form.literals) {
      const std::string query = with_literal(form.query, literal);
      SCOPED_TRACE(query);
      const auto before = engine->statement_cache->counts();
      expect_same_as_uncached(query, {});
      const auto after = engine->statement_cache->counts();
      const auto lifted = lifted_of(query, {});
      // A form needs at least one literal that is lifted, or the test stops here.
      ASSERT_TRUE(lifted);
      // The key covers the shape as well as the kinds of the values. In the form that returns
      // `a.id = @`, the second literal stays in the shape, so 1 and 2 give different keys and no
      // hit is asked for.
      const std::string kinds = statement_cache_key(0, lifted->shape, lifted->params);
      if (!first) {
        first = after;
        first_kinds = kinds;
      } else if (kinds == first_kinds) {
        // The same kinds of values as the first literal: its plan serves.
        EXPECT_EQ(after.hits, before.hits + 1);
        EXPECT_EQ(after.misses, before.misses);
      }
    }
  }
}

// A statement that fails fails as written: the same error, at the same place of its text.
TEST_F(StatementCacheTest, LiftedStatementsFailAsWritten) {
  // The queries fail at different stages: an unbound `m`, an unknown function, two columns named
  // `a`, a parameter without a value, and faults that need a row. In the `range` query the row
  // with id 1 makes the step 1 - 1 = 0, which cannot be seen before that row is read.
  const std::vector<std::string> queries = {
      "MATCH (n:Person) WHERE n.id = 1 RETURN m",
      "MATCH (n:Person) WHERE n.id IN [1, 2] RETURN n.name AS name, nosuchfunction(n)",
      "MATCH (n:Person) WHERE n.id = 1 AND n.name = 'ada' RETURN n.name + 1 - 'x' AS x",
      "MATCH (n:Person {id: 1}) WHERE n.id > 0 RETURN n.name AS a, n.id AS a",
      // A name of the caller's that the engine's own lifted names once answered.
      "MATCH (n:Person) WHERE n.id = 1 RETURN $kw_lifted_0 AS x",
      "MATCH (n:Person {id: 1}) RETURN $kw_lifted_0 AS x",
      // Faults met while the rows are read.
      "MATCH (n:Person) WHERE n.id = 1 RETURN n.id / 0 AS x",
      "MATCH (n:Person) WHERE n.id IN [1, 2.5] RETURN range(1, 3, n.id - n.id) AS x",
      "MATCH (n:Person) WHERE n.name >= 'a' RETURN toInteger([n.id]) AS x",
  };
  for (const auto& query : queries) {
    // The second round meets whatever the first left in the cache, so both a fresh and a repeated
    // failure are compared.
    for (int run = 0; run < 2; ++run) {
      int runs = 0;
      // Counts the calls that reach the driver and passes each on unchanged. `counted` is still in
      // scope when the uncached clone runs, so `runs` is checked before that. Zero is accepted
      // too, for a statement that fails before it gets to the driver.
      ScopedStatementDriver counted([&](const StatementRequest& request) {
        ++runs;
        return run_engine_statement(request);
      });
      auto cached = execute(*engine, query);
      // Once prepared, a failing statement runs once.
      EXPECT_LE(runs, 1) << query;
      KnotWright plain = engine->clone();
      plain.statement_cache = nullptr;
      auto expected = execute(plain, query);
      ASSERT_FALSE(expected) << query;
      ASSERT_FALSE(cached) << query;
      EXPECT_EQ(cached.error().to_string(), expected.error().to_string()) << query;
      // Lifting changes the length of the text, as `1` becomes `$lifted 0`. A span measured in the
      // lifted text would point to the wrong place in the caller's query.
      EXPECT_EQ(cached.error().span(), expected.error().span()) << query;
    }
  }
}

TEST_F(StatementCacheTest, WritesAndFailuresAreNotKept) {
  ASSERT_TRUE(execute(*engine, "CREATE (:Person {id: 9})"));
  ASSERT_TRUE(execute(*engine, "CREATE (:Person {id: 9})"));
  // The same CREATE text has run twice without a hit, and the two rows found below show that both
  // runs did write.
  EXPECT_EQ(engine->statement_cache->counts().hits, 0u);
  auto nine = execute(*engine, "MATCH (n:Person {id: 9}) RETURN n");
  ASSERT_TRUE(nine) << nine.error();
  EXPECT_EQ(nine->row_count, 2);
  // A prepared statement still fails on every run that lacks a value, or that never bound.
  for (const std::string query : {"RETURN $absent AS a", "RETURN nosuchfunction(1)"}) {
    for (int i = 0; i < 2; ++i) {
      auto failed = execute(*engine, query);
      ASSERT_FALSE(failed) << query;
    }
  }
  // A value missing anywhere is refused as missing, kept plan or not.
  for (const std::string query :
       {"RETURN $absent AS a", "MATCH (n:Person) WHERE n.id = $absent RETURN n",
        "MATCH (n:Person) RETURN n.id + $absent AS a"}) {
    for (int i = 0; i < 2; ++i) {
      auto failed = execute(*engine, query);
      ASSERT_FALSE(failed) << query;
      // Both the kind and the message are compared on each of the two runs, so a missing value
      // must be reported alike wherever it stands: in a projection, in a WHERE or inside an
      // expression.
      EXPECT_EQ(failed.error().kind(), KwError::Kind::kBind) << query;
      EXPECT_EQ(failed.error().message(), "MissingParameter: no value supplied for `$absent`")
          << query;
    }
  }
  // The text that failed above succeeds once `absent` has a value, so the earlier failures left
  // nothing behind that blocks it.
  ASSERT_TRUE(execute_with_params(*engine, "RETURN $absent AS a", {{"absent", integer(1)}}));
}

TEST_F(StatementCacheTest, ChangesBetweenTwoRunsReplan) {
  // Declared before `changes`, because the ontology lambda holds `dir` by reference and reads the
  // file from it later.
  TempDir dir;
  storage::testing::write_file(dir.path() / "kg.yaml",
                               "ontology_id: kg\nversion: v1\nentity_types:\n  - name: Person\n");
  struct Change {
    std::string name;
    std::function<void(KnotWright&)> apply;
  };
  // The writes alter what the two queries return: the new person raises the count from 2 to 3, and
  // the SET turns ada's name into 'al'. A stale answer would therefore differ from the uncached
  // one. The index and the ontology need only make the plans be prepared again.
  const std::vector<Change> changes = {
      {"write",
       [](KnotWright& e) { ASSERT_TRUE(execute(e, "CREATE (:Person {id: 3, name: 'cy'})")); }},
      {"property write",
       [](KnotWright& e) { ASSERT_TRUE(execute(e, "MATCH (n:Person {id: 1}) SET n.name = 'al'")); }},
      {"adjacency index", [](KnotWright& e) { ASSERT_TRUE(index_adjacency(e)); }},
      {"ontology",
       [&](KnotWright& e) { ASSERT_TRUE(load_ontology(e, (dir.path() / "kg.yaml").string())); }},
  };
  const std::string query =
      "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id = $id RETURN a.name AS a, b.name AS b";
  const std::string count = "MATCH (n:Person) RETURN count(*) AS c";
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // Starts each change from a new engine, so that the misses counted below come from this change
    // and not from an earlier one in the list.
    SetUp();
    // Each query runs twice before the change, so its plan has had the chance to be kept and used.
    // Otherwise the misses afterwards would prove nothing. The count query gets `$id` too, though
    // it does not use it.
    for (const auto& q : {query, count}) {
      ASSERT_TRUE(execute_with_params(*engine, q, {{"id", integer(1)}}));
      ASSERT_TRUE(execute_with_params(*engine, q, {{"id", integer(1)}}));
    }
    change.apply(*engine);
    // Read after the change, because some changes are statements themselves and could move the
    // counters. From here on, the two queries must add one miss each and no hit.
    const auto before = engine->statement_cache->counts();
    for (const auto& q : {query, count}) expect_same_as_uncached(q, {{"id", integer(1)}});
    const auto after = engine->statement_cache->counts();
    EXPECT_EQ(after.hits, before.hits);
    EXPECT_EQ(after.misses, before.misses + 2);
  }
}

TEST_F(StatementCacheTest, NamesAreCountedOnEveryRun) {
  // A second engine with the same CREATE as the fixture, so that both catalogs begin with the same
  // names and counts. Without a cache it prepares each of its runs, which gives the counts that
  // the cached engine has to match.
  auto opened = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(opened);
  KnotWright& plain = *opened;
  plain.statement_cache = nullptr;
  ASSERT_TRUE(execute(plain,
                      "CREATE (:Person {id: 1, name: 'ada'})-[:KNOWS]->(:Person {id: 2, "
                      "name: 'bob'})"));
  for (KnotWright* e : {engine.get(), &plain}) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(execute(*e, "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id = 1 RETURN b.name"));
    }
  }
  // Pairs each name with its observation count in the order of the catalog's entries, so the
  // comparison below covers names, counts and order.
  const auto counts = [](const KnotWright& e) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& entry : (*e.lock_runtime_catalog())->entries()) {
      out.emplace_back(entry.name, entry.observation_count);
    }
    return out;
  };
  EXPECT_EQ(counts(*engine), counts(plain));
  // Without a hit, equal counts would say nothing about runs that are served from the cache.
  EXPECT_GT(engine->statement_cache->counts().hits, 0u);
}

TEST(StatementCacheLimitsTest, OldestEntriesMakeRoom) {
  // With room for two entries, `a` and `b` fill the cache. Looking up `a` marks it as used, so
  // storing `c` pushes out `b`, although `a` was stored first. Without that lookup the test could
  // not tell order of use from order of storing.
  StatementCache cache(2);
  const StatementState state;
  const auto entry = [] {
    auto e = std::make_shared<PreparedStatement>();
    e->plan = std::make_shared<const ir::GraphPlan>();
    return e;
  };
  cache.store("a", entry());
  cache.store("b", entry());
  ASSERT_TRUE(cache.find("a", state));
  cache.store("c", entry());
  EXPECT_TRUE(cache.find("a", state));
  EXPECT_FALSE(cache.find("b", state));
  EXPECT_TRUE(cache.find("c", state));
  EXPECT_EQ(cache.counts().entries, 2u);

  // `later` differs from `state` only in `next_type_id`, and that is enough to make `a` a miss
  // although its key has not changed.
  StatementState later;
  later.next_type_id = 1;
  EXPECT_FALSE(cache.find("a", later));
  auto newer = entry();
  // The state has to be set before `store`, which goes by it when it drops the entries of older
  // states.
  newer->state = later;
  cache.store("d", newer);
  // What was prepared in an older state is gone once a newer one is stored.
  EXPECT_EQ(cache.counts().entries, 1u);
  EXPECT_TRUE(cache.find("d", later));
}

// A kept plan is made for its values' Arrow types: two values may share a key only when their
// Arrow types are the same, however the key reads them.
TEST(StatementCacheKey, ValuesOfOneKeyHaveOneArrowType) {
  using L = ir::LiteralValue;
  const auto list = [](std::vector<L> items) { return L(L::List{std::move(items)}); };
  const auto map = [](std::vector<std::pair<std::string, L>> entries) {
    return L(L::Map{std::move(entries)});
  };
  const L null = L::Null{};
  const L real = L::Float{2.5};
  const L zoned_a = L::ZonedDateTime{1, 2, 0, std::string("Europe/Paris")};
  const L zoned_b = L::ZonedDateTime{1, 2, 0, std::string("Asia/Tokyo")};
  // The first two entries are used by index below, so new values belong further down. Many of the
  // others are near twins that differ in one respect: the order of item kinds, the order or names
  // of a map's keys, a null in place of an integer, or only the name of the time zone.
  const std::vector<L> values = {
      integers({1, 2}),
      integers({1, 2, 3}),
      list({}),
      list({null}),
      list({integer(1), real}),
      list({real, integer(1)}),
      list({integer(1), integer(1), real}),
      list({integer(1), real, real}),
      list({integer(1), text("x")}),
      list({integers({1}), integers({})}),
      list({integers({1}), list({text("a")})}),
      list({map({{"x", integer(1)}}), map({{"x", integer(1)}})}),
      list({map({{"x", integer(1)}}), map({{"y", integer(1)}})}),
      list({map({{"x", integer(1)}}), map({{"x", null}})}),
      list({map({{"x", null}}), map({{"x", integer(1)}})}),
      list({map({{"epoch_day", integer(1)}}), integer(1)}),
      list({map({{"x", integer(1)}}), integer(1)}),
      map({{"a", integers({1})}}),
      map({{"a", list({text("x")})}}),
      map({{"a", integer(1)}, {"b", text("x")}}),
      map({{"b", text("x")}, {"a", integer(1)}}),
      list({zoned_a}),
      list({zoned_b}),
  };
  // Rows of one shape key as one row: the key of a long list stays short.
  EXPECT_EQ(statement_cache_key(0, "RETURN $p", {{"p", values[0]}}),
            statement_cache_key(0, "RETURN $p", {{"p", values[1]}}));
  // Compares each value with each other one. Pairs with different keys are skipped, since two keys
  // for one type cost no more than a second plan, while one key for two types would hand a plan to
  // values it was not made for. The equality checked above makes sure that at least one pair of
  // different values gets as far as the type check.
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      const std::string ki = statement_cache_key(0, "RETURN $p", {{"p", values[i]}});
      const std::string kj = statement_cache_key(0, "RETURN $p", {{"p", values[j]}});
      if (ki != kj) continue;
      const auto ti = rel::ir_literal_to_arrow(values[i])->type;
      const auto tj = rel::ir_literal_to_arrow(values[j])->type;
      // Metadata is compared as well, so two types that differ only in the metadata of a field do
      // not count as the same.
      EXPECT_TRUE(ti->Equals(*tj, /*check_metadata=*/true))
          << i << " and " << j << ": " << ti->ToString() << " against " << tj->ToString();
    }
  }
}

}  // namespace
}  // namespace kw::api::statement_cache_test
