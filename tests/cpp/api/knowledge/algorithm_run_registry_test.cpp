/*
 * Tests the registry of recorded algorithm runs from start to terminal event. A start publishes a
 * new generation holding the run, its start event and provenance, and hands back a lease; a
 * terminal call adds the closing event in a further generation. Around that path the tests check
 * repeated and conflicting requests, a clock that steps back, engines behind the project, starts
 * that race, and the paged reads. Most compare the current generation before and after a call, to
 * tell whether it published anything.
 */
#include "api/knowledge/algorithm_run_registry.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "api/knowledge/knowledge_reads.h"
#include "api/engine/capabilities.h"
#include "api/engine/engine_test_util.h"
#include "invocation/page_tokens.h"
#include "knowledge/runs/algorithm_runs.h"
#include "knowledge/knowledge_participants.h"
#include "provenance/provenance_participants.h"

namespace kw::api::algorithm_run_registry_test {
namespace {

namespace fs = std::filesystem;
using knowledge::AlgorithmRunState;
using testing::current_generation;
using testing::TempDir;

// Only the canonical bytes vary with the argument, so two descriptors built from different strings
// differ in nothing else. The rank family with algorithm 0 is recorded as "rank.pagerank".
invocation::InvocationDescriptor descriptor(std::string bytes = "descriptor-bytes") {
  invocation::InvocationDescriptor d;
  d.canonical_bytes.assign(bytes.begin(), bytes.end());
  d.projection_fingerprint.fill(0x5a);
  d.verb = AlgorithmFamily::kRank;
  d.algorithm = 0;
  return d;
}

// Each call makes a new operation UUID, so asking twice for the same run is a second operation and
// not a replay of the first.
RecordedInvocationRequest start_request(const Uuid& run, std::string bytes = "descriptor-bytes") {
  return {Uuid::new_v7(), run, std::nullopt, std::nullopt, descriptor(std::move(bytes))};
}

// An engine over a project with the knowledge and provenance capabilities.
struct RunProject {
  // Declared before the engine: open() needs the directory while the engine is being initialised,
  // and the engine must be destroyed before it.
  TempDir dir;
  KnotWright engine;

