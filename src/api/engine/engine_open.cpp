#include "api/engine/engine.h"

#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "api/checkpoints/checkpoint_records.h"
#include "api/embeddings/refresh_worker.h"
#include "api/engine/engine_reset.h"
#include "api/knowledge/algorithm_run_reconcile.h"
#include "api/query/statement_cache.h"
#include "storage/workspace/workspace_ontology.h"
#include "storage/embeddings/embedding_reclaim.h"
#include "storage/paging/committed_catalog.h"
#include "storage/project/publication/participants.h"
#include "storage/project/project_checks.h"
#include "storage/project/project_open.h"
#include "storage/project/reclaim_removal.h"
#include "storage/topology/workspace_integrity.h"

namespace kw::api {

namespace fs = std::filesystem;

namespace {

// A workspace is unpacked fresh from its generation's snapshot, so it can only be torn or hold
// links when the snapshot itself does; refusing that here keeps a damaged generation from
// being written on top of.
Status verify_unpacked_workspace(const fs::path& workspace) {
  KW_TRY(storage::check_topology_layout(workspace));
  KW_TRY(storage::require_untorn_workspace(workspace));
  return storage::check_topology_table_schemas(workspace);
}

// Everything of the record but the catalog, the path and the pinned flag.
Result<KnotWright> build_record(storage::GenerationHandle generation,
                                storage::WorkspaceOntologyState ontology_state,
                                storage::GraphWorkspace workspace, ir::RuntimeCatalog catalog,
                                bool pinned, const WriteOptions& options) {
  KnotWright engine;
  engine.graph_workspace_path = workspace->path();
  engine.graph_workspace = std::move(workspace);
  engine.instance_token = std::make_shared<const InstanceToken>();
  engine.generation_uuid = std::make_shared<NamedMutex<Uuid>>(generation.generation_uuid);
  engine.clock = std::make_shared<NamedMutex<std::shared_ptr<SystemClock>>>(
      std::make_shared<SystemClock>());
  engine.adjacency_visibility = std::make_shared<NamedSharedMutex>();
  // The refresh document travels with the graph workspace it is published in.
  KW_ASSIGN_OR_RETURN(auto refresh_state,
                      storage::load_embedding_refresh_state(engine.graph_workspace_path));
  engine.embedding_refresh =
      std::make_shared<NamedMutex<storage::EmbeddingScheduler>>(std::move(refresh_state));
  engine.opened_at = std::chrono::steady_clock::now();
  engine.embedding_refresh_visibility = std::make_shared<NamedMutex<bool>>(false);
  engine.write_coordinator =
      std::make_shared<WriteCoordinator>(options.write_queue_capacity, options.write_mode);
  engine.refresh_worker_active = std::make_shared<std::atomic<bool>>(false);
  engine.refresh_worker =
      std::make_shared<RefreshWorker>(engine.embedding_refresh, engine.refresh_worker_active);
  engine.workspace_inconsistent = std::make_shared<std::atomic<bool>>(false);
  engine.refresh_providers = std::make_shared<NamedMutex<ProviderList>>();
  engine.query_providers = std::make_shared<NamedMutex<ProviderList>>();
  engine.runtime_catalog = std::make_shared<RuntimeCatalogCell>();
  engine.runtime_catalog->shared->catalog = std::move(catalog);
  engine.procedures = std::make_shared<NamedMutex<ir::binder::ProcedureTable>>();
  engine.statement_cache = std::make_shared<StatementCache>();
  engine.checkpoint_diff_runs = std::make_shared<CheckpointDiffRuns>();
  KW_ASSIGN_OR_RETURN(engine.runtime, build_engine_runtime());
  if (!pinned) {
    // The lease follows the engine's writes from here, with the handle the first one builds
    // on; the record keeps what it was opened on.
    engine.held_generation = std::make_shared<HeldGeneration>(generation);
    generation.lease.reset();
  }
  engine.generation = std::move(generation);
  engine.write_options = options;
  install_live_ontology(engine, std::move(ontology_state));
  return engine;
}

}  // namespace

Result<int64_t> micros_since_epoch(int64_t seconds, int64_t subsecond_nanos) {
  if (seconds < 0 || subsecond_nanos < 0) {
    return fail(KwError::execution("system clock is before Unix epoch"));
  }
  constexpr int64_t kMicrosPerSecond = 1'000'000;
  const int64_t micros = subsecond_nanos / 1000;
  if (seconds > (std::numeric_limits<int64_t>::max() - micros) / kMicrosPerSecond) {
    return fail(KwError::execution("system clock exceeds microsecond range"));
  }
  return seconds * kMicrosPerSecond + micros;
}

Result<int64_t> SystemClock::now_micros() const {
  if (reading) return reading();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return micros_since_epoch(seconds.count(), nanos.count());
}

std::string_view ontology_mode_text(ir::OntologyMode mode) {
  switch (mode) {
    case ir::OntologyMode::kAdvisory:
      return "advisory";
    case ir::OntologyMode::kStrict:
      return "strict";
    case ir::OntologyMode::kExploratory:
      break;
  }
  return "exploratory";
}

KnotWright::~KnotWright() {
  // First: the refresh thread is joined before anything of this engine goes.
  refresh_worker.reset();
  instance_token.reset();
  path.reset();
  generation = storage::GenerationHandle{};
  held_generation.reset();
  reclaim_setting.reset();
  generation_uuid.reset();
  clock.reset();
  graph_workspace.reset();
  // Trees this engine's writes reclaimed may still be going; an in-memory root goes after them.
  storage::wait_for_reclaim_removals();
  in_memory_root.reset();
  checkpoint_diff_runs.reset();
  live_ontology = storage::WorkspaceOntologyState{};
  runtime_catalog.reset();
  procedures.reset();
  adjacency.reset();
  adjacency_visibility.reset();
  embedding_refresh.reset();
  embedding_refresh_visibility.reset();
  write_coordinator.reset();
  refresh_worker_active.reset();
  refresh_providers.reset();
  query_providers.reset();
  runtime.reset();
}

Result<KnotWright> KnotWright::open(const std::optional<std::string>& path_text,
                                    const WriteOptions& options) {
  KW_TRY(validate_write_options(options));
  if (path_text) {
    std::error_code ec;
    const fs::path absolute = path_text->empty() ? fs::path() : fs::absolute(*path_text, ec);
    if (path_text->empty() || ec) {
      return fail(KwError::storage("path does not exist: " + *path_text));
    }
    KW_TRY(storage::check_project_path_exists(absolute, *path_text));
    // Generations share a graph snapshot by hard link: one that another process publishes
    // meanwhile (an alias moved, a catalog change) links it and reclaims an older link, which
    // the read sees as a changed file. Read again from the current generation, it reads whole.
    constexpr int kOpenAttempts = 8;
    Result<KnotWright> opened = fail(KwError::execution("project not opened"));
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
      KW_ASSIGN_OR_RETURN(auto generation, storage::open_or_create_project(absolute));
      opened = open_project(absolute, std::move(generation), false, options);
      if (opened || !storage::is_participant_changed(opened.error())) break;
    }
    if (!opened) return fail(std::move(opened).error());
    KnotWright engine = std::move(*opened);
    engine.reclaim_setting =
        storage::hold_reclaim_setting(engine.generation.root, options.keep_generations);
    // Best effort: a busy writer lock or a failure leaves the old generations to the next
    // publication, which reclaims as well.
    (void)storage::reclaim_generations_now(engine.generation.root);
    // What killed embedding publications left behind: builds, and spaces they were creating.
    storage::sweep_embedding_spaces(*engine.path, storage::SpaceSweep::kEverything);
    return engine;
  }
  KW_ASSIGN_OR_RETURN(auto root, storage::create_temporary_directory(".tmp", "temp dir"));
  // The project goes with the engine and is never opened again after a crash: its writes stay
  // atomic, but nothing is waited for on the disk.
  root->hold_volatile();
  KW_ASSIGN_OR_RETURN(auto generation, storage::open_or_create_project(root->path()));
  KW_ASSIGN_OR_RETURN(auto ontology_state, storage::load_workspace_ontology_state(generation));
  KW_ASSIGN_OR_RETURN(auto workspace, storage::create_graph_workspace_dir(generation));
  // The workspace lies beside the project root, not in it, and goes with the engine too.
  workspace->hold_volatile();
  KW_TRY(verify_unpacked_workspace(workspace->path()));
  KW_ASSIGN_OR_RETURN(auto engine,
                      build_record(std::move(generation), std::move(ontology_state),
                                   std::move(workspace), ir::RuntimeCatalog(), false, options));
  engine.reclaim_setting =
      storage::hold_reclaim_setting(engine.generation.root, options.keep_generations);
  engine.in_memory_root = std::move(root);
  return engine;
}

