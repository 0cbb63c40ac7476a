/*
 * Checks how the text of a label's nodes is gathered from a storage directory of Parquet files.
 * The helpers build a small graph under a temporary root, with a node table in topology and
 * property tables in properties, and table-driven tests then read it back through
 * text_source_rows. Several tests also call text_source_properties on the same root and expect the
 * same property names, byte count or error as the full read. The remaining tests cover a root
 * without tables, cancellation through a check callback, and matching a selection against rows
 * built in memory.
 */
#include "storage/text/text_rows.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "storage/catalog/parquet_file_write.h"
#include "storage/properties/property_value.h"
#include "storage/temp_dir.h"
#include "storage/topology/table_schemas.h"
#include "storage/topology/topology_test_nodes.h"

namespace kw::storage::text_rows_test {
namespace {

namespace fs = std::filesystem;
using Values = std::map<std::string, std::string>;

// Puts the id in the last byte and zeroes the rest, so UUID byte order equals id order. The
// expected document lists and the UUIDs printed in error messages both rely on this.
NodeUuidBytes uuid(uint8_t id) {
  NodeUuidBytes u{};
  u[15] = id;
  return u;
}

// Uses EXPECT rather than ASSERT because a fatal gtest assertion returns from the enclosing
// function without a value, which does not compile in a helper that returns an array. An empty id
// list gives a valid column of zero rows.
std::shared_ptr<arrow::Array> uuid_column(const std::vector<uint8_t>& ids) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (const uint8_t id : ids) EXPECT_TRUE(b.Append(uuid(id).data()).ok());
  return b.Finish().ValueOrDie();
}

// Field types are taken from the arrays themselves, so a caller supplies just names and data.
// Columns must have equal lengths, since the row count comes from the first one. Names are not
// checked for repeats; one failure case depends on writing two columns called x.
void write_table(const fs::path& file,
                 const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>& columns) {
  arrow::FieldVector fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  for (const auto& [name, a] : columns) {
    fields.push_back(arrow::field(name, a->type()));
    arrays.push_back(a);
  }
  fs::create_directories(file.parent_path());
  auto schema = arrow::schema(fields);
  const int64_t rows = arrays.empty() ? 0 : arrays.front()->length();
  // A failed ASSERT here leaves this helper and not the calling test, which carries on with the
  // table unwritten but is still reported as failed.
  ASSERT_TRUE(
      write_parquet_layout(file, schema, {arrow::RecordBatch::Make(schema, rows, arrays)}, 1 << 20)
          .has_value());
}

// Node `id` carries the runtime label ids `labels`.
void write_nodes(const fs::path& root,
                 const std::vector<std::pair<uint8_t, std::vector<uint32_t>>>& nodes) {
  std::vector<topology_testing::TestNodeRow> rows;
  for (const auto& [id, labels] : nodes) rows.push_back({uuid(id), id, labels});
  topology_testing::write_node_table(root / "topology" / "nodes.parquet", rows);
}

// An absent optional becomes an Arrow null, which is how a row goes without a value for a property
// its table does have.
std::shared_ptr<arrow::Array> strings(const std::vector<std::optional<std::string>>& values) {
  arrow::StringBuilder b;
  for (const auto& v : values) EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> ints(const std::vector<int64_t>& values) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return b.Finish().ValueOrDie();
}

// The five-field mixed struct: each row an integer (tag 0) or a string (tag 2).
std::shared_ptr<arrow::Array> mixed(const std::vector<std::variant<int64_t, std::string>>& values) {
  arrow::Int8Builder tags;
  arrow::Int64Builder is;
  arrow::DoubleBuilder fs_;
  arrow::StringBuilder ss;
  arrow::BooleanBuilder bs;
  for (const auto& v : values) {
    const bool text = std::holds_alternative<std::string>(v);
    EXPECT_TRUE(tags.Append(text ? 2 : 0).ok());
    // Each row appends to all five builders, with null in the ones it does not use, because the
    // children of a struct array must have equal length. For {1984, "mixed"} the tags are 0 and 2,
    // the integers 1984 and null, and the strings null and "mixed".
    EXPECT_TRUE((text ? is.AppendNull() : is.Append(std::get<int64_t>(v))).ok());
    EXPECT_TRUE(fs_.AppendNull().ok());
    EXPECT_TRUE((text ? ss.Append(std::get<std::string>(v)) : ss.AppendNull()).ok());
    EXPECT_TRUE(bs.AppendNull().ok());
  }
  // The children are matched to het_storage_fields() by position, so their order here must follow
  // that list.
  return arrow::StructArray::Make({tags.Finish().ValueOrDie(), is.Finish().ValueOrDie(),
                                   fs_.Finish().ValueOrDie(), ss.Finish().ValueOrDie(),
                                   bs.Finish().ValueOrDie()},
                                  het_storage_fields())
      .ValueOrDie();
}

// Label ids as stored in the node table. The tests use 9 as a label that no node carries.
constexpr uint32_t kDoc = 1;
constexpr uint32_t kMovie = 2;

// Docs 1, 2, 5; movie 3; node 4 both. Mixed-kind titles sit in the shared table.
void write_graph(const fs::path& root) {
  write_nodes(root, {{1, {kDoc}}, {2, {kDoc}}, {3, {kMovie}}, {4, {kDoc, kMovie}}, {5, {kDoc}}});
  // Node 2 has a null title, and node 5 appears in neither property table, so it must still come
  // back as a document without values. The year column is there to show that integers are not
  // taken as text.
  write_table(root / "properties" / "Doc.parquet",
              {{"node_uuid", uuid_column({1, 2})},
               {"title", strings({"Apple pie", std::nullopt})},
               {"body", strings({"x", "b2"})},
               {"year", ints({1, 2})}});
  write_table(root / "properties" / "_untyped.parquet",
              {{"node_uuid", uuid_column({3, 4})}, {"title", mixed({int64_t{1984}, std::string("mixed")})}});
}

TEST(TextRowsTest, DocumentsOfALabel) {
  const testing::TempDir root;
  write_graph(root.path());
  struct Case {
    std::string name;
    uint32_t label;
    // Empty asks for every property found as a string. Otherwise the names are expected back
    // trimmed, sorted and without duplicates: {" title", "title"} becomes {"title"}, and {"b",
    // "a", "a"} becomes {"a", "b"} even though neither name is stored.
    std::vector<std::string> selection;
    std::vector<std::string> properties;
    std::vector<TextDocument> documents;
  };
  const Case cases[] = {
      {"every text property", kDoc, {},
       {"body", "title"},
       {{uuid(1), Values{{"body", "x"}, {"title", "Apple pie"}}},
        {uuid(2), Values{{"body", "b2"}}},
        {uuid(4), Values{{"title", "mixed"}}},
        {uuid(5), Values{}}}},
      {"selected", kDoc, {" title", "title"},
       {"title"},
       {{uuid(1), Values{{"title", "Apple pie"}}},
        {uuid(2), Values{}},
        {uuid(4), Values{{"title", "mixed"}}},
        {uuid(5), Values{}}}},
      // An integer is no text, so only the node of both labels has a string title.
      {"second label", kMovie, {}, {"title"}, {{uuid(3), Values{}}, {uuid(4), Values{{"title", "mixed"}}}}},
      {"an integer column is ignored", kDoc, {"year"}, {"year"},
       {{uuid(1), Values{}}, {uuid(2), Values{}}, {uuid(4), Values{}}, {uuid(5), Values{}}}},
      {"no nodes", 9, {}, {}, {}},
      {"no nodes, selected", 9, {"b", "a", "a"}, {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    const auto r = text_source_rows(root.path(), c.label, c.selection, TextLimits{});
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->properties, c.properties) << c.name;
    EXPECT_EQ(r->documents, c.documents) << c.name;
    // Holds for label 9 as well: the bytes of the source files count even when no node matches.
    EXPECT_GT(r->source_bytes, 0u) << c.name;
    // text_source_properties takes no selection, so it can be compared only with the cases that
    // read everything.
    if (!c.selection.empty()) continue;
    // The names alone, without the values, are the same.
    const auto names = text_source_properties(root.path(), c.label, TextLimits{});
    ASSERT_TRUE(names) << c.name << ": " << names.error().to_string();
    EXPECT_EQ(names->properties, c.properties) << c.name;
    EXPECT_TRUE(names->documents.empty()) << c.name;
    EXPECT_EQ(names->source_bytes, r->source_bytes) << c.name;
  }
}

TEST(TextRowsTest, Bounds) {
  const testing::TempDir root;
  write_graph(root.path());
  // Measured from an unrestricted read instead of written as a constant, because file sizes depend
  // on the Parquet encoding. The last two cases use this value, which must pass, and one byte
  // less, which must fail.
  const uint64_t all_bytes = text_source_rows(root.path(), kDoc, {}, TextLimits{})->source_bytes;
  struct Case {
    std::string name;
    TextLimits limits;
    uint32_t label;
    std::vector<std::string> selection;
    std::string resource;  // empty: passes
  };
  // Starts from the default limits and lets the setter change one of them, so a failing case can
  // be traced to the bound it names.
  auto with = [](auto set) {
    TextLimits l;
    set(l);
    return l;
  };
  const auto rows = [&](uint64_t bound) {
    return with([bound](TextLimits& l) { l.text_property_rows = bound; });
  };
  // Bounds are inclusive, so most come as a pair: the exact count passes and one less fails.
  // Selecting body leaves just Doc.parquet to read, with nodes 1 and 2, so 2 rows pass and 1 does
  // not. Selecting year reads no string column, so even a bound of 0 passes.
  const Case cases[] = {
      {"documents at the bound", with([](TextLimits& l) { l.text_documents = 4; }), kDoc, {}, ""},
      {"documents over", with([](TextLimits& l) { l.text_documents = 3; }), kDoc, {},
       "text_documents"},
      // The node bound counts the label's members (Doc has four, Movie two, of five nodes).
      {"label nodes at the bound", with([](TextLimits& l) { l.text_topology_rows = 4; }), kDoc, {},
       ""},
      {"label nodes over", with([](TextLimits& l) { l.text_topology_rows = 3; }), kDoc, {},
       "text_topology_rows"},
      {"small label of a larger graph", with([](TextLimits& l) { l.text_topology_rows = 2; }),
       kMovie, {}, ""},
      {"label without nodes", with([](TextLimits& l) { l.text_topology_rows = 0; }), 9, {}, ""},
      // The property-row bound counts the label's rows in tables with a string column read
      // (four rows in all: Doc's nodes 1, 2 and 4 have three, Movie's nodes 3 and 4 two).
      {"label property rows at the bound", rows(3), kDoc, {}, ""},
      {"label property rows over", rows(2), kDoc, {}, "text_property_rows"},
      {"small label's property rows at the bound", rows(2), kMovie, {}, ""},
      {"small label's property rows over", rows(1), kMovie, {}, "text_property_rows"},
      {"only tables with a selected property", rows(2), kDoc, {"body"}, ""},
      {"selected property rows over", rows(1), kDoc, {"body"}, "text_property_rows"},
      {"a selection without strings reads no rows", rows(0), kDoc, {"year"}, ""},
      {"label without nodes reads no rows", rows(0), 9, {}, ""},
      {"source bytes at the bound", with([&](TextLimits& l) { l.text_source_bytes = all_bytes; }),
       kDoc, {}, ""},
      {"source bytes over", with([&](TextLimits& l) { l.text_source_bytes = all_bytes - 1; }), kDoc,
       {}, "text_source_bytes"},
  };
  for (const auto& c : cases) {
    const auto r = text_source_rows(root.path(), c.label, c.selection, c.limits);
    if (c.resource.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), SearchStorageError::Kind::kResourceExhausted) << c.name;
      // The subject is the name of the exceeded limit, which tells apart failures that share the
      // same kind.
      EXPECT_EQ(r.error().subject(), c.resource) << c.name;
    }
    if (!c.selection.empty()) continue;
    const auto names = text_source_properties(root.path(), c.label, c.limits);
    // Success maps to an empty string on both sides, so one comparison covers passing and failing
    // cases: the read of names alone must meet the same bounds with the same message.
    EXPECT_EQ(names ? "" : names.error().to_string(), r ? "" : r.error().to_string()) << c.name;
  }
}

