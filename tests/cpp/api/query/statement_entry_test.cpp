/*
 * Runs statement texts through the engine's entry points and checks what comes back: the error's
 * code, message and position, or the rows, schema and summary. A text is first prepared into a
 * plan and then run, so some tests go through `execute` while others prepare and run by hand to
 * put another statement or a held slot between the two steps. Writes need the write slot, which a
 * held read slot blocks, and they rely on label ids taken from the engine's catalog at bind time.
 * The result shaper, which picks the columns a caller sees, is tested on hand-made schemas and
 * batches.
 */
#include "api/query/statement_entry.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>

#include "api/query/bound_statement.h"
#include "api/engine/engine_test_util.h"
#include "api/query/result_shaper.h"

namespace kw::api::statement_entry_test {
namespace {

ir::LiteralValue integer(int64_t v) { return ir::LiteralValue(ir::LiteralValue::Int{v}); }

ir::LiteralValue uuid_value() {
  ir::LiteralValue::Uuid u;
  u.bytes = Uuid::new_v7().bytes();
  return ir::LiteralValue(u);
}

// Each test gets its own engine, opened without a path, so labels registered or nodes stored by
// one test cannot reach the next. The label id test depends on this, since it starts from a
// catalog without `A` and `B`.
class StatementEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KnotWright::open_with_defaults(std::nullopt);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may dereference
    // `engine` unchecked.
    ASSERT_TRUE(opened) << opened.error();
    engine = std::make_unique<KnotWright>(std::move(*opened));
  }
  std::unique_ptr<KnotWright> engine;
};

TEST_F(StatementEntryTest, TextAndParseFailures) {
  struct Case {
    std::string text;
    std::string code;
    std::string message;
    Span span;
  };
  // Blank text is more than the empty string: white space, characters beyond ASCII and a lone
  // comment all end in the same error, and it is a validation error, not a parse error.
  const Case cases[] = {
      {"   \n\t", "KW_VALIDATION", "empty query", {}},
      {"\xC2\xA0", "KW_VALIDATION", "empty query", {}},
      {"\xE3\x80\x80", "KW_VALIDATION", "empty query", {}},
      {"// only a comment", "KW_VALIDATION", "empty query", {}},
  };
  for (const auto& c : cases) {
    auto result = execute(*engine, c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().code(), c.code) << c.text;
    EXPECT_EQ(result.error().message(), c.message) << c.text;
  }
  auto plain = execute(*engine, "RETURN 'x");
  auto shifted = execute(*engine, " RETURN 'x");
  ASSERT_FALSE(plain);
  ASSERT_FALSE(shifted);
  EXPECT_EQ(plain.error().code(), "KW_PARSE");
  // Spans count from the start of the text as the caller gave it, not of a trimmed copy. The open
  // quote is at offset 7 in the first text and at 8 in the second.
  EXPECT_EQ(shifted.error().span().start, plain.error().span().start + 1);
}

TEST_F(StatementEntryTest, StatementsRunThroughTheExecutor) {
  auto result = execute(*engine, "RETURN 1 AS one");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->batches.size(), 1u);
  EXPECT_EQ(result->batches[0]->num_rows(), 1);
  EXPECT_EQ(result->schema->field(0)->name(), "one");
  // A read leaves the summary empty; the union test below expects one for a write.
  EXPECT_FALSE(result->summary);
}

TEST_F(StatementEntryTest, ReadOnlyRoadRefusesWritesAnywhereInThePlan) {
  ScopedStatementDriver driver(testing::marker_driver());
  // The second text starts with a plain read and writes only in its second union branch, so a
  // check that stopped at the first branch would let it through.
  const std::string writes[] = {
      "CREATE (n:A)",
      "MATCH (n) RETURN n.x AS x UNION MATCH (m) CREATE (k:B) RETURN 1 AS x",
  };
  for (const auto& text : writes) {
    auto result = run_internal_query(*engine, text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().code(), "KW_READ_ONLY_VIEW") << text;
    EXPECT_EQ(result.error().message(), "checkpoint views are read-only");
  }
  // The same road accepts a read, so the refusals above come from what the plan does and not from
  // the road itself.
  EXPECT_TRUE(run_internal_query(*engine, "MATCH (n) RETURN n"));
  EXPECT_FALSE(std::filesystem::exists(testing::marker_path(engine->graph_workspace_path)));
}

