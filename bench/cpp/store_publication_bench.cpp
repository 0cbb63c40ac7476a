// Publishing one small generation (one 4 KiB participant) through the whole transaction:
// writer lock, staging, validation, durable generation, CURRENT swap and proof. Counters give
// the files created and the flushes (files and directories) of one publication.
// bench/store_publication_bench.py compares the time with one SQLite transaction in WAL mode
// with synchronous=FULL that writes the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include "storage/project/file_io.h"
#include "storage/project/project_open.h"
#include "storage/project/publication.h"

namespace {

namespace fs = std::filesystem;
using namespace kw::storage;

int64_t env_int(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : fallback;
}

PublicationRequest small_request(const std::string& payload) {
  RequestParticipant p;
  p.capability_id = "knowledge";
  p.capability_version = 1;
  p.record_family_id = "assertions";
  p.record_version = 1;
  p.encoding = kw::storage::ParticipantEncoding::kParquet;
  p.bytes = payload;
  p.schema_fingerprint = kw::sha256("knowledge/assertions@1");
  p.row_count = 1;
  PublicationRequest request;
  request.transaction_uuid = kw::Uuid::new_v7();
  request.generation_uuid = kw::Uuid::new_v7();
  request.capabilities = {{"graph", 1}, {"knowledge", 1}};
  request.participants = {std::move(p)};
  return request;
}

void BM_PublishSmallGeneration(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "kw-store-bench-XXXXXX").string();
  const char* base = std::getenv("KW_BENCH_DIR");
  if (base != nullptr) pattern = (fs::path(base) / "kw-store-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  if (!open_or_create_project(root)) {
    state.SkipWithError("project creation failed");
    return;
  }
  const std::string payload(static_cast<size_t>(env_int("KW_BENCH_PAYLOAD", 4096)), 'x');
  size_t files = 0;
  size_t flushes = 0;
  const ScopedIoFaultHook count([&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
    if (kind == "create") ++files;
    if (kind == "fsync" || kind == "sync_dir") ++flushes;
    return std::nullopt;
  });
  for (auto _ : state) {
    const PublicationRequest request = small_request(payload);
    auto begun = acquire_writer_lock(root, request);
    if (!begun || !std::holds_alternative<PendingPublication>(*begun)) {
      state.SkipWithError("begin failed");
      break;
    }
    auto validated = validate_publication(std::move(std::get<PendingPublication>(*begun)), nullptr);
    if (!validated || !publish_generation(std::move(*validated))) {
      state.SkipWithError("publication failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["files_per_publication"] = static_cast<double>(files) / n;
  state.counters["flushes_per_publication"] = static_cast<double>(flushes) / n;
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
BENCHMARK(BM_PublishSmallGeneration)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
