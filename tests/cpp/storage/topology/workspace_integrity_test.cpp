/*
 * Interrupts or damages graph workspaces and checks that they are either whole or refused, and
 * that a repair restores them. The usual path is to write a small generation, keep the bytes of
 * its files as the reference, then kill a forked writer or change files, and compare the workspace
 * with the reference after reconcile_topology_workspace. A killed child leaves nothing but its
 * files, so the parent judges by the disk alone. Further tests refuse tables whose stored schema
 * has another shape and tell leftover names from table names.
 */
#include "storage/topology/workspace_integrity.h"

#include <algorithm>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/parquet_io.h"
#include "storage/catalog/topology_reads.h"
#include "storage/project/file_io.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/test_workspace.h"
#include "storage/topology/topology_writer.h"
#include "storage/topology/workspace_files.h"

namespace kw::storage::workspace_integrity_test {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr int64_t kStamp = 1700000000000000;

// Generation "A": nodes 1 and 2, one A edge, a Person row and an A property row.
void write_generation_a(const fs::path& root) {
  // The assertions return from this function alone, so a caller goes on after a failure here.
  auto builder = TopologyBuilder::open(root, true, kStamp);
  ASSERT_TRUE(builder) << builder.error();
  builder->add_topology_node(uuid_of(1), 0);
  builder->add_topology_node(uuid_of(2), 0);
  ASSERT_TRUE(builder->add_topology_edge(uuid_of(10), "A", uuid_of(1), uuid_of(2)));
  ASSERT_TRUE(builder->set_node_properties(uuid_of(1), "Person", {{"name", str_v("ada")}}));
  ASSERT_TRUE(builder->set_edge_properties(uuid_of(10), "A", {{"w", int_v(1)}}));
  ASSERT_TRUE(flush_topology_builder(*builder));
}

// The next write: node 3, an A and a new B edge, and property rows in every table.
Status write_next(const fs::path& root, TopologyFileOps& ops) {
  KW_ASSIGN_OR_RETURN(TopologyBuilder builder, TopologyBuilder::open(root, true, kStamp + 1));
  builder.add_topology_node(uuid_of(3), 0);
  // Nodes 1 and 2 are stored and not pending here, so their ids are registered before the new
  // edges name them.
  builder.register_topology_node_id(uuid_of(1), 1);
  builder.register_topology_node_id(uuid_of(2), 2);
  KW_TRY(builder.add_topology_edge(uuid_of(11), "A", uuid_of(3), uuid_of(1)));
  KW_TRY(builder.add_topology_edge(uuid_of(12), "B", uuid_of(3), uuid_of(2)));
  KW_TRY(builder.set_node_properties(uuid_of(3), "Person", {{"name", str_v("bo")}}));
  KW_TRY(builder.set_edge_properties(uuid_of(12), "B", {{"w", int_v(2)}}));
  // The caller's operations are passed to the flush, which lets a test kill or pause the commit at
  // a chosen one.
  return flush_topology_builder(builder, {}, ops);
}

// Kills the process at its n-th file operation.
class KillingOps final : public TopologyFileOps {
 public:
  // Counts from 1: with 1 the process dies at its first operation.
  explicit KillingOps(int at) : countdown_(at) {}
  Status rename(const fs::path& from, const fs::path& to) override {
    // Counting comes before the real operation, so a kill at operation n leaves n - 1 of them done
    // and the n-th not begun.
    step();
    return TopologyFileOps::rename(from, to);
  }
  Result<bool> exchange(const fs::path& a, const fs::path& b) override {
    step();
    return TopologyFileOps::exchange(a, b);
  }
  Status link(const fs::path& existing, const fs::path& name) override {
    step();
    return TopologyFileOps::link(existing, name);
  }
  Status remove(const fs::path& path) override {
    step();
    return TopologyFileOps::remove(path);
  }