TEST_F(StatementEntryTest, WritesInsideUnionBranchesTakeTheWriteSlot) {
  auto plan = prepare_statement(*engine,
                                "MATCH (n) RETURN 1 AS x UNION MATCH (m) CREATE (k:B) RETURN 2 AS x",
                                {}, StatementRoad::kExecute);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan_writes(plan->ops));
  // A held read slot would deadlock a write; the statement must wait for the write slot.
  auto reader = std::make_unique<Result<ReadSlot>>(acquire_read_slot(engine->write_coordinator));
  // The slot sits behind a pointer so that `reset` can release it in the middle of the test while
  // the write is pending.
  ASSERT_TRUE(*reader);
  ScopedStatementDriver driver(testing::marker_driver());
  // The write runs on a second thread because this one holds the read slot it waits for; run here,
  // it would never return.
  auto pending = std::async(std::launch::async, [&] { return run_bound_statement(*engine, *plan, {}); });
  // This has to stay an EXPECT. An early return would destroy `pending` before `reader`, and the
  // destructor of a future from `std::async` waits for its task, which would still be waiting for
  // the slot that `reader` holds.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  reader.reset();
  auto outcome = pending.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->summary);
}

TEST_F(StatementEntryTest, PageParametersFailBeforeAnySlotIsTaken) {
  struct Case {
    ir::ParameterMap params;
    std::string message;
  };
  // One row for each way the value can fail: below zero, absent, and of the wrong type. The string
  // "1" is not converted to a number.
  const Case cases[] = {
      {{{"s", integer(-1)}}, "SKIP parameter `$s` must be a non-negative integer"},
      {{}, "missing query parameter `$s` for SKIP"},
      {{{"s", ir::LiteralValue(ir::LiteralValue::Str{"1"})}}, "SKIP parameter `$s` must be an integer"},
  };
  // A writer holds the slot throughout: a parameter error must not wait for it.
  auto writer = acquire_write_slot(engine->write_coordinator);
  ASSERT_TRUE(writer);
  for (const auto& c : cases) {
    // This runs on the thread that holds the write slot, so a check made only after asking for a
    // slot would hang the test instead of failing it.
    auto result = execute_with_params(*engine, "RETURN 1 AS one SKIP $s", c.params);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().code(), "KW_EXECUTION");
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(StatementEntryTest, UuidParametersAndCallArguments) {
  EXPECT_TRUE(value_contains_uuid(uuid_value()));
  ir::LiteralValue::List nested;
  nested.items.push_back(integer(1));
  nested.items.push_back(uuid_value());
  // The search goes into lists: [1, uuid] counts as containing a UUID although its first item does
  // not.
  EXPECT_TRUE(value_contains_uuid(ir::LiteralValue(nested)));
  EXPECT_FALSE(value_contains_uuid(integer(3)));

  // The parameter is compared with an ordinary property here, which is refused while the statement
  // is prepared; the message names the identity predicates that do take a typed UUID.
  auto misuse = execute_with_params(*engine, "MATCH (n) WHERE n.name = $u RETURN n",
                                    {{"u", uuid_value()}});
  ASSERT_FALSE(misuse);
  EXPECT_EQ(misuse.error().code(), "KW_VALIDATION");
  EXPECT_EQ(misuse.error().message(),
            "typed UUID parameter `$u` is only supported as a direct node_uuid or edge_uuid "
            "identity equality predicate");
}

TEST_F(StatementEntryTest, CallsAreRejectedByTheBinder) {
  auto call = execute(*engine, "CALL db.labels()");
  ASSERT_FALSE(call);
  // The kind shows that the text parsed and was turned down later, when its names were bound.
  EXPECT_EQ(call.error().kind(), KwError::Kind::kBind);
  EXPECT_EQ(call.error().message(),
            "ProcedureNotFound: `db.labels` is not registered; read labels with labels(n): "
            "MATCH (n) UNWIND labels(n) AS label RETURN DISTINCT label");
}

TEST_F(StatementEntryTest, UserColumnsNamedLikeInternalIdsAreKept) {
  auto plan = prepare_statement(*engine, "RETURN 1 AS node_id, 2 AS name", {}, StatementRoad::kExecute);
  ASSERT_TRUE(plan) << plan.error();
  const auto schema = arrow::schema({arrow::field("node_id", arrow::int64()),
                                     arrow::field("edge_id", arrow::uint64()),
                                     arrow::field("name", arrow::int64())},
                                    arrow::key_value_metadata({"stale"}, {"gone"}));
  // The names the query itself returns decide what stays. `node_id` is projected by the user and
  // kept, `edge_id` is not and is dropped, which leaves source columns 0 and 2.
  const auto shaper = build_result_shaper(*schema, ir::OntologyMode::kAdvisory, nullptr,
                                          projected_names(*plan));
  EXPECT_EQ(shaper.source_indices, (std::vector<size_t>{0, 2}));
  const auto& metadata = *shaper.schema->metadata();
  // The shaper writes its own metadata in place of the source's, so the `stale` key must not
  // survive.
  EXPECT_EQ(metadata.size(), 3);
  EXPECT_EQ(metadata.Get("knotwright.ontology_mode").ValueOrDie(), "advisory");
  EXPECT_EQ(metadata.Get("knotwright.ir_version").ValueOrDie(), "0.3.0");
  EXPECT_FALSE(metadata.Contains("stale"));

  // With no projected names `node_id` counts as internal as well, and only `name` at index 2 is
  // left.
  const auto engine_only = build_result_shaper(*schema, ir::OntologyMode::kExploratory, nullptr, {});
  EXPECT_EQ(engine_only.source_indices, (std::vector<size_t>{2}));

  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::int64()),
                                                       arrow::field("b", arrow::int64())}),
                                        0, {*arrow::MakeEmptyArray(arrow::int64()),
                                            *arrow::MakeEmptyArray(arrow::int64())});
  // Index 2 needs a batch of at least three columns. A batch of two must give an error and not a
  // read past its last column.
  QueryResultShaper wide{{0, 2}, shaper.schema, {}};
  auto shaped = shape_result_batch(wide, batch);
  ASSERT_FALSE(shaped);
  EXPECT_EQ(shaped.error().message(),
            "Schema error: result batch has 2 columns but shaper requires source indices [0, 2]");
}