  RunProject() : engine(open()) {}
  // Runs while the engine member is still unconstructed, so it may use dir but must not touch
  // engine.
  KnotWright open() {
    auto e = KnotWright::open(dir.path().string(), {});
    EXPECT_TRUE(e) << e.error();
    for (const auto c : {ProjectCapability::kKnowledge, ProjectCapability::kProvenance}) {
      EXPECT_TRUE(enable_capability(*e, {c, 1, Uuid::new_v7(), std::nullopt}));
    }
    return std::move(*e);
  }
  fs::path root() const { return dir.path(); }
};

invocation::PageRequest page(uint32_t limit = 100, std::optional<std::string> after = {}) {
  invocation::PageRequest p;
  p.limit = limit;
  p.after = std::move(after);
  return p;
}

// Returns the states in the order the events are read, from a single page of at most 100 events.
std::vector<std::string> states_of(const KnotWright& engine, const Uuid& run) {
  auto batch = engine.algorithm_run_events(run, page());
  EXPECT_TRUE(batch) << batch.error();
  std::vector<std::string> out;
  if (!batch) return out;
  auto column = std::static_pointer_cast<arrow::StringArray>((*batch)->GetColumnByName("state"));
  for (int64_t i = 0; i < column->length(); ++i) out.emplace_back(column->GetView(i));
  return out;
}

// The token travels in the batch's schema metadata, not in a column. Missing metadata or a missing
// key both mean that there is no further page.
std::optional<std::string> next_token(const arrow::RecordBatch& batch) {
  const auto& metadata = batch.schema()->metadata();
  if (!metadata) return std::nullopt;
  auto value = metadata->Get(std::string(knowledge::kNextPageTokenKey));
  if (!value.ok()) return std::nullopt;
  return *value;
}

TEST(AlgorithmRunRegistryTest, StartIdentitiesAreCheckedBeforeAnyFileIsRead) {
  // No knowledge capability: only a request that passes the identity checks reaches it.
  TempDir dir;
  auto engine = KnotWright::open(dir.path().string(), {});
  ASSERT_TRUE(engine);
  // The last case captures this by reference, so it has to outlive the table of cases.
  auto v4 = Uuid::new_v4();
  struct Case {
    const char* name;
    std::function<void(RecordedInvocationRequest&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nil operation", [](auto& r) { r.operation_uuid = Uuid(); },
       "operation_uuid must not be nil"},
      {"nil actor", [](auto& r) { r.actor_uuid = Uuid(); }, "actor_uuid must not be nil"},
      {"nil run", [](auto& r) { r.run_uuid = Uuid(); }, "run_uuid must not be nil"},
      {"version-4 run", [&](auto& r) { r.run_uuid = v4; }, "run_uuid must be UUIDv7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils one field of a fresh, otherwise valid request, so the error can only come
    // from that field.
    auto request = start_request(Uuid::new_v7());
    c.edit(request);
    auto started = start_algorithm_run(*engine, request);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.error);
    EXPECT_EQ(started.error().code(), "KW_VALIDATION");
  }
}

// Follows one run through start, completion and a late second ending, comparing generations at
// each step.
TEST(AlgorithmRunRegistryTest, LifecyclePublishesOneGenerationPerStep) {
  RunProject p;
  const Uuid run = Uuid::new_v7();
  const auto request = start_request(run);
  const Uuid before = current_generation(p.root());
  {
    // The lease is dropped at the end of this block, yet the run stays open: an unowned run is
    // closed when an engine opens the project, and none does so in this test.
    auto lease = start_algorithm_run(p.engine, request);
    ASSERT_TRUE(lease) << lease.error();
  }
  const Uuid started = current_generation(p.root());
  EXPECT_NE(started, before);
  // The engine that published the start has itself moved on to the new generation.
  EXPECT_EQ(testing::engine_generation(p.engine), started);
  EXPECT_EQ(states_of(p.engine, run), std::vector<std::string>{"started"});

  auto row = p.engine.algorithm_run(run, nullptr);
  ASSERT_TRUE(row) << row.error();
  ASSERT_EQ((*row)->num_rows(), 1);
  // The second argument makes the comparison cover schema metadata too, not just fields and types.
  EXPECT_TRUE((*row)->schema()->Equals(*knowledge::algorithm_run_schema(), true));
  EXPECT_EQ(std::static_pointer_cast<arrow::StringArray>((*row)->column(1))->GetView(0),
            "rank.pagerank");
  EXPECT_EQ(std::static_pointer_cast<arrow::BinaryArray>((*row)->column(4))->GetView(0),
            "descriptor-bytes");

  // The start event carries the operation UUID; its provenance names the run.
  auto events = p.engine.algorithm_run_events(run, page());
  ASSERT_TRUE(events);
  auto event_uuids =
      std::static_pointer_cast<arrow::FixedSizeBinaryArray>((*events)->column(0));
  // The UUID is stored as 16 raw bytes in the first column.
  EXPECT_EQ(*Uuid::from_bytes({event_uuids->GetValue(0), 16}), request.operation_uuid);
  auto generation = storage::resolve_current_generation(p.root());
  auto provenance = provenance::load_provenance_participants(*generation);
  ASSERT_TRUE(provenance);
  EXPECT_TRUE(std::any_of(provenance->lineage.begin(), provenance->lineage.end(),
                          [&](const auto& l) { return l.subject_uuid == run; }));

  Sha256Digest fingerprint{};
  fingerprint.fill(3);
  ASSERT_TRUE(record_algorithm_run_terminal(p.engine, run, AlgorithmRunState::kCompleted,
                                            fingerprint, std::nullopt, std::nullopt));
  const Uuid completed = current_generation(p.root());
  EXPECT_NE(completed, started);
  // A later terminal event changes nothing: the first one stays.
  ASSERT_TRUE(record_algorithm_run_terminal(p.engine, run, AlgorithmRunState::kFailed,
                                            std::nullopt, std::string("KW_EXECUTION"),
                                            std::nullopt));
  // The late call reports success but publishes nothing, so a caller may repeat an ending without
  // checking first.
  EXPECT_EQ(current_generation(p.root()), completed);
  EXPECT_EQ(states_of(p.engine, run), (std::vector<std::string>{"started", "completed"}));

  // Unlike a repeated ending, an ending for a run that was never started is an error.
  auto unknown = record_algorithm_run_terminal(p.engine, Uuid::new_v7(),
                                               AlgorithmRunState::kCancelled, std::nullopt,
                                               std::string("KW_CANCELLED"), std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "algorithm run was not found");
  EXPECT_EQ(unknown.error().code(), "KW_NOT_FOUND");
}

// Starts a run, brings it to the case's state and asks for it again, once with the same descriptor
// and once with another. Both requests must fail without publishing.
TEST(AlgorithmRunRegistryTest, AKnownRunIsNeverStartedTwice) {
  struct Case {
    std::optional<AlgorithmRunState> terminal;
    std::optional<std::string> code;
    std::string message;
    std::string error_code;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt,
       "recorded algorithm run is already started and will not be dispatched twice",
       "KW_EXECUTION"},
      {AlgorithmRunState::kCompleted, std::nullopt,
       "completed algorithm result rows were not retained", "KW_RESULT_NOT_RETAINED"},
      {AlgorithmRunState::kCancelled, std::string("KW_CANCELLED"),
       "recorded algorithm run already terminated with cancelled (KW_CANCELLED)",
       "KW_EXECUTION"},
      {AlgorithmRunState::kInterrupted, std::string("KW_INTERRUPTED"),
       "recorded algorithm run already terminated with interrupted (KW_INTERRUPTED)",
       "KW_EXECUTION"},
  };
  // One project serves all cases, since each works on a run UUID of its own.
  RunProject p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Uuid run = Uuid::new_v7();
    ASSERT_TRUE(start_algorithm_run(p.engine, start_request(run)));
    // Without a terminal state the run is left at started, the first case.
    if (c.terminal) {
      std::optional<Sha256Digest> fingerprint;
      // A completed ending is recorded with a fingerprint and no code; the other endings here have
      // a code and no fingerprint.
      if (*c.terminal == AlgorithmRunState::kCompleted) fingerprint.emplace();
      ASSERT_TRUE(record_algorithm_run_terminal(p.engine, run, *c.terminal, fingerprint, c.code,
                                                std::nullopt));
    }
    const Uuid before = current_generation(p.root());
    auto again = start_algorithm_run(p.engine, start_request(run));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.message);
    EXPECT_EQ(again.error().code(), c.error_code);
    // The descriptor is compared before the run's state matters: whether the run is open,
    // completed or cancelled, the answer is the same conflict.
    auto other = start_algorithm_run(p.engine, start_request(run, "other-descriptor"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "run UUID was reused for a different descriptor");
    EXPECT_EQ(other.error().code(), "KW_IDEMPOTENCY_CONFLICT");
    EXPECT_EQ(current_generation(p.root()), before);
  }
}

