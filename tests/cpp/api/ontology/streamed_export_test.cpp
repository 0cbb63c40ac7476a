/*
 * Tests an export that writes its file while the document is still being read. feed_document plays
 * the reader: it opens each list on the feed, announces records as they arrive and closes the
 * list, after which finish receives the complete document, or cancel ends the export. A successful
 * file must equal the text of an ordinary canonical export, whatever order the input had. A
 * failed, cancelled or dropped export must leave the destination as it was, with no partial file
 * beside it.
 */
#include "api/ontology/streamed_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/engine/engine_test_util.h"
#include "ontology/record_feed.h"
#include "storage/records/partial_file.h"

namespace kw::api::streamed_export_test {
namespace {

namespace fs = std::filesystem;
using ontology::OntologyDoc;
using ontology::OntologyRecordFeed;
using storage::testing::read_file;
using storage::testing::write_file;
using testing::TempDir;
using List = OntologyRecordFeed::List;

// Ten types own 300 properties each; record 301, for example, is T1.p1001. Numbering from 1000
// keeps the names four digits long, so the document is already in canonical order. Every seventh
// property has a text with quotes and a backslash, which the writer must escape.
OntologyDoc sample_doc() {
  OntologyDoc doc{.ontology_id = "fed", .version = "2"};
  for (int t = 0; t < 10; ++t) doc.entity_types.push_back({"T" + std::to_string(t), false, {}});
  for (int i = 0; i < 3000; ++i) {
    doc.properties.push_back({"T" + std::to_string(i / 300), "p" + std::to_string(1000 + i % 300),
                              ontology::PropertyValueType::kInt64, i % 2 == 0, false,
                              i % 7 == 0 ? std::optional<std::string>("\"q\\\"\"") : std::nullopt});
  }
  doc.relation_types.push_back({"R", "T0", "T1", std::nullopt, {.transitive = true}});
  doc.constraints.push_back({"T0", ontology::ConstraintKind::kUniqueProperty, std::nullopt});
  doc.migrations.push_back({"1", "2", "rename", std::nullopt, std::nullopt});
  return doc;
}

// One list read the way the document reader hands it over: storage reserved, records in
// batches. Stops, abandoning the feed, before record `fail_at`.
template <typename T>
bool feed_list(OntologyRecordFeed& feed, const std::vector<T>& from, std::vector<T>& into,
               std::optional<size_t> fail_at) {
  // The feed is handed the raw address of this storage, so the vector must never grow beyond what
  // is reserved here. A reallocation would leave the feed pointing at freed memory.
  into.reserve(from.size());
  constexpr List list = OntologyRecordFeed::list_of<T>();
  feed.open(list, into.data());
  for (const T& record : from) {
    // Checked after the list was opened, so a fail_at of 0 abandons a list that is open but has no
    // records.
    if (fail_at && into.size() == *fail_at) {
      feed.abandon();
      return false;
    }
    into.push_back(record);
    // Records become visible to the feed only in batches of 64. With 3000 properties the last
    // advance reports 2944, and close announces the remaining 56; a list of ten is announced by
    // close alone.
    if (into.size() % 64 == 0) feed.advance(list, into.size());
  }
  feed.close(list, into.size());
  return true;
}

// Lists are read in the order of the caller's dict, which need not be the written order;
// empty lists the dict leaves out are never opened.
std::optional<OntologyDoc> feed_document(OntologyRecordFeed& feed, const OntologyDoc& from,
                                         bool properties_first, std::optional<size_t> fail_at) {
  // The identifier and version do not go through the feed; the export was given them at its start.
  OntologyDoc doc{.ontology_id = from.ontology_id, .version = from.version};
  bool read = true;
  if (properties_first) read = feed_list(feed, from.properties, doc.properties, fail_at);
  // Once a list has been refused, the short circuit keeps the later ones from being opened on an
  // abandoned feed.
  read = read && feed_list(feed, from.entity_types, doc.entity_types, std::nullopt);
  read = read && feed_list(feed, from.relation_types, doc.relation_types, std::nullopt);
  if (!properties_first) read = read && feed_list(feed, from.properties, doc.properties, fail_at);
  if (!from.constraints.empty()) {
    read = read && feed_list(feed, from.constraints, doc.constraints, std::nullopt);
  }
  if (!from.migrations.empty()) {
    read = read && feed_list(feed, from.migrations, doc.migrations, std::nullopt);
  }
  if (!read) return std::nullopt;
  // Moving the document out keeps the buffers of its vectors, so the addresses given to the feed
  // remain good after the return.
  return doc;
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(storage::kPartialFilePrefix)) out.push_back(name);
  }
  return out;
}

