// The load every knowledge verb does first: the assertion registry's two Parquet participants
// (assertions and their graph refs) read from their bytes, decoded and validated into the
// assertion set. bench/knowledge_decode_bench.py runs pyarrow over the same files beside it.
// KW_BENCH_ROWS sets the assertion count (one graph ref each); KW_BENCH_DIR, when set, receives
// the two files so the peer reads the very bytes decoded here.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "contract/uuid/uuid.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/knowledge_participants.h"

namespace {

namespace fs = std::filesystem;
using namespace kw::knowledge;

int64_t rows_wanted() {
  const char* text = std::getenv("KW_BENCH_ROWS");
  return text != nullptr ? std::atoll(text) : 1'000'000;
}

// Claims and UUIDs vary per row, so dictionary encoding gains nothing it would not on real data.
AssertionSet generated_set(int64_t rows) {
  std::vector<AssertionRecord> assertions;
  std::vector<AssertionGraphRef> refs;
  assertions.reserve(static_cast<size_t>(rows));
  refs.reserve(static_cast<size_t>(rows));
  const kw::Uuid provenance = kw::Uuid::new_v7();
  for (int64_t i = 0; i < rows; ++i) {
    const kw::Uuid id = kw::Uuid::new_v7();
    assertions.push_back(*AssertionRecord::make(id, "claim " + std::to_string(i), provenance,
                                                1'700'000'000'000'000 + i));
    refs.push_back(*AssertionGraphRef::make(id, kw::Uuid::new_v4(), GraphRefKind::kNode,
                                            GraphRefRole::kSubject, 0));
  }
  return *validate_assertions(std::move(assertions), std::move(refs));
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void BM_DecodeAssertionParticipants(benchmark::State& state) {
  const auto participants = encode_assertion_participants(generated_set(rows_wanted()));
  if (!participants) {
    state.SkipWithError("encoding failed");
    return;
  }
  const std::string& assertion_bytes = (*participants)[0].bytes;
  const std::string& ref_bytes = (*participants)[1].bytes;
  if (const char* dir = std::getenv("KW_BENCH_DIR")) {
    write_file(fs::path(dir) / "assertions.parquet", assertion_bytes);
    write_file(fs::path(dir) / "assertion_graph_refs.parquet", ref_bytes);
  }
  for (auto _ : state) {
    auto assertions = read_participant_batches(assertion_bytes);
    auto refs = read_participant_batches(ref_bytes);
    if (!assertions || !refs) {
      state.SkipWithError("reading failed");
      break;
    }
    auto set = decode_assertions(*assertions, *refs);
    if (!set) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(set->assertions.data());
  }
  state.counters["rows"] = static_cast<double>(rows_wanted());
  state.counters["parquet_bytes"] = static_cast<double>(assertion_bytes.size() + ref_bytes.size());
}
BENCHMARK(BM_DecodeAssertionParticipants)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The shares of the decode: the Parquet read alone, and the validation of decoded records.
void BM_ReadAssertionParquet(benchmark::State& state) {
  const auto participants = encode_assertion_participants(generated_set(rows_wanted()));
  if (!participants) {
    state.SkipWithError("encoding failed");
    return;
  }
  for (auto _ : state) {
    auto assertions = read_participant_batches((*participants)[0].bytes);
    auto refs = read_participant_batches((*participants)[1].bytes);
    if (!assertions || !refs) state.SkipWithError("reading failed");
    benchmark::DoNotOptimize(assertions);
  }
}
BENCHMARK(BM_ReadAssertionParquet)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ValidateAssertions(benchmark::State& state) {
  const AssertionSet set = generated_set(rows_wanted());
  for (auto _ : state) {
    state.PauseTiming();
    auto assertions = set.assertions;
    auto refs = set.graph_refs;
    state.ResumeTiming();
    auto validated = validate_assertions(std::move(assertions), std::move(refs));
    if (!validated) state.SkipWithError("validation failed");
    benchmark::DoNotOptimize(validated);
  }
}
BENCHMARK(BM_ValidateAssertions)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
