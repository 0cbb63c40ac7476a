#include "api/embeddings/embedding_publication.h"

#include <chrono>
#include <limits>
#include <cstring>
#include <set>
#include <span>
#include <string_view>
#include <system_error>

#include <arrow/api.h>

#include "algorithms/projection/uuid_key_sort.h"
#include "api/analyst/node_selector_batch.h"
#include "api/engine/caught_allocation.h"
#include "api/engine/verb_helpers.h"
#include "contract/cancellation.h"
#include "relational/parallel.h"
#include "storage/embeddings/embedding_source.h"
#include "storage/embeddings/vector_batch.h"
#include "storage/records/embedding_text.h"
#include "storage/records/search_storage_error.h"

namespace kw::api {

namespace {

using storage::SearchStorageError;

KwError to_api(const SearchStorageError& e) { return storage::search_storage_error_to_api(e); }

// What an engine error met while a publication attempt resolves its rows becomes.
SearchStorageError attempt_error(const KwError& e, std::string_view field) {
  if (e.is_api(ApiErrorCode::kCancelled)) return SearchStorageError::cancelled();
  switch (e.kind()) {
    case KwError::Kind::kExecution:
      return SearchStorageError::build(e.message());
    case KwError::Kind::kStorage:
      return SearchStorageError::source_snapshot(e.message());
    case KwError::Kind::kValidation:
      return SearchStorageError::invalid_selector(std::string(field), e.message());
    default:
      return SearchStorageError::build(e.to_string());
  }
}

storage::EmbeddingPublicationLimits publication_limits() {
  return storage::EmbeddingPublicationLimits{};
}

// Dimension, row and cell bounds, checked before any row is looked at or copied.
Status check_request_bounds(uint64_t rows, uint64_t dimensions) {
  const storage::EmbeddingArtifactLimits limits;
  if (auto schema = storage::validate_vector_batch(dimensions, limits); !schema) {
    return fail(to_api(schema.error()));
  }
  if (auto b = storage::check_vector_batch_bounds(rows, 0, dimensions, limits); !b) {
    return fail(to_api(b.error()));
  }
  return ok();
}

struct ResolvedRows {
  storage::EmbeddingVectorBatch batch;
  std::string projection;  // the sorted UUIDs, 16 bytes each
};

// `rows_owned`: the vectors are the engine's own copies (the caller's lists, converted), read
// where they lie by the check, the digest and the file. A result table's buffers may be the
// caller's memory, which the caller could still change while the publication runs without the
// interpreter lock: those rows are copied once, so all three read the same values.
Result<ResolvedRows> complete_batch(const std::vector<Uuid>& uuids,
                                    const std::vector<std::span<const float>>& vectors,
                                    uint32_t dimensions,
                                    storage::EmbeddingNormalization normalization, bool rows_owned,
                                    std::span<const uint32_t> rows_in_uuid_order = {}) {
  const storage::EmbeddingArtifactLimits limits;
  // The eligible nodes are the rows' own UUIDs, never more than the rows: their bound is
  // checked with the sorted rows.
  if (auto b = storage::check_vector_batch_bounds(uuids.size(), 0, dimensions, limits); !b) {
    return fail(to_api(b.error()));
  }
  std::vector<const float*> rows;
  rows.reserve(vectors.size());
  for (size_t k = 0; k < vectors.size(); ++k) {
    const auto& v = vectors[k];
    if (v.size() != dimensions) {
      return fail(to_api(SearchStorageError::invalid_selector(
          "embedding batch", "the vector of row " + std::to_string(k) + " has length " +
                                 std::to_string(v.size()) + ", where dimensions is " +
                                 std::to_string(dimensions))));
    }
    rows.push_back(v.data());
  }
  // The content digest is only needed once the generation is placed: it is hashed meanwhile.
  // Owned rows outlive the publication that reads them.
  const storage::BatchOfRowsOptions options{.hash_in_background = true,
                                            .rows_in_uuid_order = rows_in_uuid_order,
                                            .read_rows_in_place = rows_owned};
  auto batch =
      storage::build_vector_batch_of_rows(uuids, rows, dimensions, normalization, limits, options);
  if (!batch) return fail(to_api(batch.error()));
  ResolvedRows out;
  out.projection.resize(batch->size() * 16);
  if (!batch->uuids.empty()) {
    std::memcpy(out.projection.data(), batch->uuids.data(), out.projection.size());
  }
  out.batch = std::move(*batch);
  return out;
}

Result<ResolvedRows> resolve_caller_rows(const KnotWright& engine,
                                         const CallerEmbeddingRequest& request) {
  std::vector<const NodeSelector*> selectors;
  std::vector<std::span<const float>> vectors;
  selectors.reserve(request.rows.size());
  vectors.reserve(request.rows.size());
  for (const auto& row : request.rows) {
    selectors.push_back(&row.node);
    vectors.emplace_back(row.vector);
  }
  KW_ASSIGN_OR_RETURN(const auto uuids, resolve_node_selectors(engine, selectors));
  if (CallCancellationScope::requested()) return fail(call_cancelled_error());
  return complete_batch(uuids, vectors, request.dimensions, request.normalization,
                        /*rows_owned=*/true);
}

// Rows resolved before the attempts, with the search generation read before they were resolved.
// `until_committed` is consulted by the generation's publication up to the point where it makes
// the generation active, between the steps it overlaps.
struct PreparedRows {
  std::optional<uint64_t> graph_generation;
  ResolvedRows rows;
  storage::EmbeddingCheck until_committed = {};
};

// The interrupt key (or interpreter exit) stops a publication until its generation is made
// active, with nothing published; from there on the call completes and answers.
storage::SearchResult<void> publication_goes_on() {
  if (CallCancellationScope::requested()) {
    return storage::search_fail(SearchStorageError::cancelled());
  }
  return {};
}

// Two attempts: the source is captured before and after the rows are resolved, and only an
// unchanged source is published. The first attempt takes the rows resolved before it when the
// graph has not moved since they were resolved: resolving again would give the same rows.
template <typename Resolve>
storage::SearchResult<storage::PublicationOutcome> stable_publication(
    const KnotWright& engine, const storage::EmbeddingCompatibilityDescriptor& descriptor,
    std::string_view projection, PreparedRows prepared, int64_t at, Resolve&& resolve,
    const storage::PublicationCommit& commit) {
  std::string cell = prepared.rows.projection;
  std::optional<ResolvedRows> ready(std::move(prepared.rows));
  const storage::EmbeddingCheck& check = prepared.until_committed;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (check) {
      if (auto c = check(); !c) return std::unexpected(c.error());
    }
    auto before = storage::projection_source(engine.graph_workspace_path, projection, cell,
                                             cell.size() / 16);
    if (!before) return std::unexpected(before.error());
    storage::SearchResult<ResolvedRows> resolved;
    if (ready && before->graph_generation == prepared.graph_generation) {
      resolved = std::move(*ready);
    } else {
      resolved = resolve();
    }
    ready.reset();
    if (!resolved) return std::unexpected(resolved.error());
    // Rows resolved to the same UUIDs need only the generation read again.
    const bool same_cell = resolved->projection == cell;
    cell = resolved->projection;
    auto after = same_cell ? storage::projection_source_again(engine.graph_workspace_path, *before)
                           : storage::projection_source(engine.graph_workspace_path, projection,
                                                        cell, cell.size() / 16);
    if (!after) return std::unexpected(after.error());
    if (*before == *after) {
      storage::EmbeddingPublicationRequest r{descriptor, std::move(resolved->batch), *after, at,
                                             at, engine.graph_workspace_path};
      return storage::publish_embedding_generation(embedding_root(engine), r,
                                                   publication_limits(), check, commit);
    }
  }
  return storage::search_fail(SearchStorageError::concurrent_mutation());
}

// The search generation before the first resolution, so the first attempt can tell whether the
// graph moved since. One that cannot be read only means the rows are resolved again: the
// attempt reports the failure where it reads the counter itself.
std::optional<uint64_t> generation_before_rows(const KnotWright& engine) {
  auto counter = storage::current_search_generation(engine.graph_workspace_path);
  if (!counter) return std::nullopt;
  return *counter;
}

Result<EmbeddingSpaceDescription> finish_publication(
    const KnotWright& engine, const std::string& alias,
    const storage::EmbeddingCompatibilityDescriptor& descriptor, const Sha256Digest& id,
    bool replace, std::string_view projection, PreparedRows prepared,
    const std::function<Result<ResolvedRows>()>& resolve, std::string_view field) {
  KW_TRY(check_embedding_alias_target(engine, alias, id, replace));
  KW_TRY(check_catalog_change_publishable(engine, alias, id));
  const int64_t at = now_unix_micros();
  std::optional<KwError> refused;
  const storage::PublicationCommit commit =
      alias_binding_commit(engine, alias, id, replace, prepared.until_committed, refused);
  auto outcome = stable_publication(
      engine, descriptor, projection, std::move(prepared), at,
      [&]() -> storage::SearchResult<ResolvedRows> {
        auto rows = resolve();
        if (!rows) return std::unexpected(attempt_error(rows.error(), field));
        return std::move(*rows);
      },
      commit);
  if (refused) return fail(std::move(*refused));
  if (!outcome) return fail(to_api(outcome.error()));
  // The alias names the space since the commit: its description is the call's answer.
  KW_ASSIGN_OR_RETURN(auto resolved, resolve_embedding_space(engine, alias));
  return std::move(resolved.description);
}

Result<std::string> checked_alias(std::string_view name) {
  auto alias = storage::validate_embedding_display_name(name);
  if (!alias) return fail(to_api(alias.error()));
  return std::move(*alias);
}

Result<std::pair<storage::EmbeddingCompatibilityDescriptor, Sha256Digest>> checked_descriptor(
    storage::EmbeddingCompatibilityDescriptor descriptor) {
  auto valid = storage::validate_embedding_producer(std::move(descriptor));
  if (!valid) return fail(to_api(valid.error()));
  auto id = storage::compatibility_id_of_descriptor(*valid);
  if (!id) return fail(to_api(id.error()));
  return std::pair{std::move(*valid), *id};
}

constexpr std::string_view kEmbeddingAlgorithms[] = {"node2vec", "graphsage",
                                                      "fast_random_projection", "hashgnn"};

// The rows of a result table; the vectors point into the table's buffer.
struct M18Rows {
  std::vector<Uuid> uuids;
  std::vector<std::span<const float>> vectors;
};

Result<M18Rows> decode_m18_rows(const arrow::RecordBatch& result, uint64_t d) {
  const storage::EmbeddingArtifactLimits limits;
  const uint64_t r = static_cast<uint64_t>(result.num_rows());
  if (r > limits.stored_vectors) {
    return fail(to_api(SearchStorageError::resource_exhausted("embedding_rows",
                                                              limits.stored_vectors)));
  }
  if ((d != 0 && r > std::numeric_limits<uint64_t>::max() / d) || r * d > limits.vector_cells) {
    return fail(to_api(SearchStorageError::resource_exhausted("embedding_vector_cells",
                                                              limits.vector_cells)));
  }
  const auto* uuids = dynamic_cast<const arrow::FixedSizeBinaryArray*>(result.column(0).get());
  if (!uuids) return fail(KwError::validation("M18 node_uuid column is malformed"));
  const auto* lists = dynamic_cast<const arrow::FixedSizeListArray*>(result.column(1).get());
  if (!lists) return fail(KwError::validation("M18 embedding column is malformed"));
  if (uuids->null_count() > 0 || lists->null_count() > 0) {
    return fail(KwError::validation("M18 embedding result contains null rows"));
  }
  const auto* values = dynamic_cast<const arrow::FloatArray*>(lists->values().get());
  M18Rows out;
  // No row of a table without nulls, with 16-byte UUIDs and lists of `d` floats can fail: its
  // rows are taken side by side. Any other table is read in order, for its first failing row.
  if (values && values->null_count() == 0 && uuids->byte_width() == 16 &&
      static_cast<uint64_t>(lists->list_type()->list_size()) == d) {
    out.uuids.resize(r);
    out.vectors.resize(r);
    relational::parallel_ranges(r, size_t{1} << 16, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const auto row = static_cast<int64_t>(i);
        Uuid::Bytes b;
        std::memcpy(b.data(), uuids->GetValue(row), 16);
        out.uuids[i] = Uuid(b);
        out.vectors[i] = {values->raw_values() + lists->value_offset(row), static_cast<size_t>(d)};
      }
    });
    return out;
  }
  out.uuids.reserve(r);
  out.vectors.reserve(r);
  for (int64_t i = 0; i < static_cast<int64_t>(r); ++i) {
    if (uuids->byte_width() != 16) {
      return fail(KwError::validation("M18 result contains malformed node_uuid bytes"));
    }
    if (!values) return fail(KwError::validation("M18 embedding row is not Float32"));
    const int64_t start = lists->value_offset(i);
    const int64_t len = lists->value_length(i);
    for (int64_t k = start; values->null_count() > 0 && k < start + len; ++k) {
      if (values->IsNull(k)) {
        return fail(KwError::validation("M18 embedding row contains null coordinates"));
      }
    }
    if (static_cast<uint64_t>(len) != d) {
      return fail(KwError::validation("M18 embedding row has dimension " + std::to_string(len) +
                                      ", expected " + std::to_string(d)));
    }
    Uuid::Bytes b;
    std::memcpy(b.data(), uuids->GetValue(i), 16);
    out.uuids.emplace_back(b);
    out.vectors.emplace_back(values->raw_values() + start, static_cast<size_t>(len));
  }
  return out;
}

