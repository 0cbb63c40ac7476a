/*
 * Drives publish_bulk_nodes and publish_bulk_edges against projects in temporary folders, then
 * compares what each call returned with what the project and the engine's workspace hold. Three
 * values should agree after a publication: the generation named in the receipt, the one read from
 * the project folder and the one the open engine reports. Later tests disturb that path with a
 * second publisher, an injected I/O error, a killed process, stored rows in another order and an
 * unreadable table. After a disturbance they mostly repeat the same operation UUID, which has to
 * publish or replay without doubling rows.
 */
#include "api/write/bulk_publication.h"

#include <arrow/api.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "api/engine/engine_test_util.h"
#include "bulk/bulk_batch_fixture.h"
#include "bulk/bulk_contract.h"
#include "storage/catalog/topology_reads.h"
#include "storage/project/file_io.h"
#include "storage/topology/columnar_input.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::api::bulk_publication_test {
namespace {

namespace fs = std::filesystem;
using Batch = std::shared_ptr<arrow::RecordBatch>;
using testing::current_generation;
using testing::engine_generation;
using testing::TempDir;
using bulk::testing::edge_batch;
using bulk::testing::node_batch;

// Sets the version nibble in byte 6 to 7 and the variant bits in byte 8, so the value reads as a
// version 7 UUID. Only the last byte varies: equal tags give equal identities, and a larger tag
// sorts later in byte order, which the ordering test relies on.
Uuid v7(uint8_t tag) {
  Uuid::Bytes b{};
  b[0] = 0x02;
  b[6] = 0x70;
  b[8] = 0x80;
  b[15] = tag;
  return Uuid(b);
}

KnotWright open_project(const fs::path& root) {
  auto engine = KnotWright::open(root.string(), {});
  EXPECT_TRUE(engine) << engine.error();
  return std::move(*engine);
}

// Success becomes "ok", so a table of cases can hold expected successes and expected messages in
// one text column.
std::string error_text(const BulkPublicationResult& r) {
  return r ? "ok" : bulk::to_kw_error(r.error()).message();
}

// Reads row 0 only, so the receipt must have at least one row.
Uuid receipt_generation(const Batch& receipt) {
  const auto column = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(
      receipt->GetColumnByName("publication_generation_uuid"));
  return *Uuid::from_bytes({column->GetValue(0), 16});
}

TEST(BulkPublicationTest, PublishesOnceAndReplays) {
  TempDir dir;
  auto engine = open_project(dir.path());
  const Uuid op = Uuid::new_v7();
  // Row 0 brings its own identity; row 1 leaves it null, and the publication derives one from the
  // operation UUID, the entity kind and the row number.
  const std::vector<Batch> input = {node_batch({v7(1), std::nullopt}, {"Person", "Person"}, {3, 4})};
  auto first = publish_bulk_nodes(engine, op, input);
  ASSERT_TRUE(first) << error_text(first);
  const Uuid generation = receipt_generation(*first);
  // Generation identities are version 8 UUIDs, unlike the version 7 ones made for operations.
  EXPECT_EQ(generation.version(), 8);
  EXPECT_EQ(current_generation(dir.path()), generation);
  EXPECT_EQ(engine_generation(engine), generation);

  // The property column reached the untyped property table of this exploratory project.
  auto stored = storage::read_property_file(engine.graph_workspace_path, "_untyped");
  ASSERT_TRUE(stored) << stored.error();
  std::vector<int64_t> ages;
  for (const auto& batch : *stored) {
    const auto column = batch->GetColumnByName("age");
    ASSERT_TRUE(column);
    const auto& values = static_cast<const arrow::Int64Array&>(*column);
    for (int64_t i = 0; i < values.length(); ++i) ages.push_back(values.Value(i));
  }
  // Sorting keeps the check independent of how the stored rows are ordered or split into batches.
  std::sort(ages.begin(), ages.end());
  EXPECT_EQ(ages, (std::vector<int64_t>{3, 4}));

  auto replay = publish_bulk_nodes(engine, op, input);
  ASSERT_TRUE(replay) << error_text(replay);
  // The second argument makes Arrow compare schema metadata too, so a replay must return the same
  // receipt in full and not just equal cells.
  EXPECT_TRUE((*replay)->Equals(**first, true));
  EXPECT_EQ(current_generation(dir.path()), generation);

  struct Case {
    std::string name;
    Uuid op;
    std::vector<Batch> input;
    std::string text;
  };
  // None of these may move the generation, not even the batch without rows, which succeeds. In the
  // second case v7(9) is new and v7(1) was stored above, so the error has to name row 1.
  const std::vector<Case> cases = {
      {"other input under the same operation", op,
       {node_batch({v7(1), std::nullopt}, {"Person", "Person"}, {3, 5})},
       "bulk-node operation UUID was already used with different input"},
      {"a new operation reusing a published node", Uuid::new_v7(),
       {node_batch({v7(9), v7(1)}, {"Person", "Person"}, {1, 1})},
       "KW_BULK_VALIDATION(identity_conflict): bulk node row 1 field node_uuid: duplicate or "
       "existing UUID"},
      {"no rows", Uuid::new_v7(), {node_batch({}, {}, {})}, "ok"},
  };
  for (const auto& c : cases) {
    auto r = publish_bulk_nodes(engine, c.op, c.input);
    EXPECT_EQ(error_text(r), c.text) << c.name;
    EXPECT_EQ(current_generation(dir.path()), generation) << c.name;
  }
  // The loop compared only the message of this conflict; this call checks its error code as well.
  auto conflict = publish_bulk_nodes(engine, op, cases[0].input);
  EXPECT_EQ(bulk::to_kw_error(conflict.error()).code(), "KW_IDEMPOTENCY_CONFLICT");

  // Edges between the published nodes, and one to a node that does not exist.
  const auto n0 = v7(1);
  // Recomputes the identity given to row 1 of the first input. The edge below is accepted only if
  // this matches what was stored.
  const auto n1 = bulk::derive_bulk_entity_uuid(op, bulk::EntityKind::kNode, 1);
  auto edges = publish_bulk_edges(engine, Uuid::new_v7(),
                                  std::vector<Batch>{edge_batch({std::nullopt}, {n0}, {n1})});
  ASSERT_TRUE(edges) << error_text(edges);
  EXPECT_EQ(current_generation(dir.path()), receipt_generation(*edges));
  auto missing = publish_bulk_edges(engine, Uuid::new_v7(),
                                    std::vector<Batch>{edge_batch({std::nullopt}, {n0}, {v7(77)})});
  EXPECT_EQ(error_text(missing),
            "KW_BULK_VALIDATION(missing_endpoint): bulk edge row 0 field target_uuid: endpoint "
            "does not exist");
}

TEST(BulkPublicationTest, AnotherPublisherFirstRestoresTheWorkspace) {
  TempDir dir;
  auto early = open_project(dir.path());
  // Both engines must be open before either publishes. Opened after the first publication, this
  // one would start from the new generation and there would be no conflict.
  auto late = open_project(dir.path());
  ASSERT_TRUE(publish_bulk_nodes(early, Uuid::new_v7(),
                                 std::vector<Batch>{node_batch({v7(1)}, {"A"}, {1})}));
  // Taken after the other engine has published, so any difference found later comes from this
  // engine's own refused attempt.
  const auto before = storage::capture_graph_workspace_snapshot(late.graph_workspace_path);
  ASSERT_TRUE(before);
  auto r = publish_bulk_nodes(late, Uuid::new_v7(),
                              std::vector<Batch>{node_batch({v7(2)}, {"B"}, {1})});
  EXPECT_EQ(error_text(r), testing::kGenerationChanged);
  const auto after = storage::capture_graph_workspace_snapshot(late.graph_workspace_path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->bytes, before->bytes);
}

TEST(BulkPublicationTest, AFailureAtEachStepLeavesEngineProjectAndWorkspaceAgreeing) {
  TempDir dir;
  auto engine = open_project(dir.path());
  // Every round uses the same project and engine, so each starts from what the previous fault and
  // retry left. The loop ends at the first k where the publication succeeds, whether it made fewer
  // than k file operations or got by despite the fault.
  for (int k = 1; k < 200; ++k) {
    const Uuid op = Uuid::new_v7();
    const std::vector<Batch> input = {node_batch({std::nullopt}, {"A"}, {k})};
    const Uuid generation_before = engine_generation(engine);
    const auto before = storage::capture_graph_workspace_snapshot(engine.graph_workspace_path);
    ASSERT_TRUE(before);
    int seen = 0;
    // Starts as an error so that it has a value before the block below assigns the real outcome,
    // which is still needed after the hook is gone.
    BulkPublicationResult result = std::unexpected(bulk::BulkError(KwError::validation("not run")));
    {
      // The hook lives only in this block. The checks and the retry below do their own file
      // operations, which must neither be counted nor fail.
      storage::ScopedIoFaultHook hook(
          [&](std::string_view, const fs::path&) -> std::optional<storage::IoError> {
            // Fails exactly one operation: with k = 3 the third gets EIO and the fourth goes
            // through, so any clean-up after the fault can still reach the disk.
            if (++seen == k) return storage::IoError::from_errno(EIO);
            return std::nullopt;
          });
      result = publish_bulk_nodes(engine, op, input);
    }
    EXPECT_EQ(current_generation(dir.path()), engine_generation(engine)) << k;
    // An unchanged generation means nothing was published, so the call must report failure and the
    // workspace must match byte for byte. If the generation did move, the call may still have
    // returned an error, and the retry then has to replay.
    if (engine_generation(engine) == generation_before) {
      EXPECT_FALSE(result) << k;
      const auto after = storage::capture_graph_workspace_snapshot(engine.graph_workspace_path);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->bytes, before->bytes) << k;
    }
    // The same operation again publishes or replays.
    auto retry = publish_bulk_nodes(engine, op, input);
    ASSERT_TRUE(retry) << k << ": " << error_text(retry);
    EXPECT_EQ(current_generation(dir.path()), receipt_generation(*retry)) << k;
    if (result) break;
  }
}