// A node stored before an ontology was adopted keeps its row in _untyped beside the one its
// label's table gets later: the label's values win, the untyped row gives the rest.
TEST(TextRowsTest, ALabelRowOverAnUntypedRow) {
  const testing::TempDir root;
  write_graph(root.path());
  // Takes the place of the _untyped table from write_graph. Nodes 1 and 2 now have a row both here
  // and in Doc.parquet, while node 4 has its row here alone.
  write_table(root.path() / "properties" / "_untyped.parquet",
              {{"node_uuid", uuid_column({1, 2, 4})},
               {"title", strings({"old", "from before", "mixed"})},
               {"note", strings({"kept", std::nullopt, std::nullopt})}});
  const auto r = text_source_rows(root.path(), kDoc, {}, TextLimits{});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->properties, (std::vector<std::string>{"body", "note", "title"}));
  // The merge goes property by property. Node 1 keeps "Apple pie" over "old" and gains the note;
  // node 2 has a null title in Doc.parquet, so "from before" fills it.
  const std::vector<TextDocument> expected = {
      {uuid(1), Values{{"body", "x"}, {"note", "kept"}, {"title", "Apple pie"}}},
      {uuid(2), Values{{"body", "b2"}, {"title", "from before"}}},
      {uuid(4), Values{{"title", "mixed"}}},
      {uuid(5), Values{}}};
  EXPECT_EQ(r->documents, expected);
}

