/*
 * Publishes bulk loads, statements and mutation logs into temporary projects, then reads back the
 * provenance events and lineage rows of the current generation. The tests that need a project call
 * enable_provenance before they open the engine they write with, since it republishes the
 * generation with the capability declared. After a write, current_provenance reloads the tables
 * from disk and lineage_of picks out one event's rows, so the checks see what was published and
 * not what the engine holds in memory. Other tests record the order of file operations during a
 * publication, hit the row cap, and map provenance errors to API codes.
 */
#include <arrow/api.h>

#include <gtest/gtest.h>

#include "api/write/bulk_publication.h"
#include "api/engine/engine_test_util.h"
#include "api/write/graph_publication.h"
#include "api/query/statement_entry.h"
#include "bulk/bulk_contract.h"
#include "provenance/provenance_participants.h"
#include "storage/project/journal.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::provenance::statement_provenance_test {
namespace {

namespace fs = std::filesystem;
using api::KnotWright;
using api::testing::TempDir;

// A project whose current generation also declares the provenance capability.
void enable_provenance(const fs::path& root) {
  // Opening comes first because the lines below resolve a current generation and capture the
  // engine's workspace. An ASSERT in this helper returns only from the helper, so the calling test
  // carries on after a failure here.
  auto engine = KnotWright::open(root.string(), {});
  ASSERT_TRUE(engine) << engine.error();
  auto current = storage::resolve_current_generation(root).value();
  auto snapshot = storage::capture_graph_workspace_snapshot(engine->graph_workspace_path).value();
  storage::PublicationRequest request;
  request.transaction_uuid = Uuid::new_v7();
  request.generation_uuid = Uuid::new_v7();
  request.capabilities = storage::list_capabilities(current);
  request.capabilities.push_back({"provenance", 1});
  // The new capability was appended at the end, which may break the order by id; sorting restores
  // it before the request is staged.
  std::sort(request.capabilities.begin(), request.capabilities.end(),
            [](const auto& a, const auto& b) { return a.capability_id < b.capability_id; });
  // No mutations are passed in. The tables staged here hold no events, which the first test relies
  // on when it compares the fresh project with an empty ProvenanceSet.
  request.participants =
      api::record_statement_provenance(current, std::move(snapshot), false, {}, Uuid::new_v7(), 0)
          .value();
  // The parent id must be copied out before the next line swaps the handle for an empty one,
  // because validation still needs to know which generation this one follows.
  const Uuid parent = current.generation_uuid;
  current = storage::GenerationHandle{};
  // Staging, validation and publishing run in this order, and the transaction is moved from one
  // step to the next. The std::get throws if staging returned the other alternative of its
  // variant, so the helper goes on only with a real transaction.
  auto staged = storage::stage_participant_file(root, request).value();
  auto validated = storage::validate_staged_publication(
      std::move(std::get<storage::PublicationTransaction>(staged)), parent,
      storage::parent_check_only("graph"));
  ASSERT_TRUE(validated) << validated.error();
  ASSERT_TRUE(storage::publish_generation(std::move(*validated)));
}

// Append reads 16 bytes from each pointer, the width given to the builder. EXPECT is used because
// gtest's ASSERT macros can't appear in a function that returns a value.
std::shared_ptr<arrow::Array> uuid_array(const std::vector<Uuid>& values) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (const auto& v : values) EXPECT_TRUE(b.Append(v.bytes().data()).ok());
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> texts(size_t n, const std::string& text) {
  arrow::StringBuilder b;
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(b.Append(text).ok());
  return b.Finish().ValueOrDie();
}

// A failed load is recorded as a test failure and gives an empty set. A test that expects an empty
// set therefore still fails when the tables can't be read.
ProvenanceSet current_provenance(const fs::path& root) {
  auto current = storage::resolve_current_generation(root).value();
  auto set = load_provenance_participants(current);
  EXPECT_TRUE(set) << set.error();
  return set ? *set : ProvenanceSet{};
}

// Keeps the order of the lineage table and any duplicates in it, so the comparisons below check
// order and repeats as well as membership.
std::vector<std::pair<LineageRole, Uuid>> lineage_of(const ProvenanceSet& set,
                                                     const ProvenanceEvent& e) {
  std::vector<std::pair<LineageRole, Uuid>> out;
  for (const auto& l : set.lineage) {
    if (l.provenance_uuid == e.provenance_uuid) out.emplace_back(l.role, l.subject_uuid);
  }
  return out;
}

TEST(StatementProvenanceTest, BulkLoadsAndWritesRecordTheirProvenance) {
  TempDir dir;
  enable_provenance(dir.path());
  auto engine = KnotWright::open(dir.path().string(), {}).value();
  EXPECT_EQ(current_provenance(dir.path()), ProvenanceSet{});

  const Uuid a = Uuid::new_v7();
  const Uuid b = Uuid::new_v7();
  // Kept in a variable because it is used twice: the event must carry it as its operation_uuid,
  // and sending it again with the same batches makes the second call a replay.
  const Uuid op = Uuid::new_v7();
  // The id column is nullable while the label is not; the row cap test below relies on this to
  // load rows without ids. The schema metadata comes from the bulk contract for nodes.
  auto node_schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), true),
                                    arrow::field("label", arrow::utf8(), false)},
                                   bulk::bulk_contract_metadata("node")->Copy());
  const std::vector<std::shared_ptr<arrow::RecordBatch>> nodes = {
      arrow::RecordBatch::Make(node_schema, 2, {uuid_array({b, a}), texts(2, "P")})};
  ASSERT_TRUE(api::publish_bulk_nodes(engine, op, nodes));
  auto set = current_provenance(dir.path());
  ASSERT_EQ(set.events.size(), 1u);
  EXPECT_EQ(set.events[0].operation_uuid, op);
  // One batch of two nodes gives one event with two output rows, not one event per node.
  EXPECT_EQ(set.events[0].event_kind, ProvenanceEventKind::kCreateNode);
  EXPECT_FALSE(set.events[0].actor_uuid);
  // Row order, not UUID order.
  EXPECT_EQ(lineage_of(set, set.events[0]),
            (std::vector<std::pair<LineageRole, Uuid>>{{LineageRole::kOutput, b},
                                                       {LineageRole::kOutput, a}}));
  // A replay publishes nothing and records nothing.
  ASSERT_TRUE(api::publish_bulk_nodes(engine, op, nodes));
  // The whole set is compared, so a second event or an extra lineage row from the replay would
  // show up here.
  EXPECT_EQ(current_provenance(dir.path()), set);

  const Uuid edge = Uuid::new_v7();
  auto edge_schema = arrow::schema({arrow::field("edge_uuid", arrow::fixed_size_binary(16), true),
                                    arrow::field("rel_type", arrow::utf8(), false),
                                    arrow::field("source_uuid", arrow::fixed_size_binary(16), false),
                                    arrow::field("target_uuid", arrow::fixed_size_binary(16), false)},
                                   bulk::bulk_contract_metadata("edge")->Copy());
  // Source and target are both a, a node stored by the load above, so the edge is a self loop.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> edges = {arrow::RecordBatch::Make(
      edge_schema, 1, {uuid_array({edge}), texts(1, "R"), uuid_array({a}), uuid_array({a})})};
  // A fresh operation id makes this a new load and not a replay of the node load. Its event
  // follows the earlier one in the table, which is why it is read at index 1.
  ASSERT_TRUE(api::publish_bulk_edges(engine, Uuid::new_v7(), edges));
  set = current_provenance(dir.path());
  ASSERT_EQ(set.events.size(), 2u);
  const auto& created = set.events[1];
  EXPECT_EQ(created.event_kind, ProvenanceEventKind::kCreateEdge);
  // A self loop's endpoints are both kept.
  EXPECT_EQ(lineage_of(set, created), (std::vector<std::pair<LineageRole, Uuid>>{
                                          {LineageRole::kInput, a},
                                          {LineageRole::kInput, a},
                                          {LineageRole::kOutput, edge}}));

  // A statement's mutation log: one event per kind, subjects sorted, deletions read.
  api::MutationLog log;
  // The first member of an entry is false for the two nodes and true for the edge. Slot 4 comes
  // back as kSetProperty and slot 9 as kDetachDelete. Node a is listed twice but must appear once:
  // b, a, a becomes the smaller id, then the larger.
  log.by_kind[4] = {{false, b}, {false, a}, {false, a}};
  log.by_kind[9] = {{true, edge}};
  ASSERT_TRUE(api::publish_graph_generation(engine, log));
  set = current_provenance(dir.path());
  // Two events from the bulk loads plus one for each of the two filled slots.
  ASSERT_EQ(set.events.size(), 4u);
  // The new events are found by kind, so the test doesn't depend on which of the two was written
  // first.
  for (const auto& e : set.events) {
    if (e.event_kind == ProvenanceEventKind::kSetProperty) {
      EXPECT_EQ(lineage_of(set, e), (std::vector<std::pair<LineageRole, Uuid>>{
                                        {LineageRole::kOutput, std::min(a, b)},
                                        {LineageRole::kOutput, std::max(a, b)}}));
    }
    if (e.event_kind == ProvenanceEventKind::kDetachDelete) {
      EXPECT_EQ(lineage_of(set, e),
                (std::vector<std::pair<LineageRole, Uuid>>{{LineageRole::kInput, edge}}));
    }
  }
}

