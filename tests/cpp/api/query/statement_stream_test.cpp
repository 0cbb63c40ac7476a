/*
 * Opens read statements as streams and pulls their batches one at a time, with the shaping of
 * columns applied to each batch on its way to the caller. Some tests replace the source with a
 * fixed pair of batches, so that slots, lifetime and shaping can be checked without stored data;
 * another streams a real read. A pull needs access that a writer blocks, while a stream that is
 * merely open does not keep a writer out. The last test covers the text and the errors of
 * `explain`.
 */
#include "api/query/statement_stream.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <future>

#include "api/engine/engine_test_util.h"
#include "api/query/explain.h"

namespace kw::api::statement_stream_test {
namespace {

using namespace std::chrono_literals;

// Two batches of the columns `name` and `node_id`.
StreamOpener two_batches() {
  // The request is ignored, so any read gets the same two rows. The lambda captures nothing and
  // stays valid after this function returns.
  return [](const StatementRequest&) -> Result<std::shared_ptr<arrow::RecordBatchReader>> {
    auto schema = arrow::schema({arrow::field("name", arrow::utf8()),
                                 arrow::field("node_id", arrow::uint64())});
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    for (int i = 0; i < 2; ++i) {
      arrow::StringBuilder names;
      arrow::UInt64Builder ids;
      // EXPECT is needed here because the lambda returns a value, and gtest's ASSERT macros
      // compile only in functions returning void.
      EXPECT_TRUE(names.Append(i == 0 ? "first" : "second").ok());
      EXPECT_TRUE(ids.Append(static_cast<uint64_t>(i)).ok());
      batches.push_back(arrow::RecordBatch::Make(schema, 1, {*names.Finish(), *ids.Finish()}));
    }
    return *arrow::RecordBatchReader::Make(batches, schema);
  };
}

TEST(StatementStreamTest, FinishedStreamOutlivesItsEngine) {
  ScopedStreamOpener opener(two_batches());
  auto engine = std::make_unique<KnotWright>(*KnotWright::open_with_defaults(std::nullopt));
  auto stream = execute_stream(*engine, "MATCH (n) RETURN n.name AS name", {});
  ASSERT_TRUE(stream) << stream.error();
  // The source has two columns but the statement projects only `name`, so `node_id` must already
  // be gone from the stream's schema.
  ASSERT_EQ(stream->schema->num_fields(), 1);
  EXPECT_EQ(stream->schema->field(0)->name(), "name");
  EXPECT_TRUE(stream->schema->metadata()->Contains("knotwright.query_id"));
  // The engine goes away before the first pull, so the stream itself has to keep alive whatever
  // its pulls use.
  engine.reset();
  int rows = 0;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    ASSERT_TRUE(stream->stream->ReadNext(&batch).ok());
    // Arrow marks the end of a stream by an OK status with a null batch.
    if (!batch) break;
    EXPECT_EQ(batch->num_columns(), 1);
    rows += static_cast<int>(batch->num_rows());
  }
  EXPECT_EQ(rows, 2);
}

TEST(StatementStreamTest, WritesAreRefusedAndPullsWaitForAWriter) {
  ScopedStreamOpener opener(two_batches());
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);
  auto write = execute_stream(*engine, "MATCH (n) RETURN 1 AS x UNION CREATE (m) RETURN 2 AS x", {});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code(), "KW_VALIDATION");
  EXPECT_EQ(write.error().message(),
            "execute_stream does not support writes; use execute for CREATE/MERGE/DELETE/SET/REMOVE");

  auto stream = execute_stream(*engine, "MATCH (n) RETURN n", {});
  ASSERT_TRUE(stream) << stream.error();
  // The writer gets its slot on this same thread while the stream is open, which would block
  // forever if an open stream held a read slot between pulls.
  auto writer = std::make_unique<Result<WriteSlot>>(acquire_write_slot(engine->write_coordinator));
  ASSERT_TRUE(*writer);
  auto pull = std::async(std::launch::async, [&] {
    std::shared_ptr<arrow::RecordBatch> batch;
    return stream->stream->ReadNext(&batch).ok() && batch != nullptr;
  });
  // An ASSERT could hang here: returning early destroys `pull` first, and its destructor waits for
  // a pull that waits for `writer`.
  EXPECT_EQ(pull.wait_for(100ms), std::future_status::timeout);
  writer.reset();
  EXPECT_TRUE(pull.get());
}