 private:
  void step() {
    // SIGKILL cannot be caught, so no destructor or cleanup runs and the files stay as they are.
    // If the process makes fewer operations than the count, nothing is raised and it ends
    // normally.
    if (--countdown_ == 0) ::raise(SIGKILL);
  }
  int countdown_;
};

// The row counts together with the counter tell the old generation from the new one, and both from
// a mixture.
struct Shape {
  int64_t nodes;
  int64_t edges;
  uint64_t topology_generation;
  bool operator==(const Shape&) const = default;
};

// If any of the three reads fails, the failure is recorded and a shape of zeros is returned, so
// that no missing result is dereferenced.
Shape shape_of(const fs::path& root) {
  const auto nodes = read_topology_nodes(root);
  const auto edges = read_union_edges(root);
  const auto counters = read_generation_counters(root);
  EXPECT_TRUE(nodes && edges && counters);
  if (!nodes || !edges || !counters) return {};
  int64_t edge_rows = 0;
  // The edges come as a list of batches, so their rows are summed; the node count is taken from
  // the first batch.
  for (const auto& batch : *edges) edge_rows += batch->num_rows();
  return {nodes->front()->num_rows(), edge_rows, counters->topology_generation};
}

// Tries each kill point in turn: the step grows until the child finishes its write before the
// count runs out. Each round repairs the workspace back to generation A, so all rounds start from
// the same bytes.
TEST(WorkspaceIntegrityTest, KilledCommitIsRefusedThenRestored) {
  TempDir dir;
  write_generation_a(dir.path());
  const auto generation_a = workspace_files(dir.path());
  const std::vector<WorkspaceFile> reference = as_reference(generation_a);
  // Two nodes, one edge and generation 1 before the write; the write adds one node and two edges.
  const Shape shape_a{2, 1, 1};
  const Shape shape_next{3, 3, 2};

  int torn_kills = 0;
  int step = 1;
  for (;; ++step) {
    SCOPED_TRACE("killed at file operation " + std::to_string(step));
    const int status = wait_status_of_child([&] {
      KillingOps ops(step);
      return write_next(dir.path(), ops) ? 0 : 1;
    });
    // The child ended by itself, so this step lies beyond the last operation. Its write was not
    // disturbed and must be there in full, which ends the search.
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(shape_of(dir.path()), shape_next);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto torn = topology_workspace_torn(dir.path());
    // The check can itself fail, which is asserted apart from its answer: *torn is the answer.
    ASSERT_TRUE(torn);
    if (*torn) {
      ++torn_kills;
      // A torn workspace must not be opened at all, since ids and rows read from half-replaced
      // tables would mix two generations.
      const auto refused = TopologyBuilder::open(dir.path(), true, kStamp);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code(), "KW_IO");
      EXPECT_NE(refused.error().message().find("interrupted topology commit"), std::string::npos);
    } else {
      // Without the marker the tables are whole: the old generation or the whole new write.
      const Shape shape = shape_of(dir.path());
      EXPECT_TRUE(shape == shape_a || shape == shape_next);
    }

    // The repair runs in the whole case too. If the new write had landed completely, this takes it
    // back to the reference, which is generation A.
    const auto repair = reconcile_topology_workspace(dir.path(), reference);
    ASSERT_TRUE(repair) << repair.error();
    EXPECT_EQ(workspace_files(dir.path()), generation_a);
    EXPECT_FALSE(*topology_workspace_torn(dir.path()));
    const auto builder = TopologyBuilder::open(dir.path(), true, kStamp);
    ASSERT_TRUE(builder) << builder.error();
    // The ids go on from generation A: node 3 and edges 2 and 3 of the killed write have left no
    // trace in the numbering.
    EXPECT_EQ(builder->next_node_id(), 3u);
    EXPECT_EQ(builder->next_edge_id(), 2u);
  }
  // Every table of the write and the counters file is renamed: kills fell between them.
  EXPECT_GE(torn_kills, 7);
}

