/*
 * Checks that provenance tables grown by successive publications read back equal to an in-memory
 * merge of the same writes. Each write goes through a full publication, from resolving the current
 * generation to publishing its successor; the read helpers then resolve the current generation
 * again from disk. The tests carry an expected set forward, merging in each write with the same
 * operation and time. They also inspect the stored Parquet bytes, because equal content alone
 * cannot tell an append from a rewrite. The capability has to be added by a first publication
 * before changes are recorded.
 */
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <gtest/gtest.h>

#include <cstring>

#include "api/engine/engine_test_util.h"
#include "api/write/graph_publication.h"
#include "provenance/provenance_participants.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::provenance::provenance_append_test {
namespace {

namespace fs = std::filesystem;
using api::KnotWright;
using api::testing::TempDir;

// Publishes one generation on top of CURRENT whose provenance records `changes` under the given
// operation and time; `with_capability` adds the provenance capability first.
Status publish_changes(const fs::path& root, const KnotWright& engine,
                       std::span<const StatementChange> changes, const Uuid& op, int64_t at,
                       bool with_capability = false) {
  KW_ASSIGN_OR_RETURN(auto current, storage::resolve_current_generation(root));
  KW_ASSIGN_OR_RETURN(auto snapshot,
                      storage::capture_graph_workspace_snapshot(engine.graph_workspace_path));
  storage::PublicationRequest request;
  request.transaction_uuid = Uuid::new_v7();
  request.generation_uuid = Uuid::new_v7();
  request.capabilities = storage::list_capabilities(current);
  if (with_capability) {
    request.capabilities.push_back({"provenance", 1});
    // The new entry was pushed at the end, so the list is put back in order of capability id.
    std::sort(request.capabilities.begin(), request.capabilities.end(),
              [](const auto& a, const auto& b) { return a.capability_id < b.capability_id; });
  }
  // The flag is false just for the publication that adds the capability, when the current
  // generation does not list it yet. The snapshot is moved in and cannot be used again afterwards.
  KW_ASSIGN_OR_RETURN(request.participants,
                      api::record_statement_provenance(current, std::move(snapshot),
                                                       !with_capability, changes, op, at));
  // Copied out first, because the handle is emptied on the next line and validation still needs
  // the parent's id.
  const Uuid parent = current.generation_uuid;
  // Assigning an empty handle lets go of the parent generation before the new one is staged and
  // published.
  current = storage::GenerationHandle{};
  KW_ASSIGN_OR_RETURN(auto staged, storage::stage_participant_file(root, request));
  // std::get throws if staging returned the other alternative, so this helper expects a real
  // transaction every time.
  KW_ASSIGN_OR_RETURN(auto validated,
                      storage::validate_staged_publication(
                          std::move(std::get<storage::PublicationTransaction>(staged)), parent,
                          storage::parent_check_only("graph")));
  KW_TRY(storage::publish_generation(std::move(validated)));
  return ok();
}

// A load failure is recorded without stopping the test, and an empty set is returned, so the
// caller's comparison still runs.
ProvenanceSet loaded(const fs::path& root) {
  auto current = storage::resolve_current_generation(root).value();
  auto set = load_provenance_participants(current);
  EXPECT_TRUE(set) << set.error();
  return set ? *set : ProvenanceSet{};
}

// Gives the stored form of one table, bytes and row count included; an empty optional means the
// current generation has no such table.
std::optional<storage::LoadedParticipant> table(const fs::path& root, std::string_view family) {
  auto current = storage::resolve_current_generation(root).value();
  return storage::find_participant(current, "provenance", family).value();
}

int row_groups(const std::string& bytes) {
  // The buffer only points at the string's memory. That is enough here, since the footer is parsed
  // and the count taken before the function returns.
  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                static_cast<int64_t>(bytes.size()));
  return parquet::ReadMetaData(std::make_shared<arrow::io::BufferReader>(buffer))->num_row_groups();
}