TEST(StatementStreamTest, StreamsTheRowsOfARead) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);
  auto stream = execute_stream(*engine, "UNWIND [1, 2, 3] AS x RETURN x", {});
  ASSERT_TRUE(stream) << stream.error();
  int64_t rows = 0;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    ASSERT_TRUE(stream->stream->ReadNext(&batch).ok());
    if (!batch) break;
    // Rows are summed over the batches, so the test does not depend on how the engine splits the
    // three rows.
    rows += batch->num_rows();
  }
  EXPECT_EQ(rows, 3);
  // A missing page parameter fails when the stream is opened, not at the first pull.
  auto missing = execute_stream(*engine, "MATCH (n) RETURN n LIMIT $k", {});
  ASSERT_FALSE(missing);
}

// The shaper keeps the second column of a two-column result; a narrower batch or a failed pull
// reaches the caller as the item's error.
TEST(StatementStreamTest, StreamItemsAreShapedOrCarryTheirError) {
  const auto two = arrow::schema({arrow::field("node_id", arrow::uint64()),
                                  arrow::field("name", arrow::utf8())});
  const auto one = arrow::schema({arrow::field("node_id", arrow::uint64())});
  // The shaper takes source column 1, so the batch with one column has nothing at that index and
  // must become an error.
  QueryResultShaper shaper{{1}, arrow::schema({arrow::field("name", arrow::utf8())}), {}};
  arrow::UInt64Builder ids;
  ASSERT_TRUE(ids.Append(7).ok());
  arrow::StringBuilder names;
  ASSERT_TRUE(names.Append("seven").ok());
  const auto id_array = *ids.Finish();
  const auto wide = arrow::RecordBatch::Make(two, 1, {id_array, *names.Finish()});
  const auto narrow = arrow::RecordBatch::Make(one, 1, {id_array});

  struct Case {
    const char* name;
    arrow::Result<std::shared_ptr<arrow::RecordBatch>> item;
    std::string error;  // empty: the shaped batch holds "seven"
  };
  const Case cases[] = {
      {"batch", wide, ""},
      {"failed pull", arrow::Status::IOError("disk gone"), "IOError: disk gone"},
      {"narrow batch", narrow,
       "Invalid: Schema error: result batch has 1 columns but shaper requires source indices [1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shaped = shape_stream_item(shaper, c.item);
    if (!c.error.empty()) {
      ASSERT_FALSE(shaped.ok());
      EXPECT_EQ(shaped.status().ToString(), c.error);
      continue;
    }
    ASSERT_TRUE(shaped.ok()) << shaped.status().ToString();
    ASSERT_TRUE((*shaped)->schema()->Equals(*shaper.schema));
    // The cast is valid because the schema check above has returned from the test unless the
    // column is utf8.
    EXPECT_EQ(static_cast<const arrow::StringArray&>(*(*shaped)->column(0)).GetString(0), "seven");
  }
}

TEST(ExplainTest, LayoutAndFailures) {
  const std::string text = assemble_explain_text({"{}", "[]", "plan", "phys"});
  // Each title is underlined to its own length, a blank line parts the sections, and no newline
  // follows the last one.
  EXPECT_EQ(text, "AST\n---\n{}\n\nGraphIR\n-------\n[]\n\nLogicalPlan\n-----------\nplan\n\n"
                  "PhysicalPlan\n------------\nphys");
  EXPECT_EQ(logical_plan_unavailable_text(KwError::plan("no")),
            "(logical plan unavailable: plan error: no)");

  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);
  auto parse = explain(*engine, "RETURN 'open");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().code(), "KW_PARSE");
  // The span runs from the open quote at offset 7 to the end of the text, which is 12 characters
  // long.
  EXPECT_EQ(parse.error().message(), "unterminated string at 7..12");
  // Binding happens against a private copy: the engine never learns the label.
  EXPECT_TRUE(explain(*engine, "MATCH (n:Unseen) RETURN n"));
  EXPECT_FALSE((*engine->lock_runtime_catalog())->find_label("Unseen"));
}

}  // namespace
}  // namespace kw::api::statement_stream_test
