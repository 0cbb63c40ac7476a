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

std::shared_ptr<arrow::Table> table_of(const QueryResult& result) {
  auto table = arrow::Table::FromRecordBatches(result.schema, result.batches);
  EXPECT_TRUE(table.ok()) << table.status().ToString();
  return *table;
}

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
    KnotWright plain = engine->clone();
    plain.statement_cache = nullptr;
    auto result = execute_with_params(plain, query, params);
    EXPECT_TRUE(result) << query << ": " << result.error();
    return result ? table_of(*result) : nullptr;
  }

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
  const auto counts = engine->statement_cache->counts();
  EXPECT_GT(counts.hits, 0u);
}

TEST_F(StatementCacheTest, SecondRunIsTakenFromTheCache) {
  const std::string query = "MATCH (n:Person) WHERE n.id = $id RETURN n.name AS name";
  ASSERT_TRUE(execute_with_params(*engine, query, {{"id", integer(1)}}));
  const auto before = engine->statement_cache->counts();
  auto second = execute_with_params(*engine, query, {{"id", integer(2)}});
  ASSERT_TRUE(second) << second.error();
  const auto after = engine->statement_cache->counts();
  EXPECT_EQ(after.hits, before.hits + 1);
  EXPECT_EQ(after.misses, before.misses);
  EXPECT_EQ(second->row_count, 1);
}

TEST_F(StatementCacheTest, LiteralKeysShareOnePlan) {
  for (const std::string id : {"1", "2", "7", "2"}) {
    expect_same_as_uncached("MATCH (n:Person {id: " + id + "}) RETURN n.name AS name", {});
  }
  const auto before = engine->statement_cache->counts();
  ASSERT_TRUE(execute(*engine, "MATCH (n:Person {id: 5}) RETURN n.name AS name"));
  const auto after = engine->statement_cache->counts();
  EXPECT_EQ(after.hits, before.hits + 1);
  EXPECT_EQ(after.misses, before.misses);
}

TEST(LiteralLiftingTest, OnlyIntegerKeysOfReadPatternsAreLifted) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"MATCH (n:P {id: 5}) RETURN n", "MATCH (n:P {id: $kw_lifted_0}) RETURN n"},
      {"MATCH (n {a: 1, b: 'x', c: 2})-[:R {w: 3}]->(m) RETURN m",
       "MATCH (n {a: $kw_lifted_0, b: 'x', c: $kw_lifted_1})-[:R {w: $kw_lifted_2}]->(m) RETURN m"},
      {"MATCH (n {a: -1}) RETURN n", std::nullopt},
      {"MATCH (n {a: 1 + 1}) RETURN n", std::nullopt},
      {"MATCH (n {a: 9223372036854775808}) RETURN n", std::nullopt},
      {"MATCH (n) WHERE n.a = 1 RETURN {a: 1}", std::nullopt},
      {"MATCH (n {a: 1}) SET n.b = 2", std::nullopt},
      {"CREATE (n {a: 1})", std::nullopt},
      {"MATCH (n {a: '1'}) RETURN n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto lifted = lift_pattern_literals(text, {});
    ASSERT_EQ(lifted.has_value(), expected.has_value()) << text;
    if (lifted) {
      EXPECT_EQ(lifted->text, *expected);
    }
  }
  const auto two = lift_pattern_literals("MATCH (n {a: 1, b: 22}) RETURN n", {});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->params.at("kw_lifted_1"), integer(22));
  // A caller's own name in the lifted range leaves the statement as written.
  EXPECT_FALSE(lift_pattern_literals("MATCH (n {a: 1}) RETURN n", {{"kw_lifted_0", integer(1)}}));
}

TEST_F(StatementCacheTest, WritesAndFailuresAreNotKept) {
  ASSERT_TRUE(execute(*engine, "CREATE (:Person {id: 9})"));
  ASSERT_TRUE(execute(*engine, "CREATE (:Person {id: 9})"));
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
  ASSERT_TRUE(execute_with_params(*engine, "RETURN $absent AS a", {{"absent", integer(1)}}));
}

TEST_F(StatementCacheTest, ChangesBetweenTwoRunsReplan) {
  TempDir dir;
  storage::testing::write_file(dir.path() / "kg.yaml",
                               "ontology_id: kg\nversion: v1\nentity_types:\n  - name: Person\n");
  struct Change {
    std::string name;
    std::function<void(KnotWright&)> apply;
  };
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
    SetUp();
    for (const auto& q : {query, count}) {
      ASSERT_TRUE(execute_with_params(*engine, q, {{"id", integer(1)}}));
      ASSERT_TRUE(execute_with_params(*engine, q, {{"id", integer(1)}}));
    }
    change.apply(*engine);
    const auto before = engine->statement_cache->counts();
    for (const auto& q : {query, count}) expect_same_as_uncached(q, {{"id", integer(1)}});
    const auto after = engine->statement_cache->counts();
    EXPECT_EQ(after.hits, before.hits);
    EXPECT_EQ(after.misses, before.misses + 2);
  }
}

TEST_F(StatementCacheTest, NamesAreCountedOnEveryRun) {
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
  const auto counts = [](const KnotWright& e) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& entry : (*e.lock_runtime_catalog())->entries()) {
      out.emplace_back(entry.name, entry.observation_count);
    }
    return out;
  };
  EXPECT_EQ(counts(*engine), counts(plain));
  EXPECT_GT(engine->statement_cache->counts().hits, 0u);
}

TEST(StatementCacheLimitsTest, OldestEntriesMakeRoom) {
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

  StatementState later;
  later.next_type_id = 1;
  EXPECT_FALSE(cache.find("a", later));
  auto newer = entry();
  newer->state = later;
  cache.store("d", newer);
  // What was prepared in an older state is gone once a newer one is stored.
  EXPECT_EQ(cache.counts().entries, 1u);
  EXPECT_TRUE(cache.find("d", later));
}

}  // namespace
}  // namespace kw::api::statement_cache_test
