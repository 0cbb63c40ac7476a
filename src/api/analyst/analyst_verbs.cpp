#include "api/analyst/analyst_verbs.h"

#include <arrow/api.h>
#include <sys/stat.h>

#include "algorithms/projection/projection_fingerprint.h"
#include "algorithms/framework/write_back_checks.h"
#include "api/analyst/algorithm_write_back.h"
#include "api/engine/caught_allocation.h"
#include "contract/hashing/fingerprint.h"
#include "exec/adjacency/adjacency_state.h"
#include "ontology/ontology_handle.h"
#include "rel/lowerer/lowerer.h"
#include "storage/catalog/workspace_look.h"
#include "storage/project/file_io.h"
#include "storage/properties/property_files.h"

namespace kw::api {

bool algorithm_typed_edges(const KnotWright& engine) {
  return engine.live_ontology.mode != ir::OntologyMode::kExploratory;
}

Result<AlgorithmRead> open_algorithm_read(const KnotWright& engine) {
  AlgorithmRead read;
  KW_ASSIGN_OR_RETURN(
      read.visibility,
      engine.adjacency_visibility->lock_shared("adjacency visibility lock poisoned"));
  const bool typed = algorithm_typed_edges(engine);
  if (engine.adjacency && engine.adjacency->workspace() == engine.graph_workspace_path) {
    std::optional<uint64_t> writes;
    if (engine.write_coordinator) writes = engine.write_coordinator->writes();
    read.adjacency = engine.adjacency->current(typed, writes);
  } else {
    read.adjacency = std::make_shared<exec::AdjacencyState>(engine.graph_workspace_path, typed);
    read.adjacency->refresh_if_stale();
  }
  read.adjacency->set_derived_budget(kept_projection_budget(engine));
  return read;
}

uint64_t kept_projection_budget(const KnotWright& engine) {
  const auto limit = engine.statement_options.memory_limit_bytes;
  return limit ? *limit / 4 : exec::AdjacencyState::default_derived_budget();
}

Result<ResolvedLabel> resolve_algorithm_label(const KnotWright& engine, std::string_view label,
                                              std::string_view word) {
  if (algorithms::is_invalid_selector_text(label)) {
    return fail(KwError::validation("invalid " + std::string(word) + " label " +
                                    quote_literal(label)));
  }
  ResolvedLabel resolved;
  // Writes store the runtime id; only nodes written under an ontology by older builds carry
  // the ontology's own id, and then the runtime catalog does not know the label.
  std::optional<uint32_t> id;
  auto names = std::make_shared<rel::StatementGraphCatalog>();
  {
    KW_ASSIGN_OR_RETURN(auto catalog, engine.lock_runtime_catalog());
    id = catalog->find_label(label);
    *names = rel::StatementGraphCatalog::from_runtime_catalog(nullptr, *catalog);
  }
  const auto& ontology = engine.live_ontology.handle;
  const std::optional<uint32_t> declared =
      ontology ? ontology->entity_type_id(label) : std::nullopt;
  if (!id) id = declared;
  resolved.label_id = id.value_or(kUnknownLabelId);
  const bool exploratory = engine.live_ontology.mode == ir::OntologyMode::kExploratory;
  // Where a node's properties sit is the lowering's to say: a verb reads the tables a Cypher
  // scan of the label reads, in the same order, and files a write where SET files it.
  auto lowerer = rel::Lowerer::make_with_dir(std::move(names), ontology,
                                             engine.graph_workspace_path,
                                             engine.live_ontology.mode);
  if (const auto scanned = declared ? declared : id) {
    KW_ASSIGN_OR_RETURN(resolved.tables, lowerer.node_property_table_names(ir::TypeId{*scanned}));
    // The scan names the label's own table whether or not it was ever written; the verbs read
    // only the tables there are, so that a read beside the run is not refused for a missing one.
    if (!resolved.tables.empty() && resolved.tables.front() == label &&
        label != storage::kUntypedTableKey) {
      bool stored = false;
      if (const auto own = storage::node_property_table_path(engine.graph_workspace_path, label)) {
        const auto st = storage::stat_no_follow(*own);
        stored = st && S_ISREG(st->st_mode);
      }
      if (!stored) resolved.tables.erase(resolved.tables.begin());
    }
  } else {
    resolved.tables = {std::string(storage::kUntypedTableKey)};
  }
  if (!exploratory) resolved.written_tables = lowerer.written_label_names();
  return resolved;
}

namespace {

Result<std::shared_ptr<arrow::RecordBatch>> run_family_with_write_back_unguarded(
    const KnotWright& engine, std::string_view label, std::string_view word,
    const std::optional<std::string>& write_property, std::string_view value_column,
    const arrow::DataType& value_type, const FamilyRun& run) {
  std::optional<WriteSlot> slot;
  if (write_property) {
    KW_TRY(algorithms::validate_write_property_name(*write_property));
    KW_ASSIGN_OR_RETURN(auto held, acquire_write_slot(engine.write_coordinator));
    slot.emplace(std::move(held));
  }
  KW_ASSIGN_OR_RETURN(const auto resolved, resolve_algorithm_label(engine, label, word));
  if (write_property) {
    // Refused before the run, which a write it may not make would waste.
    KW_TRY(check_write_property_declared(engine, label, *write_property));
    // A value of another kind the label's nodes hold would meet the written one in one column.
    KW_TRY(check_write_property_kind(engine, resolved, *write_property, value_type));
  }
  std::shared_ptr<arrow::RecordBatch> table;
  {
    // The run reads and writes nothing else of the workspace: its reads share one look at it.
    storage::WorkspaceLook look;
    KW_ASSIGN_OR_RETURN(const auto read, open_algorithm_read(engine));
    KW_ASSIGN_OR_RETURN(table, run(read, resolved));
  }
  // The adjacency read lock ends with the run; the write needs the slot only.
  if (slot) {
    KW_TRY(write_algorithm_node_property(engine, *slot, label, *write_property, *table,
                                         value_column, true));
  }
  return table;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> run_family_with_write_back(
    const KnotWright& engine, std::string_view label, std::string_view word,
    const std::optional<std::string>& write_property, std::string_view value_column,
    const arrow::DataType& value_type, const FamilyRun& run) {
  return catching_allocation([&] {
    return run_family_with_write_back_unguarded(engine, label, word, write_property, value_column,
                                                value_type, run);
  });
}

Result<std::shared_ptr<arrow::RecordBatch>> rank(const KnotWright& engine, std::string_view label,
                                                 const RankOptions& options) {
  RankOptions run = options;
  run.write_property.reset();
  return run_family_with_write_back(
      engine, label, "rank", options.write_property, "score", *arrow::float64(),
      [&](const AlgorithmRead& read, const ResolvedLabel& resolved) {
        return algorithms::run_rank_family(*read.adjacency, engine.graph_workspace_path,
                                           algorithm_typed_edges(engine), resolved.known_id(),
                                           resolved.property_tables(), run);
      });
}

namespace {

invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_rank_invocation_unguarded(
    const KnotWright& engine, std::string_view label, const RankOptions& options) {
  using invocation::DescriptorError;
  if (options.write_property) {
    return std::unexpected(
        DescriptorError::invalid("rank write_property is not part of a neutral invocation"));
  }
  const auto engine_failure = [](KwError e) {
    return std::unexpected(DescriptorError::engine(std::move(e)));
  };
  auto resolved = resolve_algorithm_label(engine, label, "rank");
  if (!resolved) return engine_failure(std::move(resolved).error());
  auto read = open_algorithm_read(engine);
  if (!read) return engine_failure(std::move(read).error());
  auto projection = algorithms::prepare_rank_projection(
      *read->adjacency, engine.graph_workspace_path, algorithm_typed_edges(engine),
      resolved->known_id(), options);
  if (!projection) return engine_failure(std::move(projection).error());
  auto fingerprint = algorithms::algorithm_projection_fingerprint(**projection);
  if (!fingerprint) return engine_failure(std::move(fingerprint).error());
  invocation::DescriptorParameters parameters;
  parameters.emplace("directed", options.directed);
  parameters.emplace("label", std::string(label));
  parameters.emplace("via", options.via.value_or("*"));
  return invocation::encode_invocation_descriptor(AlgorithmFamily::kRank, options.algorithm,
                                                  *fingerprint, parameters);
}

}  // namespace

invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_rank_invocation(
    const KnotWright& engine, std::string_view label, const RankOptions& options) {
  return catching_allocation([&] {
    return prepare_rank_invocation_unguarded(engine, label, options);
  });
}

}  // namespace kw::api
