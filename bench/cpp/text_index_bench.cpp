// The project side of bench/text_index_bench.py: over a project the driver loaded with `Doc`
// nodes, the phases of a text index build, `index` end to end, ranked queries (median of a
// number of rounds each), the rebuild after one SET, and one CREATE without and with the index.
// Prints one JSON object on its last line. With --queries only the queries run, over the index
// `index` builds or reuses, so a profiler sees nothing else.
//
//     text_index_bench [--queries] PROJECT ROUNDS TERM...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/engine/text_index_verbs.h"
#include "api/query/statement_entry.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/text/text_index_dir.h"
#include "storage/text/text_index_writer.h"
#include "storage/text/text_query.h"
#include "storage/text/text_rows.h"
#include "storage/text/text_source_snapshot.h"

namespace {

namespace fs = std::filesystem;
using namespace kw;

double ms_of(const std::function<bool()>& step) {
  const auto start = std::chrono::steady_clock::now();
  if (!step()) std::exit(1);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

template <typename R>
bool check(const R& r, const char* what) {
  if (r) return true;
  std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
  return false;
}

bool current(const kw::Result<kw::api::TextIndexInspection>& built, const char* what) {
  if (!check(built, what)) return false;
  if (built->artifact.state == "current") return true;
  std::fprintf(stderr, "%s: the index is %s\n", what, built->artifact.state.c_str());
  return false;
}

std::string field(const std::string& name, double value, bool last = false) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.3f", value);
  return "\"" + name + "\": " + buf + (last ? "" : ", ");
}

}  // namespace

int main(int argc, char** argv) {
  const bool queries_only = argc > 1 && std::string(argv[1]) == "--queries";
  if (queries_only) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: text_index_bench [--queries] PROJECT ROUNDS TERM...\n");
    return 2;
  }
  const std::string project = argv[1];
  const int rounds = std::max(1, std::atoi(argv[2]));
  const std::vector<std::string> terms(argv + 3, argv + argc);
  auto engine = api::KnotWright::open(project, api::WriteOptions{});
  if (!check(engine, "open")) return 1;
  const fs::path workspace = engine->graph_workspace_path;
  auto label_id = api::resolve_search_label(*engine, "Doc");
  if (!check(label_id, "label")) return 1;
  const std::vector<std::string> selection = {"body", "title"};
  const storage::TextLimits limits;
  std::string out = "{";
  const api::TextIndexOrder order{selection, false};
  auto run_queries = [&] {
    for (size_t t = 0; t < terms.size(); ++t) {
      std::vector<double> times;
      for (int r = 0; r < rounds; ++r) {
        storage::TextFindRequest request;
        request.graph_dir = workspace;
        request.search_root = workspace;
        request.label = "Doc";
        request.label_id = *label_id;
        request.query = terms[t];
        request.limit = 10;
        request.cache = &storage::DecodedFileCache::shared();
        times.push_back(ms_of([&] {
          auto hits = storage::find_text_hits(request);
          return check(hits, "query");
        }));
      }
      std::sort(times.begin(), times.end());
      out += field("query_" + std::to_string(t) + "_ms", times[times.size() / 2]);
    }
  };
  if (queries_only) {
    if (!current(api::index_text_label(*engine, "Doc", order), "index")) return 1;
    run_queries();
    out.resize(out.size() - 2);
    std::printf("%s}\n", out.c_str());
    return 0;
  }

  // The phases, each on its own: the source snapshot, the row read, the writer, verification.
  out += field("phase_snapshot_ms", ms_of([&] {
    return check(storage::snapshot_search_source(workspace, limits.text_source_bytes), "snapshot");
  }));
  storage::TextSourceRows rows;
  out += field("phase_rows_ms", ms_of([&] {
    auto read = storage::text_source_rows(workspace, *label_id, selection, limits);
    if (!check(read, "rows")) return false;
    rows = std::move(*read);
    return true;
  }));
  const fs::path scratch = fs::path(project).parent_path() / "kw-text-phase";
  fs::remove_all(scratch);
  out += field("phase_write_ms", ms_of([&] {
    if (!check(storage::prepare_text_build_dir(scratch), "prepare")) return false;
    storage::TextProjection projection{rows.properties, std::move(rows.documents),
                                       rows.source_bytes};
    return check(storage::build_text_index(scratch, std::move(projection), limits), "write");
  }));
  out += field("phase_verify_ms", ms_of([&] {
    return check(storage::verify_text_index_dir(scratch, selection, limits, {}), "verify");
  }));
  fs::remove_all(scratch);

  out += field("create_without_index_ms", ms_of([&] {
    return check(api::execute(*engine, "CREATE (:Other {title: 'one'})"), "create");
  }));
  out += field("index_ms", ms_of([&] {
    return current(api::index_text_label(*engine, "Doc", order), "index");
  }));
  run_queries();

  // After the queries: a graph write leaves the index stale, and the next query would rebuild it.
  out += field("create_with_index_ms", ms_of([&] {
    return check(api::execute(*engine, "CREATE (:Other {title: 'two'})"), "create");
  }));

  // A SET rewrites the label's property table; where the statement's memory bound refuses it,
  // the figure is the refusal.
  auto set = api::execute(*engine, "MATCH (d:Doc) WITH d LIMIT 1 SET d.title = 'changed'");
  if (!set) {
    out += "\"set_error\": \"" + set.error().message() + "\"";
  } else {
    out += field("rebuild_after_set_ms", ms_of([&] {
      return current(api::index_text_label(*engine, "Doc", order), "rebuild");
    }), true);
  }
  out += "}";
  std::printf("%s\n", out.c_str());
  return 0;
}
