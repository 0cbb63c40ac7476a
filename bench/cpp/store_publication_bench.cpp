// Publishing one small generation (one 4 KiB participant) through the whole transaction:
// writer lock, staging, validation, durable generation, CURRENT swap and proof. Counters give
// the files created and the flushes (files and directories) of one publication.
// bench/store_publication_bench.py compares the time with one SQLite transaction in WAL mode
// with synchronous=FULL that writes the same bytes.
//
// BM_RepublishProjectParticipants is the floor of one write on an existing project
// (KW_BENCH_PROJECT): the participants named in KW_BENCH_REPLACED ("capability/family,...")
// are published anew with the bytes they hold now, every other one is carried over by link, as
// a write that changes those tables does. bench/knowledge_write_bench.py runs it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>
#include <filesystem>
#include <string>
#include <variant>

#include "api/write/graph_publication.h"
#include "storage/project/file_io.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication/participants.h"
#include "storage/project/project_open.h"
#include "storage/project/publication.h"

namespace {

namespace fs = std::filesystem;
using namespace kw::storage;

// Times durable publications in two settings: one small participant into a scratch project, and
// chosen participants of an existing project sent again while the others are carried over. Each
// round builds a PublicationRequest with new ids and hands it to publish, which takes the writer
// lock, validates and publishes in that order, each step consuming the result of the one before.
// Payloads and replaced bytes are prepared outside the timed loops. The settings come from
// environment variables; this reader uses its fallback just when the variable is unset, and text
// that is not a number reads as 0.
int64_t env_int(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : fallback;
}

// Each call draws fresh transaction and generation ids, so consecutive rounds are separate
// publications even though their content is identical. The payload is copied into the request, and
// the row count stays 1 whatever the payload size.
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

// The whole transaction for one request; false, with the benchmark's error set, when a step
// fails.
bool publish(benchmark::State& state, const fs::path& root, const PublicationRequest& request) {
  // Success alone is not enough: the result is a variant, and the transaction can go on only from
  // a PendingPublication. Any other alternative is reported as a failed begin.
  auto begun = acquire_writer_lock(root, request);
  if (!begun || !std::holds_alternative<PendingPublication>(*begun)) {
    state.SkipWithError("begin failed");
    return false;
  }
  // The pending publication is moved in, and the validated one is moved on into
  // publish_generation, so neither can be used again. The short-circuit means nothing is published
  // when validation fails.
  auto validated = validate_publication(std::move(std::get<PendingPublication>(*begun)), nullptr);
  if (!validated || !publish_generation(std::move(*validated))) {
    state.SkipWithError("publication failed");
    return false;
  }
  return true;
}

void BM_PublishSmallGeneration(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "kw-store-bench-XXXXXX").string();
  const char* base = std::getenv("KW_BENCH_DIR");
  // KW_BENCH_DIR selects the file system being measured, which matters because the cost of a flush
  // depends on the storage beneath it.
  if (base != nullptr) pattern = (fs::path(base) / "kw-store-bench-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs the string's writable buffer.
  const fs::path root = ::mkdtemp(pattern.data());
  if (!open_or_create_project(root)) {
    state.SkipWithError("project creation failed");
    return;
  }
  const std::string payload(static_cast<size_t>(env_int("KW_BENCH_PAYLOAD", 4096)), 'x');
  size_t files = 0;
  size_t flushes = 0;
  // The hook returns no error, so it counts operations without making one fail. It is installed
  // after the project is created, which keeps the creation's files and flushes out of the figures.
  // File and directory flushes go into one counter.
  const ScopedIoFaultHook count([&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
    if (kind == "create") ++files;
    if (kind == "fsync" || kind == "sync_dir") ++flushes;
    return std::nullopt;
  });
  for (auto _ : state) {
    const PublicationRequest request = small_request(payload);
    if (!publish(state, root, request)) break;
  }
  // The hook counts over the whole run, so dividing by the iterations gives one publication's
  // share: 120 files over 10 iterations are reported as 12.
  const double n = static_cast<double>(state.iterations());
  state.counters["files_per_publication"] = static_cast<double>(files) / n;
  state.counters["flushes_per_publication"] = static_cast<double>(flushes) / n;
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
  // The error_code overload keeps a failed clean-up from throwing after the measurement is done.
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
BENCHMARK(BM_PublishSmallGeneration)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Splits the list at commas and each item at its first slash. "a/b,c,d/e" gives (a, b) and (d, e):
// an item without a slash is dropped silently. An unset variable gives an empty list, and then
// every participant is carried over.
std::vector<std::pair<std::string, std::string>> replaced_names() {
  std::vector<std::pair<std::string, std::string>> out;
  const char* text = std::getenv("KW_BENCH_REPLACED");
  std::string list = text != nullptr ? text : "";
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    // The last item has no comma after it, so it ends at the end of the text; start then moves
    // past the size and the loop stops.
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    const size_t slash = item.find('/');
    if (slash != std::string::npos) out.emplace_back(item.substr(0, slash), item.substr(slash + 1));
    start = end + 1;
  }
  return out;
}

void BM_RepublishProjectParticipants(benchmark::State& state) {
  const char* project = std::getenv("KW_BENCH_PROJECT");
  if (project == nullptr) {
    state.SkipWithError("KW_BENCH_PROJECT is not set");
    return;
  }
  const fs::path root = project;
  const auto names = replaced_names();
  std::vector<kw::api::ParticipantName> replaced;
  for (const auto& [capability, family] : names) replaced.push_back({capability, family});
  // This handle serves only to read the bytes to be sent again; the timed rounds open the project
  // for themselves.
  auto first = open_project_current(root);
  if (!first) {
    state.SkipWithError("project open failed");
    return;
  }
  // The replaced tables' current bytes, published again on every round.
  std::vector<RequestParticipant> fresh;
  for (const auto& [capability, family] : names) {
    // Two failures are told apart from success here: the lookup itself failing, and the lookup
    // working but finding no such participant. Either one stops the benchmark before any
    // publication.
    auto found = find_participant(*first, capability, family);
    if (!found || !*found) {
      state.SkipWithError("a replaced participant is missing");
      return;
    }
    const LoadedParticipant& loaded = **found;
    RequestParticipant p;
    p.capability_id = loaded.capability_id;
    p.capability_version = loaded.capability_version;
    p.record_family_id = loaded.record_family_id;
    p.record_version = loaded.record_version;
    p.encoding = *parse_participant_encoding(loaded.encoding);
    p.bytes = loaded.bytes;
    p.schema_fingerprint = loaded.schema_fingerprint;
    p.row_count = loaded.row_count;
    fresh.push_back(std::move(p));
  }
  size_t bytes = 0;
  for (const auto& p : fresh) bytes += p.bytes.size();
  for (auto _ : state) {
    // Each round has to open the project again, because the round before it published a new
    // generation. The open is therefore part of the measured time.
    auto current = open_project_current(root);
    if (!current) {
      state.SkipWithError("project open failed");
      break;
    }
    // Passing the replaced names leaves those participants out, so adding the fresh ones below
    // does not put the same name into the request twice.
    auto carried = kw::api::carry_over_participants(*current, replaced);
    if (!carried) {
      state.SkipWithError("carry-over failed");
      break;
    }
    PublicationRequest request;
    request.transaction_uuid = kw::Uuid::new_v7();
    request.generation_uuid = kw::Uuid::new_v7();
    request.capabilities = list_capabilities(*current);
    request.participants = std::move(*carried);
    // Copied, not moved, because the next round needs the same bytes again.
    for (const auto& p : fresh) request.participants.push_back(p);
    // Appending the fresh participants after the carried ones breaks the order by name, so the
    // joined list is sorted by capability first and record family second. (graph, x) comes before
    // (knowledge, a).
    std::sort(request.participants.begin(), request.participants.end(),
              [](const auto& a, const auto& b) {
                return std::tie(a.capability_id, a.record_family_id) <
                       std::tie(b.capability_id, b.record_family_id);
              });
    if (!publish(state, root, request)) break;
  }
  // The size of one round's replaced participants, not a total over the iterations.
  state.counters["replaced_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RepublishProjectParticipants)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
