/*
 * Checks how search hits become one Arrow batch: node_uuid, the property columns of the label,
 * score and matched_on. The tests write nodes and property tables to a temporary workspace, call
 * build_search_result_batch with hand-made hits, and compare column names, values or error text.
 * Property tables are split by stem, and much of what is tested is the merging of several tables
 * into one column per property. The last tests change files between calls and require that a
 * result served after an earlier read equals that of a fresh one.
 */
#include "api/search/find_result_table.h"

#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "api/search/find_test_workspace.h"
#include "config/temp_dir.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/text/text_source_snapshot.h"

namespace kw::api::find_result_table_test {
namespace {

using config::testing::TempDir;
using find_testing::node;
using find_testing::TestColumn;
using find_testing::write_nodes;
using find_testing::write_property_table;

// Labels are ids in the node files, while a property table goes by a stem such as "Doc". Whether a
// row counts for a label follows from its node: the stem "Shared" below holds rows of Docs and of
// a Movie.
constexpr uint32_t kDoc = 1;
constexpr uint32_t kMovie = 2;

FindHit hit(uint8_t id, double score, MatchedOn on = MatchedOn::kText) {
  return FindHit{node(id), score, on};
}

std::vector<std::string> names(const arrow::RecordBatch& batch) {
  std::vector<std::string> out;
  for (const auto& f : batch.schema()->fields()) out.push_back(f->name());
  return out;
}

std::string column_json(const arrow::RecordBatch& batch, const std::string& name) {
  const auto column = batch.GetColumnByName(name);
  return column ? column->ToString() : "<none>";
}

// Docs 1-3, a Movie 4 and a node 5 of both labels.
void write_graph(const std::filesystem::path& root) {
  write_nodes(root, {{1, {kDoc}}, {2, {kDoc}}, {3, {kDoc}}, {4, {kMovie}}, {5, {kMovie, kDoc}}});
}

TEST(FindResultTableTest, LayoutAndMetadata) {
  TempDir dir;
  write_graph(dir.root());
  write_property_table(dir.root(), "Doc", {1, 2, 3},
                       {{arrow::field("title", arrow::utf8()), R"(["a", "b", null])"}});
  // The scores are out of order, 0.2, 0.9, -0.0, so a builder that sorted the hits would be caught
  // by the title column below.
  const std::vector<FindHit> hits = {hit(2, 0.2, MatchedOn::kTextAndVector), hit(1, 0.9),
                                     hit(3, -0.0, MatchedOn::kVector)};
  auto batch = build_search_result_batch(dir.root(), kDoc, hits);
  ASSERT_TRUE(batch) << batch.error().to_string();
  EXPECT_EQ(names(**batch),
            (std::vector<std::string>{"node_uuid", "title", "score", "matched_on"}));
  const auto& schema = *(*batch)->schema();
  ASSERT_TRUE(schema.metadata());
  EXPECT_EQ(schema.metadata()->size(), 2);
  EXPECT_EQ(schema.metadata()->Get("knotwright.verb").ValueOrDie(), "find");
  EXPECT_EQ(schema.metadata()->Get("knotwright.search_schema_version").ValueOrDie(), "1");
  EXPECT_FALSE(schema.field(0)->nullable());
  EXPECT_TRUE(schema.GetFieldByName("title")->nullable());
  EXPECT_FALSE(schema.GetFieldByName("score")->nullable());
  // Hit order is kept, nothing re-sorted.
  EXPECT_EQ(column_json(**batch, "title"), arrow::json::ArrayFromJSONString(
                                               arrow::utf8(), R"(["b", "a", null])")
                                               .ValueOrDie()
                                               ->ToString());
  const auto& channels = static_cast<const arrow::StringArray&>(*(*batch)->column(3));
  EXPECT_EQ(channels.GetString(0), "text+vector");
  EXPECT_EQ(channels.GetString(1), "text");
  EXPECT_EQ(channels.GetString(2), "vector");
  const auto& scores = static_cast<const arrow::DoubleArray&>(*(*batch)->column(2));
  // -0.0 compares equal to 0.0, so the sign bit is what shows that the score came through
  // unchanged.
  EXPECT_TRUE(std::signbit(scores.Value(2)));

  // No hits: every column present and empty.
  auto empty = build_search_result_batch(dir.root(), kDoc, {});
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ(names(**empty), names(**batch));
  EXPECT_TRUE((*empty)->schema()->GetFieldByName("title")->type()->Equals(arrow::utf8()));
}

TEST(FindResultTableTest, HitChecksInOrder) {
  TempDir dir;
  write_graph(dir.root());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<FindHit> hits;
    std::string error;
  };
  // Hits are checked one at a time, the score before the repeat. A repeated UUID with a NaN score
  // is reported as a bad score; in the list 2, 1, 2, 3 the repeat at the third hit is reported and
  // the NaN at the fourth is not reached.
  const std::vector<Case> cases = {
      {"NaN after a valid hit", {hit(1, 0.5), hit(2, nan)}, "search scores must be finite"},
      {"infinite", {hit(1, INFINITY)}, "search scores must be finite"},
      {"repeated", {hit(1, 0.5), hit(1, 0.4)}, "search hit UUIDs must be unique"},
      {"repeated with NaN", {hit(1, 0.5), hit(1, nan)}, "search scores must be finite"},
      {"repeated before a NaN", {hit(2, 0.5), hit(1, 0.4), hit(2, 0.3), hit(3, nan)},
       "search hit UUIDs must be unique"},
      {"another label's node", {hit(1, 0.5), hit(4, 0.4)},
       "storage error: search hit UUID [00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, "
       "00, 04] is not a current member of the requested label"},
      {"unknown node", {hit(200, 0.5)}, "is not a current member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = build_search_result_batch(dir.root(), kDoc, c.hits);
    ASSERT_FALSE(batch);
    EXPECT_NE(batch.error().to_string().find(c.error), std::string::npos)
        << batch.error().to_string();
  }
  // Node 5 has both labels, and having the requested one among them is enough. A negative score is
  // finite and passes.
  EXPECT_TRUE(build_search_result_batch(dir.root(), kDoc, {{hit(5, -1.0)}}));
}

TEST(FindResultTableTest, ProjectionAcrossRoutingStems) {
  TempDir dir;
  write_graph(dir.root());
  // Two stems, as an ontology routes them: names sort Z, a, b, property.score; a property only
  // non-members carry stays out; a column every member leaves null stays out too.
  write_property_table(dir.root(), "Doc", {1, 2},
                       {{arrow::field("b", arrow::int64()), "[1, 2]"},
                        {arrow::field("score", arrow::float64()), "[0.5, null]"},
                        {arrow::field("Z", arrow::utf8()), R"(["z1", null])"},
                        {arrow::field("year", arrow::int64()), "[null, null]"}});
  // Node 4 is a Movie, so its "m4" does not bring in movie_only, and its "1999" does not make year
  // clash with the Int64 column of the other stem.
  write_property_table(dir.root(), "Shared", {3, 4, 5},
                       {{arrow::field("a", arrow::utf8()), R"(["a3", null, "a5"])"},
                        {arrow::field("b", arrow::int64()), "[30, null, 50]"},
                        {arrow::field("movie_only", arrow::utf8()), R"([null, "m4", null])"},
                        // Another type where no member holds a value: no conflict.
                        {arrow::field("year", arrow::utf8()), R"([null, "1999", null])"}});
  // Consecutive hits come from different tables: 5 from Shared, 1 from Doc, 3 from Shared, 2 from
  // Doc. Column b therefore reads 50, 1, 30, 2.
  const std::vector<FindHit> hits = {hit(5, 0.9), hit(1, 0.8), hit(3, 0.7), hit(2, 0.6)};
  auto batch = build_search_result_batch(dir.root(), kDoc, hits);
  ASSERT_TRUE(batch) << batch.error().to_string();
  // Upper case sorts before lower case in byte order, which puts Z ahead of a. The property named
  // score gets a prefix because the hit's own score takes the plain name.
  EXPECT_EQ(names(**batch), (std::vector<std::string>{"node_uuid", "Z", "a", "b",
                                                      "property.score", "score", "matched_on"}));
  EXPECT_EQ(column_json(**batch, "b"),
            arrow::json::ArrayFromJSONString(arrow::int64(), "[50, 1, 30, 2]")
                .ValueOrDie()
                ->ToString());
  EXPECT_EQ(column_json(**batch, "a"),
            arrow::json::ArrayFromJSONString(arrow::utf8(), R"(["a5", null, "a3", null])")
                .ValueOrDie()
                ->ToString());
  EXPECT_EQ(column_json(**batch, "property.score"),
            arrow::json::ArrayFromJSONString(arrow::float64(), "[null, 0.5, null, null]")
                .ValueOrDie()
                ->ToString());
}

// A node stored before an ontology was adopted has a row in _untyped beside the one its label's
// table got later: per property the label's value wins, the untyped row gives the rest, for
// flat columns and taken ones alike.
TEST(FindResultTableTest, ALabelRowOverAnUntypedRow) {
  TempDir dir;
  write_graph(dir.root());
  write_property_table(dir.root(), "Doc", {1, 2},
                       {{arrow::field("t", arrow::utf8()), R"(["new", null])"},
                        {arrow::field("l", arrow::list(arrow::int64())), "[[1], null]"}});
  write_property_table(dir.root(), "_untyped", {1, 2, 3},
                       {{arrow::field("t", arrow::utf8()), R"(["old", "two", "three"])"},
                        {arrow::field("l", arrow::list(arrow::int64())), "[[9], [2], null]"},
                        {arrow::field("n", arrow::int64()), "[10, 20, 30]"}});
  // Node 2 has a null t in Doc and takes "two" from _untyped; node 1 has "new" in Doc, which hides
  // "old"; node 3 has no Doc row at all and takes "three". Property n exists in _untyped alone,
  // which then gives the values for all three nodes.
  const std::vector<FindHit> hits = {hit(2, 0.9), hit(1, 0.8), hit(3, 0.7)};
  auto batch = build_search_result_batch(dir.root(), kDoc, hits);
  ASSERT_TRUE(batch) << batch.error().to_string();
  EXPECT_EQ(column_json(**batch, "t"),
            arrow::json::ArrayFromJSONString(arrow::utf8(), R"(["two", "new", "three"])")
                .ValueOrDie()
                ->ToString());
  EXPECT_EQ(column_json(**batch, "l"),
            arrow::json::ArrayFromJSONString(arrow::list(arrow::int64()), "[[2], [1], null]")
                .ValueOrDie()
                ->ToString());
  EXPECT_EQ(column_json(**batch, "n"),
            arrow::json::ArrayFromJSONString(arrow::int64(), "[20, 10, 30]")
                .ValueOrDie()
                ->ToString());
}

// Each row of a dense-union column as "member:value", "null" for a null.
std::vector<std::string> union_rows(const arrow::Array& column) {
  std::vector<std::string> out;
  const auto& unions = static_cast<const arrow::DenseUnionArray&>(column);
  for (int64_t i = 0; i < unions.length(); ++i) {
    // A dense union stores for each row which child holds it and at what offset in that child. The
    // value must be looked up at value_offset(i) and not at i, since a child holds just the rows
    // of its own kind.
    const auto member = unions.field(unions.child_id(i));
    // A union has no validity bitmap of its own, so a null is found by asking the child.
    if (member->IsNull(unions.value_offset(i))) {
      out.emplace_back("null");
      continue;
    }
    out.push_back(unions.type()->field(unions.child_id(i))->name() + ":" +
                  member->GetScalar(unions.value_offset(i)).ValueOrDie()->ToString());
  }
  return out;
}

// Tables that hold one property as different kinds give one column of mixed kinds, as a Cypher
// read of the label does, each node's value out of the first table that holds one: an integer
// of the label's table over a text of "_untyped", a text of "_untyped" where the label's table
// holds a null.
TEST(FindResultTableTest, KindsOfTwoTablesMeetInOneColumn) {
  TempDir dir;
  write_graph(dir.root());
  write_property_table(dir.root(), "Doc", {1, 2},
                       {{arrow::field("n", arrow::int64()), "[1, null]"}});
  write_property_table(dir.root(), "_untyped", {1, 2, 3},
                       {{arrow::field("n", arrow::utf8()), R"(["one", "two", null])"}});
  // In hit order: node 3 has no Doc row and a null in _untyped, which gives null; node 2 has a
  // null in Doc and takes "two"; node 1 has 1 in Doc, which wins over "one".
  auto batch =
      build_search_result_batch(dir.root(), kDoc, {{hit(3, 0.9), hit(2, 0.8), hit(1, 0.7)}});
  ASSERT_TRUE(batch) << batch.error().to_string();
  const auto column = (*batch)->GetColumnByName("n");
  ASSERT_TRUE(column);
  // Must hold before union_rows is called, which casts without checking.
  ASSERT_EQ(column->type_id(), arrow::Type::DENSE_UNION) << column->type()->ToString();
  EXPECT_EQ(union_rows(*column), (std::vector<std::string>{"null", "string:two", "int:1"}));
}

// The rows of each kind of flat column, picked in hit order across two stems, are the values an
// Arrow take gives over the stems' concatenation; a member without a row gives a null.
TEST(FindResultTableTest, FlatColumnsAsATakeGivesThem) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string doc_values;     // nodes 1, 2
    std::string shared_values;  // nodes 3, 4, 5
  };
  // Several values sit at the edges of their types: the largest uint64, a negative zero, empty
  // strings, a character of two bytes. Nulls occur in one of the two tables or in both.
  const std::vector<Case> cases = {
      {arrow::boolean(), "[true, null]", "[false, null, true]"},
      {arrow::int8(), "[-1, 2]", "[3, null, 5]"},
      {arrow::uint64(), "[18446744073709551615, 0]", "[3, 4, null]"},
      {arrow::float32(), "[1.5, null]", "[-0.0, 4, 5]"},
      {arrow::utf8(), R"(["", "b"])", R"(["c", null, "é"])"},
      {arrow::large_utf8(), R"(["a", null])", R"(["c", "d", "e"])"},
      {arrow::binary(), R"(["YQ==", ""])", R"([null, "ZA==", "ZQ=="])"},
      {arrow::fixed_size_binary(2), R"(["ab", "cd"])", R"(["ef", null, "ij"])"},
      {arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "[1, 2]", "[3, null, 5]"},
      {arrow::date32(), "[1, null]", "[3, 4, 5]"},
  };
  const std::vector<FindHit> hits = {hit(5, 0.9), hit(1, 0.8), hit(3, 0.7), hit(2, 0.6)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->ToString());
    TempDir dir;
    // Node 6 is a Doc without a property row.
    write_nodes(dir.root(),
                {{1, {kDoc}}, {2, {kDoc}}, {3, {kDoc}}, {4, {kMovie}}, {5, {kDoc}}, {6, {kDoc}}});
    write_property_table(dir.root(), "Doc", {1, 2}, {{arrow::field("v", c.type), c.doc_values}});
    write_property_table(dir.root(), "Shared", {3, 4, 5},
                         {{arrow::field("v", c.type), c.shared_values}});
    std::vector<FindHit> with_missing = hits;
    // Puts node 6 third, making the order 5, 1, 6, 3, 2, so the null of the member without a row
    // falls in the middle of the column and not at its end.
    with_missing.insert(with_missing.begin() + 2, hit(6, 0.75));
    auto batch = build_search_result_batch(dir.root(), kDoc, with_missing);
    ASSERT_TRUE(batch) << batch.error().to_string();
    const auto doc = arrow::json::ArrayFromJSONString(c.type, c.doc_values).ValueOrDie();
    const auto shared = arrow::json::ArrayFromJSONString(c.type, c.shared_values).ValueOrDie();
    const auto all = arrow::ChunkedArray::Make({doc, shared}).ValueOrDie();
    // Indexes into the two tables laid end to end: nodes 1 and 2 are at 0 and 1, nodes 3, 4 and 5
    // at 2, 3 and 4. The hits 5, 1, 6, 3, 2 become 4, 0, null, 2, 1, and Take turns a null index
    // into a null value.
    const auto rows = arrow::json::ArrayFromJSONString(arrow::int64(), "[4, 0, null, 2, 1]")
                          .ValueOrDie();
    const auto expected = arrow::compute::Take(all, rows).ValueOrDie().chunked_array();
    const auto column = (*batch)->GetColumnByName("v");
    ASSERT_TRUE(column);
    EXPECT_TRUE(column->type()->Equals(*c.type)) << column->type()->ToString();
    // Wrapped as a chunked array because the expected side is one, and chunked arrays compare by
    // value however they are split.
    EXPECT_TRUE(arrow::ChunkedArray(column).Equals(*expected))
        << column->ToString() << " against " << expected->ToString();
  }
}