// Runs `between` once, in the middle of a commit (after it replaced its first table).
class PausingOps final : public TopologyFileOps {
 public:
  explicit PausingOps(std::function<void()> between) : between_(std::move(between)) {}
  Status rename(const fs::path& from, const fs::path& to) override {
    // The real rename runs first and its result is kept, so the callback sees one table already
    // replaced and the commit can then go on as if nothing had happened.
    Status renamed = TopologyFileOps::rename(from, to);
    if (++renames_ == 1) between_();
    return renamed;
  }
  Result<bool> exchange(const fs::path& a, const fs::path& b) override {
    Result<bool> exchanged = TopologyFileOps::exchange(a, b);
    // The counter is shared with rename, so the callback runs after whichever of the two comes
    // first, and once in all.
    if (++renames_ == 1) between_();
    return exchanged;
  }

 private:
  std::function<void()> between_;
  int renames_ = 0;
};

// A second writer that meets a commit half done neither builds on it nor commits into it.
TEST(WorkspaceIntegrityTest, SecondWriterMeetingAHalfDoneCommitIsRefused) {
  TempDir dir;
  write_generation_a(dir.path());
  // Opened before the commit starts, so this builder has passed the check at opening and its flush
  // has to find the half-done commit by itself.
  auto second = TopologyBuilder::open(dir.path(), true, kStamp + 2);
  ASSERT_TRUE(second);
  second->add_topology_node(uuid_of(7), 0);

  // Shows that the callback really ran; without it the test would pass even if the commit made no
  // rename or exchange.
  bool interleaved = false;
  PausingOps ops([&] {
    interleaved = true;
    const auto opened = TopologyBuilder::open(dir.path(), true, kStamp + 2);
    // A failed assertion in here leaves just the callback, and the outer commit still goes on.
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message().find("interrupted topology commit"), std::string::npos);
    const auto flushed = flush_topology_builder(*second);
    ASSERT_FALSE(flushed);
    EXPECT_NE(flushed.error().message().find("interrupted topology commit"), std::string::npos);
  });
  // The first writer must finish in spite of the refused second one. The shape below has three
  // nodes, so node 7 did not get in.
  ASSERT_TRUE(write_next(dir.path(), ops));
  ASSERT_TRUE(interleaved);
  EXPECT_EQ(shape_of(dir.path()), (Shape{3, 3, 2}));
  EXPECT_FALSE(*topology_workspace_torn(dir.path()));
}

// Writes one node, one edge and one property row per flush until it is killed.
[[noreturn]] void write_until_killed(const fs::path& root) {
  for (;;) {
    auto builder = TopologyBuilder::open(root, true, kStamp);
    // Each failure has its own exit code, which the parent prints. _exit ends the child without
    // running the exit handlers it inherited from the test process.
    if (!builder) ::_exit(2);
    // Node identities are made from the next id, which moves on when a write has landed, so each
    // write after a landed one adds a new entity.
    const uint64_t id = builder->next_node_id();
    EntityUuid node{};
    std::memcpy(node.data(), &id, sizeof id);
    EntityUuid edge = node;
    // The copy of the id fills the first 8 bytes, so setting byte 15 makes the edge identity
    // differ from the node's and leaves the id in it.
    edge[15] = 0xEE;
    builder->add_topology_node(node, 0);
    // Odd ids go to table A and even ones to B, so successive writes touch different edge tables.
    // The edge is a loop, so the node just added serves as both endpoints.
    if (!builder->add_topology_edge(edge, id % 2 ? "A" : "B", node, node)) ::_exit(3);
    if (!builder->set_node_properties(node, "Person", {{"n", int_v(static_cast<int64_t>(id))}})) {
      ::_exit(4);
    }
    if (!flush_topology_builder(*builder)) ::_exit(5);
  }
}