// Writes that create only relationships, or change only labels, publish like any other: a
// reopened engine sees them, and a relationship's event reads its two endpoints.
TEST(StatementProvenanceTest, RelationshipAndLabelWritesPublish) {
  TempDir dir;
  enable_provenance(dir.path());
  auto engine = KnotWright::open(dir.path().string(), {}).value();
  // Two nodes created by one statement share one event.
  ASSERT_TRUE(api::execute(engine, "CREATE (:P {name: 'a'}), (:P {name: 'b'})"));
  auto set = current_provenance(dir.path());
  ASSERT_EQ(set.events.size(), 1u);
  // The statement's node ids are taken from the lineage rows of its event. They are sorted here
  // because the lineage of the next event is expected in id order.
  std::vector<Uuid> nodes;
  for (const auto& l : set.lineage) nodes.push_back(l.subject_uuid);
  std::sort(nodes.begin(), nodes.end());
  ASSERT_EQ(nodes.size(), 2u);

  ASSERT_TRUE(api::execute(
      engine, "MATCH (a:P {name: 'a'}), (b:P {name: 'b'}) CREATE (a)-[:R]->(b)"));
  set = current_provenance(dir.path());
  ASSERT_EQ(set.events.size(), 2u);
  const auto& created = set.events[1];
  EXPECT_EQ(created.event_kind, ProvenanceEventKind::kCreateEdge);
  const auto lineage = lineage_of(set, created);
  ASSERT_EQ(lineage.size(), 3u);
  // The inputs are compared with the sorted ids, so the smaller id must come first whichever end
  // of the relationship it is. The new relationship follows as the output.
  EXPECT_EQ(lineage[0], std::make_pair(LineageRole::kInput, nodes[0]));
  EXPECT_EQ(lineage[1], std::make_pair(LineageRole::kInput, nodes[1]));
  EXPECT_EQ(lineage[2].first, LineageRole::kOutput);

  // Read before the label write so that the check below can tell that a change of labels alone
  // still published a new generation.
  const Uuid before_label = api::testing::current_generation(dir.path());
  ASSERT_TRUE(api::execute(engine, "MATCH (a:P {name: 'a'}) SET a:Q"));
  EXPECT_NE(api::testing::current_generation(dir.path()), before_label);

  // A second engine opened on the same directory has to find the writes in what was stored. Each
  // query should count exactly one match.
  auto reopened = KnotWright::open(dir.path().string(), {}).value();
  for (const auto& [text, expected] : std::vector<std::pair<std::string, int64_t>>{
           {"MATCH ()-[r:R]->() RETURN count(r) AS c", 1},
           {"MATCH (q:Q) RETURN count(q) AS c", 1}}) {
    auto result = api::execute(reopened, text);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->batches.size(), 1u);
    // The cast is unchecked, so it holds only while the count column is a 64-bit integer array; a
    // query with another result type needs another cast.
    const auto& column = static_cast<const arrow::Int64Array&>(*result->batches[0]->column(0));
    EXPECT_EQ(column.Value(0), expected) << text;
  }
}