TEST(FindResultTableTest, ProjectionFailures) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<TestColumn>>> stems;  // rows 1,2 then 3,4
    std::string error;
  };
  // In the first case "score" is renamed to "property.score", a name the table already uses. In
  // the second the types are equal and the field metadata differs, which is enough for a conflict.
  const std::vector<Case> cases = {
      {"score beside property.score",
       {{"Doc",
         {{arrow::field("score", arrow::int64()), "[1, 2]"},
          {arrow::field("property.score", arrow::int64()), "[1, 2]"}}}},
       "property projection produces duplicate field \"property.score\""},
      {"field metadata differs",
       {{"A", {{arrow::field("n", arrow::int64()), "[1, 2]"}}},
        {"B",
         {{arrow::field("n", arrow::int64(), true, arrow::key_value_metadata({"k"}, {"v"})),
           "[3, null]"}}}},
       "property \"n\" has an inconsistent Arrow schema across routing stems"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_graph(dir.root());
    std::vector<uint8_t> rows = {1, 2};
    for (const auto& [stem, columns] : c.stems) {
      write_property_table(dir.root(), stem, rows, columns);
      // The first stem has rows for nodes 1 and 2, the next for 3 and 4, so no node has two rows
      // and a duplicate cannot be the error.
      rows = {3, 4};
    }
    // The single hit is node 1, which has no row in stem B. The conflict is reported all the same,
    // so the check covers the label's members and not just the hits.
    auto batch = build_search_result_batch(dir.root(), kDoc, {{hit(1, 0.5)}});
    ASSERT_FALSE(batch);
    EXPECT_NE(batch.error().to_string().find(c.error), std::string::npos)
        << batch.error().to_string();
  }
  // Nullability alone is no conflict; a member's two rows are, in one stem or across two.
  TempDir dir;
  write_graph(dir.root());
  write_property_table(dir.root(), "A", {1}, {{arrow::field("n", arrow::int64(), false), "[1]"}});
  write_property_table(dir.root(), "B", {2}, {{arrow::field("n", arrow::int64(), true), "[2]"}});
  EXPECT_TRUE(build_search_result_batch(dir.root(), kDoc, {{hit(1, 0.5)}}));
  // Node 4 has two rows in C, but it is a Movie and is not counted. Node 2 has a row in B and now
  // one in C, and that is reported although the two tables share no property and node 2 is no hit.
  // Beside a row in _untyped, as in the tests above, a second row is accepted.
  write_property_table(dir.root(), "C", {4, 4, 2},
                       {{arrow::field("m", arrow::int64()), "[1, 2, 3]"}});
  auto twice = build_search_result_batch(dir.root(), kDoc, {{hit(1, 0.5)}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "eligible UUID [00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 02] has "
            "duplicate property rows");
}

// What is kept of an unchanged workspace answers as a fresh read does, and a replaced table is
// read again.
TEST(FindResultTableTest, KeptProjectionFollowsTheFiles) {
  TempDir dir;
  write_graph(dir.root());
  write_property_table(dir.root(), "Doc", {1},
                       {{arrow::field("title", arrow::utf8()), R"(["a"])"}});
  const std::vector<FindHit> hits = {hit(1, 0.5)};
  auto first = build_search_result_batch(dir.root(), kDoc, hits);
  auto again = build_search_result_batch(dir.root(), kDoc, hits);
  ASSERT_TRUE(first && again);
  // The true has the schema metadata compared as well as the values.
  EXPECT_TRUE((*first)->Equals(**again, true));
  // Node 1 now has two rows, so an answer from the kept projection would succeed where a fresh
  // read fails.
  write_property_table(dir.root(), "Doc", {1, 1},
                       {{arrow::field("title", arrow::utf8()), R"(["longer", "b"])"}});
  auto twice = build_search_result_batch(dir.root(), kDoc, hits);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("has duplicate property rows"), std::string::npos);
  // The failure must not stick either: once the table has a single row again, the next call has to
  // read it.
  write_property_table(dir.root(), "Doc", {1},
                       {{arrow::field("title", arrow::utf8()), R"(["replaced"])"}});
  auto replaced = build_search_result_batch(dir.root(), kDoc, hits);
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_EQ(column_json(**replaced, "title"),
            arrow::json::ArrayFromJSONString(arrow::utf8(), R"(["replaced"])")
                .ValueOrDie()
                ->ToString());
}

