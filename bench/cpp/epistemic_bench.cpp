// The transaction-time reads over a large knowledge layer: `epistemic_snapshot` over N
// assertions, each with one status event and one reasoning record and a member of one of G
// hypothesis groups, and `apply_valid_time` over the same assertions with one validity event
// each. bench/epistemic_bench.py seeds the project with `--seed DIR` and runs the reads beside
// DuckDB over the same Parquet files.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/engine/capabilities.h"
#include "api/engine/engine.h"
#include "api/knowledge/knowledge_publication.h"
#include "api/query/statement_entry.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/hypothesis/hypothesis_tables.h"
#include "knowledge/knowledge_participants.h"
#include "knowledge/reasoning/reasoning_participants.h"
#include "knowledge/status/status_participants.h"
#include "provenance/validity_participants.h"

namespace {

using namespace kw;
using namespace kw::knowledge;

// The fallback stands in only for an unset variable. A value that is set goes through atoll, so
// text that does not begin with a number reads as 0, and a group count of 0 is a case seed
// handles.
int64_t env_int(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : fallback;
}

// Every record at its own microsecond from here on; the reads take the cutoff after the last.
constexpr int64_t kStart = 1'700'000'000'000'000;

// Unwraps a result or prints its error and ends the process with status 1. Only the seeding path
// uses it; the benchmarks report failures through their state instead, so that one failed read
// does not end the whole run.
template <typename T>
T must(Result<T> result) {
  if (!result) {
    std::cerr << result.error().to_string() << "\n";
    std::exit(1);
  }
  return std::move(*result);
}
// The same for the knowledge layer's results, whose errors are first turned into API errors
// because those have the text form printed here.
template <typename T>
T must(KnowledgeResult<T> result) {
  if (!result) {
    std::cerr << knowledge_error_to_api_error(result.error()).to_string() << "\n";
    std::exit(1);
  }
  return std::move(*result);
}

// Builds all records in memory, validates and encodes them, then publishes them in one call, so
// the reads find a single seeded generation. The clock t moves on by one for each record that
// carries a time; graph refs carry none. With 100,000 assertions and 1,000 groups that is 1,000 +
// 5 * 100,000 = 501,000 steps, so the printed cutoff is kStart + 501,000.
int seed(const std::string& dir, int64_t n, int64_t groups) {
  auto engine = must(api::KnotWright::open(dir, {}));
  for (const auto c : {api::ProjectCapability::kKnowledge, api::ProjectCapability::kProvenance,
                       api::ProjectCapability::kEpistemic, api::ProjectCapability::kValidTime}) {
    must(api::enable_capability(engine, {c, 1, Uuid::new_v7(), std::nullopt}));
  }
  must(api::execute(engine, "CREATE (:P)"));
  // All graph refs point at this one node UUID, which is generated here and not read back from the
  // CREATE above. The provenance UUID is likewise shared by all the records.
  const Uuid node = Uuid::new_v7();
  const Uuid provenance = Uuid::new_v7();
  int64_t t = kStart;
  std::vector<AssertionRecord> assertions;
  std::vector<AssertionGraphRef> refs;
  std::vector<ReasoningRecord> reasoning;
  std::vector<AssertionStatusEvent> statuses;
  std::vector<AssertionValidityEvent> validity;
  std::vector<HypothesisGroup> group_records;
  std::vector<HypothesisMembershipEvent> members;
  for (int64_t g = 0; g < groups; ++g) {
    group_records.push_back(
        must(HypothesisGroup::make(Uuid::new_v7(), "question " + std::to_string(g), provenance,
                                   t++)));
  }
  for (int64_t i = 0; i < n; ++i) {
    const Uuid a = Uuid::new_v7();
    assertions.push_back(must(AssertionRecord::make(a, "claim", provenance, t++)));
    refs.push_back(must(AssertionGraphRef::make(a, node, GraphRefKind::kNode,
                                                GraphRefRole::kSubject, 0)));
    // The reasoning UUID is kept because the status event and the membership event below both cite
    // it.
    const Uuid r = Uuid::new_v7();
    reasoning.push_back(must(ReasoningRecord::make(r, a, ReasoningKind::kDecisionRationale,
                                                   ReasoningContentFormat::kTextPlain, "why",
                                                   std::nullopt, provenance, t++)));
    statuses.push_back(must(AssertionStatusEvent::make(Uuid::new_v7(), a,
                                                       AssertionStatus::kSupported, std::nullopt,
                                                       r, provenance, t++)));
    // The validity range slides with the index, from i to i + 1000, so the instant 500 that the
    // valid-time read asks for separates the assertions: ranges starting at 0 to 499 span it,
    // while those starting at 501 or later begin after it.
    validity.push_back(must(AssertionValidityEvent::make(Uuid::new_v7(), a, i, i + 1000,
                                                         std::nullopt, provenance, t++)));
    // Without groups there is nothing to join, and the remainder below would divide by zero.
    // Otherwise members are dealt out in turn: with 1,000 groups, assertion 1,234 joins group 234,
    // and 100,000 assertions give each group 100 members.
    if (groups > 0) {
      members.push_back(must(HypothesisMembershipEvent::make(
          Uuid::new_v7(), Uuid::new_v7(), group_records[static_cast<size_t>(i % groups)].group_uuid,
          a, MembershipAction::kAdded, r, provenance, t++)));
    }
  }
  auto set = must(validate_assertions(std::move(assertions), std::move(refs)));
  // The empty last argument means that no selection events are seeded. Their table is still
  // encoded and published below, because it is among the replaced participants.
  auto hypotheses = must(replay_hypothesis_events(std::move(group_records), std::move(members), {}));

  // These eight names match the participants added below: two from the assertion encoder, one each
  // for reasoning, status and validity, and three for hypotheses. Keep the list and the additions
  // in step when a table is added or dropped.
  static constexpr api::ParticipantName kReplaced[] = {
      {"epistemic", "assertion_status_events"}, {"epistemic", "hypothesis_groups"},
      {"epistemic", "hypothesis_membership_events"}, {"epistemic", "hypothesis_selection_events"},
      {"epistemic", "reasoning"}, {"knowledge", "assertion_graph_refs"},
      {"knowledge", "assertions"}, {"valid_time", "assertion_validity_events"}};
  // Resolved only now, after the capability calls and the CREATE, so the publication is based on
  // the generation they leave current.
  auto base = must(storage::resolve_current_generation(engine.generation.root));
  auto publication = api::knowledge_publication("bench-seed", Uuid::new_v7(), kReplaced,
                                                "project generation changed before seeding");
  auto add = [&](std::vector<storage::StagedParticipant> staged) {
    for (auto& p : staged) publication.participants.push_back(std::move(p));
  };
  add(must(encode_assertion_participants(set)));
  add(must(encode_reasoning_participant(must(validate_reasoning_records(std::move(reasoning))))));
  add(must(encode_status_participant(must(validate_status_events(std::move(statuses))))));
  add(must(provenance::stage_validity_participant(
      must(validate_validity_events(std::move(validity))))));
  // The specs are picked by position: groups first, then memberships, then selections. Each index
  // has to stay paired with its own encoder.
  const auto specs = hypothesis_table_specs();
  publication.participants.push_back(
      must(write_participant_parquet(specs[0], must(encode_hypothesis_groups(hypotheses.groups)))));
  publication.participants.push_back(must(write_participant_parquet(
      specs[1], must(encode_hypothesis_memberships(hypotheses.memberships)))));
  publication.participants.push_back(must(write_participant_parquet(
      specs[2], must(encode_hypothesis_selections(hypotheses.selections)))));
  must(api::publish_knowledge_generation(engine, base, std::move(publication)));
  std::cout << t << "\n";  // the first instant after every record
  return 0;
}

// A null return means the error has already been recorded in the state, so the caller only has to
// return.
std::unique_ptr<api::KnotWright> open_seeded(benchmark::State& state) {
  const char* dir = std::getenv("KW_EPISTEMIC_BENCH_DIR");
  if (dir == nullptr) {
    state.SkipWithError("KW_EPISTEMIC_BENCH_DIR is not set");
    return nullptr;
  }
  auto engine = api::KnotWright::open(dir, {});
  if (!engine) {
    state.SkipWithError(engine.error().to_string().c_str());
    return nullptr;
  }
  return std::make_unique<api::KnotWright>(std::move(*engine));
}

// The first call of a process (`warm` false) loads everything; later calls on unchanged
// knowledge reuse the kept snapshot.
template <typename Read>
void run_read(benchmark::State& state, bool warm, const Read& read) {
  auto engine = open_seeded(state);
  if (!engine) return;
  // The default cutoff is twice kStart, far beyond the last seeded record, so leaving the variable
  // unset still takes in the whole seed.
  const int64_t cutoff = env_int("KW_EPISTEMIC_BENCH_CUTOFF", kStart * 2);
  // The warm-up read happens before the timed loop, as does opening the engine, so neither counts
  // towards the reported time.
  if (warm && !read(*engine, cutoff)) {
    state.SkipWithError("the warm-up read failed");
    return;
  }
  for (auto _ : state) {
    auto result = read(*engine, cutoff);
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}

auto snapshot = [](const api::KnotWright& engine, int64_t cutoff) {
  return engine.epistemic_snapshot(cutoff);
};
auto valid_time = [](const api::KnotWright& engine, int64_t cutoff) {
  return engine.apply_valid_time(cutoff, 500);
};

void BM_EpistemicSnapshotCold(benchmark::State& state) { run_read(state, false, snapshot); }
void BM_EpistemicSnapshot(benchmark::State& state) { run_read(state, true, snapshot); }
void BM_ApplyValidTimeCold(benchmark::State& state) { run_read(state, false, valid_time); }
void BM_ApplyValidTime(benchmark::State& state) { run_read(state, true, valid_time); }
// The cold cases get exactly one iteration, since a second would find what the first had loaded
// and pull the average down.
BENCHMARK(BM_EpistemicSnapshotCold)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EpistemicSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ApplyValidTimeCold)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ApplyValidTime)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Seeding is handled before the benchmark library sees the arguments and returns without running
// any case, so seeding and reading take separate processes. The flag needs a directory after it;
// alone it falls through to the benchmarks.
int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--seed") {
    return seed(argv[2], env_int("KW_EPISTEMIC_BENCH_ASSERTIONS", 100'000),
                env_int("KW_EPISTEMIC_BENCH_GROUPS", 1'000));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
