// `resolve_belief_projection` over a large graph: of the nodes in KW_BELIEF_BENCH_NODES (a file
// of 16-byte UUIDs), the first half is named by "supported" assertions and the second half by
// "refuted" ones, so the projection keeps the first half. bench/belief_projection_bench.py loads
// the graph, seeds the assertions with `--seed DIR` (straight into one generation) and runs
// pyarrow over the same tables beside it.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/beliefs/belief_projection.h"
#include "api/engine/capabilities.h"
#include "api/engine/engine.h"
#include "api/knowledge/knowledge_publication.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/knowledge_participants.h"
#include "knowledge/status/status_participants.h"

namespace {

using namespace kw;
using namespace kw::knowledge;

// First timestamp of the seeded records. seed() takes two values per node, so n nodes use kStart
// to kStart + 2n - 1, and the benchmark's cutoff is derived from the same constant.
constexpr int64_t kStart = 1'700'000'000'000'000;

// Unwraps a result, or prints its error and ends the process with status 1. The seeding steps
// build on each other, so none of them goes on after a failure.
template <typename T>
T must(Result<T> result) {
  if (!result) {
    std::cerr << result.error().to_string() << "\n";
    std::exit(1);
  }
  return std::move(*result);
}
// The same for knowledge results, whose error is first converted to an API error to get a
// printable text.
template <typename T>
T must(KnowledgeResult<T> result) {
  if (!result) {
    std::cerr << knowledge_error_to_api_error(result.error()).to_string() << "\n";
    std::exit(1);
  }
  return std::move(*result);
}

// Turns each node UUID into one assertion, one reference to the node and one status event, then
// publishes all of them together. Failures leave through must, so returning at all means success.
int seed(const std::string& dir, const std::string& nodes_file) {
  std::ifstream in(nodes_file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Trailing bytes that do not fill a UUID are ignored: a 40-byte file gives 2 nodes.
  const size_t n = bytes.size() / 16;
  auto engine = must(api::KnotWright::open(dir, {}));
  for (const auto c : {api::ProjectCapability::kKnowledge, api::ProjectCapability::kProvenance,
                       api::ProjectCapability::kEpistemic}) {
    must(api::enable_capability(engine, {c, 1, Uuid::new_v7(), std::nullopt}));
  }
  const Uuid provenance = Uuid::new_v7();
  int64_t t = kStart;
  std::vector<AssertionRecord> assertions;
  std::vector<AssertionGraphRef> refs;
  std::vector<AssertionStatusEvent> statuses;
  for (size_t i = 0; i < n; ++i) {
    const Uuid a = Uuid::new_v7();
    const Uuid node = *Uuid::from_bytes({reinterpret_cast<const uint8_t*>(bytes.data()) + 16 * i, 16});
    assertions.push_back(must(AssertionRecord::make(a, "claim", provenance, t++)));
    refs.push_back(must(AssertionGraphRef::make(a, node, GraphRefKind::kNode,
                                                GraphRefRole::kSubject, 0)));
    // The half is rounded down: with 5 nodes, 0 and 1 are supported and 2 to 4 are refuted. The
    // event takes a later timestamp than its assertion.
    statuses.push_back(must(AssertionStatusEvent::make(
        Uuid::new_v7(), a, i < n / 2 ? AssertionStatus::kSupported : AssertionStatus::kRefuted,
        std::nullopt, std::nullopt, provenance, t++)));
  }
  auto set = must(validate_assertions(std::move(assertions), std::move(refs)));
  // The participants this publication replaces: the two assertion tables encoded from the set, and
  // the status events.
  static constexpr api::ParticipantName kReplaced[] = {{"epistemic", "assertion_status_events"},
                                                       {"knowledge", "assertion_graph_refs"},
                                                       {"knowledge", "assertions"}};
  // Resolved after the capabilities are enabled, so that the publication starts from the
  // generation that includes them.
  auto base = must(storage::resolve_current_generation(engine.generation.root));
  auto publication = api::knowledge_publication("bench-seed", Uuid::new_v7(), kReplaced,
                                                "project generation changed before seeding");
  // must returns by value, so the loop holds its own list and can move the participants out of it.
  for (auto& p : must(encode_assertion_participants(set))) {
    publication.participants.push_back(std::move(p));
  }
  for (auto& p : must(encode_status_participant(must(validate_status_events(std::move(statuses)))))) {
    publication.participants.push_back(std::move(p));
  }
  must(api::publish_knowledge_generation(engine, base, std::move(publication)));
  return 0;
}

// The directory comes from the environment, and the engine is opened once before the loop, so only
// the projection is timed.
void BM_ResolveBeliefProjection(benchmark::State& state) {
  const char* dir = std::getenv("KW_BELIEF_BENCH_DIR");
  if (dir == nullptr) {
    state.SkipWithError("KW_BELIEF_BENCH_DIR is not set");
    return;
  }
  auto engine = api::KnotWright::open(dir, {});
  if (!engine) {
    state.SkipWithError(engine.error().to_string().c_str());
    return;
  }
  api::BeliefProjectionPolicy policy;
  // Twice the start lies far beyond the last seeded timestamp, so the cutoff leaves out no seeded
  // record.
  policy.transaction_cutoff = kStart * 2;
  policy.status.included_statuses = {AssertionStatus::kSupported};
  policy.status.statusless = api::StatuslessMode::kExclude;
  size_t kept = 0;
  for (auto _ : state) {
    auto projection = api::resolve_belief_projection(*engine, policy);
    if (!projection) {
      state.SkipWithError(projection.error().to_string().c_str());
      return;
    }
    // Keeps the count of the last iteration. In a project seeded with 1,000,000 nodes it should
    // read 500,000, which shows that the status filter worked.
    kept = (*projection)->source_record_uuids.size();
    benchmark::DoNotOptimize(projection);
  }
  state.counters["source_records"] = static_cast<double>(kept);
}
BENCHMARK(BM_ResolveBeliefProjection)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Seeding needs both the directory and the node file, hence at least four arguments; with fewer,
  // the call falls through to the benchmarks.
  if (argc >= 4 && std::string(argv[1]) == "--seed") return seed(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