Result<ResolvedRows> resolve_m18_rows(const KnotWright& engine, const M18Rows& rows,
                                      uint32_t dimensions,
                                      storage::EmbeddingNormalization normalization) {
  // The stored nodes are collected on an engine worker while the rows are sorted, copied and
  // hashed; a row naming no node is still the error reported first.
  const size_t n = rows.uuids.size();
  std::optional<Result<SortedNodeUuids>> stored;
  const auto collect_stored = [&]() -> Status {
    if (n > 0) stored.emplace(collect_sorted_node_uuids(engine, false, 0));
    return ok();
  };
  std::optional<WorkerTask> collecting;
  if (engine.runtime) collecting.emplace(start_on_engine_worker(*engine.runtime, collect_stored));
  // The rows are put in UUID order once, for the stored-node check and the batch alike.
  std::vector<SortedNodeUuids::Key> keys(n);
  std::vector<uint32_t> order(n);
  {
    std::vector<algorithms::UuidKeyed> keyed(n);
    constexpr size_t kPiece = size_t{1} << 16;
    relational::parallel_ranges(n, kPiece, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        keyed[i] = {{rows.uuids[i].word(0), rows.uuids[i].word(1)}, static_cast<uint32_t>(i)};
      }
    });
    algorithms::sort_uuid_keyed(keyed);
    relational::parallel_ranges(n, kPiece, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        keys[k] = {keyed[k].first.first, keyed[k].first.second};
        order[k] = keyed[k].second;
      }
    });
  }
  const auto check_stored = [&]() -> Status {
    if (!stored) return ok();
    if (!*stored) return fail(stored->error());
    return check_node_keys_among(**stored, keys);
  };
  if (!collecting) {
    KW_TRY(collect_stored());
    KW_TRY(check_stored());
  }
  auto batch = complete_batch(rows.uuids, rows.vectors, dimensions, normalization,
                              /*rows_owned=*/false, order);
  if (collecting) {
    KW_TRY(collecting->wait());
    KW_TRY(check_stored());
  }
  return batch;
}

}  // namespace