// What the whole-table merge makes of the same writes: the reference the appended tables must
// read back as.
ProvenanceSet merged(const ProvenanceSet& committed, std::span<const StatementChange> changes,
                     const Uuid& op, int64_t at) {
  std::vector<ProvenanceEvent> events;
  std::vector<LineageRecord> lineage;
  for (const auto& c : changes) {
    // One event is made per change, before its lineage, because each lineage record refers to the
    // event's provenance_uuid.
    auto e = ProvenanceEvent::make(op, c.event_kind, std::nullopt, at).value();
    for (const auto& [list, role] : {std::pair{&c.inputs, LineageRole::kInput},
                                     std::pair{&c.outputs, LineageRole::kOutput}}) {
      // Ordinals restart for each role: a change with inputs a, b and output e1 numbers the inputs
      // 0 and 1 and the output 0.
      uint32_t ordinal = 0;
      for (const auto& s : *list) {
        lineage.push_back(
            LineageRecord::make(e.provenance_uuid, s.uuid, s.kind, role, ordinal++).value());
      }
    }
    events.push_back(e);
  }
  auto fresh = validate_provenance_records(std::move(events), std::move(lineage)).value();
  return merge_provenance_records(committed, fresh).value();
}

ChangeSubject node(const Uuid& u) { return {LineageSubjectKind::kNode, u}; }
ChangeSubject edge(const Uuid& u) { return {LineageSubjectKind::kEdge, u}; }

// Runs a series of writes and, after each one, compares content, row counts and physical layout.
// The lineage row groups go 1, 2, 1, 2, 3, 3: the first write and the one at time 150 give a
// single group, the others with changes add one, and the empty write adds none.
TEST(ProvenanceAppendTest, WritesGrowTheTablesAndReadBackAsTheWholeMerge) {
  TempDir dir;
  auto engine = KnotWright::open(dir.path().string(), {}).value();
  ASSERT_TRUE(publish_changes(dir.path(), engine, {}, Uuid::new_v7(), 0, true));
  const Uuid a = Uuid::new_v7(), b = Uuid::new_v7(), e1 = Uuid::new_v7();

  struct Write {
    std::vector<StatementChange> changes;
    int64_t at;
    bool appended;  // whether the committed row groups are carried rather than rewritten
  };
  const std::vector<Write> writes = {
      {{{ProvenanceEventKind::kCreateNode, {}, {node(a), node(b)}}}, 100, false},
      {{{ProvenanceEventKind::kCreateEdge, {node(a), node(b)}, {edge(e1)}},
        {ProvenanceEventKind::kSetProperty, {}, {node(a)}}},
       200,
       true},
      // A clock that stepped back: the new rows sort before committed ones, so the tables are
      // merged and rewritten whole.
      {{{ProvenanceEventKind::kSetProperty, {}, {node(b)}}}, 150, false},
      {{{ProvenanceEventKind::kRemoveProperty, {}, {node(b)}}}, 300, true},
      {{{ProvenanceEventKind::kDelete, {node(a), edge(e1)}, {}}}, 400, true},
      // No change: both tables are carried as they are.
      {{}, 500, true},
  };
  ProvenanceSet expected;
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& w = writes[i];
    // Has to be captured before publishing, because the helper reads whichever generation is
    // current when it is called.
    const auto before_lineage = table(dir.path(), "lineage");
    // A fresh operation id per write keeps these from being taken as replays, which are covered
    // after the loop.
    const Uuid op = Uuid::new_v7();
    ASSERT_TRUE(publish_changes(dir.path(), engine, w.changes, op, w.at));
    expected = merged(expected, w.changes, op, w.at);
    EXPECT_EQ(loaded(dir.path()), expected);
    const auto after_lineage = table(dir.path(), "lineage").value();
    const auto after_events = table(dir.path(), "events").value();
    EXPECT_EQ(after_lineage.row_count, expected.lineage.size());
    EXPECT_EQ(after_events.row_count, expected.events.size());
    const auto counts =
        provenance_row_counts(storage::resolve_current_generation(dir.path()).value()).value();
    EXPECT_EQ(counts.events, expected.events.size());
    EXPECT_EQ(counts.lineage, expected.lineage.size());
    if (w.appended) {
      ASSERT_TRUE(before_lineage);
      const std::string& old = before_lineage->bytes;
      // However many changes a write holds, its rows form one new group; the write at 200 has two
      // changes and still adds just one.
      EXPECT_EQ(row_groups(after_lineage.bytes), row_groups(old) + (w.changes.empty() ? 0 : 1));
      uint32_t footer_size = 0;
      // A Parquet file ends with a four-byte little-endian footer length and a four-byte magic, so
      // the length starts eight bytes before the end. Copying it straight into an integer assumes
      // a little-endian host.
      std::memcpy(&footer_size, old.data() + old.size() - 8, sizeof footer_size);
      // With 1000 bytes and a 300-byte footer, rows end at 692. Those bytes must be identical in
      // the new file; only the footer is written anew.
      const size_t rows_end = old.size() - 8 - footer_size;
      EXPECT_EQ(after_lineage.bytes.substr(0, rows_end), old.substr(0, rows_end));
    } else {
      // A rewrite leaves one group, however many the table had before.
      EXPECT_EQ(row_groups(after_lineage.bytes), 1);
    }
  }

  // A replay of a recorded operation adds nothing; other records under it are refused.
  const std::vector<StatementChange> once = {{ProvenanceEventKind::kAddLabel, {}, {node(b)}}};
  const Uuid op = Uuid::new_v7();
  ASSERT_TRUE(publish_changes(dir.path(), engine, once, op, 600));
  expected = merged(expected, once, op, 600);
  // Same operation, changes and time as before, so the publication succeeds and the expected set
  // is deliberately not advanced.
  ASSERT_TRUE(publish_changes(dir.path(), engine, once, op, 600));
  EXPECT_EQ(loaded(dir.path()), expected);
  const std::vector<StatementChange> other = {{ProvenanceEventKind::kAddLabel, {}, {node(a)}}};
  // The operation id is reused with node a in place of node b. Its records differ from the stored
  // ones, so the publication must fail, and the stored set must stay as it was.
  auto conflict = publish_changes(dir.path(), engine, other, op, 600);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code(), "KW_IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(loaded(dir.path()), expected);
}

