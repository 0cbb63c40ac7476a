#include "api/search/find_channels.h"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/embeddings/embedding_freshness_report.h"
#include "api/engine/engine_runtime.h"
#include "api/search/embedding_query.h"
#include "api/search/find_result_table.h"
#include "api/search/vector_index_query.h"
#include "runtime/fork_safe_mutex.h"
#include "runtime/overlapped.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/embeddings/embedding_source.h"
#include "storage/project/file_io.h"
#include "storage/project/io_fault_state.h"
#include "storage/records/search_storage_error.h"
#include "storage/topology/generation_counters.h"
#include "storage/search/embedding_freshness.h"
#include "storage/search/hybrid_fusion.h"
#include "storage/search/search_request.h"
#include "storage/text/text_query.h"
#include "storage/vectors/cosine_search.h"

namespace kw::api {

namespace {

KwError mapped(const storage::SearchStorageError& error) {
  return storage::search_storage_error_to_api(error);
}

struct ChannelRows {
  std::vector<FindHit> hits;
  std::optional<std::string> forced_stale_evidence;
  // The source files as the text channel last found them while its hits held.
  std::vector<storage::InspectedSourceFile> inspected;
};

Result<std::vector<storage::SearchHit>> text_channel(const KnotWright& engine,
                                                     const FindChannelRequest& request,
                                                     ChannelRows& rows) {
  storage::TextFindRequest text;
  text.graph_dir = engine.graph_workspace_path;
  text.search_root = engine.graph_workspace_path;
  text.label = request.label;
  text.label_id = request.label_id;
  text.query = *request.query;
  text.limit = request.limit;
  text.cache = &storage::DecodedFileCache::shared();
  // A version built here travels with the next generation the workspace publishes as.
  text.generation_room =
      request.room ? *request.room : storage::GenerationRoom{engine.graph_workspace_path};
  text.inspected = &rows.inspected;
  auto hits = storage::find_text_hits(text);
  if (!hits) return fail(mapped(hits.error()));
  return std::move(*hits);
}

Result<std::vector<storage::SearchHit>> vector_index_channel(
    const KnotWright& engine, const FindChannelRequest& request,
    const storage::VectorSearchLimits& limits) {
  VectorIndexQuery query;
  query.label = request.label;
  query.label_id = request.label_id;
  query.space = *request.space;
  if (const auto* vector = std::get_if<std::span<const float>>(&request.form)) {
    query.form = *vector;
  } else {
    query.form = std::get<std::array<uint8_t, 16>>(request.form);
  }
  query.limit = request.limit;
  auto hits = run_vector_index_query(engine, query, limits);
  if (!hits) return fail(mapped(hits.error()));
  return std::move(*hits);
}

// `overlap`: the graph's side of the query (its source snapshots and the label's members) is read
// beside the opening of the space, which verifies the vectors file when the process first meets
// it; what those reads meet is still reported after anything the opening meets.
Result<std::vector<storage::SearchHit>> vector_channel(const KnotWright& engine,
                                                       const FindChannelRequest& request,
                                                       ChannelRows& rows, bool overlap) {
  const storage::VectorSearchLimits limits;
  std::optional<EmbeddingQueryMembers> observed;
  std::optional<runtime::Overlapped> observing;
  if (overlap) {
    observing.emplace([&] {
      observed.emplace(observe_embedding_query_members(
          engine.graph_workspace_path, request.label_id, &storage::DecodedFileCache::shared(),
          limits));
    });
  }
  auto opened = open_active_embedding_space(engine, request.space, request.force_stale);
  if (observing) observing->join();
  if (!opened) {
    // A name that is no alias may still name vectors `index` stored for the label; only then is
    // the index looked for, so a search of a space pays nothing for it.
    KW_ASSIGN_OR_RETURN(const bool indexed,
                        vector_index_answers(engine, request.label, *request.space));
    if (!indexed) return fail(std::move(opened).error());
    return vector_index_channel(engine, request, limits);
  }
  const auto& active = *opened;
  EmbeddingQuery query;
  if (const auto* vector = std::get_if<std::span<const float>>(&request.form)) {
    query.form = *vector;
  } else {
    query.form = std::get<std::array<uint8_t, 16>>(request.form);
  }
  query.space = embedding_query_space(active);
  query.limit = request.limit;
  query.label = request.label_id;
  query.cache = &storage::DecodedFileCache::shared();
  query.vector_cache = &storage::vector_block_cache();
  if (engine.runtime) query.runner = engine_worker_runner(*engine.runtime);
  if (observed) query.observed = &*observed;
  auto hits = run_embedding_query(engine.graph_workspace_path, query, limits);
  if (!hits) return fail(mapped(hits.error()));
  if (active.view.decision.kind == storage::EmbeddingFreshnessDecision::Kind::kServeForcedStale) {
    rows.forced_stale_evidence = storage::force_stale_marker(active.view.decision);
  }
  return std::move(*hits);
}

// `overlap`: the vector channel may run beside the text channel, as pays when the text channel
// reads its label for the first time; afterwards it answers in less time than a thread costs.
Result<ChannelRows> run_channels(const KnotWright& engine, const FindChannelRequest& request,
                                 bool overlap) {
  ChannelRows rows;
  const bool vector = !std::holds_alternative<std::monostate>(request.form);
  if (request.query && vector) {
    // The channels read different files and neither writes what the other reads: the vector
    // channel may run beside the text channel, and a text failure is still the one reported.
    std::optional<Result<std::vector<storage::SearchHit>>> vector_found;
    const auto run_vector = [&] {
      vector_found.emplace(vector_channel(engine, request, rows, overlap));
    };
    std::optional<runtime::Overlapped> beside;
    if (overlap) beside.emplace(run_vector);
    auto text_found = text_channel(engine, request, rows);
    if (beside) beside->join();
    if (!text_found) return fail(std::move(text_found).error());
    if (!beside) run_vector();
    if (!*vector_found) return fail(std::move(*vector_found).error());
    auto fused = storage::fuse_search_hits(*text_found, **vector_found, request.limit);
    if (!fused) return fail(mapped(fused.error()));
    rows.hits = std::move(*fused);
    return rows;
  }
  std::vector<storage::SearchHit> single;
  if (request.query) {
    KW_ASSIGN_OR_RETURN(single, text_channel(engine, request, rows));
  } else if (vector) {
    KW_ASSIGN_OR_RETURN(single, vector_channel(engine, request, rows, overlap));
  }
  const MatchedOn channel = request.query ? MatchedOn::kText : MatchedOn::kVector;
  rows.hits.reserve(single.size());
  for (const auto& hit : single) rows.hits.push_back(FindHit{hit.node_uuid, hit.score, channel});
  return rows;
}

// The workspace's search generation, read again only when the counter file is another one: the
// file is replaced by rename, never rewritten, so an unchanged identity names the value read
// from it before.
struct KeptGeneration {
  uint64_t generation = 0;
};

// The counter file of a workspace and the name its value is kept under, with the status and value
// the thread last read it under.
struct GenerationFile {
  explicit GenerationFile(const std::filesystem::path& workspace)
      : workspace(workspace.native()),
        path(storage::generation_counters_path(workspace)),
        kept_as("\x01kw-find-generation\x01" + path.native()) {}
  std::string workspace;
  std::filesystem::path path;
  std::string kept_as;
  std::optional<struct stat> last_status;
  uint64_t last_generation = 0;
};

std::optional<storage::FileIdentity> generation_key(const GenerationFile& file,
                                                    struct stat* status = nullptr) {
  struct stat st {};
  if (::lstat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (status != nullptr) *status = st;
  // The content identity: the change time left out.
  auto key = storage::file_identity(file.kept_as, st);
  key.changed_ns = 0;
  return key;
}

storage::SearchResult<uint64_t> search_generation(const std::filesystem::path& workspace,
                                                  GenerationFile& path) {
  // The value this thread read last, while the file keeps the identity it was read under.
  struct stat now {};
  if (path.last_status && ::lstat(path.path.c_str(), &now) == 0 &&
      storage::same_content_status(*path.last_status, now)) {
    return path.last_generation;
  }
  path.last_status.reset();
  auto& cache = storage::DecodedFileCache::shared();
  struct stat before_status {};
  const auto before = generation_key(path, &before_status);
  if (before) {
    if (auto kept = cache.find_derived(*before)) {
      const uint64_t generation = static_cast<const KeptGeneration*>(kept.get())->generation;
      path.last_status = before_status;
      path.last_generation = generation;
      return generation;
    }
  }
  auto read = storage::current_search_generation(workspace);
  // Kept only when the file read is the one inspected before the read.
  if (read && before && generation_key(path) == before) {
    cache.keep_derived(*before, std::make_shared<KeptGeneration>(KeptGeneration{*read}),
                       before->path.size() + sizeof(KeptGeneration));
    path.last_status = before_status;
    path.last_generation = *read;
  }
  return read;
}

// Whether the result rows of the label were read in this process under files still kept: the
// first find of a label reads them beside its retrieval instead of after it.
class ProjectionsSeen final {
 public:
  bool kept(const std::string& place) {
    std::optional<storage::FileIdentity> key;
    {
      std::lock_guard guard(lock_);
      const auto found = seen_.find(place);
      if (found == seen_.end()) return false;
      key = found->second;
    }
    // Asked after the lock is let go: a fork-safe lock is held while no other is taken.
    return storage::DecodedFileCache::shared().find_derived(*key) != nullptr;
  }
  void note(const std::string& place, storage::FileIdentity key) {
    std::lock_guard guard(lock_);
    // A few places at most: an engine per workspace, a handful of labels searched.
    if (seen_.size() >= kPlaces && !seen_.contains(place)) seen_.erase(seen_.begin());
    seen_.insert_or_assign(place, std::move(key));
  }