// A projection read ahead of the hits serves them only while its files are the ones it read:
// the rows, or the error, are those of a read after the hits.
TEST(FindResultTableTest, PreparedProjectionFollowsTheFiles) {
  struct Case {
    std::string name;
    std::vector<uint8_t> rows_before;
    std::string titles_before;
    std::vector<uint8_t> rows_after;  // empty: the files stay as they are
    std::string titles_after;
  };
  // Rows {2, 2} give node 2 twice, which brings the duplicate-row error. In the last case the
  // table is mended after that error was read ahead, so the prepared error has to be dropped.
  const Case cases[] = {
      {"unchanged", {1, 2}, R"(["a", "b"])", {}, ""},
      {"replaced after it was read", {1, 2}, R"(["a", "b"])", {1, 2}, R"(["longer a", "b"])"},
      {"an error read ahead", {2, 2}, R"(["a", "b"])", {}, ""},
      {"an error mended after it was read", {2, 2}, R"(["a", "b"])", {1, 2}, R"(["ok", "b"])"},
  };
  const std::vector<FindHit> hits = {hit(2, 0.5), hit(1, 0.25)};
  // Makes one string of a batch or an error, so two runs can be compared without stating which of
  // the two is expected.
  auto outcome = [](const Result<std::shared_ptr<arrow::RecordBatch>>& r) {
    return r ? (*r)->ToString() : r.error().to_string();
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_graph(dir.root());
    write_property_table(dir.root(), "Doc", c.rows_before,
                         {{arrow::field("title", arrow::utf8()), c.titles_before}});
    const auto prepared = prepare_search_projection(dir.root(), kDoc);
    // Holds for the rows {2, 2} as well: a read ahead that meets an error still gives an object to
    // pass on, and the error comes out when the batch is built.
    ASSERT_TRUE(prepared) << c.name;
    if (!c.rows_after.empty()) {
      write_property_table(dir.root(), "Doc", c.rows_after,
                           {{arrow::field("title", arrow::utf8()), c.titles_after}});
    }
    const auto served = build_search_result_batch(dir.root(), kDoc, hits, prepared.get());
    // The same final content in a directory of its own, so the comparison starts from files that
    // have not been read before.
    TempDir fresh;
    write_graph(fresh.root());
    write_property_table(fresh.root(), "Doc", c.rows_after.empty() ? c.rows_before : c.rows_after,
                         {{arrow::field("title", arrow::utf8()),
                           c.rows_after.empty() ? c.titles_before : c.titles_after}});
    const auto read = build_search_result_batch(fresh.root(), kDoc, hits);
    EXPECT_EQ(outcome(served), outcome(read)) << c.name;
  }
}