// Kills a writer at random moments. After each kill the workspace is either whole (every write
// complete: as many nodes, edges and property rows as topology generations) or marked torn,
// and a torn one is restored to the state the round started from. The round count comes from
// KW_TOPOLOGY_KILL_ROUNDS so that bench/ can run the same loop for longer.
TEST(WorkspaceIntegrityTest, RandomKillsLeaveWholeOrRepairableWorkspaces) {
  const char* env = std::getenv("KW_TOPOLOGY_KILL_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 40;
  TempDir dir;
  // The fixed seed repeats the same draws, but where a kill falls still depends on the machine.
  std::mt19937 random(20261217);
  // A loaded machine may not finish one write within the first delays: the window widens
  // until writes land, so the kills also fall after whole writes.
  int max_delay_us = 12000;
  int torn = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Taken anew in each round: a torn workspace goes back to where the last round left it, not to
    // the start of the test.
    const auto before = workspace_files(dir.path());
    const pid_t pid = ::fork();
    // The child cannot return from this call, so it does not run the parent's code below.
    if (pid == 0) write_until_killed(dir.path());
    ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, max_delay_us)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A writer that stopped by itself met an error; the printed code, 2 to 5, tells which step of
    // write_until_killed failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself with " << WEXITSTATUS(status);

    if (*topology_workspace_torn(dir.path())) {
      ++torn;
      ASSERT_TRUE(reconcile_topology_workspace(dir.path(), as_reference(before)));
      ASSERT_EQ(workspace_files(dir.path()), before);
    } else {
      // Leftovers of the staged write are all that may differ from a whole state.
      const auto now = workspace_files(dir.path());
      // The reference is the present state, so no table can be changed by this repair and just the
      // leftovers go.
      ASSERT_TRUE(reconcile_topology_workspace(dir.path(), as_reference(now)));
    }
    const Shape shape = shape_of(dir.path());
    // While no write has landed the window doubles, from 12000 to 24000 microseconds and so on, up
    // to one second. It stays as it is once a node is stored.
    if (shape.nodes == 0) max_delay_us = std::min(max_delay_us * 2, 1'000'000);
    // Each write adds one node, one edge and one generation, so the three numbers are equal in a
    // whole workspace. A lost table or counter would set them apart.
    ASSERT_EQ(shape.nodes, static_cast<int64_t>(shape.topology_generation));
    ASSERT_EQ(shape.edges, shape.nodes);
    const auto people = read_property_file(dir.path(), "Person");
    ASSERT_TRUE(people) << people.error();
    // Before the first write lands there is no Person table to read, and the empty result counts
    // as 0 rows.
    ASSERT_EQ(people->empty() ? 0 : people->front()->num_rows(), shape.nodes);
    for (const auto& [path, bytes] : workspace_files(dir.path())) {
      // Holds after both kinds of repair: no staged file of a killed write may stay behind.
      ASSERT_FALSE(is_topology_leftover(fs::path(path).filename().string())) << path;
    }
  }
  const Shape last = shape_of(dir.path());
  // If no write had landed in any round, the checks above would have compared nothing but empty
  // workspaces.
  EXPECT_GT(last.nodes, 0);
  // Recorded and not asserted, since the number of torn kills depends on timing.
  RecordProperty("torn_kills", torn);
}