// The snapshot and the provenance tables reach the generation as streamed files, moved into
// place: each is flushed under its final name, and its directory too, before the DURABLE record.
TEST(StatementProvenanceTest, StreamedParticipantsAreFlushedBeforeTheGenerationIsDurable) {
  TempDir dir;
  enable_provenance(dir.path());
  auto engine = KnotWright::open(dir.path().string(), {}).value();
  // A workspace unchanged since its snapshot would have that snapshot linked, not streamed.
  storage::testing::write_file(engine.graph_workspace_path / "written.bin", "changed");
  api::MutationLog log;
  log.by_kind[4] = {{false, Uuid::new_v7()}};
  // Filled by the hook in the order the operations are reported. An index in this vector therefore
  // stands for a point in time, and the checks below compare indexes.
  std::vector<std::pair<std::string, fs::path>> steps;
  {
    // Returning nullopt injects no fault, so the hook only observes. The inner block ends its life
    // right after the publication, which keeps the reads below out of the record.
    const storage::ScopedIoFaultHook hook(
        [&](std::string_view kind, const fs::path& path) -> std::optional<storage::IoError> {
          // The kind is copied because the view needn't outlive the call. The path is normalized
          // since step_at compares paths exactly, and two spellings of one file would not match.
          steps.emplace_back(std::string(kind), path.lexically_normal());
          return std::nullopt;
        });
    ASSERT_TRUE(api::publish_graph_generation(engine, log));
  }
  auto current = storage::resolve_current_generation(dir.path()).value();
  const fs::path root = current.root.lexically_normal();
  const fs::path journal = storage::journal_path(
      root, Uuid::parse(current.manifest->transaction_uuid).value());
  // Searches the half-open range from `from` up to but not including `to`, and gives the index of
  // the first step with this kind and path. Stopping at steps.size() keeps a large `to` within the
  // vector.
  const auto step_at = [&](std::string_view kind, const fs::path& path, size_t from,
                           size_t to) -> std::optional<size_t> {
    for (size_t i = from; i < to && i < steps.size(); ++i) {
      if (steps[i].first == kind && steps[i].second == path) return i;
    }
    return std::nullopt;
  };
  const auto current_renamed = step_at("rename", root / "CURRENT", 0, steps.size());
  ASSERT_TRUE(current_renamed);
  // Each journal rename overwrites the last index, so the one nearest before the switch of CURRENT
  // is kept. With journal renames at 3 and 9 and CURRENT at 12, durable is 9; a journal rename
  // after 12 is ignored.
  std::optional<size_t> durable;
  for (size_t i = 0; i < *current_renamed; ++i) {
    if (steps[i].first == "rename" && steps[i].second == journal) durable = i;
  }
  ASSERT_TRUE(durable);
  const fs::path participants = current.generation_dir.lexically_normal() / "participants";
  for (const std::string streamed :
       {"graph/snapshot.arrow", "provenance/events.parquet", "provenance/lineage.parquet"}) {
    SCOPED_TRACE(streamed);
    const fs::path path = participants / streamed;
    // This must be an ASSERT because the index is dereferenced next. The searches below start one
    // step after the rename, so a flush made while the file still had another name doesn't count.
    const auto placed = step_at("rename", path, 0, *durable);
    ASSERT_TRUE(placed) << "not moved into place before DURABLE";
    EXPECT_TRUE(step_at("fsync", path, *placed + 1, *durable)) << "not flushed before DURABLE";
    EXPECT_TRUE(step_at("sync_dir", path.parent_path(), *placed + 1, *durable))
        << "entry not flushed before DURABLE";
  }
}

