/*
 * Follows a write from the statement to the published generation and back after a reopen, and
 * checks what stays behind when a step fails. Several tests install a scoped driver in place of
 * statement execution; the marker driver adds one line to a marker file for each write, so its
 * text shows how many writes a workspace holds. An engine records the generation it last saw, and
 * the project directory records the current one. A write based on an older generation is refused
 * and the workspace put back. Faults come from a hook on file steps, a second engine or a child
 * process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/engine/engine_test_util.h"
#include "api/write/graph_publication.h"
#include "api/query/statement_entry.h"
#include "storage/project/file_io.h"
#include "storage/project/publication/participants.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::api::write_path_test {
namespace {

namespace fs = std::filesystem;
using testing::current_generation;
using testing::engine_generation;
using testing::marker_path;
using testing::read_text;
using testing::TempDir;

KnotWright open_project(const fs::path& root, WriteOptions options = {}) {
  auto engine = KnotWright::open(root.string(), options);
  EXPECT_TRUE(engine) << engine.error();
  return std::move(*engine);
}

TEST(WritePathTest, AWritePublishesAGenerationThatReopenSees) {
  TempDir dir;
  ScopedStatementDriver driver(testing::marker_driver());
  {
    auto engine = open_project(dir.path());
    const Uuid before = engine_generation(engine);
    auto result = execute(engine, "CREATE (n:Person)");
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->summary);
    EXPECT_EQ(result->summary->nodes_created, 1u);
    EXPECT_NE(engine_generation(engine), before);
    EXPECT_EQ(current_generation(dir.path()), engine_generation(engine));
    EXPECT_TRUE(fs::exists(engine.graph_workspace_path / "topology" / "runtime_catalog.parquet"));
    // Reads take no write slot and publish nothing.
    const Uuid published = engine_generation(engine);
    EXPECT_TRUE(execute(engine, "MATCH (n) RETURN n"));
    EXPECT_EQ(current_generation(dir.path()), published);
  }
  // The first engine is gone by now, so the marker and the label can come only from what was
  // published.
  auto reopened = open_project(dir.path());
  EXPECT_EQ(read_text(marker_path(reopened.graph_workspace_path)), "x\n");
  auto guard = reopened.lock_runtime_catalog();
  ASSERT_TRUE(guard);
  EXPECT_TRUE((*guard)->find_label("Person"));
}

TEST(WritePathTest, InMemoryWritesKeepTheCatalogOutOfTheWorkspace) {
  ScopedStatementDriver driver(testing::marker_driver());
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);
  const Uuid before = engine_generation(*engine);
  ASSERT_TRUE(execute(*engine, "CREATE (n:A)"));
  EXPECT_NE(engine_generation(*engine), before);
  EXPECT_FALSE(fs::exists(engine->graph_workspace_path / "topology" / "runtime_catalog.parquet"));
}

TEST(WritePathTest, AnotherPublisherFirstRestoresTheWorkspace) {
  TempDir dir;
  ScopedStatementDriver driver(testing::marker_driver());
  // Opened before the other engine writes, so its generation is out of date when its own write
  // comes to publish.
  auto late = open_project(dir.path());
  {
    auto early = open_project(dir.path());
    ASSERT_TRUE(execute(early, "CREATE (n:A)"));
  }
  const Uuid seen = engine_generation(late);
  const uint64_t invalidations = late.adjacency->invalidations();
  auto result = execute(late, "CREATE (n:B)");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "KW_VALIDATION");
  EXPECT_EQ(result.error().message(), testing::kGenerationChanged);
  EXPECT_EQ(engine_generation(late), seen);
  // Whatever the refused write put in the workspace has to be gone, marker and catalog file alike.
  EXPECT_FALSE(fs::exists(marker_path(late.graph_workspace_path)));
  EXPECT_FALSE(fs::exists(late.graph_workspace_path / "topology" / "runtime_catalog.parquet"));
  // Adjacency read while the workspace held the refused rows must not be served again, so the
  // restore has to invalidate it.
  EXPECT_GT(late.adjacency->invalidations(), invalidations);
  // The other writer's data is untouched.
  auto fresh = open_project(dir.path());
  EXPECT_EQ(read_text(marker_path(fresh.graph_workspace_path)), "x\n");
}

TEST(WritePathTest, AnotherProcessPublishesFirst) {
  TempDir dir;
  ScopedStatementDriver driver(testing::marker_driver());
  auto engine = open_project(dir.path());
  // The child reports by status because a failed assertion there would not reach this process: 2
  // means the open failed, 3 the write, and 0 that it published.
  const int status = storage::testing::run_in_child([&] {
    auto child = KnotWright::open(dir.path().string(), WriteOptions{});
    if (!child) return 2;
    return execute(*child, "CREATE (n:A)") ? 0 : 3;
  });
  ASSERT_EQ(status, 0);
  auto result = execute(engine, "CREATE (n:B)");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), testing::kGenerationChanged);
  auto fresh = open_project(dir.path());
  EXPECT_EQ(read_text(marker_path(fresh.graph_workspace_path)), "x\n");
}

TEST(WritePathTest, AStatementThatFailsHalfWayLeavesNoTornWorkspace) {
  TempDir dir;
  std::atomic<bool> fail_next{true};
  // exchange returns the old value, so this is true for the first statement and false from then
  // on.
  ScopedStatementDriver driver(testing::marker_driver([&] { return fail_next.exchange(false); }));
  auto engine = open_project(dir.path());
  const Uuid before = engine_generation(engine);
  auto failed = execute(engine, "CREATE (n:A)");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "statement failed half way");
  EXPECT_FALSE(fs::exists(marker_path(engine.graph_workspace_path)));
  EXPECT_EQ(current_generation(dir.path()), before);
  ASSERT_TRUE(execute(engine, "CREATE (n:A)"));
  // One line and not two: the failed attempt left nothing for the retry to add to.
  EXPECT_EQ(read_text(marker_path(engine.graph_workspace_path)), "x\n");
}

// Fails the k-th mutating file step of the publication, for every k until a write gets through.
TEST(WritePathTest, AFailureAtEachCommitStepLeavesTheEngineUsable) {
  TempDir dir;
  ScopedStatementDriver driver(testing::marker_driver());
  auto engine = open_project(dir.path());
  std::string expected_marker;
  for (int k = 1; k < 200; ++k) {
    const std::string marker_before = read_text(marker_path(engine.graph_workspace_path));
    const Uuid generation_before = engine_generation(engine);
    int seen = 0;
    // Holds a failure so that the variable can outlive the block in which the hook is active.
    Result<QueryResult> result = fail(KwError::validation("not run"));
    {
      storage::ScopedIoFaultHook hook(
          [&](std::string_view, const fs::path&) -> std::optional<storage::IoError> {
            // Just one step fails, so the steps that put the workspace back can still work; seen
            // goes on counting past k.
            if (++seen == k) return storage::IoError::from_errno(EIO);
            return std::nullopt;
          });
      result = execute(engine, "CREATE (n:A)");
    }
    // Whatever happened, the engine and the project agree on the current generation.
    EXPECT_EQ(current_generation(dir.path()), engine_generation(engine)) << k;
    if (result) {
      // Failing the very first step has to fail the write, which shows that the hook is reached.
      EXPECT_GT(k, 1);
      break;
    }
    // A fault can also strike after the new generation has been made current. The write then
    // reports failure but the marker may have grown, so the old text is required only while the
    // generation has not moved.
    if (engine_generation(engine) == generation_before) {
      EXPECT_EQ(read_text(marker_path(engine.graph_workspace_path)), marker_before) << k;
    }
    // Usable afterwards: a write without faults publishes.
    auto retry = execute(engine, "CREATE (n:A)");
    ASSERT_TRUE(retry) << k << ": " << retry.error();
    EXPECT_EQ(current_generation(dir.path()), engine_generation(engine));
  }
  auto reopened = open_project(dir.path());
  // The number of marker lines depends on where the faults fell, so the reopened text is compared
  // with the engine's own copy and not with a fixed string.
  EXPECT_EQ(read_text(marker_path(reopened.graph_workspace_path)),
            read_text(marker_path(engine.graph_workspace_path)));
}

TEST(WritePathTest, ConcurrentWritersLoseNoUpdateInEveryMode) {
  for (const WriteMode mode :
       {WriteMode::kSingleWriter, WriteMode::kQueuedWriter, WriteMode::kOptimisticMultiWriter}) {
    TempDir dir;
    ScopedStatementDriver driver(testing::marker_driver());
    // Four threads leave at most three writers waiting, so a capacity of 8 does not turn any away.
    auto engine = open_project(dir.path(), WriteOptions{8, 3, mode});
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
          if (!execute(engine, "CREATE (n:A)")) ++failures;
        }
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0) << write_mode_name(mode);
    std::string twelve;
    // Four threads with three writes each make 12 lines; a lost update would leave fewer.
    for (int i = 0; i < 12; ++i) twelve += "x\n";
    auto reopened = open_project(dir.path());
    EXPECT_EQ(read_text(marker_path(reopened.graph_workspace_path)), twelve) << write_mode_name(mode);
  }
}

TEST(WritePathTest, APublicationReplacesOnlyTheGraphSnapshot) {
  TempDir dir;
  auto engine = open_project(dir.path());
  auto before = storage::resolve_current_generation(dir.path());
  ASSERT_TRUE(before);
  auto old_participants = storage::list_participants(*before);
  ASSERT_TRUE(old_participants);
  storage::testing::write_file(engine.graph_workspace_path / "topology" / "file.bin", "bytes");
  ASSERT_TRUE(publish_graph_workspace(engine));
  auto after = storage::resolve_current_generation(dir.path());
  ASSERT_TRUE(after);
  auto new_participants = storage::list_participants(*after);
  ASSERT_TRUE(new_participants);
  // Pairs of name and bytes in listed order, so the comparison also catches a participant that
  // moved, vanished or appeared.
  std::vector<std::pair<std::string, std::string>> kept;
  std::string snapshot;
  for (const auto& p : *new_participants) {
    if (p.capability_id == "graph" && p.record_family_id == "snapshot") {
      snapshot = p.bytes;
    } else {
      kept.emplace_back(p.capability_id + "/" + p.record_family_id, p.bytes);
    }
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& p : *old_participants) {
    if (p.capability_id == "graph" && p.record_family_id == "snapshot") continue;
    expected.emplace_back(p.capability_id + "/" + p.record_family_id, p.bytes);
  }
  EXPECT_EQ(kept, expected);
  // The workspace has not changed since, so capturing it again must give the very bytes that were
  // published.
  auto captured = storage::capture_graph_workspace_snapshot(engine.graph_workspace_path);
  ASSERT_TRUE(captured);
  EXPECT_EQ(snapshot, captured->bytes);
}

TEST(WritePathTest, BulkPublicationChecksTheCallersParentAndReplays) {
  TempDir dir;
  auto engine = open_project(dir.path());
  storage::testing::write_file(engine.graph_workspace_path / "topology" / "bulk.bin", "rows");
  const Uuid parent = engine_generation(engine);
  const Uuid operation = Uuid::new_v7();
  const Uuid target = Uuid::new_v7();

  // A random parent cannot match. The same operation and target are used again below, so a refusal
  // must not use them up.
  auto wrong_parent =
      publish_bulk_graph_generation(engine, MutationLog{}, "bulk-node", operation, target,
                                    Uuid::new_v7(), 1);
  ASSERT_FALSE(wrong_parent);
  EXPECT_EQ(wrong_parent.error().message(), testing::kGenerationChanged);
  EXPECT_EQ(engine_generation(engine), parent);

  ASSERT_TRUE(publish_bulk_graph_generation(engine, MutationLog{}, "bulk-node", operation, target,
                                            parent, 1));
  EXPECT_EQ(engine_generation(engine), target);
  EXPECT_EQ(current_generation(dir.path()), target);

  // The same request again is answered from the journal; the engine keeps the recorded one.
  auto other = open_project(dir.path());
  storage::testing::write_file(other.graph_workspace_path / "topology" / "bulk.bin", "rows");
  {
    // Winds the engine's record back to the parent, as if it had not seen the publication; the
    // guard is released at the end of the block.
    auto guard = other.lock_generation_uuid();
    ASSERT_TRUE(guard);
    **guard = parent;
  }
  // The operation and target are the recorded ones, while the parent passed is now the target
  // itself. The call is answered all the same, and the engine's record goes from parent to target.
  auto replay = publish_bulk_graph_generation(other, MutationLog{}, "bulk-node", operation,
                                              target, target, 1);
  EXPECT_TRUE(replay) << replay.error();
  EXPECT_EQ(engine_generation(other), target);
}

TEST(WritePathTest, MutationGenerationUuidIsDerivedFromContent) {
  storage::RequestParticipant a;
  a.capability_id = "graph";
  a.record_family_id = "snapshot";
  a.bytes = "one";
  const Uuid op = Uuid::new_v7();
  const Uuid first = derive_mutation_generation_uuid(op, {a});
  EXPECT_EQ(first, derive_mutation_generation_uuid(op, {a}));
  // Version 8 is the UUID form left to custom schemes, which suits an id computed from content.
  EXPECT_EQ(first.version(), 8);
  a.bytes = "two";
  EXPECT_NE(first, derive_mutation_generation_uuid(op, {a}));
  EXPECT_NE(first, derive_mutation_generation_uuid(Uuid::new_v7(), {a}));
}

}  // namespace
}  // namespace kw::api::write_path_test

namespace kw::api::write_path_test {
namespace {

TEST(StatementExecutorSeamTest, WritesNeedATarget) {
  ir::GraphPlan plan;
  ir::ParameterMap params;
  StatementRequest request;
  request.is_write = true;
  // The request holds plain pointers, so plan and params must live until the last call.
  request.plan = &plan;
  request.params = &params;
  auto outcome = drive_statement_future(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "write statements require a write target; build the session with new_with_target");
  // Reads run without one.
  request.is_write = false;
  auto read = drive_statement_future(request);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->summary);
}

}  // namespace
}  // namespace kw::api::write_path_test

namespace kw::api::write_path_test {
namespace {

// Scans the plan's whole expression table by index, so a parameter counts wherever it is used.
bool has_parameter(const ir::GraphPlan& plan) {
  for (size_t i = 0; i < plan.exprs.size(); ++i) {
    const ir::ExprId id{static_cast<uint32_t>(i)};
    if (std::holds_alternative<ir::IrExpr::Parameter>(plan.exprs.at(id).value)) return true;
  }
  return false;
}

TEST(BoundStatementTest, ParametersResolvedBeforePlanning) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);
  std::optional<ir::GraphPlan> seen;
  ScopedStatementDriver driver([&](const StatementRequest& request) -> Result<StatementOutcome> {
    // Copied because the plan is reached through the request's pointer and is looked at after the
    // call has returned.
    seen = *request.plan;
    return StatementOutcome{};
  });
  const ir::ParameterMap params = {{"min", ir::LiteralValue(ir::LiteralValue::Int{2})},
                                   {"s", ir::LiteralValue(ir::LiteralValue::Int{5})}};
  // With an aggregate in the query, $min becomes 2 and $s becomes 5 before planning, so the
  // executor gets a Skip with count 5 and no SkipParam.
  ASSERT_TRUE(execute_with_params(
      *engine, "MATCH (n) WITH count(n) AS c WHERE c > $min RETURN c SKIP $s", params));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(has_parameter(*seen));
  bool skip_resolved = false;
  for (const auto& op : seen->ops) {
    if (const auto* skip = op.get_if<ir::GraphOp::Skip>()) skip_resolved = skip->count == 5;
    EXPECT_FALSE(op.get_if<ir::GraphOp::SkipParam>());
  }
  EXPECT_TRUE(skip_resolved);

  // Without an aggregate the parameters reach the executor as they are.
  ASSERT_TRUE(execute_with_params(*engine, "MATCH (n) WHERE n.x > $min RETURN n", params));
  EXPECT_TRUE(has_parameter(*seen));
}

TEST(BoundStatementTest, AWriteThatChangedNothingPublishesNothing) {
  TempDir dir;
  auto engine = KnotWright::open_with_defaults(dir.path().string());
  ASSERT_TRUE(engine);
  ScopedStatementDriver driver([](const StatementRequest& request) -> Result<StatementOutcome> {
    EXPECT_TRUE(request.is_write);
    StatementOutcome outcome;
    // A summary with nothing counted and an empty log stand for a write that matched no node.
    outcome.summary = WriteSummary{};
    outcome.mutation_log = MutationLog{};
    return outcome;
  });
  const Uuid before = engine_generation(*engine);
  auto result = execute(*engine, "MATCH (n) SET n.x = 1");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(engine_generation(*engine), before);
  EXPECT_EQ(current_generation(dir.path()), before);
  EXPECT_TRUE(fs::exists(engine->graph_workspace_path / "topology" / "runtime_catalog.parquet"));
}

// The statement binds and is refused as it runs: its names never reach the engine's catalog.
TEST(BoundStatementTest, NamesBoundByAFailedStatementAreNotRegistered) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);
  // Runs without a driver: node_id is a reserved name, which is what gets the statement refused.
  ASSERT_FALSE(execute(*engine, "CREATE (n:Fresh {node_id: 1})"));
  EXPECT_FALSE((*engine->lock_runtime_catalog())->find_label("Fresh"));
}

TEST(BoundStatementTest, UnpinnedReadsSeeTheNewestGeneration) {
  TempDir dir;
  auto engine = KnotWright::open_with_defaults(dir.path().string());
  ASSERT_TRUE(engine);
  // Takes the first engine's generation as its own before the other engine publishes.
  auto pinned = KnotWright::open_project(dir.path(), engine->generation, true, WriteOptions{});
  ASSERT_TRUE(pinned);
  {
    ScopedStatementDriver driver(testing::marker_driver());
    auto other = KnotWright::open_with_defaults(dir.path().string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(execute(*other, "CREATE (n:A)"));
  }
  const Uuid newest = current_generation(dir.path());
  // A read looks up the project's current generation, while the engine's own record stays where it
  // was. The pinned engine keeps to the one it was opened with.
  EXPECT_EQ(engine->resolve_read_generation()->generation_uuid, newest);
  EXPECT_NE(engine_generation(*engine), newest);
  EXPECT_EQ(pinned->resolve_read_generation()->generation_uuid, engine->generation.generation_uuid);
}

}  // namespace
}  // namespace kw::api::write_path_test