// The operation UUID becomes the UUID of the start event, so a second start using it collides on
// event_uuid even though its run is new.
TEST(AlgorithmRunRegistryTest, AnOperationUuidServesOneStartOnly) {
  RunProject p;
  auto first = start_request(Uuid::new_v7());
  ASSERT_TRUE(start_algorithm_run(p.engine, first));
  auto second = start_request(Uuid::new_v7());
  second.operation_uuid = first.operation_uuid;
  auto started = start_algorithm_run(p.engine, second);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "knowledge idempotency conflict: event_uuid");
  EXPECT_EQ(started.error().code(), "KW_IDEMPOTENCY_CONFLICT");
}

// Event times must rise within a run even when the clock does not.
TEST(AlgorithmRunRegistryTest, TerminalEventNeverPrecedesTheStart) {
  RunProject p;
  int64_t now = 5'000'000;
  {
    // The clock is locked only for this block, so the run calls below are made without holding it.
    auto clock = p.engine.lock_clock();
    ASSERT_TRUE(clock);
    auto fixed = std::make_shared<SystemClock>();
    // Reads now by reference, so assigning to the variable later moves the engine's clock.
    fixed->reading = [&now]() -> Result<int64_t> { return now; };
    **clock = fixed;
  }
  const Uuid run = Uuid::new_v7();
  ASSERT_TRUE(start_algorithm_run(p.engine, start_request(run)));
  now = 1'000;  // the clock stepped back
  ASSERT_TRUE(record_algorithm_run_terminal(p.engine, run, AlgorithmRunState::kFailed,
                                            std::nullopt, std::string("KW_EXECUTION"),
                                            std::nullopt));
  auto events = p.engine.algorithm_run_events(run, page());
  ASSERT_TRUE(events);
  auto recorded = std::static_pointer_cast<arrow::TimestampArray>((*events)->column(5));
  ASSERT_EQ(recorded->length(), 2);
  EXPECT_EQ(recorded->Value(0), 5'000'000);
  // The clock said 1'000, which is before the start at 5'000'000, so the ending is recorded at the
  // start plus one.
  EXPECT_EQ(recorded->Value(1), 5'000'001);
}