// Statements within the parser's nesting limit parse on the engine's threads, so a caller with
// a small stack (a Python thread may have 256 KiB) does not overflow.
TEST_F(StatementEntryTest, DeepStatementsFromASmallStack) {
  struct Case {
    int levels;
    std::string outcome;
  };
  // The limit lies between these two depths. "RETURN " takes offsets 0 to 6 and 800 parentheses
  // take 7 to 806, so the error points at the `1` at offset 807.
  const Case cases[] = {
      {799, "ok"},
      {800, "parse error at 807..808: query nesting is too deep"},
  };
  for (const auto& c : cases) {
    std::string text = "RETURN ";
    for (int i = 0; i < c.levels; ++i) text += "(";
    text += "1";
    for (int i = 0; i < c.levels; ++i) text += ")";
    // A pthread body receives a single pointer, so input and outcome travel in one struct. It
    // lives in this frame, which is sound because the thread is joined before the iteration ends.
    struct Shared {
      KnotWright* engine;
      std::string* text;
      std::string outcome;
    } shared{engine.get(), &text, ""};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256u << 10 is 262144 bytes, or 256 KiB. Raw pthreads are used because `std::thread` has no
    // way to set a stack size.
    pthread_attr_setstacksize(&attr, 256u << 10);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
      auto* s = static_cast<Shared*>(arg);
      auto result = execute(*s->engine, *s->text);
      s->outcome = result ? "ok" : result.error().to_string();
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &shared), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(shared.outcome, c.outcome) << c.levels;
  }
}

// A write stores the label ids it was bound with. When a name it registers has had its id given
// to another name between the bind and the run, the run is refused before it writes, and the
// statement bound again stores its label under the id the catalog gives it.
TEST_F(StatementEntryTest, AWriteWhoseNewIdsWereTakenMeanwhileIsBoundAgain) {
  // Binding gives `A` an id that the engine's catalog does not hold yet. The read of `B` below
  // registers its label first and takes that id.
  auto prepared = prepare_cached_statement(*engine, "CREATE (:A)", {}, StatementRoad::kExecute);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(execute(*engine, "MATCH (n:B) RETURN n"));
  RunNotes notes;
  auto run = run_bound_statement(*engine, *(*prepared)->plan, {}, nullptr, &**prepared, nullptr,
                                 &notes);
  ASSERT_FALSE(run);
  EXPECT_TRUE(notes.catalog_moved);
  {
    // The block ends the hold on the catalog before the next statement runs.
    auto catalog = engine->lock_runtime_catalog();
    ASSERT_TRUE(catalog);
    EXPECT_FALSE((**catalog).find_label("A"));
  }
  auto none = execute(*engine, "MATCH (n) RETURN n");
  ASSERT_TRUE(none) << none.error();
  // No node at all is stored, so the refusal came before the write and not halfway through it.
  EXPECT_EQ(none->row_count, 0);

  ASSERT_TRUE(execute(*engine, "CREATE (:A)"));
  // Both labels are read because a node stored under the taken id would show up as `B` and be
  // missing from `A`.
  const std::pair<const char*, int64_t> reads[] = {{"MATCH (n:A) RETURN n", 1},
                                                   {"MATCH (n:B) RETURN n", 0}};
  for (const auto& [text, rows] : reads) {
    auto read = execute(*engine, text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->row_count, rows) << text;
  }
}

}  // namespace
}  // namespace kw::api::statement_entry_test