Result<KnotWright> KnotWright::open_with_defaults(const std::optional<std::string>& path) {
  return open(path, WriteOptions{});
}

Result<KnotWright> KnotWright::open_project(fs::path root, storage::GenerationHandle generation,
                                            bool pinned, const WriteOptions& options,
                                            const fs::path* reuse_files_of) {
  KW_ASSIGN_OR_RETURN(auto ontology_state, storage::load_workspace_ontology_state(generation));
  KW_ASSIGN_OR_RETURN(auto workspace,
                      storage::create_graph_workspace_dir(generation, reuse_files_of));
  // The workspace goes with the engine and is unpacked afresh from the snapshot at every open,
  // so nothing written in it needs the disk: the snapshot each write publishes is flushed.
  workspace->hold_volatile();
  KW_TRY(verify_unpacked_workspace(workspace->path()));
  KW_ASSIGN_OR_RETURN(auto catalog, storage::load_runtime_catalog_participant(workspace->path()));
  KW_ASSIGN_OR_RETURN(auto engine,
                      build_record(std::move(generation), std::move(ontology_state),
                                   std::move(workspace), std::move(catalog), pinned, options));
  engine.path = std::move(root);
  engine.pinned = pinned;
  if (!pinned) KW_TRY(reconcile_algorithm_runs(engine));
  return engine;
}