int64_t now_unix_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return micros < 0 ? std::numeric_limits<int64_t>::max() : micros;
}

namespace {

Result<EmbeddingSpaceDescription> publish_caller_embeddings_unguarded(
    const KnotWright& engine, const CallerEmbeddingRequest& request) {
  KW_ASSIGN_OR_RETURN(const std::string alias, checked_alias(request.name));
  KW_TRY(check_request_bounds(request.rows.size(), request.dimensions));
  storage::EmbeddingCompatibilityDescriptor descriptor;
  descriptor.producer = storage::CallerSuppliedProducer{request.contract_version};
  descriptor.dimensions = request.dimensions;
  descriptor.normalization = request.normalization;
  descriptor.input_recipe = JsonValue::object(
      {{"contract_version", request.contract_version}, {"kind", "complete_uuid_vector_batch"}});
  descriptor.source_projection_recipe = request.source_projection;
  KW_ASSIGN_OR_RETURN(auto checked, checked_descriptor(std::move(descriptor)));
  const std::optional<uint64_t> generation = generation_before_rows(engine);
  KW_ASSIGN_OR_RETURN(auto first, resolve_caller_rows(engine, request));
  if (request.after_rows_resolved) request.after_rows_resolved();
  return finish_publication(
      engine, alias, checked.first, checked.second, request.replace,
      storage::kResolvedUuidProjection,
      PreparedRows{generation, std::move(first), publication_goes_on},
      [&] { return resolve_caller_rows(engine, request); }, "caller embedding node selector");
}

}  // namespace