// Counts rows in the engine's workspace, not in the project folder, so it shows what this engine
// would read.
int64_t stored_nodes(const KnotWright& engine) {
  auto batches = storage::read_topology_nodes(engine.graph_workspace_path);
  EXPECT_TRUE(batches) << batches.error();
  int64_t n = 0;
  for (const auto& b : *batches) n += b->num_rows();
  return n;
}

// A process killed at any file operation of a bulk publication leaves the last generation (or
// the new one, whole) behind; another writer may publish on top before the retry, which then
// publishes or replays under the same operation UUID, and no row is lost or doubled.
TEST(BulkPublicationTest, AProcessKilledMidPublicationLeavesAWholeGeneration) {
  // The same operation UUID serves every round, because each round works on a fresh copy of the
  // base project where it has not been used. The inputs hold 2, 1 and 1 rows, which gives the
  // totals of 2, 3 and 4 below.
  const Uuid op_a = Uuid::new_v7();
  const Uuid op_b = Uuid::new_v7();
  const std::vector<Batch> a = {node_batch({std::nullopt, std::nullopt}, {"A", "A"}, {1, 2})};
  const std::vector<Batch> b = {node_batch({std::nullopt}, {"B"}, {3})};
  const std::vector<Batch> c = {node_batch({std::nullopt}, {"C"}, {4})};
  TempDir base;
  Uuid before;
  {
    // The inner block closes this engine before the loop starts copying its folder.
    auto engine = open_project(base.path());
    ASSERT_TRUE(publish_bulk_nodes(engine, op_a, a));
    before = engine_generation(engine);
  }
  // Set once a child runs to its end, which means k lies beyond its last file operation. The loop
  // tries k = 1 to 24 one by one, then 32, 40 and so on.
  bool finished = false;
  // Every file operation early on, where the journal and generation take shape; later ones
  // in steps, to keep the loop short.
  for (int k = 1; k < 400 && !finished; k += k < 24 ? 1 : 8) {
    TempDir dir;
    fs::copy(base.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The killed child cannot remove its temporary folders; they go with this one.
    TempDir child_temp;
    // A real process is needed because SIGKILL lets no destructor or error path run, unlike the
    // returned error in the test above.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TMPDIR", child_temp.path().c_str(), 1);
      auto engine = KnotWright::open(dir.path().string(), {});
      // The child leaves through _exit, so it runs no exit handlers and never returns into the
      // test runner. Status 2 means the open failed and 1 that the publication failed; the parent
      // accepts neither.
      if (!engine) ::_exit(2);
      int seen = 0;
      storage::ScopedIoFaultHook hook(
          [&](std::string_view, const fs::path&) -> std::optional<storage::IoError> {
            // SIGKILL cannot be caught, so the child ends here and operation k never gets an
            // answer from the hook.
            if (++seen == k) ::raise(SIGKILL);
            return std::nullopt;
          });
      ::_exit(publish_bulk_nodes(*engine, op_b, b) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << k << " " << status;
    finished = !killed;

    auto engine = open_project(dir.path());
    // Read after reopening but before the other writer publishes, so it tells whether the killed
    // publication took effect: 2 nodes if not, 3 if it did. Any other count would be a partial
    // generation.
    const Uuid now = current_generation(dir.path());
    EXPECT_EQ(stored_nodes(engine), now == before ? 2 : 3) << k;
    // Moves the project past the interrupted operation, so the retry cannot rely on its own
    // generation being the latest one.
    ASSERT_TRUE(publish_bulk_nodes(engine, Uuid::new_v7(), c)) << k;
    // The same operation again publishes (its first attempt having been cut short) or replays;
    // either way its rows are stored exactly once, on top of the other writer's.
    auto retry = publish_bulk_nodes(engine, op_b, b);
    ASSERT_TRUE(retry) << k << ": " << error_text(retry);
    EXPECT_EQ(stored_nodes(engine), 4) << k;
    // Shows that the retry itself was recorded: a further call with the same operation leaves the
    // count at 4.
    auto again = publish_bulk_nodes(engine, op_b, b);
    ASSERT_TRUE(again) << k << ": " << error_text(again);
    EXPECT_EQ(stored_nodes(engine), 4) << k;
    EXPECT_EQ(current_generation(dir.path()), engine_generation(engine)) << k;
  }
  // Fails if every k tried still killed the child, since the end of the publication would then not
  // have been reached.
  EXPECT_TRUE(finished);
}

// Stored nodes whose identities ascend are searched where they lie; any other order goes
// through a hash table. Both give the same endpoint ids, the same errors at the same rows, and
// the same duplicate checks against stored nodes and edges.
TEST(BulkPublicationTest, StoredNodesResolveAlikeInEitherOrder) {
  const auto tags = [](std::vector<uint8_t> t) {
    std::vector<std::optional<Uuid>> out;
    for (const uint8_t x : t) out.push_back(v7(x));
    return out;
  };
  struct Variant {
    std::string name;
    std::vector<std::vector<uint8_t>> loads;  // node tags of each load, in row order
    bool ordered;
  };
  // All four store tags 1 to 6, so the same cases fit each. Order is judged over all stored rows:
  // in the last variant each load ascends, but the step from 6 to 1 between them breaks it.
  const std::vector<Variant> variants = {
      {"one ascending load", {{1, 2, 3, 4, 5, 6}}, true},
      {"two ascending loads", {{1, 2, 3}, {4, 5, 6}}, true},
      {"one descending load", {{6, 5, 4, 3, 2, 1}}, false},
      {"the later load first in order", {{4, 5, 6}, {1, 2, 3}}, false},
  };
  struct Case {
    std::string name;
    bool node;
    Batch input;
    std::string text;
  };
  const std::string p = "KW_BULK_VALIDATION(identity_conflict): bulk ";
  // Nodes and edges share one space of identities, so either kind is refused for taking a stored
  // one of the other. Tag 50 is the edge stored before the cases run. The faulty two-row inputs
  // have a good row 0, which must not be stored either; only the last case adds rows.
  const std::vector<Case> cases = {
      {"missing endpoint", false,
       edge_batch({v7(62), v7(63)}, {v7(1), v7(2)}, {v7(2), v7(77)}),
       "KW_BULK_VALIDATION(missing_endpoint): bulk edge row 1 field target_uuid: endpoint does "
       "not exist"},
      {"edge takes a stored node's identity", false,
       edge_batch({v7(64), v7(3)}, {v7(1), v7(1)}, {v7(2), v7(2)}),
       p + "edge row 1 field edge_uuid: duplicate or existing UUID"},
      {"edge takes a stored edge's identity", false,
       edge_batch({v7(65), v7(50)}, {v7(1), v7(1)}, {v7(2), v7(2)}),
       p + "edge row 1 field edge_uuid: duplicate or existing UUID"},
      {"node takes a stored edge's identity", true,
       node_batch({v7(70), v7(50)}, {"A", "A"}, {1, 1}),
       p + "node row 1 field node_uuid: duplicate or existing UUID"},
      {"node takes a stored node's identity", true, node_batch({v7(6)}, {"A"}, {1}),
       p + "node row 0 field node_uuid: duplicate or existing UUID"},
      {"edges between stored nodes", false,
       edge_batch({v7(60), v7(61), std::nullopt}, {v7(1), v7(6), v7(4)}, {v7(6), v7(3), v7(4)}),
       "ok"},
  };
  for (const auto& v : variants) {
    TempDir dir;
    auto engine = open_project(dir.path());
    for (const auto& load : v.loads) {
      ASSERT_TRUE(publish_bulk_nodes(
          engine, Uuid::new_v7(),
          std::vector<Batch>{node_batch(tags(load), std::vector<std::string>(load.size(), "A"),
                                        std::vector<int64_t>(load.size(), 1))}))
          << v.name;
    }
    auto index = storage::read_node_id_index(engine.graph_workspace_path);
    ASSERT_TRUE(index) << index.error();
    // Confirms that the variant really produces the order it is meant to cover; otherwise both
    // lookups might not be exercised.
    EXPECT_EQ(index->ordered(), v.ordered) << v.name;
    ASSERT_TRUE(publish_bulk_edges(engine, Uuid::new_v7(),
                                   std::vector<Batch>{edge_batch({v7(50)}, {v7(1)}, {v7(2)})}))
        << v.name;
    for (const auto& c : cases) {
      const Uuid before = current_generation(dir.path());
      const std::vector<Batch> input = {c.input};
      auto r = c.node ? publish_bulk_nodes(engine, Uuid::new_v7(), input)
                      : publish_bulk_edges(engine, Uuid::new_v7(), input);
      EXPECT_EQ(error_text(r), c.text) << v.name << ": " << c.name;
      if (!r) {
        EXPECT_EQ(current_generation(dir.path()), before) << v.name << ": " << c.name;
      }
    }
    // Every stored edge names the ids its endpoint nodes are stored under.
    std::map<std::string, uint64_t> node_ids;
    auto nodes = storage::read_topology_nodes(engine.graph_workspace_path);
    ASSERT_TRUE(nodes) << nodes.error();
    for (const auto& b : *nodes) {
      // The raw 16 identity bytes serve as the map key, so edge endpoints can be looked up without
      // parsing them.
      const auto& u =
          static_cast<const arrow::FixedSizeBinaryArray&>(*b->GetColumnByName("node_uuid"));
      const auto& d = static_cast<const arrow::UInt64Array&>(*b->GetColumnByName("node_id"));
      for (int64_t i = 0; i < b->num_rows(); ++i) node_ids[u.GetString(i)] = d.Value(i);
    }
    auto edges = storage::read_edge_batches(engine.graph_workspace_path, "*", false);
    ASSERT_TRUE(edges) << edges.error();
    int64_t rows = 0;
    for (const auto& b : *edges) {
      for (const auto& [uuid, id] : {std::pair{"src_uuid", "src_id"}, {"dst_uuid", "dst_id"}}) {
        const auto& u = static_cast<const arrow::FixedSizeBinaryArray&>(*b->GetColumnByName(uuid));
        const auto& d = static_cast<const arrow::UInt64Array&>(*b->GetColumnByName(id));
        for (int64_t i = 0; i < b->num_rows(); ++i) {
          // Must come before the lookup below: operator[] would insert a missing node with id 0,
          // and an edge storing 0 would then pass.
          ASSERT_TRUE(node_ids.contains(u.GetString(i))) << v.name;
          EXPECT_EQ(d.Value(i), node_ids[u.GetString(i)]) << v.name << " " << uuid << " " << i;
        }
      }
      rows += b->num_rows();
    }
    // One edge stored before the cases plus three from the last case; a row left behind by a
    // refused input would raise the count.
    EXPECT_EQ(rows, 4) << v.name;
  }
}

// Stored nodes are read while the input is checked; when they cannot be read, that failure is
// the one reported, whatever the input's own rows would have failed with.
TEST(BulkPublicationTest, UnreadableStoredNodesAreReportedBeforeTheInputsFaults) {
  TempDir dir;
  auto engine = open_project(dir.path());
  const std::vector<Batch> stored = {node_batch({v7(1), v7(2)}, {"A", "A"}, {1, 1})};
  ASSERT_TRUE(publish_bulk_nodes(engine, Uuid::new_v7(), stored));
  const fs::path nodes = engine.graph_workspace_path / "topology" / "nodes.parquet";
  ASSERT_TRUE(fs::is_regular_file(nodes));
  fs::remove(nodes);
  // The path still exists but cannot be read as a Parquet file, and the engine stays open across
  // the change.
  fs::create_directory(nodes);  // a directory where the table belongs
  struct Case {
    std::string name;
    Batch input;
  };
  // The first input has no fault of its own and so gives the plain read failure; the others each
  // carry a fault that must not show.
  const std::vector<Case> cases = {
      {"valid rows", edge_batch({v7(60)}, {v7(1)}, {v7(2)})},
      {"a missing endpoint", edge_batch({v7(61)}, {v7(1)}, {v7(77)})},
      {"an edge taking a node's identity", edge_batch({v7(2)}, {v7(1)}, {v7(2)})},
      {"a v4 identity", edge_batch({Uuid::new_v4()}, {v7(1)}, {v7(2)})},
  };
  std::optional<std::string> first;
  for (const auto& c : cases) {
    auto r = publish_bulk_edges(engine, Uuid::new_v7(), std::vector<Batch>{c.input});
    ASSERT_FALSE(r) << c.name;
    const std::string text = error_text(r);
    // Equal texts alone would also hold if every case failed for some other shared reason, so the
    // text must name the project state too.
    EXPECT_NE(text.find("project_state"), std::string::npos) << c.name << ": " << text;
    if (!first) first = text;
    EXPECT_EQ(text, *first) << c.name;
  }
}

}  // namespace
}  // namespace kw::api::bulk_publication_test