TEST(TextRowsTest, Failures) {
  const std::string snapshot = "search source snapshot failed: ";
  struct Case {
    std::string name;
    // Runs after write_graph and adds or replaces one file under properties, so the outcome of a
    // case comes from that file.
    std::function<void(const fs::path&)> extra;
    std::string error;  // empty: succeeds; "*" prefix: error begins with the rest
  };
  const Case cases[] = {
      {"a table left without rows adds nothing",
       [](const fs::path& r) {
         write_table(r / "properties" / "A.parquet", {{"node_uuid", uuid_column({})}, {"x", strings({})}});
       },
       ""},
      {"a node with a row in its label's table and one in _untyped from before an ontology",
       [](const fs::path& r) {
         // Node 1 now has two rows, yet this succeeds because one of them is in _untyped. The next
         // case gives it a second row in another named table, and that is an error.
         write_table(r / "properties" / "_untyped.parquet",
                     {{"node_uuid", uuid_column({1, 3})}, {"title", strings({"old", "c"})}});
       },
       ""},
      {"a node on two property rows",
       [](const fs::path& r) {
         // This table has no property columns at all: the second row for node 1 is enough to fail,
         // whatever it holds.
         write_table(r / "properties" / "Other.parquet", {{"node_uuid", uuid_column({1})}});
       },
       snapshot + "eligible UUID [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1] has duplicate "
                  "property rows"},
      {"a table that is no Parquet",
       [](const fs::path& r) { std::ofstream(r / "properties" / "Bad.parquet") << "not parquet"; },
       "*" + snapshot + "read "},
      {"a table without UUIDs",
       [](const fs::path& r) { write_table(r / "properties" / "B.parquet", {{"x", strings({"a"})}}); },
       "*" + snapshot},
      {"an invalid property name",
       [](const fs::path& r) {
         // Node 5 has no other property row, so the duplicate-row error cannot arise first. Unlike
         // a padded name in a selection, which is trimmed, a padded name in a stored column is
         // rejected.
         write_table(r / "properties" / "C.parquet", {{"node_uuid", uuid_column({5})}, {" pad", strings({"v"})}});
       },
       "invalid search property: invalid name \" pad\""},
      {"a name held by two columns of one row",
       [](const fs::path& r) {
         write_table(r / "properties" / "D.parquet",
                     {{"node_uuid", uuid_column({5})}, {"x", strings({"a"})}, {"x", strings({"b"})}});
       },
       snapshot + "eligible UUID [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5] repeats property "
                  "x"},
  };
  for (const auto& c : cases) {
    // A new root for each case keeps the table added by one from reaching the next.
    const testing::TempDir root;
    write_graph(root.path());
    c.extra(root.path());
    const auto r = text_source_rows(root.path(), kDoc, {}, TextLimits{});
    // Reading the names alone fails alike.
    const auto names = text_source_properties(root.path(), kDoc, TextLimits{});
    EXPECT_EQ(names ? "" : names.error().to_string(), r ? "" : r.error().to_string()) << c.name;
    // The empty string has to be ruled out first, because the next branch calls front(), which
    // needs at least one character.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else if (c.error.front() == '*') {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().to_string().starts_with(c.error.substr(1))) << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(TextRowsTest, MissingNodeTableAndCancellation) {
  const testing::TempDir root;
  // Must run before write_graph: it shows that a root without a node table gives an empty result
  // with zero bytes and not an error.
  const auto empty = text_source_rows(root.path(), kDoc, {}, TextLimits{});
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->documents.empty());
  EXPECT_EQ(empty->source_bytes, 0u);

  write_graph(root.path());
  // A check failing at once wins over the invalid selection it would otherwise meet.
  const std::vector<std::string> invalid = {"node_uuid"};
  const auto stopped = text_source_rows_checked(
      root.path(), kDoc, invalid, TextLimits{},
      []() -> SearchResult<void> { return search_fail(SearchStorageError::cancelled()); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), SearchStorageError::Kind::kCancelled);
  // A check failing late, inside the property rows.
  int calls = 0;
  const auto late = text_source_rows_checked(root.path(), kDoc, {}, TextLimits{},
                                             [&]() -> SearchResult<void> {
                                               // The first eleven checks pass and the twelfth
                                               // cancels. The number is tied to how often the
                                               // reader calls its check, so a change there can move
                                               // the point of cancellation, and with fewer than
                                               // twelve calls the read would succeed and the test
                                               // fail.
                                               if (++calls == 12) {
                                                 return search_fail(SearchStorageError::cancelled());
                                               }
                                               return {};
                                             });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), SearchStorageError::Kind::kCancelled);
  // Also shows that the reader stops at the failed check and does not call it again.
  EXPECT_EQ(calls, 12);
}

TEST(TextRowsTest, ObservedSelection) {
  const std::vector<TextDocument> rows = {{uuid(1), Values{{"a", "x"}}}, {uuid(2), Values{{"b", "y"}}}};
  struct Case {
    std::vector<std::string> selection;
    std::vector<TextDocument> rows;
    std::string error;  // empty: passes
  };
  const std::string tail = " is not observed as a string for the selected label";
  // The first unobserved name is the one reported: with "c" and "d" both missing, the error names
  // "c". Without rows an empty selection passes, but any selected name fails.
  const Case cases[] = {
      {{}, {}, ""},
      {{"a", "b"}, rows, ""},  // no single row holds both
      {{"a", "c", "d"}, rows, "invalid search property: \"c\"" + tail},
      {{"b"}, {}, "invalid search property: \"b\"" + tail},
  };
  for (const auto& c : cases) {
    const auto r = require_observed_text_properties(c.selection, c.rows);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace kw::storage::text_rows_test