TEST(WorkspaceIntegrityTest, RepairMakesTheTopologyEqualToItsGeneration) {
  // What the repair must report. The lists are compared in order, and the expected ones are sorted
  // by path.
  struct Expect {
    std::vector<std::string> leftovers;
    std::vector<std::string> restored;
    std::vector<std::string> removed;
  };
  struct Case {
    std::string name;
    // The second directory lies outside the workspace and holds the targets of planted links,
    // which the repair must not touch.
    std::function<void(const fs::path& root, const fs::path& outside)> damage;
    Expect expect;
  };
  const auto write = [](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  const std::vector<Case> cases = {
      {"nothing differs", [](auto&, auto&) {}, {}},
      {"leftovers of dead writes",
       [&](auto& r, auto&) {
         // These names have six letters or digits between the file name and .tmp or .bak, the form
         // that LeftoverNames checks.
         write(r / "topology/nodes.parquet.AbC123.tmp", "x");
         write(r / "topology/generation.json.QWErty.tmp", "x");
         write(r / "topology/edges/A.parquet.XyZ789.bak", "x");
         write(r / "properties/.kw-stage-restore.abcdef", "x");
       },
       {{"properties/.kw-stage-restore.abcdef", "topology/edges/A.parquet.XyZ789.bak",
         "topology/generation.json.QWErty.tmp", "topology/nodes.parquet.AbC123.tmp"},
        {},
        {}}},
      {"a table with other bytes",
       [&](auto& r, auto&) { write(r / "topology/nodes.parquet", "PAR1"); },
       {{}, {"topology/nodes.parquet"}, {}}},
      {"a table the generation does not hold",
       [](auto& r, auto&) {
         // The copy is a valid table, so it has to go for being absent from the reference and not
         // for being unreadable.
         fs::copy_file(r / "topology/edges/A.parquet", r / "topology/edges/B.parquet");
       },
       {{}, {}, {"topology/edges/B.parquet"}}},
      {"a missing table", [](auto& r, auto&) { fs::remove(r / "properties/Person.parquet"); },
       {{}, {"properties/Person.parquet"}, {}}},
      {"a link in place of a table",
       [&](auto& r, auto& o) {
         write(o / "elsewhere.parquet", "outside");
         fs::remove(r / "topology/nodes.parquet");
         // The path is expected in both lists: the link is removed and a regular file is put in
         // its place. Writing through the link would change the file outside instead.
         fs::create_symlink(o / "elsewhere.parquet", r / "topology/nodes.parquet");
       },
       {{}, {"topology/nodes.parquet"}, {"topology/nodes.parquet"}}},
      {"a FIFO in place of the counters",
       [](auto& r, auto&) {
         fs::remove(r / "topology/generation.json");
         // Opening a FIFO for reading waits for a writer, so a repair that read it like a table
         // would hang here.
         ASSERT_EQ(::mkfifo((r / "topology/generation.json").c_str(), 0644), 0);
       },
       {{}, {"topology/generation.json"}, {"topology/generation.json"}}},
      {"a linked topology directory",
       [](auto& r, auto& o) {
         fs::copy(r / "topology", o / "topology", fs::copy_options::recursive);
         fs::remove_all(r / "topology");
         // The files behind the link have the right bytes, but the directory is not the
         // workspace's own. The link counts as one removal, and all three files below it are
         // written again.
         fs::create_symlink(o / "topology", r / "topology");
       },
       {{},
        {"topology/edges/A.parquet", "topology/generation.json", "topology/nodes.parquet"},
        {"topology"}}},
      {"an interrupted repair",
       [&](auto& r, auto&) { write(commit_marker_path(r), ""); },
       {{"topology/.kw-stage-commit"}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir outside;
    write_generation_a(dir.path());
    const auto generation_a = workspace_files(dir.path());
    c.damage(dir.path(), outside.path());
    // Taken after the damage, because the damage itself puts files there.
    const auto outside_before = workspace_files(outside.path());

    const auto repair = reconcile_topology_workspace(dir.path(), as_reference(generation_a));
    ASSERT_TRUE(repair) << repair.error();
    EXPECT_EQ(repair->leftovers_removed, c.expect.leftovers);
    EXPECT_EQ(repair->files_restored, c.expect.restored);
    EXPECT_EQ(repair->files_removed, c.expect.removed);
    EXPECT_EQ(workspace_files(dir.path()), generation_a);
    // No link was followed for writing or deleting.
    EXPECT_EQ(workspace_files(outside.path()), outside_before);
    EXPECT_FALSE(*topology_workspace_torn(dir.path()));
  }
}

// A repair killed at any of its file operations is finished by the next repair.
TEST(WorkspaceIntegrityTest, KilledRepairIsFinishedByTheNextOne) {
  TempDir dir;
  write_generation_a(dir.path());
  const auto generation_a = workspace_files(dir.path());
  const std::vector<WorkspaceFile> reference = as_reference(generation_a);
  // Combines four kinds of damage: a changed table, a missing one, one too many and a leftover. It
  // is applied again in each round, on the generation that the last round restored.
  const auto damage = [&] {
    std::ofstream(dir.path() / "topology/nodes.parquet", std::ios::trunc) << "PAR1";
    fs::remove(dir.path() / "properties/Person.parquet");
    fs::copy_file(dir.path() / "topology/edges/A.parquet", dir.path() / "topology/edges/B.parquet",
                  fs::copy_options::overwrite_existing);
    std::ofstream(dir.path() / "topology/edges/A.parquet.AbC123.tmp") << "x";
  };
  int step = 1;
  for (;; ++step) {
    SCOPED_TRACE("killed at file operation " + std::to_string(step));
    damage();
    const int status = wait_status_of_child([&] {
      int countdown = step;
      // The hook counts file operations and returns no error, so they go on as usual until the
      // kill. It is set up inside the child, so the parent's own repairs are not counted.
      ScopedIoFaultHook hook([&](std::string_view, const fs::path&) -> std::optional<IoError> {
        if (--countdown == 0) ::raise(SIGKILL);
        return std::nullopt;
      });
      return reconcile_topology_workspace(dir.path(), reference) ? 0 : 1;
    });
    // As in the commit test, a child that ends by itself means that the step lies beyond the last
    // operation of the repair.
    const bool finished = WIFEXITED(status);
    if (finished) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      // The marker is the repair's first file: from then on the workspace is refused.
      if (step > 1) {
        EXPECT_TRUE(*topology_workspace_torn(dir.path()));
      }
    }
    // Runs after a finished repair too, where it must leave the restored files as they are.
    ASSERT_TRUE(reconcile_topology_workspace(dir.path(), reference));
    EXPECT_EQ(workspace_files(dir.path()), generation_a);
    if (finished) break;
  }
  // Shows that the kills really fell inside the repair: had the hook not been reached, the first
  // child would have finished and the loop would have ended at step 1.
  EXPECT_GE(step, 8);
}

TEST(WorkspaceIntegrityTest, ReferencePathsStayInsideTheWorkspace) {
  TempDir dir;
  write_generation_a(dir.path());
  const auto before = workspace_files(dir.path());
  // An empty path, an absolute one, steps to a parent, an empty part, a dot part and a backslash:
  // each must be refused as it stands and not tidied up into a usable path.
  for (const std::string path : {"", "/etc/passwd", "topology/../../x", "topology//a",
                                 "topology/./a", "topology/a\\b", "../x"}) {
    SCOPED_TRACE(path);
    const WorkspaceFile file{path, "x"};
    // The reference has this one entry, so carrying it out would also remove the generation's
    // tables as unknown. The unchanged bytes show that the refusal comes before any change.
    const auto repair = reconcile_topology_workspace(dir.path(), std::span(&file, 1));
    ASSERT_FALSE(repair);
    EXPECT_EQ(repair.error().code(), "KW_IO");
    EXPECT_EQ(workspace_files(dir.path()), before);
  }
  // Files outside the topology directories are not the repair's business.
  const WorkspaceFile index{"indexes/adjacency/x.csr", "x"};
  std::vector<WorkspaceFile> reference = as_reference(before);
  reference.push_back(index);
  const auto repair = reconcile_topology_workspace(dir.path(), reference);
  ASSERT_TRUE(repair);
  // The extra entry is accepted but not acted on: nothing is reported as changed, and its
  // directory is not created.
  EXPECT_FALSE(repair->changed());
  EXPECT_FALSE(fs::exists(dir.path() / "indexes"));
}

// The damaged files here are all readable Parquet, so it takes a look at the stored schema to
// refuse them.
TEST(WorkspaceIntegrityTest, TopologyTablesOfAnotherShapeAreRefused) {
  const auto edge_file = [](const fs::path& root) { return root / "topology/edges/A.parquet"; };
  // Rewrites the node table as `change` makes its schema, keeping its rows.
  const auto rewrite_nodes = [](const fs::path& root, auto change) {
    auto nodes = read_topology_nodes(root);
    ASSERT_TRUE(nodes) << nodes.error();
    auto batch = nodes->front();
    auto schema = change(batch->schema());
    // Make joins the old columns to the new schema without converting values, so the file differs
    // from the former one in its schema alone.
    auto cast = arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns());
    fs::remove(node_table_path(root));
    ASSERT_TRUE(write_parquet_file(node_table_path(root), schema, {&cast, 1}, 1024));
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"as written", [](const fs::path&) {}, ""},
      {"node table replaced by a relationship table",
       [&](const fs::path& root) { fs::copy_file(edge_file(root), node_table_path(root),
                                                 fs::copy_options::overwrite_existing); },
       "its columns are not those of a node table"},
      {"relationship table replaced by the node table",
       [&](const fs::path& root) { fs::copy_file(node_table_path(root), edge_file(root),
                                                 fs::copy_options::overwrite_existing); },
       "its columns are not those of a relationship table"},
      {"another time zone in the stored schema",
       [&](const fs::path& root) {
         rewrite_nodes(root, [](const std::shared_ptr<arrow::Schema>& schema) {
           // WithType keeps the field's name and its not-null mark, so the message differs from
           // the expected type in the time zone alone.
           return *schema->SetField(4, schema->field(4)->WithType(
                                           arrow::timestamp(arrow::TimeUnit::MICRO, "UTb")));
         });
       },
       "column created_at is Timestamp(Microsecond, Some(\"UTb\")) not null where a node table "
       "has Timestamp(Microsecond, Some(\"UTC\")) not null"},
      {"metadata in the stored schema",
       [&](const fs::path& root) {
         rewrite_nodes(root, [](const std::shared_ptr<arrow::Schema>& schema) {
           return schema->WithMetadata(arrow::key_value_metadata({"k"}, {"v"}));
         });
       },
       "its stored schema metadata differs from that of a node table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_generation_a(dir.path());
    c.damage(dir.path());
    const auto checked = check_topology_table_schemas(dir.path());
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), KwError::Kind::kStorage);
    // Just a part of the message is compared, which leaves the text around it free.
    EXPECT_NE(checked.error().message().find(c.message), std::string::npos)
        << checked.error().message();
  }
}

