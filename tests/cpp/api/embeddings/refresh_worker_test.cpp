/*
 * Runs the background refresh of embedding spaces against a fake binding. A write that changes
 * what a bound space embeds queues its lineage; a worker thread waits out the debounce, calls the
 * binding's refresh, counts the result and ends when nothing is left. FakeSpace is shared by the
 * test thread and the worker, hence its atomics, mutex and condition variable. Tests that need a
 * worker start from open_fixture, write, and then poll the scheduler's counters until the worker
 * is idle. The last test covers just the registry of bindings.
 */
#include "api/embeddings/refresh_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/embeddings/embedding_publication.h"
#include "api/embeddings/embedding_spaces.h"
#include "api/embeddings/refresh_notice.h"
#include "api/embeddings/refresh_policy.h"
#include "api/engine/engine.h"
#include "api/query/statement_entry.h"
#include "storage/embeddings/embedding_source.h"

namespace kw::api::refresh_worker_test {
namespace {

using namespace std::chrono_literals;

// What the fake space embeds is the count the test says it is, so a test decides which writes
// touch it; its refresh can be held until the job is cancelled.
struct FakeSpace {
  // Starts at the two rows that open_fixture publishes, so the space is fresh until a test raises
  // the count.
  std::atomic<uint64_t> embedded{2};
  // Counts refreshes that got past the hold, failed ones included; a cancelled one returns earlier
  // and is not counted.
  std::atomic<int> refreshes{0};
  // Set it before the write that queues the job, or the job may run through before the test can
  // act.
  std::atomic<bool> hold{false};
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> fail_refresh{false};
  std::mutex lock;
  std::condition_variable changed;
  // Guarded by the mutex, unlike the atomics. It is never set back, so waiting on it tells only
  // that the first job has begun.
  bool started = false;
};

class FakeBinding final : public RefreshBinding {
 public:
  FakeBinding(Sha256Digest key, std::shared_ptr<FakeSpace> space)
      : key_(key), space_(std::move(space)) {}
  const Sha256Digest& refresh_lineage_key() const override { return key_; }
  const std::string& refresh_space_name() const override { return name_; }
  // The digests are those of the published manifest, so they match whatever was written, and the
  // embedded count alone decides whether the space looks stale. After one relevant write that
  // count is 3 against 2 published vectors; after a write to another label it is still 2.
  Result<storage::EmbeddingCurrentSource> refresh_source(const KnotWright& engine) const override {
    KW_ASSIGN_OR_RETURN(auto space, resolve_embedding_space(engine, name_));
    const auto& m = space.lineage.active->manifest;
    auto generation = storage::current_search_generation(engine.graph_workspace_path);
    if (!generation) return fail(storage::search_storage_error_to_api(generation.error()));
    return storage::embedding_current_source(*generation, m.label_membership_digest,
                                             m.dependency_input_digest, space_->embedded.load());
  }
  Status refresh_space(const KnotWright& /*engine*/) const override {
    {
      // Set under the lock, so a test that has just checked the flag and is about to sleep cannot
      // miss the change.
      const std::lock_guard guard(space_->lock);
      space_->started = true;
    }
    // Called after the guard is gone, so the woken test thread finds the mutex free.
    space_->changed.notify_all();
    while (space_->hold.load()) {
      // Cancellation is cooperative: a held job ends early only because it asks on each round,
      // about once a millisecond. Without this check, a shutdown that joins the thread would wait
      // for as long as the hold lasts.
      if (CallCancellationScope::requested()) {
        space_->saw_cancel = true;
        return fail(call_cancelled_error());
      }
      std::this_thread::sleep_for(1ms);
    }
    ++space_->refreshes;
    if (space_->fail_refresh) return fail(KwError::provider("transport", "openrouter", "m"));
    return {};
  }