// Files as a source snapshot just inspected them stand for the files now: after any change, the
// rows (or the error) served under the next snapshot are those of a fresh read.
TEST(FindResultTableTest, InspectedFilesKeyTheKeptProjection) {
  namespace fs = std::filesystem;
  const auto titles = [](const std::string& json) {
    return std::vector<TestColumn>{{arrow::field("title", arrow::utf8()), json}};
  };
  // Builds the new table in a scratch workspace and copies its bytes over the old file. Truncating
  // an existing file keeps its directory entry and inode, so the change shows in the file's size,
  // times or contents and not in its identity.
  const auto rewrite_in_place = [&](const fs::path& root, const std::vector<uint8_t>& rows,
                                    const std::string& json) {
    TempDir scratch;
    write_property_table(scratch.root(), "Doc", rows, titles(json));
    std::ifstream in(scratch.root() / "properties" / "Doc.parquet", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream out(root / "properties" / "Doc.parquet", std::ios::binary | std::ios::trunc);
    out << bytes;
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    // The workspace a fresh read is compared against; none: the changed one, inspected anew.
    std::function<void(const fs::path&)> fresh;
  };
  const auto as_before = [&](const fs::path& root) {
    write_property_table(root, "Doc", {1, 2}, titles(R"(["a", "b"])"));
  };
  // The added table gives a new column n, with 7 for node 3 and null for the other two hits.
  // Doc.parquet is untouched in that case, so watching the files already known would not be enough
  // to notice it.
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, as_before},
      {"replaced",
       [&](const fs::path& root) {
         write_property_table(root, "Doc", {1, 2}, titles(R"(["replaced a", "b"])"));
       },
       [&](const fs::path& root) {
         write_property_table(root, "Doc", {1, 2}, titles(R"(["replaced a", "b"])"));
       }},
      {"changed in place",
       [&](const fs::path& root) { rewrite_in_place(root, {1, 2}, R"(["in place", "b"])"); },
       [&](const fs::path& root) {
         write_property_table(root, "Doc", {1, 2}, titles(R"(["in place", "b"])"));
       }},
      {"cut short",
       [](const fs::path& root) {
         const auto path = root / "properties" / "Doc.parquet";
         // Parquet keeps its footer at the end, so half a file cannot be read as a table, and the
         // text to match is an error.
         fs::resize_file(path, fs::file_size(path) / 2);
       },
       nullptr},
      {"a table added",
       [](const fs::path& root) {
         write_property_table(root, "More", {3}, {{arrow::field("n", arrow::int64()), "[7]"}});
       },
       [&](const fs::path& root) {
         as_before(root);
         write_property_table(root, "More", {3}, {{arrow::field("n", arrow::int64()), "[7]"}});
       }},
      {"the table removed",
       [](const fs::path& root) { fs::remove(root / "properties" / "Doc.parquet"); },
       [](const fs::path&) {}},
      {"properties/ a link",
       [](const fs::path& root) {
         // The tables stay the same and the way to them changes: properties turns from a directory
         // into a link to one. The rename has to come first to free the name.
         fs::rename(root / "properties", root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", root / "properties");
       },
       nullptr},
  };
  const std::vector<FindHit> hits = {hit(2, 0.5), hit(1, 0.25), hit(3, 0.125)};
  auto outcome = [](const Result<std::shared_ptr<arrow::RecordBatch>>& r) {
    return r ? (*r)->ToString() : r.error().to_string();
  };
  auto& cache = storage::DecodedFileCache::shared();
  // Takes a snapshot for the list of inspected files it fills in. The list describes the files as
  // of this call, so each change calls for a new one before the next build.
  const auto snapshot = [&](const fs::path& root) {
    std::vector<storage::InspectedSourceFile> inspected;
    EXPECT_TRUE(storage::snapshot_search_source(root, std::numeric_limits<uint64_t>::max(),
                                                &cache, &inspected));
    return inspected;
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_graph(dir.root());
    as_before(dir.root());
    const auto before = snapshot(dir.root());
    // Gives the builder the chance to keep a projection that is out of date after the change;
    // without this call the later build would have nothing old to reuse.
    ASSERT_TRUE(build_search_result_batch(dir.root(), kDoc, hits, nullptr, before)) << c.name;
    c.change(dir.root());
    const auto after = snapshot(dir.root());
    const auto served = build_search_result_batch(dir.root(), kDoc, hits, nullptr, after);
    std::string expected;
    if (c.fresh) {
      TempDir fresh;
      write_graph(fresh.root());
      c.fresh(fresh.root());
      expected = outcome(build_search_result_batch(fresh.root(), kDoc, hits));
    } else {
      // Reads the same changed directory but passes no inspected files, so an error text that
      // names a path would still match.
      expected = outcome(build_search_result_batch(dir.root(), kDoc, hits));
    }
    EXPECT_EQ(outcome(served), expected) << c.name;
  }
}

}  // namespace
}  // namespace kw::api::find_result_table_test