// Each of the 80 writes adds one event and one lineage row. If every write only appended a group,
// the tables would reach 80 groups, so staying within 64 requires the groups to be consolidated
// along the way without losing rows.
TEST(ProvenanceAppendTest, ManyWritesKeepTheFootersBounded) {
  TempDir dir;
  auto engine = KnotWright::open(dir.path().string(), {}).value();
  ASSERT_TRUE(publish_changes(dir.path(), engine, {}, Uuid::new_v7(), 0, true));
  ProvenanceSet expected;
  int most = 0;
  // Times rise strictly, so the rewrite caused by a clock stepping back never hides how appending
  // behaves.
  for (int64_t at = 1; at <= 80; ++at) {
    const std::vector<StatementChange> changes = {
        {ProvenanceEventKind::kCreateNode, {}, {node(Uuid::new_v7())}}};
    const Uuid op = Uuid::new_v7();
    ASSERT_TRUE(publish_changes(dir.path(), engine, changes, op, at));
    expected = merged(expected, changes, op, at);
    // The peak is tracked after each write and over both tables; looking only at the end could
    // miss a high count that a later rewrite had brought down.
    most = std::max({most, row_groups(table(dir.path(), "lineage")->bytes),
                     row_groups(table(dir.path(), "events")->bytes)});
  }
  EXPECT_LE(most, 64);
  EXPECT_EQ(loaded(dir.path()), expected);
}

}  // namespace
}  // namespace kw::provenance::provenance_append_test
