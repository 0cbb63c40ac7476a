/*
 * Checks what opening an engine does with algorithm runs that were started but never ended. The
 * helpers write run tables straight into a project, and an owner function then holds the lease of
 * one run, either in this process or in a forked child. Opening must record an interrupted event
 * for a run whose lease nobody holds and leave a leased one alone until its owner ends. Results
 * are read back from the committed generation, not through the engine.
 */
#include "api/knowledge/algorithm_run_reconcile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <variant>

#include "api/engine/capabilities.h"
#include "api/engine/engine_test_util.h"
#include "api/knowledge/algorithm_run_publication_util.h"
#include "api/write/graph_publication.h"
#include "knowledge/runs/algorithm_runs.h"
#include "provenance/provenance_participants.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication.h"

namespace kw::api::algorithm_run_reconcile_test {
namespace {

namespace fs = std::filesystem;
using knowledge::AlgorithmRunLease;
using testing::current_generation;
using testing::TempDir;

// A run to be written into the tables, with its events given as state names in the order they are
// recorded.
struct RecordedRun {
  Uuid uuid;
  std::vector<std::string> states;  // "started" first
};

// Publishes the runs as the current generation's run tables, as a process that started them
// would have left them; `events_too` false leaves the events table out.
void publish_runs(const fs::path& root, const std::vector<RecordedRun>& runs,
                  bool events_too = true) {
  // Every run and event gets this one time, so the test can predict the time of the event that
  // reconciling adds.
  const int64_t started_at = 1'700'000'000'000'000;
  std::vector<knowledge::AlgorithmRunRecord> records;
  std::vector<knowledge::AlgorithmRunEvent> events;
  for (const auto& run : runs) {
    // The run and all its events share one provenance UUID.
    const Uuid provenance = Uuid::new_v7();
    records.push_back({run.uuid, "rank.pagerank", 1, 1, "descriptor", Sha256Digest{},
                       provenance, started_at, 1});
    for (const auto& text : run.states) {
      const auto state = *knowledge::parse_algorithm_run_state(text);
      knowledge::AlgorithmRunEvent e{Uuid::new_v7(), run.uuid, state, std::nullopt,
                                     std::nullopt, started_at, provenance, 1};
      // A completed event carries a result fingerprint and a failed one an error code; a started
      // event has neither.
      if (state == knowledge::AlgorithmRunState::kCompleted) e.result_fingerprint.emplace();
      if (state == knowledge::AlgorithmRunState::kFailed) e.error_code = "KW_EXECUTION";
      events.push_back(std::move(e));
    }
  }
  testing::publish_algorithm_runs(root, std::move(records), std::move(events), events_too);
}

// The engine is local and closes on return, so the tables published afterwards are written with
// this engine gone.
void enable_run_capabilities(const fs::path& root) {
  auto engine = KnotWright::open(root.string(), {});
  ASSERT_TRUE(engine) << engine.error();
  for (const auto capability : {ProjectCapability::kKnowledge, ProjectCapability::kProvenance}) {
    ASSERT_TRUE(enable_capability(*engine, {capability, 1, Uuid::new_v7(), std::nullopt}));
  }
}

// Resolves the current generation afresh on each call, so it sees what the last open committed. A
// load error is reported and yields an empty set.
knowledge::AlgorithmRunSet committed_runs(const fs::path& root) {
  auto current = storage::resolve_current_generation(root);
  EXPECT_TRUE(current) << current.error();
  auto set = knowledge::load_algorithm_run_participants(*current);
  EXPECT_TRUE(set) << set.error();
  return set ? *set : knowledge::AlgorithmRunSet{};
}

std::vector<Uuid> open_run_uuids(const fs::path& root) {
  std::vector<Uuid> out;
  for (const auto& run : knowledge::open_algorithm_runs(committed_runs(root))) {
    out.push_back(run.run_uuid);
  }
  return out;
}

size_t provenance_events(const fs::path& root) {
  auto current = storage::resolve_current_generation(root);
  auto set = provenance::load_provenance_participants(*current);
  EXPECT_TRUE(set) << set.error();
  return set ? set->events.size() : 0;
}

// Who keeps a run alive: another engine of this process, or another process. The returned
// function ends the owner; calling it again does nothing.
using Owner = std::function<std::function<void()>(const fs::path&, const Uuid&)>;

// The lease sits behind a shared pointer, so copies of the returned function act on the same
// lease. Assigning an empty lease gives it up, and doing so twice is harmless.
std::function<void()> owner_in_this_process(const fs::path& root, const Uuid& run) {
  auto lease = std::make_shared<AlgorithmRunLease>();
  auto acquired = AlgorithmRunLease::acquire(root, run);
  EXPECT_TRUE(acquired) << acquired.error();
  if (acquired) *lease = std::move(*acquired);
  return [lease] { *lease = AlgorithmRunLease{}; };
}

// The child takes the lease and then sleeps until it is killed, so the lease ends with the process
// and not through an orderly release.
std::function<void()> owner_in_another_process(const fs::path& root, const Uuid& run) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lease = AlgorithmRunLease::acquire(root, run);
    const char byte = lease ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    while (true) ::pause();
  }
  char byte = 0;
  // Blocks until the child has tried for the lease; without this wait the engine could open before
  // the run has an owner.
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, '1');
  ::close(ready[0]);
  ::close(ready[1]);
  auto child = std::make_shared<pid_t>(pid);
  return [child] {
    // Zero means the child was already ended and -1 that the fork failed. Passing either to kill
    // would signal a whole group of processes instead of one.
    if (*child <= 0) return;
    ::kill(*child, SIGKILL);
    // Waiting makes sure the child has really exited, and its lease with it, before the caller
    // opens the project again.
    int status = 0;
    ::waitpid(*child, &status, 0);
    *child = 0;
  };
}

