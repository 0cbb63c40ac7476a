// Composite publication against a second engine that wins every race, and failures after the
// topology was written.
#include "api/composite/composite_publication.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"
#include "storage/project/project_test_util.h"

namespace kw::api::composite_publication_test {
namespace {

using composite::CompositeTransactionRequest;
using composite::GraphMutation;
using composite::MutationKind;
using storage::testing::files_under;
using testing::engine_generation;
using testing::TempDir;

// The caller picks the UUID, so a test can name the same node again in a later change or delete.
GraphMutation create_node(const Uuid& uuid, std::string name) {
  GraphMutation m;
  m.kind = MutationKind::kCreateNode;
  m.uuid = uuid;
  m.label = "Person";
  m.properties.emplace("name", ir::LiteralValue::Str{std::move(name)});
  return m;
}

// A change to one property travels in the property and value fields, unlike a creation, which
// fills the properties map.
GraphMutation set_age(const Uuid& uuid, int64_t age) {
  GraphMutation m;
  m.kind = MutationKind::kSetNodeProperty;
  m.uuid = uuid;
  m.property = "age";
  m.value = ir::LiteralValue::Int{age};
  return m;
}

GraphMutation delete_node(const Uuid& uuid) {
  GraphMutation m;
  m.kind = MutationKind::kDeleteNode;
  m.uuid = uuid;
  return m;
}

// Every call draws a new operation UUID, so two requests built here are separate operations even
// when their mutations are equal.
CompositeTransactionRequest request_of(std::vector<GraphMutation> mutations) {
  CompositeTransactionRequest r;
  r.operation_uuid = Uuid::new_v7();
  r.graph_mutations = std::move(mutations);
  return r;
}

// Tests call this twice on one directory to get two engines that compete over the same project.
KnotWright open(const TempDir& dir, WriteMode mode) {
  WriteOptions options;
  options.write_mode = mode;
  auto engine = KnotWright::open(dir.path().string(), options);
  EXPECT_TRUE(engine) << engine.error();
  return std::move(*engine);
}

// Clears the seam when a test ends, whatever its outcome.
struct HookScope {
  // The hook is installed for every engine in the process, the rival included. Declare the scope
  // after the variables its hook captures, so that it is destroyed, and the hook removed, before
  // they are.
  explicit HookScope(std::function<Status(std::string_view)> hook) {
    set_composite_hook_for_testing(std::move(hook));
  }
  ~HookScope() { set_composite_hook_for_testing({}); }
};

// Before each staging of the engine under test, `rival` publishes `rival_request()`.
std::function<Status(std::string_view)> rival_wins(const KnotWright& rival,
                                                   std::function<CompositeTransactionRequest()>
                                                       rival_request,
                                                   int* races) {
  // The rival is held by reference and the counter by pointer, so both must outlive the hook.
  return [&rival, rival_request, races](std::string_view point) -> Status {
    // The rival publishes through the same code and reaches this hook again. The flag lets that
    // inner call pass; without it the rival would race itself without end. It is kept per thread,
    // so it marks only the call in progress on this one.
    static thread_local bool inside = false;
    if (point != "before_stage" || inside) return ok();
    inside = true;
    auto published = publish_composite_transaction(rival, rival_request());
    inside = false;
    // Counted whether or not the rival succeeded, so the number equals the stagings of the engine
    // under test that were interrupted.
    ++*races;
    // A rival that fails stops the engine's own publish with the rival's error, which the expected
    // messages would then not match.
    if (!published) return fail(published.error());
    return ok();
  };
}

TEST(CompositePublicationTest, OptimisticWriterGivesUpAfterItsAttempts) {
  TempDir dir;
  KnotWright engine = open(dir, WriteMode::kOptimisticMultiWriter);
  KnotWright rival = open(dir, WriteMode::kOptimisticMultiWriter);
  const Uuid ada = Uuid::new_v7();
  // The node has to exist before the cases run, since two of them delete it or set its age.
  ASSERT_TRUE(publish_composite_transaction(engine, request_of({create_node(ada, "ada")})));
  struct Case {
    const char* name;
    std::function<CompositeTransactionRequest()> mine;
    std::function<CompositeTransactionRequest()> theirs;
    std::string message;
    int races;
  };
  // The race count shows how many attempts were made. Two creations don't conflict, so the engine
  // tries again until four attempts have each lost to the rival. The delete and the property
  // change stop after one race, the latter because the rival set the same property of the same
  // node, to 99 against 1.
  const Case cases[] = {
      {"creations retry until the attempts run out",
       [] { return request_of({create_node(Uuid::new_v7(), "cy")}); },
       [] { return request_of({create_node(Uuid::new_v7(), "dee")}); },
       "attempts=4 cause=optimistic_contention", 4},
      {"a delete is never retried",
       [&] { return request_of({delete_node(ada)}); },
       [] { return request_of({create_node(Uuid::new_v7(), "eve")}); },
       "concurrent change conflicts with delete or administrative graph work", 1},
      {"a changed property ends the retries",
       [&] { return request_of({set_age(ada, 1)}); },
       [&] { return request_of({set_age(ada, 99)}); },
       "concurrent operation changed a requested graph property", 1},
  };
  for (const auto& c : cases) {
    int races = 0;
    // Declared after the counter it writes to and rebuilt for each case, so every case starts from
    // zero races with its own rival request.
    HookScope scope(rival_wins(rival, c.theirs, &races));
    // Built once, so all attempts within the call carry the same operation and node UUIDs, while
    // the rival builds a new request for each race.
    const auto request = c.mine();
    auto published = publish_composite_transaction(engine, request);
    ASSERT_FALSE(published) << c.name;
    EXPECT_NE(published.error().message().find(c.message), std::string::npos)
        << c.name << ": " << published.error();
    EXPECT_EQ(races, c.races) << c.name;
    // The engine follows the rival's last generation.
    EXPECT_EQ(engine_generation(engine), testing::current_generation(dir.path())) << c.name;
  }
}

TEST(CompositePublicationTest, ARetryPublishesOnTopOfTheRival) {
  TempDir dir;
  KnotWright engine = open(dir, WriteMode::kOptimisticMultiWriter);
  KnotWright rival = open(dir, WriteMode::kOptimisticMultiWriter);
  int races = 0;
  bool once = false;
  auto rival_hook = rival_wins(
      rival, [] { return request_of({create_node(Uuid::new_v7(), "bob")}); }, &races);
  // Lets the rival win a single race. Points reached before the first staging leave races at 0 and
  // so don't use up the turn; once races is 1 the hook only returns ok, and the second attempt
  // stages undisturbed.
  HookScope scope([&](std::string_view point) -> Status {
    if (once) return ok();
    auto status = rival_hook(point);
    if (races == 1) once = true;
    return status;
  });
  auto published = publish_composite_transaction(engine, request_of({create_node(Uuid::new_v7(),
      "ada")}));
  ASSERT_TRUE(published) << published.error();
  auto names = execute(engine, "MATCH (p:Person) RETURN p.name AS name ORDER BY name");
  ASSERT_TRUE(names) << names.error();
  // Both ada and bob must be there: the retry has to build on the rival's generation and not
  // replace it.
  EXPECT_EQ(names->row_count, 2);
}

// Two optimistic engines publish at once, each call under a new operation UUID: a call that
// loses every race gives up as contention, never as a reused identity, and every call that
// succeeded stands.
TEST(CompositePublicationTest, ConcurrentOptimisticWritersNeverMeetTheirOwnAttempts) {
  constexpr int kCallsPerWriter = 20;
  TempDir dir;
  KnotWright engines[] = {open(dir, WriteMode::kOptimisticMultiWriter),
                          open(dir, WriteMode::kOptimisticMultiWriter)};
  // Each thread writes only to the slots of its own index, so no lock is needed, and the main
  // thread reads them after both have been joined.
  std::vector<std::string> unexpected[2];
  int published[2] = {0, 0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // everything else is shared by reference and outlives the join.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kCallsPerWriter; ++i) {
        const auto request =
            request_of({create_node(Uuid::new_v7(), "w" + std::to_string(w) + "-" +
                                                        std::to_string(i))});
        auto receipt = publish_composite_transaction(engines[w], request);
        if (receipt) {
          // Losing every race is an accepted outcome and is not counted, so the total is not fixed
          // at 40.
          ++published[w];
        } else if (receipt.error().code() != "KW_REBASE_EXHAUSTED") {
          unexpected[w].push_back(receipt.error().to_string());
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& failures : unexpected) {
    EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed otherwise, first: "
                                  << failures.front();
  }
  // A new engine reads what reached the project on disk, independent of what the two writers hold
  // in memory.
  KnotWright reopened = open(dir, WriteMode::kSingleWriter);
  auto rows = execute(reopened, "MATCH (p:Person) RETURN p.name");
  ASSERT_TRUE(rows) << rows.error();
  // Every call creates one node, so rows and successes must match: 20 from one writer and 17 from
  // the other would mean 37 rows.
  EXPECT_EQ(rows->row_count, published[0] + published[1]);
}

TEST(CompositePublicationTest, FailureAfterTheTopologyPutsEverythingBack) {
  TempDir dir;
  KnotWright engine = open(dir, WriteMode::kSingleWriter);
  ASSERT_TRUE(publish_composite_transaction(engine, request_of({create_node(Uuid::new_v7(),
      "ada")})));
  const auto files = files_under(engine.graph_workspace_path);
  const Uuid generation = engine_generation(engine);
  ir::RuntimeCatalog catalog;
  {
    auto guard = engine.lock_runtime_catalog();
    ASSERT_TRUE(guard);
    // Copies the catalog, and the enclosing block then releases the lock, so it is not held during
    // the publish that follows.
    catalog = **guard;
  }
  {
    HookScope scope([](std::string_view point) -> Status {
      // By this point the topology has been written, so failing here forces the engine to undo
      // work on disk and not merely give up early.
      if (point == "before_stage") return fail(KwError::storage("disk gone"));
      return ok();
    });
    auto failed = publish_composite_transaction(
        engine, request_of({create_node(Uuid::new_v7(), "bob")}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "disk gone");
  }
  // Files, generation and in-memory catalog are compared separately, since each could be left
  // changed while the other two are restored.
  EXPECT_EQ(files_under(engine.graph_workspace_path), files);
  EXPECT_EQ(engine_generation(engine), generation);
  auto guard = engine.lock_runtime_catalog();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(**guard == catalog);
}

TEST(CompositePublicationTest, AFailedRestorePoisonsTheEngine) {
  TempDir dir;
  KnotWright engine = open(dir, WriteMode::kSingleWriter);
  {
    HookScope scope([](std::string_view point) -> Status {
      if (point == "before_stage") return fail(KwError::storage("disk gone"));
      // The second failure hits the attempt to undo the first, leaving the workspace in a state
      // the engine can't vouch for.
      if (point == "restore") return fail(KwError::storage("restore failed"));
      return ok();
    });
    auto failed = publish_composite_transaction(
        engine, request_of({create_node(Uuid::new_v7(), "ada")}));
    ASSERT_FALSE(failed);
    // The caller is told what first went wrong; the failed restore shows only in the next call.
    EXPECT_EQ(failed.error().message(), "disk gone");
  }
  // The hook is gone by now, so this refusal comes from the engine's own record of the failed
  // restore and not from a new fault.
  auto next = publish_composite_transaction(engine, request_of({create_node(Uuid::new_v7(), "b")}));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), KwError::Kind::kLifecycle);
  EXPECT_EQ(next.error().message(), "graph workspace is inconsistent; reopen the project");
  // A new engine over the project reads only what was published.
  KnotWright reopened = open(dir, WriteMode::kSingleWriter);
  auto rows = execute(reopened, "MATCH (p) RETURN p");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->row_count, 0);
}

}  // namespace
}  // namespace kw::api::composite_publication_test