TEST(WorkspaceIntegrityTest, PropertyTablesOfAnotherShapeAreRefused) {
  const auto people = [](const fs::path& root) { return root / "properties/Person.parquet"; };
  const auto weights = [](const fs::path& root) { return root / "edge_properties/A.parquet"; };
  // Rewrites the Person table with the schema `change` makes, which may add to its columns.
  const auto rewrite = [&](const fs::path& root, auto change) {
    auto read = read_parquet_if_exists(people(root));
    ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().to_string());
    const auto batch = **read;
    arrow::ArrayVector columns = batch->columns();
    auto schema = change(batch->schema(), columns);
    auto changed = arrow::RecordBatch::Make(schema, batch->num_rows(), columns);
    fs::remove(people(root));
    ASSERT_TRUE(write_parquet_file(people(root), schema, {&changed, 1}, 1024));
  };
  // Returns a change for `rewrite` that appends one column. The field is captured by value because
  // the returned function outlives this call.
  const auto with_column = [](std::shared_ptr<arrow::Field> field) {
    return [field](const std::shared_ptr<arrow::Schema>& schema, arrow::ArrayVector& columns) {
      // All values are null and the length is that of the table, so the new column brings in a
      // type and no data.
      auto made = arrow::MakeArrayOfNull(field->type(), columns.front()->length());
      columns.push_back(*made);
      // Inserted at the end, where push_back has put the column, so field and column stand at the
      // same position.
      return *schema->AddField(schema->num_fields(), field);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"as written", [](const fs::path&) {}, ""},
      {"a timestamp column in UTC",
       [&](const fs::path& root) {
         // Microseconds in UTC are an accepted column type, which shows that the refusal of "UTb"
         // below is about the zone and not about the timestamp or the extra column.
         rewrite(root, with_column(arrow::field(
                           "at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"))));
       },
       ""},
      {"node property table replaced by a relationship property table",
       [&](const fs::path& root) {
         fs::copy_file(weights(root), people(root), fs::copy_options::overwrite_existing);
       },
       "its columns are not those of a node property table"},
      {"another label in the stored metadata",
       [&](const fs::path& root) {
         // The columns stay as they are, so the parameter has no name; the label in the metadata
         // is the one thing that differs.
         rewrite(root, [](const std::shared_ptr<arrow::Schema>& schema, arrow::ArrayVector&) {
           return schema->WithMetadata(
               arrow::key_value_metadata({"knotwright.entity_type"}, {"Robot"}));
         });
       },
       "its stored schema metadata differs from that of a node property table"},
      {"another time zone in a column",
       [&](const fs::path& root) {
         rewrite(root, with_column(arrow::field(
                           "at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTb"))));
       },
       "column at is Timestamp(Microsecond, Some(\"UTb\")), which a node property table does "
       "not hold"},
      {"a column twice",
       [&](const fs::path& root) {
         // Generation A already gives Person a name column of its own.
         rewrite(root, with_column(arrow::field("name", arrow::utf8())));
       },
       "column name occurs twice"},
      {"relationship property table naming a label",
       [&](const fs::path& root) {
         auto read = read_parquet_if_exists(weights(root));
         ASSERT_TRUE(read && *read);
         // This replaces the former metadata as a whole. The key is the one that names the label
         // of a node table, which a relationship table must not carry even when the value fits its
         // file name.
         auto batch = (**read)->ReplaceSchemaMetadata(
             arrow::key_value_metadata({"knotwright.entity_type"}, {"A"}));
         fs::remove(weights(root));
         ASSERT_TRUE(write_parquet_file(weights(root), batch->schema(), {&batch, 1}, 1024));
       },
       "its stored schema metadata differs from that of a relationship property table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_generation_a(dir.path());
    c.damage(dir.path());
    const auto checked = check_topology_table_schemas(dir.path());
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), KwError::Kind::kStorage);
    EXPECT_NE(checked.error().message().find(c.message), std::string::npos)
        << checked.error().message();
  }
}

TEST(WorkspaceIntegrityTest, LeftoverNames) {
  struct Case {
    std::string name;
    bool leftover;
  };
  // A staged name is a .parquet or .json name, a dot, six letters or digits, and .tmp or .bak. The
  // refused ones miss by one point: five characters, a hyphen among the six, or an x where the dot
  // belongs. The commit marker counts as a leftover under its own name.
  const Case cases[] = {
      {"nodes.parquet.AbC123.tmp", true}, {"generation.json.x1Y2z3.tmp", true},
      {"A.parquet.000000.bak", true},     {".kw-stage-commit", true},
      {"nodes.parquet", false},           {"A.tmp", false},
      {"nodes.parquet.AbC12.tmp", false}, {"nodes.parquet.AbC1-3.tmp", false},
      {"nodes.parquetxAbC123.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_topology_leftover(c.name), c.leftover) << c.name;
}

}  // namespace
}  // namespace kw::storage::workspace_integrity_test