Result<storage::GenerationHandle> KnotWright::resolve_read_generation() const {
  if (pinned) return generation;
  return storage::resolve_current_generation(generation.root);
}

KnotWright KnotWright::clone() const {
  KnotWright copy;
  copy.instance_token = instance_token;
  copy.path = path;
  copy.generation = generation;
  copy.held_generation = held_generation;
  copy.reclaim_setting = reclaim_setting;
  copy.generation_uuid = generation_uuid;
  if (clock) {
    auto [guard, poisoned] = clock->lock_mutex();
    static_cast<void>(poisoned);
    copy.clock = std::make_shared<NamedMutex<std::shared_ptr<SystemClock>>>(*guard);
  }
  copy.graph_workspace_path = graph_workspace_path;
  copy.graph_workspace = graph_workspace;
  copy.in_memory_root = in_memory_root;
  copy.live_ontology = live_ontology;
  copy.runtime_catalog = runtime_catalog;
  copy.procedures = procedures;
  copy.statement_cache = statement_cache;
  copy.adjacency = adjacency;
  copy.adjacency_visibility = adjacency_visibility;
  copy.embedding_refresh = embedding_refresh;
  copy.embedding_refresh_visibility = embedding_refresh_visibility;
  copy.write_coordinator = write_coordinator;
  copy.refresh_worker_active = refresh_worker_active;
  copy.refresh_worker = refresh_worker;
  copy.workspace_inconsistent = workspace_inconsistent;
  copy.refresh_providers = refresh_providers;
  copy.query_providers = query_providers;
  copy.checkpoint_diff_runs = checkpoint_diff_runs;
  copy.runtime = runtime;
  copy.opened_at = opened_at;
  copy.write_options = write_options;
  copy.statement_options = statement_options;
  copy.pinned = pinned;
  return copy;
}

Result<NamedGuard<Uuid>> KnotWright::lock_generation_uuid() const {
  return generation_uuid->lock("generation UUID lock poisoned");
}

Result<NamedGuard<std::shared_ptr<SystemClock>>> KnotWright::lock_clock() const {
  return clock->lock("clock lock poisoned");
}

Status check_workspace_consistent(const KnotWright& engine) {
  if (engine.workspace_inconsistent && engine.workspace_inconsistent->load()) {
    return fail(KwError::lifecycle("graph workspace is inconsistent; reopen the project"));
  }
  return ok();
}

void mark_workspace_inconsistent(const KnotWright& engine) {
  if (engine.workspace_inconsistent) engine.workspace_inconsistent->store(true);
}

Result<RuntimeCatalogGuard> KnotWright::lock_runtime_catalog() const {
  return api::lock_runtime_catalog(*runtime_catalog);
}

}  // namespace kw::api