// An engine may publish only on top of the generation it has itself seen.
TEST(AlgorithmRunRegistryTest, AnEngineBehindTheProjectDoesNotPublish) {
  RunProject p;
  // Opened before the other engine's start, so it still stands on the older generation when its
  // own start is tried.
  auto behind = KnotWright::open(p.root().string(), {});
  ASSERT_TRUE(behind);
  ASSERT_TRUE(start_algorithm_run(p.engine, start_request(Uuid::new_v7())));
  const Uuid published = current_generation(p.root());
  auto started = start_algorithm_run(*behind, start_request(Uuid::new_v7()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "project generation changed before algorithm-run publication");
  EXPECT_EQ(started.error().code(), "KW_IDEMPOTENCY_CONFLICT");
  // The refused start leaves the other engine's generation in place.
  EXPECT_EQ(current_generation(p.root()), published);
}

// Holding the lease is what marks a run as alive; the project is opened once with the lease held
// and once without.
TEST(AlgorithmRunRegistryTest, ARunIsClosedAtOpenOnlyOnceItsLeaseIsGone) {
  RunProject p;
  const Uuid run = Uuid::new_v7();
  auto lease = start_algorithm_run(p.engine, start_request(run));
  ASSERT_TRUE(lease);
  // This engine is a temporary that closes at once; opening it is the whole step, and it must
  // leave the run alone.
  ASSERT_TRUE(KnotWright::open(p.root().string(), {}));
  EXPECT_EQ(states_of(p.engine, run), std::vector<std::string>{"started"});
  *lease = knowledge::AlgorithmRunLease{};
  auto reopened = KnotWright::open(p.root().string(), {});
  ASSERT_TRUE(reopened);
  // Read through the engine whose opening closed the run.
  EXPECT_EQ(states_of(*reopened, run), (std::vector<std::string>{"started", "interrupted"}));
}

// Several engines on one project start runs at the same moment. Some may be refused, but a start
// that reports success must be found in the committed tables.
TEST(AlgorithmRunRegistryTest, ConcurrentStartsLoseNoRun) {
  RunProject p;
  constexpr int kEngines = 4;
  std::vector<KnotWright> engines;
  for (int i = 0; i < kEngines; ++i) {
    auto e = KnotWright::open(p.root().string(), {});
    ASSERT_TRUE(e);
    engines.push_back(std::move(*e));
  }
  // Sized before the threads begin, so each thread writes only its own element and no lock is
  // needed.
  std::vector<Uuid> runs(kEngines);
  std::vector<std::optional<KwError>> errors(kEngines);
  {
    // The jthreads join when this block ends, so runs and errors are read only after every thread
    // has finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kEngines; ++i) {
      threads.emplace_back([&, i] {
        runs[i] = Uuid::new_v7();
        auto started = start_algorithm_run(engines[i], start_request(runs[i]));
        if (!started) errors[i] = started.error();
      });
    }
  }
  std::vector<Uuid> expected;
  for (int i = 0; i < kEngines; ++i) {
    if (errors[i]) {
      // The loser meets the project's writer lock or the moved generation.
      const auto code = errors[i]->code();
      EXPECT_TRUE(code == "KW_IDEMPOTENCY_CONFLICT" || code == "KW_WRITER_BUSY") << *errors[i];
    } else {
      expected.push_back(runs[i]);
    }
  }
  // How many starts win depends on timing, but they must not all defeat one another.
  EXPECT_FALSE(expected.empty());
  // Every start that reported success is in the committed set, none other.
  auto current = storage::resolve_current_generation(p.root());
  ASSERT_TRUE(current);
  auto set = knowledge::load_algorithm_run_participants(*current);
  ASSERT_TRUE(set) << set.error();
  std::vector<Uuid> committed;
  for (const auto& run : set->runs) committed.push_back(run.run_uuid);
  // Commit order is not known, so both lists are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  std::sort(committed.begin(), committed.end());
  EXPECT_EQ(committed, expected);
}