 private:
  Sha256Digest key_;
  std::string name_ = "docs";
  std::shared_ptr<FakeSpace> space_;
};

struct Fixture {
  KnotWright engine;
  // Held here as well as by the binding, so a test can still read the counters when the engine is
  // gone.
  std::shared_ptr<FakeSpace> space = std::make_shared<FakeSpace>();
  Sha256Digest key{};
};

NodeSelector doc_titled(std::string title) {
  return NodePropertySelector{"Doc", "title", ir::LiteralValue::Str{std::move(title)}};
}

// Gives an engine with two Doc nodes, their vectors published as docs, a project policy with the
// wanted debounce and a fake binding for the published lineage. It uses EXPECT throughout because
// ASSERT cannot be used in a function that returns a value.
Fixture open_fixture(uint64_t debounce_millis = 20) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  EXPECT_TRUE(engine) << engine.error().to_string();
  EXPECT_TRUE(execute(*engine, "CREATE (:Doc {title: 'a'}), (:Doc {title: 'b'})"));
  CallerEmbeddingRequest request;
  request.name = "docs";
  request.dimensions = 2;
  request.source_projection = JsonValue::object({{"by", "test"}});
  request.rows = {{doc_titled("a"), {1.0f, 0.0f}}, {doc_titled("b"), {0.0f, 1.0f}}};
  auto published = publish_caller_embeddings(*engine, request);
  EXPECT_TRUE(published) << published.error().to_string();
  // Set while nothing is queued, since the engine refuses a policy change once there is work.
  auto policy = set_embedding_refresh_project_policy(*engine, {true, debounce_millis, 1});
  EXPECT_TRUE(policy) << policy.error().to_string();
  Fixture f{std::move(*engine)};
  // The fake binding has to carry the key of the lineage that docs names, or its refresh would not
  // belong to the published space.
  f.key = *parse_digest_hex(published->compatibility_id);
  EXPECT_EQ(published->active->vector_count, 2u);
  EXPECT_TRUE(register_provider_refresh_binding(f.engine,
                                                std::make_shared<FakeBinding>(f.key, f.space)));
  return f;
}

// A write the space embeds: one more document.
void relevant_write(Fixture& f) {
  // The count goes up before the write because the write's notice reads it through refresh_source.
  // Raised afterwards, the write could look irrelevant and queue nothing.
  f.space->embedded += 1;
  ASSERT_TRUE(execute(f.engine, "CREATE (:Doc {title: 'c'})"));
}

// A report that fails is a test failure and yields an empty one, so a polling caller runs to its
// time limit instead of reading an error as a value.
RefreshWorkerReport worker(const Fixture& f) {
  auto report = inspect_embedding_refresh(f.engine, "docs");
  EXPECT_TRUE(report) << report.error().to_string();
  return report ? report->worker : RefreshWorkerReport{};
}

// The counters alone, for a space whose binding is gone (its freshness cannot be recomputed).
RefreshWorkerReport counters(const Fixture& f) {
  // The worker raises these counters from its own thread, so they are read under the scheduler's
  // lock.
  auto [s, poisoned] = f.engine.embedding_refresh->lock_mutex();
  RefreshWorkerReport report;
  report.succeeded = s->succeeded;
  report.failed = s->failed;
  report.cancelled = s->cancelled;
  return report;
}

// Tests the condition before it sleeps, so one that already holds costs no time. The long bound is
// reached only when something is wrong.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// True before a worker starts as well as after it has ended, so the waits below pair it with a
// counter.
bool idle(const Fixture& f) { return !f.engine.refresh_worker_active->load(); }

TEST(RefreshWorkerTest, WritesWithinTheDebounceMakeOneJobAfterTheLast) {
  // Wide enough that two writes on a loaded machine still land within it.
  Fixture f = open_fixture(500);
  relevant_write(f);
  std::this_thread::sleep_for(1ms);
  // Taken before the second write, so the notice of that write cannot be older. If the debounce
  // restarts there, the job begins at least 500 ms after this point; counted from the first write,
  // it could begin earlier.
  const auto second = std::chrono::steady_clock::now();
  relevant_write(f);
  EXPECT_TRUE(worker(f).selected_lineage_queued);
  {
    // The predicate also covers a job that began before this wait did.
    std::unique_lock guard(f.space->lock);
    ASSERT_TRUE(f.space->changed.wait_for(guard, 5s, [&] { return f.space->started; }));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - second, 500ms);
  ASSERT_TRUE(wait_for([&] { return idle(f) && worker(f).succeeded == 1; }));
  const RefreshWorkerReport after = worker(f);
  // Two writes made one job: the second notice was folded into the entry that the first had
  // queued.
  EXPECT_EQ(after.coalesced_notices, 1u);
  EXPECT_EQ(after.queued_lineages, 0u);
  EXPECT_EQ(f.space->refreshes.load(), 1);

  // The ended worker leaves nothing behind: the next write starts a new one.
  relevant_write(f);
  ASSERT_TRUE(wait_for([&] { return idle(f) && worker(f).succeeded == 2; }));
}

TEST(RefreshWorkerTest, WritesThatQueueNothing) {
  struct Case {
    const char* name;
    bool relevant;
    std::optional<bool> space_proactive;
  };
  const Case cases[] = {
      {"a write the space does not embed", false, std::nullopt},
      {"a space that is not proactive", true, false},
  };
  for (const auto& c : cases) {
    Fixture f = open_fixture();
    if (c.space_proactive) {
      // Turns proactive refresh off for this space while the project's policy keeps it on, so the
      // space's own setting has to win.
      ASSERT_TRUE(set_embedding_refresh_space_policy(f.engine, "docs",
                                                     {false, c.space_proactive, std::nullopt}));
    }
    if (c.relevant) {
      relevant_write(f);
    } else {
      ASSERT_TRUE(execute(f.engine, "CREATE (:Other {title: 'x'})"));
    }
    EXPECT_TRUE(idle(f)) << c.name;
    const auto report = inspect_embedding_refresh(f.engine, "docs");
    ASSERT_TRUE(report) << c.name << ": " << report.error().to_string();
    EXPECT_EQ(report->worker.queued_lineages, 0u) << c.name;
    // Twice the debounce of 20 ms, so a job queued by mistake would have had time to run.
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(f.space->refreshes.load(), 0) << c.name;
    // The change is on record even where nothing refreshes it.
    ASSERT_TRUE(report->freshness) << c.name;
    // The relevant write leaves 3 embedded against 2 published, which is not fresh; the write to
    // the other label leaves 2 against 2.
    EXPECT_EQ(report->freshness->state != "fresh", c.relevant) << c.name;
  }
}

TEST(RefreshWorkerTest, JobOutcomes) {
  struct Case {
    const char* name;
    bool fail_refresh;
    bool unbound;
    uint64_t succeeded, failed;
  };
  const Case cases[] = {
      {"refreshed", false, false, 1, 0},
      {"provider failure", true, false, 0, 1},
      {"no binding for the lineage", false, true, 0, 1},
  };
  for (const auto& c : cases) {
    // The bindings go after the write: the debounce holds the job until they are gone, also
    // on a loaded machine.
    Fixture f = open_fixture(c.unbound ? 500 : 20);
    f.space->fail_refresh = c.fail_refresh;
    relevant_write(f);
    if (c.unbound) {
      // The lock is released at the end of this block. Held any longer, it could keep the worker
      // from looking up its binding.
      auto [bindings, poisoned] = f.engine.refresh_providers->lock_mutex();
      bindings->clear();
    }
    // Waits for either result, so a job that ends the wrong way shows in the counts below and not
    // as a timeout.
    ASSERT_TRUE(wait_for([&] {
      const auto w = counters(f);
      return idle(f) && w.succeeded + w.failed == 1;
    })) << c.name;
    const RefreshWorkerReport w = counters(f);
    EXPECT_EQ(w.succeeded, c.succeeded) << c.name;
    EXPECT_EQ(w.failed, c.failed) << c.name;
    EXPECT_EQ(w.cancelled, 0u) << c.name;
  }
}

TEST(RefreshWorkerTest, AWriteDuringAJobRefreshesAgainAfterIt) {
  Fixture f = open_fixture();
  f.space->hold = true;
  relevant_write(f);
  {
    std::unique_lock guard(f.space->lock);
    ASSERT_TRUE(f.space->changed.wait_for(guard, 5s, [&] { return f.space->started; }));
  }
  // The running job may have read its source before this write, so the lineage is queued a second
  // time beside the job in flight. Once the hold is lifted both jobs run, which gives two
  // refreshes.
  relevant_write(f);
  const RefreshWorkerReport running = worker(f);
  EXPECT_TRUE(running.selected_lineage_in_flight);
  EXPECT_TRUE(running.selected_lineage_queued);
  // The fixture sets a policy like this one without trouble; here the running and the queued job
  // are what makes the engine refuse it.
  auto refused = set_embedding_refresh_project_policy(f.engine, {true, 30, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "embedding refresh policy cannot change while this process has queued or active work");
  f.space->hold = false;
  ASSERT_TRUE(wait_for([&] { return idle(f) && worker(f).succeeded == 2; }));
  EXPECT_EQ(f.space->refreshes.load(), 2);
}

// Closing or dropping the engine while a job waits on the provider cancels the job and joins
// the thread before anything of the engine goes.
TEST(RefreshWorkerTest, ShutdownCancelsTheRunningJobAndJoins) {
  for (const bool drop : {false, true}) {
    Fixture f = open_fixture();
    f.space->hold = true;
    relevant_write(f);
    {
      std::unique_lock guard(f.space->lock);
      ASSERT_TRUE(f.space->changed.wait_for(guard, 5s, [&] { return f.space->started; }));
    }
    // Copies of the shared pointers, because the drop case moves the engine away and its members
    // cannot be used afterwards.
    const auto scheduler = f.engine.embedding_refresh;
    const auto running = f.engine.refresh_worker_active;
    if (drop) {
      // The move hands the engine's parts to a local whose destructor runs at the end of this
      // block, and that destructor has to do the shutdown.
      KnotWright gone = std::move(f.engine);
    } else {
      f.engine.refresh_worker->shutdown();
    }
    // Read without waiting: the thread has been joined by now, so all that the job wrote is
    // visible.
    EXPECT_TRUE(f.space->saw_cancel.load()) << drop;
    EXPECT_FALSE(running->load()) << drop;
    {
      auto [s, poisoned] = scheduler->lock_mutex();
      EXPECT_TRUE(s->closed) << drop;
      // The binding returned an error, yet the job counts as cancelled and not as failed.
      EXPECT_EQ(s->cancelled, 1u) << drop;
      EXPECT_TRUE(s->in_flight.empty()) << drop;
    }
    EXPECT_EQ(f.space->refreshes.load(), 0) << drop;
    if (drop) continue;
    // A closed engine's writes queue nothing and start nothing.
    relevant_write(f);
    EXPECT_FALSE(running->load());
    EXPECT_EQ(worker(f).shutdown, true);
  }
}

// False for a call that failed and also for one that succeeded but changed nothing. The message is
// built only when the expectation fails, so the error of a good result is never read.
bool changed(const Result<bool>& r) {
  EXPECT_TRUE(r) << r.error().to_string();
  return r && *r;
}

// A binding lives while the engine does and refreshes its lineage only while its alias names it:
// a write while the alias names another lineage or none queues nothing and counts nothing, and
// one after the alias came back refreshes again. A refresh queued before the alias moved ends as
// cancelled by the move, with nothing run.
TEST(RefreshWorkerTest, ABindingRefreshesOnlyWhileItsAliasNamesItsLineage) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, const std::string& other)> change;
    bool refreshed;
  };
  const auto rebind = [](Fixture& f, const std::string& to) {
    ASSERT_TRUE(resolve_published_embedding_space(f.engine, "docs", to, true));
  };
  // What decides is the lineage docs names when a write arrives or a queued debounce ends, not the
  // way it got there. Moving the alias away and back therefore still refreshes once and cancels
  // nothing, and a further alias on the same lineage makes no difference.
  const Case cases[] = {
      {"the space deleted",
       [](Fixture& f, const std::string&) {
         EXPECT_TRUE(changed(delete_embedding_space(f.engine, "docs")));
       },
       false},
      {"the alias removed",
       [](Fixture& f, const std::string&) {
         EXPECT_TRUE(changed(remove_embedding_space_alias(f.engine, "docs")));
       },
       false},
      {"the alias rebound", [&](Fixture& f, const std::string& other) { rebind(f, other); },
       false},
      {"the alias rebound and back",
       [&](Fixture& f, const std::string& other) {
         rebind(f, other);
         rebind(f, digest_hex(f.key));
       },
       true},
      {"the alias removed and bound again",
       [&](Fixture& f, const std::string&) {
         EXPECT_TRUE(changed(remove_embedding_space_alias(f.engine, "docs")));
         rebind(f, digest_hex(f.key));
       },
       true},
      {"another alias bound to the lineage",
       [](Fixture& f, const std::string&) {
         ASSERT_TRUE(resolve_published_embedding_space(f.engine, "more", digest_hex(f.key), false));
       },
       true},
  };
  for (const bool queued : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (queued ? ", a refresh queued" : "");
      // With a refresh queued first, 300 ms leaves time to change the alias before the job is due;
      // otherwise the short debounce will do.
      Fixture f = open_fixture(queued ? 300 : 20);
      CallerEmbeddingRequest request;
      request.name = "other";
      // Three dimensions instead of two keep this space apart from docs, so the alias has another
      // lineage to move to.
      request.dimensions = 3;
      request.source_projection = JsonValue::object({{"by", "test"}});
      request.rows = {{doc_titled("a"), {1.0f, 0.0f, 0.0f}}};
      auto other = publish_caller_embeddings(f.engine, request);
      ASSERT_TRUE(other) << name << ": " << other.error().to_string();
      // Queued before the change, the refresh waits out its debounce past it.
      if (queued) relevant_write(f);
      c.change(f, other->compatibility_id);
      const auto bindings = refresh_bindings(f.engine);
      ASSERT_TRUE(bindings) << name;
      // The binding stays registered even when its space has been deleted.
      EXPECT_EQ(bindings->size(), 1u) << name;
      if (!queued) relevant_write(f);
      ASSERT_TRUE(wait_for([&] {
        const auto w = counters(f);
        // A refresh queued beforehand ends in every case, as succeeded or as cancelled, so one is
        // expected. With nothing queued, only the cases that still refresh give one; the others
        // expect zero, which holds at once.
        return idle(f) && w.succeeded + w.failed + w.cancelled == (c.refreshed || queued ? 1u : 0u);
      })) << name;
      // Where zero was expected the wait above proves little, so a wrongly queued job gets twice
      // the short debounce to show itself.
      std::this_thread::sleep_for(40ms);
      const RefreshWorkerReport w = counters(f);
      EXPECT_EQ(w.succeeded, c.refreshed ? 1u : 0u) << name;
      EXPECT_EQ(w.failed, 0u) << name;
      // Deleting the space with a refresh queued gives one cancelled job; deleting it first and
      // writing afterwards gives no job at all.
      EXPECT_EQ(w.cancelled, queued && !c.refreshed ? 1u : 0u) << name;
      EXPECT_EQ(f.space->refreshes.load(), c.refreshed ? 1 : 0) << name;
    }
  }
}