 private:
  static constexpr size_t kPlaces = 64;
  runtime::ForkSafeMutex lock_;  // "find projections seen lock"
  std::map<std::string, storage::FileIdentity> seen_;
};

ProjectionsSeen& projections_seen() {
  // Never destroyed: a find may still run during static destruction.
  static ProjectionsSeen* const seen = std::make_unique<ProjectionsSeen>().release();
  return *seen;
}
[[maybe_unused]] ProjectionsSeen& g_projections_seen_at_load = projections_seen();

// The request as the search checks it: the text query, and the caller's vector with its space.
// A `similar_to` node's vector is read only by the vector channel, which checks it there.
Status validate_channels(const FindChannelRequest& request) {
  const auto* vector = std::get_if<std::span<const float>>(&request.form);
  if (!request.query && !vector) return ok();
  storage::SearchRequest search;
  search.label = request.label;
  if (request.query) search.query = *request.query;
  if (vector) {
    search.vector = *vector;
    search.space = request.space;
  }
  search.limit = request.limit;
  search.label_id = request.label_id;
  if (auto valid = storage::validate_search_request(search, storage::SearchLimits{}); !valid) {
    return fail(mapped(valid.error()));
  }
  return ok();
}

}  // namespace

Result<FindRetrieval> stable_find_retrieval(const KnotWright& engine,
                                            const FindChannelRequest& request,
                                            const FindAttemptHook& after_rows) {
  KW_TRY(validate_channels(request));
  const auto& workspace = engine.graph_workspace_path;
  const std::string place = workspace.string() + '\0' + std::to_string(request.label_id);
  // Made once per thread and workspace: a path's parts cost more to put together than to use.
  thread_local std::optional<GenerationFile> generation_files;
  if (!generation_files || generation_files->workspace != workspace.native()) {
    generation_files.emplace(workspace);
  }
  GenerationFile& generation_file = *generation_files;
  for (int attempt = 1;; ++attempt) {
    auto before = search_generation(workspace, generation_file);
    if (!before) return fail(mapped(before.error()));
    std::shared_ptr<const SearchProjection> prepared;
    std::optional<runtime::Overlapped> preparing;
    // The first find of a label in this process reads beside its retrieval. Fault hooks are the
    // calling thread's own: with one, everything runs on it.
    const bool first =
        attempt == 1 && !storage::io_fault_hook_installed() && !projections_seen().kept(place);
    if (first) {
      preparing.emplace([&] { prepared = prepare_search_projection(workspace, request.label_id); });
    }
    auto rows = run_channels(engine, request, first);
    if (preparing) {
      preparing->join();
      if (prepared) projections_seen().note(place, search_projection_key(*prepared));
    }
    if (!rows) return fail(std::move(rows).error());
    KW_ASSIGN_OR_RETURN(auto batch, build_search_result_batch(workspace, request.label_id,
                                                              rows->hits, prepared.get(),
                                                              rows->inspected));
    if (after_rows) after_rows(attempt);
    auto after = search_generation(workspace, generation_file);
    if (!after) return fail(mapped(after.error()));
    if (*after == *before) {
      return FindRetrieval{std::move(batch), std::move(rows->forced_stale_evidence)};
    }
    if (attempt == 2) return fail(mapped(storage::SearchStorageError::concurrent_mutation()));
  }
}

}  // namespace kw::api