TEST(AlgorithmRunReconcileTest, OpeningClosesOnlyRunsWhoseOwnerIsGone) {
  struct Case {
    const char* name;
    Owner owner;
  };
  const std::vector<Case> cases = {{"engine in this process", owner_in_this_process},
                                   {"another process", owner_in_another_process}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.path();
    enable_run_capabilities(root);
    {
      // No runs yet: opening publishes nothing.
      const Uuid before = current_generation(root);
      ASSERT_TRUE(KnotWright::open(root.string(), {}));
      EXPECT_EQ(current_generation(root), before);
    }
    // Two runs are open and two have ended; of the open ones only live will have an owner.
    const RecordedRun orphan{Uuid::new_v7(), {"started"}};
    const RecordedRun live{Uuid::new_v7(), {"started"}};
    const RecordedRun done{Uuid::new_v7(), {"started", "completed"}};
    const RecordedRun failed{Uuid::new_v7(), {"started", "failed"}};
    publish_runs(root, {orphan, live, done, failed});
    const size_t provenance_before = provenance_events(root);

    const auto end_owner = c.owner(root, live.uuid);
    // A failed ASSERT returns early, and without this guard the child would stay asleep. On the
    // normal path the owner is already ended and the second call does nothing.
    struct EndOnExit {
      std::function<void()> end;
      ~EndOnExit() { end(); }
    } guard{end_owner};
    const Uuid before = current_generation(root);
    auto engine = KnotWright::open(root.string(), {});
    ASSERT_TRUE(engine) << engine.error();
    const Uuid reconciled = current_generation(root);
    EXPECT_NE(reconciled, before);
    EXPECT_EQ(testing::engine_generation(*engine), reconciled);
    EXPECT_EQ(open_run_uuids(root), std::vector<Uuid>{live.uuid});
    // Only the orphan's closing adds a provenance event.
    EXPECT_EQ(provenance_events(root), provenance_before + 1);
    const auto set = committed_runs(root);
    // The runs were published with 1 + 1 + 2 + 2 = 6 events, and the interruption of the orphan
    // makes the seventh.
    ASSERT_EQ(set.events.size(), 7u);
    EXPECT_EQ(set.events.back().run_uuid, orphan.uuid);
    EXPECT_EQ(set.events.back().state, knowledge::AlgorithmRunState::kInterrupted);
    // One past the recorded start, not the time at which the project was opened.
    EXPECT_EQ(set.events.back().recorded_at, 1'700'000'000'000'001);
    EXPECT_EQ(set.events.back().error_code, "KW_INTERRUPTED");
    // The event UUID is derived from the run, the state and the error code, so it can be computed
    // again here.
    EXPECT_EQ(set.events.back().event_uuid,
              knowledge::algorithm_run_terminal_event_uuid(
                  orphan.uuid, knowledge::AlgorithmRunState::kInterrupted, std::nullopt,
                  std::string("KW_INTERRUPTED")));

    // While the owner lives, opening again changes nothing.
    ASSERT_TRUE(KnotWright::open(root.string(), {}));
    EXPECT_EQ(current_generation(root), reconciled);

    // Its owner gone, the run is closed too.
    end_owner();
    ASSERT_TRUE(KnotWright::open(root.string(), {}));
    EXPECT_NE(current_generation(root), reconciled);
    EXPECT_TRUE(open_run_uuids(root).empty());
    // One event for the orphan at the first open and one for the formerly live run now.
    EXPECT_EQ(provenance_events(root), provenance_before + 2);
  }
}

TEST(AlgorithmRunReconcileTest, AnIncompleteRunSetFailsTheOpen) {
  TempDir dir;
  enable_run_capabilities(dir.path());
  // With the events table absent the run's state cannot be known, so opening fails instead of
  // guessing that the run is open.
  publish_runs(dir.path(), {{Uuid::new_v7(), {"started"}}}, /*events_too=*/false);
  auto engine = KnotWright::open(dir.path().string(), {});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), "algorithm-run participant set is incomplete");
}

}  // namespace
}  // namespace kw::api::algorithm_run_reconcile_test
