// The source identity of a search build over the topology files of a graph workspace, cold
// (every byte streamed) and again over unchanged files (taken from the decoded-file cache).
// bench/source_identity_bench.py prepares the workspace (KW_BENCH_PREPARE=1, one million nodes
// with a property each and a ring of one million edges), runs this, and compares the cold time
// with hashlib.sha256 over the same bytes in the same run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/search/source_fingerprint.h"
#include "storage/topology/topology_builder.h"
#include "storage/topology/topology_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace kw::storage;

// Times the identity computed over the files below a workspace's topology directory, once without
// a cache and once through a cache filled by an untimed first call. The program has two modes:
// with KW_BENCH_PREPARE set it writes a ring graph and exits, otherwise it runs the benchmarks on
// what is already there, so the preparing run comes first. Both modes find the directory through
// this function, and need the same KW_BENCH_WORKSPACE or the same temporary directory to meet.
fs::path workspace() {
  const char* dir = std::getenv("KW_BENCH_WORKSPACE");
  return dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "kw-source-identity-bench";
}

// Byte 0 holds the kind, so node n and edge n get different ids, and n fills bytes 8 to 15 with
// the highest byte first. For n = 258, byte 14 is 1 and byte 15 is 2; bytes 1 to 7 stay zero.
EntityUuid uuid_of(uint64_t n, uint8_t kind) {
  EntityUuid u{};
  u[0] = kind;
  for (int i = 0; i < 8; ++i) u[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return u;
}

bool prepare(const fs::path& root, uint64_t nodes) {
  auto opened = TopologyBuilder::open(root, true, 0);
  if (!opened) return false;
  TopologyBuilder builder = std::move(*opened);
  for (uint64_t n = 0; n < nodes; ++n) {
    builder.add_topology_node(uuid_of(n, 1), 1);
    PropertyMap properties{{"name", PropertyValue::string("person " + std::to_string(n))}};
    if (!builder.add_node_properties(uuid_of(n, 1), "Person", std::move(properties))) {
      return false;
    }
  }
  for (uint64_t n = 0; n < nodes; ++n) {
    // The modulo closes the ring: with three nodes the edges run 0 to 1, 1 to 2 and 2 to 0. With
    // zero nodes the loop body never runs, so there is no division by zero.
    const EntityUuid next = uuid_of((n + 1) % nodes, 1);
    if (!builder.add_topology_edge(uuid_of(n, 2), "KNOWS", uuid_of(n, 1), next)) {
      return false;
    }
  }
  return flush_topology_builder(builder).has_value();
}

// Every regular file under topology/, named by its workspace-relative path.
std::vector<SearchSourcePart> topology_parts(const fs::path& root, uint64_t& bytes) {
  std::vector<SearchSourcePart> parts;
  bytes = 0;
  // The iterator throws if the topology directory does not exist. Its order is unspecified, and
  // the parts are returned in that order.
  for (const auto& entry : fs::recursive_directory_iterator(root / "topology")) {
    if (!entry.is_regular_file()) continue;
    parts.push_back({fs::relative(entry.path(), root).string(), entry.path()});
    bytes += entry.file_size();
  }
  return parts;
}

double peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_SourceIdentityCold(benchmark::State& state) {
  uint64_t bytes = 0;
  const auto parts = topology_parts(workspace(), bytes);
  for (auto _ : state) {
    // The null cache is what makes each iteration do the full work again. The operating system may
    // still serve the file contents from memory.
    auto identity = search_source_identity(workspace(), parts, nullptr);
    if (!identity) {
      state.SkipWithError(identity.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(identity->fingerprint);
  }
  // The total over all iterations, from which the library derives a bytes-per-second rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["files"] = static_cast<double>(parts.size());
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_SourceIdentityCold)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SourceIdentityUnchanged(benchmark::State& state) {
  uint64_t bytes = 0;
  const auto parts = topology_parts(workspace(), bytes);
  DecodedFileCache cache(uint64_t{1} << 20);
  // Fills the cache outside the timed loop, so even the first measured iteration finds the files
  // known. The same cache object has to be passed in the loop.
  if (!search_source_identity(workspace(), parts, &cache)) {
    state.SkipWithError("first identity failed");
    return;
  }
  for (auto _ : state) {
    auto identity = search_source_identity(workspace(), parts, &cache);
    if (!identity) {
      state.SkipWithError(identity.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(identity->fingerprint);
  }
  state.counters["files"] = static_cast<double>(parts.size());
}
BENCHMARK(BM_SourceIdentityUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Being set is enough: any value, even 0, selects the preparing mode, and the exit code tells
  // the calling script whether it worked.
  if (std::getenv("KW_BENCH_PREPARE") != nullptr) {
    const char* count = std::getenv("KW_BENCH_NODES");
    const uint64_t nodes = count != nullptr ? std::strtoull(count, nullptr, 10) : 1'000'000;
    return prepare(workspace(), nodes) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