TEST(StatementProvenanceTest, ALoadPastTheTableCapFailsBeforeAnythingIsWritten) {
  TempDir dir;
  enable_provenance(dir.path());
  auto engine = KnotWright::open(dir.path().string(), {}).value();
  const Uuid before = api::testing::current_generation(dir.path());
  // Kept to compare the workspace byte for byte after the refused load; an unchanged generation id
  // alone would not show a change in the workspace.
  const auto snapshot = storage::capture_graph_workspace_snapshot(engine.graph_workspace_path);
  ASSERT_TRUE(snapshot);
  // One row past the cap. Every node adds an output row to the lineage, so 1000001 nodes need
  // 1000001 rows against a limit of 1000000.
  const int64_t n = static_cast<int64_t>(kProvenanceRowLimit) + 1;
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), true),
                               arrow::field("label", arrow::utf8(), false)},
                              bulk::bulk_contract_metadata("node")->Copy());
  // Both columns are made in bulk: ids that are all null and one repeated label. This avoids a
  // million appends.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> big = {arrow::RecordBatch::Make(
      schema, n,
      {arrow::MakeArrayOfNull(arrow::fixed_size_binary(16), n).ValueOrDie(),
       arrow::MakeArrayFromScalar(arrow::StringScalar("P"), n).ValueOrDie()})};
  auto r = api::publish_bulk_nodes(engine, Uuid::new_v7(), big);
  ASSERT_FALSE(r);
  const auto error = bulk::to_kw_error(r.error());
  EXPECT_EQ(error.code(), "KW_RESOURCE_LIMIT");
  EXPECT_EQ(error.message(),
            "provenance lineage row limit exceeded: observed 1000001, limit 1000000");
  EXPECT_EQ(api::testing::current_generation(dir.path()), before);
  EXPECT_EQ(storage::capture_graph_workspace_snapshot(engine.graph_workspace_path)->bytes,
            snapshot->bytes);
  // Three rows of the refused batch now load. This shows that the size was refused and not the
  // null ids, and that the engine still accepts writes after the failure.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> small = {big[0]->Slice(0, 3)};
  EXPECT_TRUE(api::publish_bulk_nodes(engine, Uuid::new_v7(), small));
}

