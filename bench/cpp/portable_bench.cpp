// One portable export or import, timed, for bench/portable_bench.py, which prepares the project,
// runs each side in a process of its own (so each peak memory is its own) and compares them
// with tar and sha256sum over the same generation directory.
//
//   portable_bench export <project> <output>
//   portable_bench import <input> <target>
//
// Prints one JSON line: {"ms": <elapsed>, "bytes": <envelope length>}.
#include <chrono>
#include <cstdio>
#include <string>

#include "api/portable/portable_envelopes.h"

int main(int argc, char** argv) {
  using kw::api::export_portable_envelope;
  using kw::api::import_portable_envelope;
  if (argc != 4) {
    std::fprintf(stderr, "usage: portable_bench export|import <from> <to>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto start = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  if (mode == "export") {
    auto receipt = export_portable_envelope(argv[2], {argv[3], std::nullopt});
    if (!receipt) {
      std::fprintf(stderr, "%s\n", receipt.error().to_string().c_str());
      return 1;
    }
    bytes = receipt->byte_length;
  } else if (mode == "import") {
    auto receipt = import_portable_envelope(argv[3], {argv[2], kw::Uuid::new_v7()});
    if (!receipt) {
      std::fprintf(stderr, "%s\n", receipt.error().to_string().c_str());
      return 1;
    }
  } else {
    return 2;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"ms\": %.3f, \"bytes\": %llu}\n", ms, static_cast<unsigned long long>(bytes));
  return 0;
}