// Publishes `count` runs in one step, as many starts would have left them.
void publish_many_runs(RunProject& p, size_t count, std::string_view algorithm) {
  auto base = storage::resolve_current_generation(p.root());
  ASSERT_TRUE(base);
  std::vector<knowledge::AlgorithmRunRecord> runs;
  std::vector<knowledge::AlgorithmRunEvent> events;
  std::vector<RunStepRecords> steps;
  for (size_t i = 0; i < count; ++i) {
    const Uuid run = Uuid::new_v7();
    // Serves as the UUID of the start event, as it does in a real start.
    const Uuid operation = Uuid::new_v7();
    // Start times rise by one with each run: 1000, 1001 and so on.
    const auto at = static_cast<int64_t>(1000 + i);
    // Builds the provenance of the step first, because the run and its start event both refer to
    // the provenance UUID in it.
    auto step = run_step_records(operation, std::nullopt, at, run);
    ASSERT_TRUE(step);
    runs.push_back({run, std::string(algorithm), 1, 1, "d", Sha256Digest{},
                    step->event.provenance_uuid, at, 1});
    events.push_back({operation, run, AlgorithmRunState::kStarted, std::nullopt, std::nullopt,
                      at, step->event.provenance_uuid, 1});
    // Moved only now, after the two records above have read from it.
    steps.push_back(std::move(*step));
  }
  auto set = knowledge::validate_algorithm_runs(std::move(runs), std::move(events));
  ASSERT_TRUE(set);
  // Joins the new steps to the provenance already in the base generation, so the runs and their
  // provenance are published together.
  auto provenance = merge_run_step_provenance(*base, std::move(steps));
  ASSERT_TRUE(provenance) << provenance.error();
  ASSERT_TRUE(publish_algorithm_run_registry(p.engine, *base, Uuid::new_v7(), *set, *provenance,
                                             "start"));
}