Result<EmbeddingSpaceDescription> publish_caller_embeddings(const KnotWright& engine,
                                                            const CallerEmbeddingRequest& request) {
  return catching_allocation([&] { return publish_caller_embeddings_unguarded(engine, request); });
}

Status check_m18_result_schema(const arrow::Schema& schema, std::string_view algorithm,
                               std::string_view algorithm_version, uint64_t dimensions,
                               const JsonValue& hyperparameters) {
  if (dimensions > 2'147'483'647ULL) {
    return fail(KwError::validation("M18 embedding dimensions exceed the Arrow i32 range"));
  }
  const auto node_uuid = arrow::field("node_uuid", arrow::fixed_size_binary(16), false);
  const auto embedding = arrow::field(
      "embedding",
      arrow::fixed_size_list(arrow::field("item", arrow::float32(), false),
                             static_cast<int32_t>(dimensions)),
      false);
  if (schema.num_fields() != 2 || !schema.field(0)->Equals(*node_uuid, true) ||
      !schema.field(1)->Equals(*embedding, true)) {
    return fail(
        KwError::validation("M18 embedding result must have exact node_uuid and embedding fields"));
  }
  uint64_t seed = 0;
  if (hyperparameters.is_object() && hyperparameters.contains("seed")) {
    const JsonValue& s = hyperparameters.at("seed");
    if (!s.is_number_unsigned()) {
      return fail(KwError::validation("M18 embedding seed must be an unsigned 64-bit integer"));
    }
    seed = s.get<uint64_t>();
  }
  const std::pair<std::string, std::string> canonical[] = {
      {"knotwright.algorithm", std::string(algorithm)},
      {"knotwright.verb", "analyze"},
      {"knotwright.algorithm_version", std::string(algorithm_version)},
      {"knotwright.algorithm_schema_version", "1"},
      {"knotwright.dimensions", std::to_string(dimensions)},
      {"knotwright.seed", std::to_string(seed)},
      {"knotwright.rng_version", "splitmix64-v1"},
      {"knotwright.rng_derivation", "knotwright-embedding-substream-v1"}};
  const auto& metadata = schema.metadata();
  bool canonical_metadata = metadata && metadata->size() == 8;
  for (const auto& [key, value] : canonical) {
    if (!canonical_metadata) break;
    const int at = metadata->FindKey(key);
    canonical_metadata = at >= 0 && metadata->value(at) == value;
  }
  if (!canonical_metadata) {
    return fail(KwError::validation("M18 embedding result has non-canonical algorithm metadata"));
  }
  return ok();
}

