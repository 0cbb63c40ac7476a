// Parse throughput of the Cypher front end over a corpus of generated statements.
// Reports bytes per second and the time per token; the aim is well under 1 µs per token.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../../tests/cpp/cypher/query_generator.h"
#include "cypher/lexer.h"
#include "cypher/parse_query.h"

namespace {

struct Corpus {
  std::vector<std::string> queries;
  size_t bytes = 0;
  size_t tokens = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    kw::cypher::testing::QueryGenerator gen(42);
    for (int i = 0; i < 2000; ++i) {
      out.queries.push_back(gen.query());
      out.bytes += out.queries.back().size();
      out.tokens += kw::cypher::tokenize(out.queries.back())->size();
    }
    return out;
  }();
  return c;
}

void report(benchmark::State& state, const Corpus& c) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["ns_per_token"] = benchmark::Counter(
      static_cast<double>(c.tokens) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_query"] = static_cast<double>(c.bytes) / c.queries.size();
  state.counters["tokens_per_query"] = static_cast<double>(c.tokens) / c.queries.size();
}

void BM_CypherParse(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& q : c.queries) {
      auto result = kw::cypher::parse_query(q);
      benchmark::DoNotOptimize(result);
    }
  }
  report(state, c);
}
BENCHMARK(BM_CypherParse)->Unit(benchmark::kMillisecond);

void BM_CypherTokenize(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& q : c.queries) {
      auto result = kw::cypher::tokenize(q);
      benchmark::DoNotOptimize(result);
    }
  }
  report(state, c);
}
BENCHMARK(BM_CypherTokenize)->Unit(benchmark::kMillisecond);

// A longer fuzz run than the test suite's: mutated and random text must never crash or hang.
void BM_CypherFuzz(benchmark::State& state) {
  kw::cypher::testing::QueryGenerator gen(static_cast<uint64_t>(state.range(0)));
  int64_t parsed = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      auto mutated = kw::cypher::parse_query(gen.mutate(gen.query()));
      auto soup = kw::cypher::parse_query(gen.soup());
      benchmark::DoNotOptimize(mutated);
      benchmark::DoNotOptimize(soup);
      parsed += 2;
    }
  }
  state.counters["statements"] = static_cast<double>(parsed);
}
BENCHMARK(BM_CypherFuzz)->Arg(1)->Iterations(100)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