// The expected text comes from the ordinary path: sort the whole document, then write it at once.
std::string pretty(const OntologyDoc& doc) {
  std::string out;
  ontology::write_ontology_doc_pretty(ontology::canonicalize_ontology_order(doc), out);
  return out;
}

TEST(StreamedOntologyExportTest, WritesTheCanonicalTextOrLeavesTheDestinationAlone) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine) << engine.error();
  const OntologyDoc doc = sample_doc();
  OntologyDoc reversed = doc;
  std::reverse(reversed.properties.begin(), reversed.properties.end());
  std::reverse(reversed.entity_types.begin(), reversed.entity_types.end());
  OntologyDoc later_list_reversed = doc;
  std::reverse(later_list_reversed.properties.begin(), later_list_reversed.properties.end());
  OntologyDoc sparse = doc;
  sparse.constraints.clear();
  sparse.migrations.clear();
  OntologyDoc invalid = doc;
  invalid.properties.push_back(
      {"Missing", "x", ontology::PropertyValueType::kUtf8, true, false, std::nullopt});

  struct Case {
    std::string name;
    const OntologyDoc* document;
    bool properties_first;
    std::optional<size_t> fail_at;  // the read is refused at this property
    std::optional<ExportStep> fault;
    std::string error_prefix;  // empty: the export succeeds with the canonical text
  };
  // An empty prefix means success. The "-" of the refused reads is not compared with a message,
  // since those cases are cancelled and have none; it only marks them as failures for the
  // destination check below.
  const std::vector<Case> cases = {
      {"in order", &doc, false, std::nullopt, std::nullopt, ""},
      {"properties read first", &doc, true, std::nullopt, std::nullopt, ""},
      {"lists left out", &sparse, true, std::nullopt, std::nullopt, ""},
      {"out of order, written again sorted", &reversed, false, std::nullopt, std::nullopt, ""},
      {"a later list out of order", &later_list_reversed, true, std::nullopt, std::nullopt, ""},
      {"invalid", &invalid, false, std::nullopt, std::nullopt,
       "ontology export rejected 1 validation diagnostic(s)"},
      {"invalid despite a failing write", &invalid, false, std::nullopt, ExportStep::kWrite,
       "ontology export rejected 1 validation diagnostic(s)"},
      {"read refused midway", &doc, false, 1500, std::nullopt, "-"},
      {"read refused while the writer waits", &doc, true, 0, std::nullopt, "-"},
      {"write fails", &doc, false, std::nullopt, ExportStep::kWrite, "write ontology export: "},
      {"flush fails", &doc, false, std::nullopt, ExportStep::kSync, "write ontology export: "},
      {"rename fails", &doc, false, std::nullopt, ExportStep::kRename, "replace ontology export "},
      {"rewrite fails", &reversed, false, std::nullopt, ExportStep::kCreate,
       "create ontology export temporary file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path dest = dir.path() / "out.json";
    write_file(dest, "old");
    ExportFault fault;
    // The step is captured by value. Without a fault the hook stays empty.
    if (c.fault) fault = [step = *c.fault](ExportStep s) { return s == step ? EIO : 0; };
    auto streamed = StreamedOntologyExport::start(dest, c.document->ontology_id,
                                                  c.document->version, fault);
    // Holds for the kCreate case too: that fault is not reported by start but comes out of finish.
    ASSERT_NE(streamed, nullptr);
    auto read = feed_document(streamed->feed(), *c.document, c.properties_first, c.fail_at);
    if (c.fail_at) {
      ASSERT_FALSE(read);
      streamed->cancel();
    } else {
      ASSERT_TRUE(read);
      // finish takes over the document, so validation can look at the whole of it, and a file
      // streamed in the wrong order can be written again sorted.
      const Status st = streamed->finish(*engine, std::move(*read));
      if (c.error_prefix.empty()) {
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(read_file(dest), pretty(*c.document));
      } else {
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with(c.error_prefix)) << st.error().message();
      }
    }
    // Covers cancelled exports as well as those where finish failed.
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(read_file(dest), "old");
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

// An export dropped without a word from its reader stops its writer and leaves nothing.
TEST(StreamedOntologyExportTest, DroppedExportLeavesNothing) {
  TempDir dir;
  const fs::path dest = dir.path() / "out.json";
  {
    auto streamed = StreamedOntologyExport::start(dest, "o", "1");
    ASSERT_NE(streamed, nullptr);
    std::vector<ontology::EntityTypeDef> entities;
    entities.reserve(4);
    // The list is opened and then neither advanced, closed nor abandoned, so the destructor has to
    // stop a writer that is still waiting for records. If it did not, leaving the block would
    // hang.
    streamed->feed().open(List::kEntities, entities.data());
  }
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
}  // namespace kw::api::streamed_export_test