// Walks 250 runs page by page, then tries a filter and a token that has gone stale.
TEST(AlgorithmRunRegistryTest, RunsArePagedWithGenerationBoundTokens) {
  RunProject p;
  {
    auto empty = p.engine.list_algorithm_runs(std::nullopt, page());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ((*empty)->num_rows(), 0);
    // An empty list still has the full set of columns, so readers need no special case for it.
    EXPECT_EQ((*empty)->num_columns(), 9);
    EXPECT_FALSE(next_token(**empty));
  }
  publish_many_runs(p, 250, "rank.pagerank");
  const Uuid generation = current_generation(p.root());
  std::vector<int64_t> sizes;
  std::vector<std::optional<std::string>> tokens;
  std::optional<std::string> after;
  // Stops when a page brings no token; the limit of five pages keeps a token that never ends from
  // hanging the test.
  do {
    auto batch = p.engine.list_algorithm_runs(std::nullopt, page(100, after));
    ASSERT_TRUE(batch) << batch.error();
    sizes.push_back((*batch)->num_rows());
    after = next_token(**batch);
    tokens.push_back(after);
  } while (after && sizes.size() < 5);
  // At 100 rows a page, 250 runs give two full pages and a last one of 50.
  EXPECT_EQ(sizes, (std::vector<int64_t>{100, 100, 50}));
  // A token names the generation it was taken on and the number of rows already passed, so the
  // first ends in 100 and the second in 200.
  const std::string prefix = "kw-page-v1:" + generation.to_string() + ":";
  EXPECT_EQ(tokens[0], prefix + "100");
  EXPECT_EQ(tokens[1], prefix + "200");
  EXPECT_FALSE(tokens[2]);

  struct Case {
    const char* algorithm;
    int64_t rows;
  };
  for (const auto& c : {Case{"pagerank", 100}, Case{"betweenness", 0}}) {
    SCOPED_TRACE(c.algorithm);
    auto id = parse_algorithm(AlgorithmFamily::kRank, c.algorithm);
    ASSERT_TRUE(id);
    // All 250 runs are pagerank, so that filter fills one page of 100, while betweenness matches
    // none and gives an empty batch, not an error.
    auto filtered = p.engine.list_algorithm_runs(*id, page());
    ASSERT_TRUE(filtered) << filtered.error();
    EXPECT_EQ((*filtered)->num_rows(), c.rows);
  }

  // A token taken before another write does not continue on the newer generation.
  ASSERT_TRUE(start_algorithm_run(p.engine, start_request(Uuid::new_v7())));
  // This token was valid until the start above moved the project to a new generation.
  auto stale = p.engine.list_algorithm_runs(std::nullopt, page(100, tokens[0]));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "page token belongs to a different generation");
}

TEST(AlgorithmRunRegistryTest, ReadsRefuseBadArguments) {
  RunProject p;
  // Cancelled before any read, so a call given this token must stop without looking for the run.
  CancellationToken cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    std::function<Result<std::shared_ptr<arrow::RecordBatch>>()> read;
    std::string error;
  };
  // The first two cases share the cancelled token and fix the order of checks: a nil run is
  // reported as such even though the operation is cancelled.
  const std::vector<Case> cases = {
      {"nil run", [&] { return p.engine.algorithm_run(Uuid(), &cancelled); },
       "run_uuid must not be nil"},
      {"cancelled", [&] { return p.engine.algorithm_run(Uuid::new_v7(), &cancelled); },
       "operation was cancelled"},
      {"unknown run", [&] { return p.engine.algorithm_run(Uuid::new_v7(), nullptr); },
       "algorithm run was not found"},
      {"events of an unknown run",
       [&] { return p.engine.algorithm_run_events(Uuid::new_v7(), page()); },
       "algorithm run was not found"},
      {"limit zero", [&] { return p.engine.list_algorithm_runs(std::nullopt, page(0)); },
       "page limit must be in 1..=10000"},
      {"bad token",
       [&] { return p.engine.list_algorithm_runs(std::nullopt, page(10, "kw-page-v1:x:1")); },
       "invalid page token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reads are stored as functions so that each runs here, under its own trace.
    auto result = c.read();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kw::api::algorithm_run_registry_test