TEST(StatementProvenanceTest, ParticipantContractAndErrorMapping) {
  // An empty set still stages both tables, events before lineage, with zero rows.
  const auto staged = stage_provenance_participants(ProvenanceSet{}).value();
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[0].record_family_id, "events");
  EXPECT_EQ(staged[1].record_family_id, "lineage");
  EXPECT_EQ(staged[0].row_count, 0u);
  struct Case {
    ProvenanceError error;
    std::string code;
  };
  // The arguments of row_limit_exceeded are the table, the observed count and the limit, in the
  // order the message prints them. Only the code is translated; the loop below checks that the
  // message text passes through unchanged.
  const Case cases[] = {
      {ProvenanceError::row_limit_exceeded("lineage", 1000001, 1000000), "KW_RESOURCE_LIMIT"},
      {ProvenanceError::idempotency_conflict("operation_uuid"), "KW_IDEMPOTENCY_CONFLICT"},
      {ProvenanceError::dangling_reference("provenance_uuid"), "KW_SCHEMA_MISMATCH"},
      {ProvenanceError::canonical(CanonicalError::unsupported_version(2)), "KW_VALIDATION"},
  };
  for (const auto& c : cases) {
    const auto e = provenance_error_to_api_error(c.error);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.error.to_string());
  }
}

}  // namespace
}  // namespace kw::provenance::statement_provenance_test
