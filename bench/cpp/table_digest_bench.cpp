// The canonical digest of one algorithm-result-like table (a UUID, a score and a community id
// per row). bench/table_digest_bench.py hashes the table's Arrow IPC bytes with hashlib beside
// it. KW_BENCH_ROWS sets the row count; KW_BENCH_DIR, when set, receives the IPC file.
#include <benchmark/benchmark.h>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "knowledge/canonical_table_digest.h"

namespace {

// Unset means ten million rows. Text that does not begin with a number reads as 0, which gives an
// empty table instead of the default.
int64_t rows_wanted() {
  const char* text = std::getenv("KW_BENCH_ROWS");
  return text != nullptr ? std::atoll(text) : 10'000'000;
}

// The fixed seed and the fixed order of draws (two for the UUID, one for the score, one for the
// community) give the same rows for the same count on each run, so digests and times can be
// compared between runs.
std::shared_ptr<arrow::RecordBatch> generated_table(int64_t rows) {
  std::mt19937_64 rng(7);
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  arrow::DoubleBuilder scores;
  arrow::UInt64Builder communities;
  (void)uuids.Reserve(rows);
  (void)scores.Reserve(rows);
  (void)communities.Reserve(rows);
  // UnsafeAppend does no capacity check: it relies on the Reserve calls above having made room for
  // `rows` values in each builder.
  for (int64_t i = 0; i < rows; ++i) {
    uint64_t bytes[2] = {rng(), rng()};
    uuids.UnsafeAppend(reinterpret_cast<const uint8_t*>(bytes));
    // Scores fall in [0, 1) with six decimals: a draw ending in 250000 becomes 0.25.
    scores.UnsafeAppend(static_cast<double>(rng() % 1'000'000) / 1e6);
    communities.UnsafeAppend(rng() % 1000);
  }
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
                               arrow::field("score", arrow::float64(), false),
                               arrow::field("community_id", arrow::uint64(), false)});
  return arrow::RecordBatch::Make(schema, rows,
                                  {*uuids.Finish(), *scores.Finish(), *communities.Finish()});
}

// Dereferencing a failed Arrow result aborts the process, so the target directory must already
// exist. The writer is closed before the file because closing it writes the IPC footer.
void write_ipc(const std::filesystem::path& path, const std::shared_ptr<arrow::RecordBatch>& b) {
  auto file = *arrow::io::FileOutputStream::Open(path.string());
  auto writer = *arrow::ipc::MakeFileWriter(file, b->schema());
  (void)writer->WriteRecordBatch(*b);
  (void)writer->Close();
  (void)file->Close();
}

void BM_CanonicalTableDigest(benchmark::State& state) {
  const auto table = generated_table(rows_wanted());
  if (const char* dir = std::getenv("KW_BENCH_DIR")) {
    write_ipc(std::filesystem::path(dir) / "table.arrow", table);
  }
  for (auto _ : state) {
    auto digest = kw::knowledge::canonical_table_digest(std::span(&table, 1));
    if (!digest) {
      state.SkipWithError("digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest->data());
  }
  // Sums the buffers the digest has to cover; a column without a validity bitmap has a null buffer
  // there. The values take 16 + 8 + 8 = 32 bytes a row, so ten million rows come to about 305 MiB.
  int64_t bytes = 0;
  for (const auto& column : table->columns()) {
    for (const auto& buffer : column->data()->buffers) {
      if (buffer) bytes += buffer->size();
    }
  }
  state.counters["table_mib"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_CanonicalTableDigest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