namespace {

Result<EmbeddingSpaceDescription> publish_m18_embeddings_unguarded(
    const KnotWright& engine, const M18EmbeddingRequest& request) {
  KW_ASSIGN_OR_RETURN(const std::string alias, checked_alias(request.name));
  if (std::find(std::begin(kEmbeddingAlgorithms), std::end(kEmbeddingAlgorithms),
                request.algorithm) == std::end(kEmbeddingAlgorithms)) {
    return fail(KwError::validation(
        "M18 embedding publication requires an embedding analysis algorithm"));
  }
  if (!request.result) return fail(KwError::validation("M18 embedding result is missing"));
  KW_TRY(check_m18_result_schema(*request.result->schema(), request.algorithm,
                                 request.algorithm_version, request.dimensions,
                                 request.hyperparameters));
  KW_TRY(check_request_bounds(0, request.dimensions));
  const uint32_t d = static_cast<uint32_t>(request.dimensions);
  KW_ASSIGN_OR_RETURN(const auto rows, decode_m18_rows(*request.result, d));
  const std::optional<uint64_t> generation = generation_before_rows(engine);
  KW_ASSIGN_OR_RETURN(auto first, resolve_m18_rows(engine, rows, d, request.normalization));
  storage::EmbeddingCompatibilityDescriptor descriptor;
  descriptor.producer = storage::M18Producer{request.algorithm, request.algorithm_version};
  descriptor.dimensions = d;
  descriptor.normalization = request.normalization;
  descriptor.hyperparameters = request.hyperparameters;
  descriptor.input_recipe = request.input_recipe;
  descriptor.source_projection_recipe = request.source_projection;
  KW_ASSIGN_OR_RETURN(auto checked, checked_descriptor(std::move(descriptor)));
  return finish_publication(
      engine, alias, checked.first, checked.second, request.replace,
      storage::kM18ResultProjection,
      PreparedRows{generation, std::move(first), publication_goes_on},
      [&] { return resolve_m18_rows(engine, rows, d, request.normalization); },
      "M18 embedding result");
}

}  // namespace

Result<EmbeddingSpaceDescription> publish_m18_embeddings(const KnotWright& engine,
                                                         const M18EmbeddingRequest& request) {
  return catching_allocation([&] { return publish_m18_embeddings_unguarded(engine, request); });
}

}  // namespace kw::api