// Whoever registers, the engine keeps one binding per lineage, the newest, in lineage order:
// the worker and the notices walk the spaces in that order.
TEST(RefreshWorkerTest, RegistrationKeepsTheNewestBindingPerLineageInLineageOrder) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine) << engine.error().to_string();
  auto space = std::make_shared<FakeSpace>();
  // Only the first byte varies, so the keys sort as their numbers do.
  const auto key = [](uint8_t first) {
    Sha256Digest d{};
    d[0] = first;
    return d;
  };
  // The same key in two separate objects: the comparisons below are of pointers, so they tell
  // which of the two was kept.
  const auto old_b = std::make_shared<FakeBinding>(key(2), space);
  const auto new_b = std::make_shared<FakeBinding>(key(2), space);
  const auto a = std::make_shared<FakeBinding>(key(1), space);
  const auto c = std::make_shared<FakeBinding>(key(3), space);
  // Registered as 2, 3, 1 and 2 again, so neither the order of arrival nor its reverse gives the
  // expected list, and the last one has to replace the first.
  for (const auto& binding : {old_b, c, a, new_b}) {
    ASSERT_TRUE(register_provider_refresh_binding(*engine, binding));
  }
  // A null binding is accepted and adds nothing; the list still holds three.
  ASSERT_TRUE(register_provider_refresh_binding(*engine, nullptr));
  const auto list = refresh_bindings(*engine);
  ASSERT_TRUE(list);
  const RefreshBindingList expected{a, new_b, c};
  EXPECT_EQ(*list, expected);
  EXPECT_EQ(refresh_binding_of(*engine, key(2)), new_b);
}

}  // namespace
}  // namespace kw::api::refresh_worker_test
