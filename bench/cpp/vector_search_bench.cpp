// The project side of bench/vector_search_bench.py: the vector channel of find over an embedding
// space the driver published, as find runs it (the space opened and checked, then the query).
// The first query of the process loads and verifies the space's vectors; the later ones find
// them kept. Prints one JSON object on its last line: the times and the hits of every query.
//
//     vector_search_bench PROJECT SPACE LABEL QUERIES ROUNDS LIMIT
//
// QUERIES is a file of float32 query vectors, one after another, of the space's dimension.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api/embeddings/embedding_freshness_report.h"
#include "api/engine/engine_runtime.h"
#include "api/engine/text_index_verbs.h"
#include "api/search/embedding_query.h"
#include "storage/catalog/decoded_file_cache.h"

namespace {

using namespace kw;

template <typename R>
bool check(const R& r, const char* what) {
  if (r) return true;
  if constexpr (requires { r.error().to_string(); }) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
  } else {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
  }
  return false;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string hex(const storage::NodeUuidBytes& uuid) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : uuid) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: vector_search_bench PROJECT SPACE LABEL QUERIES ROUNDS LIMIT\n");
    return 2;
  }
  const std::string space = argv[2];
  const std::string label = argv[3];
  const int rounds = std::max(1, std::atoi(argv[5]));
  const uint64_t limit = std::strtoull(argv[6], nullptr, 10);
  std::ifstream in(argv[4], std::ios::binary);
  std::vector<float> queries;
  in.seekg(0, std::ios::end);
  queries.resize(static_cast<size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(queries.data()),
          static_cast<std::streamsize>(queries.size() * sizeof(float)));

  auto engine = api::KnotWright::open(argv[1], api::WriteOptions{});
  if (!check(engine, "open")) return 1;
  auto label_id = api::resolve_search_label(*engine, label);
  if (!check(label_id, "label")) return 1;
  const storage::VectorSearchLimits limits;
  std::vector<std::vector<storage::VectorHit>> results;
  std::vector<double> times;
  std::vector<double> query_times;
  uint32_t dimension = 0;
  for (int r = 0; r <= rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto active = api::open_active_embedding_space(*engine, space, false);
    if (!check(active, "space")) return 1;
    api::EmbeddingQuery query;
    query.space = api::embedding_query_space(*active);
    dimension = query.space.dimension;
    const size_t count = queries.size() / dimension;
    // Round 0 is the first query of the process; rounds 1.. take the queries in turn.
    const size_t q = r == 0 ? 0 : static_cast<size_t>(r - 1) % count;
    query.form = std::span<const float>(queries.data() + q * dimension, dimension);
    query.limit = limit;
    query.label = *label_id;
    query.cache = &storage::DecodedFileCache::shared();
    query.vector_cache = &storage::vector_block_cache();
    query.runner = api::engine_worker_runner(*engine->runtime);
    const auto query_start = std::chrono::steady_clock::now();
    auto hits = api::run_embedding_query(engine->graph_workspace_path, query, limits);
    if (!check(hits, "query")) return 1;
    query_times.push_back(since(query_start));
    times.push_back(since(start));
    if (r > 0 && static_cast<size_t>(r) <= count) results.push_back(std::move(*hits));
  }
  const double first = times.front();
  std::vector<double> loaded(times.begin() + 1, times.end());
  std::vector<double> loaded_queries(query_times.begin() + 1, query_times.end());
  std::sort(loaded.begin(), loaded.end());
  std::sort(loaded_queries.begin(), loaded_queries.end());
  std::printf("{\"first_ms\": %.3f, \"loaded_ms\": %.3f, \"loaded_query_ms\": %.3f, "
              "\"simd\": %s, \"hits\": [",
              first, loaded[loaded.size() / 2], loaded_queries[loaded_queries.size() / 2],
              storage::vector_simd_available() ? "true" : "false");
  for (size_t i = 0; i < results.size(); ++i) {
    std::printf("%s[", i == 0 ? "" : ", ");
    for (size_t j = 0; j < results[i].size(); ++j) {
      std::printf("%s\"%s\"", j == 0 ? "" : ", ", hex(results[i][j].node_uuid).c_str());
    }
    std::printf("]");
  }
  std::printf("]}\n");
  return 0;
}
