// Throughput of the canonical encodings that every record and identity goes through: the
// canonical JSON writer and strict reader (against nlohmann's own dump and DOM parse of the
// same value), fingerprints, the canonical byte writer, and a full checkpoint registry.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "contract/canonical_bytes.h"
#include "contract/hashing/fingerprint.h"
#include "storage/records/checkpoint_registry.h"
#include "contract/json/json_reader.h"
#include "contract/json/json_writer.h"

namespace {

using kw::JsonValue;

// A free-form document of about `entries` objects mixing every JSON kind.
JsonValue sample_document(int entries) {
  // The same count gives the same document, so the writers and parsers compared below work on
  // equal input. The quotes and newline in the names need escaping, "é" is not ASCII, and the
  // multiples of 0.125 are exact in binary.
  JsonValue doc = JsonValue::object();
  for (int i = 0; i < entries; ++i) {
    doc["entity_" + std::to_string(i)] = {{"name", "Entity \"" + std::to_string(i) + "\"\n"},
                                          {"weight", i * 0.125},
                                          {"count", i},
                                          {"flags", {true, false, nullptr}},
                                          {"nested", {{"a", -i}, {"b", "é"}}}};
  }
  return doc;
}

// The document is built before the loop, so only the encoding is timed.
void BM_CanonicalJsonWrite(benchmark::State& state) {
  const JsonValue doc = sample_document(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = kw::encode_json_value(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration writes the same text, so the last size times the iterations gives the total
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// The argument arrives as state.range(0), the number of entries in the document.
BENCHMARK(BM_CanonicalJsonWrite)->Arg(10'000);

// Counts the bytes of its own output, as its text need not be as long as the canonical writer's.
void BM_NlohmannDump(benchmark::State& state) {
  const JsonValue doc = sample_document(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Arg(10'000);

// Parses what the canonical writer produced, so the text already has the form the strict reader
// expects. The nlohmann benchmark below gets the same text, which makes the two throughputs
// comparable.
void BM_StrictJsonParse(benchmark::State& state) {
  const std::string text = kw::encode_json_value(sample_document(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto value = kw::parse_json_value(text);
    if (!value) state.SkipWithError(value.error().message.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictJsonParse)->Arg(10'000);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = kw::encode_json_value(sample_document(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // Reports bad input by throwing, so there is no result to check as there is in the strict
    // reader's loop.
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Arg(10'000);

void BM_Fingerprint(benchmark::State& state) {
  const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto fp = kw::canonical_fingerprint(kw::FingerprintDomain::kAssertion, 1, payload);
    benchmark::DoNotOptimize(fp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
// The 64-byte payload mostly shows the fixed cost of a call, and the 1 MiB payload the speed per
// byte.
BENCHMARK(BM_Fingerprint)->Arg(64)->Arg(1 << 20);

void BM_CanonicalWriterRecords(benchmark::State& state) {
  for (auto _ : state) {
    // A new writer per iteration starts empty, so the growth of its buffer over 10,000 records is
    // part of the time.
    kw::CanonicalWriter w;
    for (int i = 0; i < 10'000; ++i) {
      (void)w.put_bytes(std::string_view("KWAS"));
      (void)w.put_u32(1);
      (void)w.put_text("a label of moderate length");
      (void)w.put_u64(static_cast<uint64_t>(i));
    }
    benchmark::DoNotOptimize(w.payload().data());
  }
}
BENCHMARK(BM_CanonicalWriterRecords);

// Fills the registry once with 1024 checkpoints under distinct names and times only the encoding.
// The UUIDs are new on each run, so the encoded bytes differ between runs.
void BM_RegistryEncode(benchmark::State& state) {
  kw::storage::Registry reg;
  for (int i = 0; i < 1024; ++i) {
    kw::storage::CheckpointCreate c;
    c.create_operation_uuid = kw::Uuid::new_v7();
    c.name = "checkpoint " + std::to_string(i);
    c.description = "nightly";
    c.generation_uuid = kw::Uuid::new_v7();
    // 64 characters is the length of a SHA-256 digest in hex.
    c.generation_manifest_sha256 = std::string(64, 'a');
    (void)kw::storage::registry_create_checkpoint(reg, c);
  }
  for (auto _ : state) {
    auto bytes = kw::storage::encode_checkpoint_registry(reg);
    if (!bytes) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RegistryEncode);

}  // namespace

BENCHMARK_MAIN();
