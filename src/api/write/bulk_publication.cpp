#include "api/write/bulk_publication.h"

#include "contract/arrow_status.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/compute/api.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "api/embeddings/refresh_notice.h"
#include "api/write/graph_publication.h"
#include "api/write/write_coordinator.h"
#include "bulk/bulk_contract.h"
#include "bulk/bulk_property_columns.h"
#include "bulk/bulk_receipt.h"
#include "contract/cancellation.h"
#include "runtime/side_thread.h"
#include "ontology/ontology_handle.h"
#include "provenance/provenance_participants.h"
#include "relational/parallel.h"
#include "storage/project/publication/participants.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/topology_reads.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication.h"
#include "storage/topology/columnar_input.h"
#include "storage/topology/graph_projection_inputs.h"
#include "runtime/side_task.h"
#include "storage/topology/topology_builder.h"
#include "storage/topology/topology_writer.h"
#include "storage/workspace/workspace_rollback.h"

namespace kw::api {
namespace {

using bulk::BulkError;
using bulk::BulkReasonCode;
using bulk::BulkValidationError;
using bulk::EntityKind;
using Batches = std::span<const std::shared_ptr<arrow::RecordBatch>>;

std::unexpected<BulkError> engine_error(KwError e) { return std::unexpected(BulkError(std::move(e))); }
std::unexpected<BulkError> input_error(BulkValidationError e) {
  return std::unexpected(BulkError(std::move(e)));
}

// The identity chunks of every stored node or edge, read once per call, and the node ids of the
// same rows when asked for and every batch holds them.
struct StoredIdentities {
  std::vector<std::shared_ptr<arrow::Array>> uuids;
  std::vector<std::shared_ptr<arrow::Array>> ids;  // aligned with `uuids` when `with_ids`
  bool with_ids = false;
  // The largest stored node id, when every batch read holds the ids.
  std::optional<uint64_t> max_id;
};

// The largest valid value of a UInt64 column, 0 when it holds none.
uint64_t max_valid_id(const arrow::UInt64Array& ids) {
  const uint64_t* values = ids.raw_values();
  uint64_t max = 0;
  if (ids.null_count() == 0) {
    for (int64_t i = 0; i < ids.length(); ++i) max = std::max(max, values[i]);
    return max;
  }
  for (int64_t i = 0; i < ids.length(); ++i) {
    if (ids.IsValid(i)) max = std::max(max, values[i]);
  }
  return max;
}

std::expected<StoredIdentities, BulkValidationError> read_stored_identities(
    const KnotWright& engine, EntityKind kind, bool with_ids) {
  const auto& root = engine.graph_workspace_path;
  const bool node = kind == EntityKind::kNode;
  const bool typed = engine.live_ontology.mode != ir::OntologyMode::kExploratory;
  // Only the identity (and id) columns are decoded; a table they cannot be read from that way is
  // read whole, so what is wrong with it is reported as before.
  auto batches = node ? storage::read_node_columns(
                            root, with_ids ? std::vector<std::string>{"node_uuid", "node_id"}
                                           : std::vector<std::string>{"node_uuid"})
                      : storage::read_edge_columns(root, "*", typed, {"edge_uuid"});
  if (!batches) {
    batches = node ? storage::read_topology_nodes(root)
                   : storage::read_edge_batches(root, "*", typed);
  }
  if (!batches) {
    return std::unexpected(BulkValidationError::without_location(
        kind, BulkReasonCode::kProjectState, batches.error().message()));
  }
  const std::string column = node ? "node_uuid" : "edge_uuid";
  StoredIdentities out;
  out.with_ids = with_ids;
  if (with_ids) out.max_id = 0;
  for (const auto& batch : *batches) {
    const auto node_ids = batch->GetColumnByName("node_id");
    // A batch without usable ids leaves the writer to read the table itself and report it.
    if (!node_ids || node_ids->type_id() != arrow::Type::UINT64) out.with_ids = false;
    if (out.with_ids) {
      out.max_id = std::max(*out.max_id,
                            max_valid_id(static_cast<const arrow::UInt64Array&>(*node_ids)));
    }
    const auto array = batch->GetColumnByName(column);
    if (!array || array->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      auto e = BulkValidationError::without_location(kind, BulkReasonCode::kSchemaMismatch,
                                                     "field is not FixedSizeBinary(16)");
      e.field = column;
      return std::unexpected(std::move(e));
    }
    if (static_cast<const arrow::FixedSizeBinaryArray&>(*array).byte_width() != 16) {
      if (array->null_count() < array->length()) {
        return std::unexpected(BulkValidationError::without_location(
            kind, BulkReasonCode::kProjectState,
            node ? "persisted node UUID is malformed" : "persisted edge UUID is malformed"));
      }
      continue;  // only nulls: no identity
    }
    out.uuids.push_back(array);
    if (out.with_ids) out.ids.push_back(node_ids);
  }
  if (!out.with_ids) {
    out.ids.clear();
    out.max_id.reset();
  }
  return out;
}

// Whether a stored node or edge already holds an identity, for the duplicate checks.
std::expected<storage::NodeIdIndex, BulkValidationError> persisted_identities(
    const KnotWright& engine, EntityKind kind) {
  auto stored = read_stored_identities(engine, kind, false);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return storage::NodeIdIndex::of_columns(stored->uuids);
}

// The stored nodes for an edge load's endpoints: their index by UUID in `ids` when every batch
// holds node ids, and the identities themselves unless that index stands exactly for them.
std::expected<bulk::UuidSet, BulkValidationError> persisted_nodes(
    const KnotWright& engine, std::optional<storage::NodeIdIndex>* ids,
    std::optional<uint64_t>* max_id) {
  auto stored = read_stored_identities(engine, EntityKind::kNode, true);
  if (!stored) return std::unexpected(std::move(stored.error()));
  *max_id = stored->max_id;
  uint64_t present = 0;
  for (const auto& chunk : stored->uuids) {
    present += static_cast<uint64_t>(chunk->length() - chunk->null_count());
  }
  const bool indexed = stored->with_ids;
  if (indexed) {
    ids->emplace(storage::NodeIdIndex::of_columns(stored->uuids, stored->ids));
    if ((*ids)->size() == present) return bulk::UuidSet{};
  }
  bulk::UuidSet out;
  out.reserve(static_cast<size_t>(present));
  for (const auto& chunk : stored->uuids) {
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*chunk);
    for (int64_t i = 0; i < uuids.length(); ++i) {
      if (uuids.IsNull(i)) continue;
      Uuid::Bytes bytes;
      std::copy_n(uuids.GetValue(i), 16, bytes.begin());
      out.emplace_back(bytes);
    }
  }
  if (indexed) return out;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

using ArrayPtr = std::shared_ptr<arrow::Array>;

// The rows of one label or relation type, by batch; all rows of a batch when `whole`.
struct NameGroup {
  std::string_view name;
  bool whole = false;
  std::vector<std::vector<int64_t>> rows;  // per batch, when not whole
};

// Groups in order of first appearance; a single name (the usual load) keeps the batches whole.
std::vector<NameGroup> group_by_name(const bulk::BulkRows& rows) {
  std::vector<NameGroup> groups;
  if (rows.size() == 0) return groups;
  std::vector<std::shared_ptr<arrow::StringArray>> names;
  for (size_t k = 0; k < rows.batches.size(); ++k) names.push_back(rows.names(k));
  const auto first_batch =
      std::find_if(names.begin(), names.end(), [](const auto& n) { return n->length() > 0; });
  const std::string_view first = (*first_batch)->GetView(0);
  std::atomic<bool> mixed = false;
  for (const auto& column : names) {
    relational::parallel_ranges(static_cast<size_t>(column->length()), size_t{1} << 16,
                                [&](size_t from, size_t to) {
                                  if (mixed.load(std::memory_order_relaxed)) return;
                                  for (size_t r = from; r < to; ++r) {
                                    if (column->GetView(static_cast<int64_t>(r)) != first) {
                                      mixed = true;
                                      return;
                                    }
                                  }
                                });
    if (mixed) break;
  }
  if (!mixed) {
    groups.push_back({first, true, {}});
    return groups;
  }
  std::vector<std::pair<std::string_view, size_t>> seen;  // small: a handful of names
  for (size_t k = 0; k < rows.batches.size(); ++k) {
    for (int64_t r = 0; r < rows.batches[k]->num_rows(); ++r) {
      const std::string_view name = names[k]->GetView(r);
      auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == name; });
      if (it == seen.end()) {
        groups.push_back({name, false, std::vector<std::vector<int64_t>>(rows.batches.size())});
        seen.emplace_back(name, groups.size() - 1);
        it = seen.end() - 1;
      }
      groups[it->second].rows[k].push_back(r);
    }
  }
  return groups;
}

// The batch's identity column as given, or rebuilt from the final UUIDs where a cell was null.
Result<ArrayPtr> identity_chunk(const bulk::BulkRows& rows, size_t k, const std::string& column,
                                std::span<const Uuid> finals) {
  const auto& batch = *rows.batches[k];
  ArrayPtr given = batch.GetColumnByName(column);
  if (given && given->null_count() == 0) return given;
  // The final UUIDs of a batch lie side by side, 16 bytes each: the column views them where they
  // lie. Only the topology write reads it, and the validated rows outlive that write.
  static_assert(sizeof(Uuid) == 16 && std::is_trivially_copyable_v<Uuid>);
  const int64_t n = batch.num_rows();
  const auto start = static_cast<size_t>(rows.batch_starts[k]);
  auto view = std::make_shared<arrow::Buffer>(
      reinterpret_cast<const uint8_t*>(finals.data() + start), n * 16);
  return std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(16), n,
                                                       std::move(view));
}

// The group's rows of one batch's column.
Result<ArrayPtr> group_chunk(const NameGroup& group, size_t k, ArrayPtr column) {
  if (group.whole) return column;
  KW_TRY(storage::ensure_compute());
  arrow::Int64Builder indices;
  if (auto s = indices.AppendValues(group.rows[k]); !s.ok()) {
    return fail(from_arrow(s, &KwError::storage));
  }
  auto index_array = indices.Finish();
  if (!index_array.ok()) return fail(from_arrow(index_array.status(), &KwError::storage));
  auto taken = arrow::compute::Take(column, *index_array);
  if (!taken.ok()) return fail(from_arrow(taken.status(), &KwError::storage));
  return taken->make_array();
}

struct GroupColumns {
  std::vector<ArrayPtr> uuids;
  std::vector<ArrayPtr> sources;
  std::vector<ArrayPtr> targets;
  std::vector<ArrayPtr> source_ids;
  std::vector<ArrayPtr> target_ids;
  std::vector<storage::ColumnarProperty> properties;
};

// The endpoint ids validation found, per batch; none when it did not keep them.
struct EndpointIds {
  const std::vector<ArrayPtr>* sources = nullptr;
  const std::vector<ArrayPtr>* targets = nullptr;
};

// Whole columns of one group, interning its property names under its type name.
Result<GroupColumns> group_columns(const bulk::BulkRows& rows, const NameGroup& group, bool node,
                                   const EndpointIds& ids, ir::RuntimeCatalog& catalog,
                                   int64_t now) {
  GroupColumns out;
  const auto& schema = *rows.batches.front()->schema();
  for (int f = rows.property_offset; f < schema.num_fields(); ++f) {
    KW_TRY(catalog.intern_property_at(schema.field(f)->name(), group.name, now));
    out.properties.push_back({schema.field(f)->name(), {}});
  }
  for (size_t k = 0; k < rows.batches.size(); ++k) {
    if (!group.whole && group.rows[k].empty()) continue;
    const auto& batch = *rows.batches[k];
    KW_ASSIGN_OR_RETURN(auto uuids, identity_chunk(rows, k, node ? "node_uuid" : "edge_uuid",
                                                   rows.entity_uuids));
    KW_ASSIGN_OR_RETURN(auto taken, group_chunk(group, k, std::move(uuids)));
    out.uuids.push_back(std::move(taken));
    if (!node) {
      KW_ASSIGN_OR_RETURN(auto sources, group_chunk(group, k, batch.GetColumnByName("source_uuid")));
      out.sources.push_back(std::move(sources));
      KW_ASSIGN_OR_RETURN(auto targets, group_chunk(group, k, batch.GetColumnByName("target_uuid")));
      out.targets.push_back(std::move(targets));
      if (ids.sources != nullptr && ids.targets != nullptr && k < ids.sources->size() &&
          k < ids.targets->size()) {
        KW_ASSIGN_OR_RETURN(auto source_ids, group_chunk(group, k, (*ids.sources)[k]));
        out.source_ids.push_back(std::move(source_ids));
        KW_ASSIGN_OR_RETURN(auto target_ids, group_chunk(group, k, (*ids.targets)[k]));
        out.target_ids.push_back(std::move(target_ids));
      }
    }
    for (int f = rows.property_offset; f < batch.num_columns(); ++f) {
      KW_ASSIGN_OR_RETURN(auto column, group_chunk(group, k, batch.column(f)));
      out.properties[static_cast<size_t>(f - rows.property_offset)].chunks.push_back(
          std::move(column));
    }
  }
  return out;
}

// From this many rows on, a load's encoding threads keep the memory they free while its tables
// are written.
constexpr size_t kHeldEncodingRows = size_t{1} << 21;

// The digest of the input, computed beside the steps that precede the publication.
using PendingUuid = runtime::SideTask<Result<Uuid>>;

struct Publication {
  EntityKind kind;
  Uuid operation_uuid;
  Uuid generation_uuid;   // what the engine stood on when validation began
  Uuid publication_uuid;  // the generation this operation publishes, once `digest` is taken
  bulk::BulkRows* rows = nullptr;
  const storage::NodeIdIndex* stored_nodes = nullptr;  // edges: read with the identities
  EndpointIds endpoint_ids = {};  // edges: found in `stored_nodes` by validation
  // Edges: the largest stored node id, read with the node identities; the builder then does not
  // read the node table again.
  std::optional<uint64_t> stored_max_node_id = {};
  // Frees what only the workspace write reads (the node index and the endpoint ids), so the
  // receipt is not built while they are still held.
  std::function<void()> after_write = {};
};

Result<std::shared_ptr<arrow::RecordBatch>> receipt_of(const Publication& p,
                                                      const Uuid& publication_uuid) {
  return p.kind == EntityKind::kNode
             ? bulk::build_bulk_node_receipt(*p.rows, p.operation_uuid, publication_uuid)
             : bulk::build_bulk_edge_receipt(*p.rows, p.operation_uuid, publication_uuid);
}

Result<std::shared_ptr<arrow::RecordBatch>> receipt_of(const Publication& p) {
  return receipt_of(p, p.publication_uuid);
}

// The receipt of the last reader of the rows: its identity column takes the derived identities
// instead of a copy of them, which would be held beside them while the snapshot streams.
Result<std::shared_ptr<arrow::RecordBatch>> final_receipt_of(const Publication& p,
                                                            const Uuid& publication_uuid) {
  return p.kind == EntityKind::kNode
             ? bulk::build_bulk_node_receipt_taking_identities(*p.rows, p.operation_uuid,
                                                               publication_uuid)
             : bulk::build_bulk_edge_receipt_taking_identities(*p.rows, p.operation_uuid,
                                                               publication_uuid);
}

// Whether the project holds this operation's generation: the current one, or the generation
// its transaction published.
Result<bool> project_published(const KnotWright& engine, const Publication& p) {
  const auto& root = engine.generation.root;
  KW_ASSIGN_OR_RETURN(auto current, storage::resolve_current_generation(root));
  if (current.generation_uuid == p.publication_uuid) return true;
  KW_ASSIGN_OR_RETURN(auto receipt, storage::find_published_transaction(root, p.operation_uuid));
  return receipt && receipt->generation_uuid == p.publication_uuid;
}

// Whether the project records provenance; fails when this load would pass its row cap.
Result<bool> check_provenance_room(const KnotWright& engine, const Publication& p) {
  KW_ASSIGN_OR_RETURN(auto current, storage::resolve_current_generation(engine.generation.root));
  KW_ASSIGN_OR_RETURN(auto enabled, storage::find_capability(current, "provenance"));
  if (!enabled) return false;
  // The manifest's counts suffice; reading the whole history here made every write pay for it.
  KW_ASSIGN_OR_RETURN(auto committed, provenance::provenance_row_counts(current));
  const uint64_t rows = p.rows->size();
  const uint64_t events = committed.events + 1;
  const uint64_t lineage = committed.lineage + (p.kind == EntityKind::kNode ? rows : 3 * rows);
  const auto limit = provenance::kProvenanceRowLimit;
  if (events > limit) {
    return fail(provenance::provenance_error_to_api_error(
        provenance::ProvenanceError::row_limit_exceeded("events", events, limit)));
  }
  if (lineage > limit) {
    return fail(provenance::provenance_error_to_api_error(
        provenance::ProvenanceError::row_limit_exceeded("lineage", lineage, limit)));
  }
  return true;
}

// The steps of a publication. The publication UUID is taken from `digest` where it is first
// needed; a step that fails before then is reported only after the digest, whose failure comes
// first, as when it ran before every step.
BulkPublicationResult publish_steps(const KnotWright& engine, Publication& p,
                                    PendingUuid& digest) {
  const auto& workspace = engine.graph_workspace_path;
  const bool node = p.kind == EntityKind::kNode;
  const std::string_view kind_text = node ? "bulk-node" : "bulk-edge";
  // Frees what only the write reads: the digest reads the rows and the input's columns, never
  // the node index or the endpoint ids, so they go as soon as the builder holds its rows.
  bool released = false;
  const auto release = [&] {
    if (released) return;
    released = true;
    if (p.after_write) p.after_write();
  };
  // Built beside the publication: it reads only the validated rows and the publication UUID.
  std::optional<runtime::SideTask<Result<std::shared_ptr<arrow::RecordBatch>>>> receipt;
  const auto take_uuid = [&]() -> Status {
    const Result<Uuid>& uuid = digest.get();
    if (!uuid) return fail(uuid.error());
    p.publication_uuid = *uuid;
    return ok();
  };

  auto published = storage::find_published_transaction(engine.generation.root, p.operation_uuid);
  if (!published) return engine_error(published.error());
  if (*published) {
    if (auto taken = take_uuid(); !taken) return engine_error(taken.error());
    if ((*published)->generation_uuid != p.publication_uuid) {
      return engine_error(KwError::project(
          ProjectErrorCode::kIdempotencyConflict,
          std::string(kind_text) + " operation UUID was already used with different input"));
    }
    auto receipt = receipt_of(p);
    if (!receipt) return engine_error(receipt.error());
    return *receipt;
  }

  // Persisted identities are checked only now, so a replay never trips over its own rows.
  {
    std::vector<storage::NodeIdIndex> stored;
    for (const EntityKind k : node ? std::vector{EntityKind::kNode, EntityKind::kEdge}
                                   : std::vector{EntityKind::kEdge}) {
      auto index = persisted_identities(engine, k);
      if (!index) return input_error(index.error());
      stored.push_back(std::move(*index));
    }
    std::vector<const storage::NodeIdIndex*> sets;
    for (const auto& index : stored) sets.push_back(&index);
    if (const auto row = bulk::first_stored_identity(p.rows->entity_uuids, sets)) {
      return input_error(BulkValidationError::at_row(*row, node ? "node_uuid" : "edge_uuid",
                                                     "duplicate or existing UUID", p.kind,
                                                     BulkReasonCode::kIdentityConflict));
    }
  }

  // The provenance tables are capped: a load that would pass the cap fails before anything is
  // written, leaving the project readable and unchanged.
  const auto provenance_enabled = check_provenance_room(engine, p);
  if (!provenance_enabled) return engine_error(provenance_enabled.error());

  auto rollback = storage::WorkspaceRollback::capture(workspace);
  if (!rollback) return engine_error(rollback.error());
  // Arrow's pool keeps the pages validation freed: handed back, the write's columns do not
  // stack on them.
  arrow::default_memory_pool()->ReleaseUnused();
  ir::RuntimeCatalog working;
  ir::CatalogStamp working_from;
  {
    auto guard = engine.lock_runtime_catalog();
    if (!guard) return engine_error(guard.error());
    working = **guard;
    working_from = (*guard)->stamp();
  }
  int64_t now = 0;
  {
    auto clock = engine.lock_clock();
    if (!clock) return engine_error(clock.error());
    auto t = (**clock)->now_micros();
    if (!t) return engine_error(t.error());
    now = *t;
  }

  // Everything up to the publication writes only the workspace; a failure restores it.
  const auto write = [&]() -> Status {
    const bool typed = engine.live_ontology.mode != ir::OntologyMode::kExploratory;
    KW_ASSIGN_OR_RETURN(auto builder,
                        p.stored_max_node_id
                            ? storage::TopologyBuilder::open_with_max_node_id(
                                  workspace, typed, now, *p.stored_max_node_id)
                            : storage::TopologyBuilder::open(workspace, typed, now));
    provenance::StatementChange change;
    change.event_kind = node ? provenance::ProvenanceEventKind::kCreateNode
                             : provenance::ProvenanceEventKind::kCreateEdge;
    if (*provenance_enabled) {
      change.outputs.reserve(p.rows->size());
      if (!node) change.inputs.reserve(p.rows->size() * 2);
    }
    storage::NodeIdIndex read_nodes;
    if (!node && p.stored_nodes == nullptr) {
      KW_ASSIGN_OR_RETURN(read_nodes, storage::read_node_id_index(workspace));
    }
    const storage::NodeIdIndex& stored_nodes = p.stored_nodes ? *p.stored_nodes : read_nodes;
    for (const NameGroup& group : group_by_name(*p.rows)) {
      KW_ASSIGN_OR_RETURN(auto columns,
                          group_columns(*p.rows, group, node,
                                        p.stored_nodes ? p.endpoint_ids : EndpointIds{}, working,
                                        now));
      if (node) {
        // Runtime ids, as every write stores: they keep their name when the ontology goes.
        KW_ASSIGN_OR_RETURN(const uint32_t type_id, working.intern_label_at(group.name, now));
        KW_TRY(builder.add_columnar_nodes({std::string(group.name), type_id,
                                           std::move(columns.uuids),
                                           std::move(columns.properties)}));
      } else {
        KW_TRY(working.intern_relation_type_at(group.name, now));
        storage::ColumnarEdgeGroup edges;
        edges.rel_type = std::string(group.name);
        edges.edge_uuids = std::move(columns.uuids);
        edges.src_uuids = std::move(columns.sources);
        edges.dst_uuids = std::move(columns.targets);
        edges.properties = std::move(columns.properties);
        edges.src_ids = std::move(columns.source_ids);
        edges.dst_ids = std::move(columns.target_ids);
        KW_TRY(builder.add_columnar_edges(std::move(edges), stored_nodes));
      }
    }
    // One change for the whole input, rows in row order; an edge's endpoints, as the input's
    // columns hold them, read as inputs. Only a provenance project reads it.
    for (size_t k = 0; *provenance_enabled && k < p.rows->batches.size(); ++k) {
      const auto& batch = *p.rows->batches[k];
      const auto endpoint = [&](const char* name) {
        return std::static_pointer_cast<arrow::FixedSizeBinaryArray>(batch.GetColumnByName(name));
      };
      const auto sources = node ? nullptr : endpoint("source_uuid");
      const auto targets = node ? nullptr : endpoint("target_uuid");
      const auto at = [](const arrow::FixedSizeBinaryArray& column, int64_t r) {
        Uuid::Bytes bytes;
        std::copy_n(column.GetValue(r), 16, bytes.begin());
        return Uuid(bytes);
      };
      for (int64_t r = 0; r < batch.num_rows(); ++r) {
        const auto& uuid = p.rows->entity_uuids[static_cast<size_t>(p.rows->batch_starts[k] + r)];
        if (node) {
          change.outputs.push_back({provenance::LineageSubjectKind::kNode, uuid});
        } else {
          change.inputs.push_back({provenance::LineageSubjectKind::kNode, at(*sources, r)});
          change.inputs.push_back({provenance::LineageSubjectKind::kNode, at(*targets, r)});
          change.outputs.push_back({provenance::LineageSubjectKind::kEdge, uuid});
        }
      }
    }
    // The builder holds the endpoint ids it takes; the node index only resolved them.
    release();
    {
      // A large load's tables are hundreds of row groups, each encoded from the memory the one
      // before freed on its thread; over a few dozen, the zeroing that saves is small against
      // what the threads would hold meanwhile.
      std::optional<storage::HeldEncodingMemory> held;
      if (p.rows->size() >= kHeldEncodingRows) held.emplace();
      KW_TRY(storage::flush_topology_builder(builder));
    }
    // The same for the write's own columns and encoded pages, before the receipt's columns
    // come while the snapshot streams.
    arrow::default_memory_pool()->ReleaseUnused();
    // Built beside the stream and the publication as soon as the digest is known, on a thread
    // of its own so that its wait holds none of the pool's; it never touches
    // `p.publication_uuid`, which this thread sets. Once the digest has read the rows, nothing
    // but the receipt reads them again.
    receipt.emplace(runtime::SideTask<Result<std::shared_ptr<arrow::RecordBatch>>>::OwnThread(),
                    [&p, &digest]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
                      const Result<Uuid>& uuid = digest.get();
                      if (!uuid) return fail(uuid.error());
                      return final_receipt_of(p, *uuid);
                    });
    if (engine.path) KW_TRY(stage_runtime_catalog_participant(workspace, working));
    const std::vector<provenance::StatementChange> changes = {std::move(change)};
    // The input's digest may still be running: the snapshot streams beside it and the
    // publication waits for it only when it needs the generation's UUID.
    const auto generation_uuid = [&]() -> Result<Uuid> {
      KW_TRY(take_uuid());
      return p.publication_uuid;
    };
    // The last point at which a cancelled load stops: what it wrote is rolled back below.
    if (CallCancellationScope::requested()) return fail(call_cancelled_error());
    // A digest that failed is reported before whatever the publication met, also when that
    // was thrown rather than returned.
    try {
      return publish_bulk_graph_generation(engine, changes, kind_text, p.operation_uuid,
                                           generation_uuid, p.generation_uuid, now);
    } catch (...) {
      if (const Result<Uuid>& uuid = digest.get(); !uuid) return fail(uuid.error());
      throw;
    }
  };

  auto written = write();
  release();
  if (!written) {
    // A digest that failed was never published: nothing to adopt.
    if (auto taken = take_uuid(); !taken) {
      auto restored = rollback->restore(workspace);
      engine.adjacency->invalidate();
      if (!restored) {
        // The workspace keeps rows no generation holds: nothing may read or publish them.
        mark_workspace_inconsistent(engine);
        return engine_error(restored.error());
      }
      return engine_error(taken.error());
    }
    // The project, not the engine's cached UUID, tells whether the generation exists: a
    // publication that committed but failed afterwards is adopted, anything else rolled back.
    auto adopted = project_published(engine, p);
    if (!adopted || !*adopted) {
      auto restored = rollback->restore(workspace);
      engine.adjacency->invalidate();
      if (!restored) {
        // The workspace keeps rows no generation holds: nothing may read or publish them.
        mark_workspace_inconsistent(engine);
        return engine_error(restored.error());
      }
      return engine_error(written.error());
    }
  }
  // Published: the names go in first, by a step that cannot fail, so that no failure after it
  // leaves the engine without names the published generation has.
  install_published_catalog(*engine.runtime_catalog, std::move(working), working_from);
  if (!written) {
    if (auto moved = set_engine_generation(engine, p.publication_uuid); !moved) {
      return engine_error(moved.error());
    }
  }
  engine.adjacency->invalidate();
  if (!receipt) receipt.emplace([&p] { return receipt_of(p); });
  const auto& built = receipt->get();
  if (!built) return engine_error(built.error());
  return *built;
}

BulkPublicationResult publish(const KnotWright& engine, Publication& p, PendingUuid& digest) {
  if (auto consistent = check_workspace_consistent(engine); !consistent) {
    return engine_error(consistent.error());
  }
  auto published = publish_steps(engine, p, digest);
  if (!published) {
    if (auto& uuid = digest.get(); !uuid) return engine_error(uuid.error());
  }
  return published;
}

// The caller takes the first piece and one of the engine's two workers the second; without a
// runtime, or when no thread can wait for the worker, the caller takes both in turn.
bulk::BulkWorkers engine_workers(const KnotWright& engine) {
  if (!engine.runtime) return {};
  return {[holder = engine.runtime](const std::function<void()>& first,
                                    const std::function<void()>& second) {
    bool ran = false;
    std::optional<runtime::SideThread> helper;
    try {
      helper.emplace(runtime::SideThread(
          [&] { ran = run_on_engine_worker(*holder, second).has_value(); }));
    } catch (const std::system_error&) {
      // No thread to wait for the worker: the caller takes both pieces.
    }
    first();
    helper.reset();
    if (!ran) second();
  }};
}

bulk::BulkOntologyContext ontology_context(const KnotWright& engine) {
  return {engine.live_ontology.mode == ir::OntologyMode::kStrict,
          engine.live_ontology.handle.get()};
}

Result<Uuid> engine_generation(const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
  return *guard;
}

BulkPublicationResult publish_bulk_nodes_in_slot(const KnotWright& engine,
                                                 const Uuid& operation_uuid, Batches batches,
                                                 std::optional<std::string_view> named) {
  auto slot = acquire_write_slot(engine.write_coordinator);
  if (!slot) return engine_error(slot.error());
  auto generation = engine_generation(engine);
  if (!generation) return engine_error(generation.error());
  const auto workers = engine_workers(engine);
  auto validated = bulk::validate_bulk_node_batches(operation_uuid, *generation, batches, {},
                                                    ontology_context(engine), workers);
  if (!validated) return input_error(validated.error());
  if (CallCancellationScope::requested()) return engine_error(call_cancelled_error());
  Publication p{EntityKind::kNode, operation_uuid, *generation, {}, &validated->rows};
  if (validated->rows.size() == 0) {
    if (named && !batches.empty()) {
      auto checked = bulk::check_bulk_type_name(EntityKind::kNode, *named, *batches[0]->schema(),
                                                ontology_context(engine));
      if (!checked) return input_error(checked.error());
    }
    auto receipt = receipt_of(p);
    if (!receipt) return engine_error(receipt.error());
    return *receipt;
  }
  PendingUuid digest([&] {
    return bulk::derive_bulk_publication_uuid(EntityKind::kNode, operation_uuid, validated->rows,
                                              workers);
  });
  return publish(engine, p, digest);
}

BulkPublicationResult publish_bulk_edges_in_slot(const KnotWright& engine,
                                                 const Uuid& operation_uuid, Batches batches,
                                                 std::optional<std::string_view> named) {
  auto slot = acquire_write_slot(engine.write_coordinator);
  if (!slot) return engine_error(slot.error());
  auto generation = engine_generation(engine);
  if (!generation) return engine_error(generation.error());
  const bulk::ValidatedBulkNodes same_request{{}, operation_uuid, *generation};
  std::optional<storage::NodeIdIndex> node_ids;
  std::optional<uint64_t> max_node_id;
  // The stored nodes are read while the input's own identities are checked; a failure to read
  // them is reported before anything validation finds, as when they were read first.
  runtime::SideTask<std::expected<bulk::UuidSet, BulkValidationError>> nodes(
      [&] { return persisted_nodes(engine, &node_ids, &max_node_id); });
  const auto stored_nodes = [&]() -> std::optional<bulk::PersistedNodes> {
    const auto& read = nodes.get();
    if (!read) return std::nullopt;
    return bulk::PersistedNodes{&*read, node_ids ? &*node_ids : nullptr};
  };
  auto validated = bulk::validate_bulk_edge_batches_deferred(
      operation_uuid, *generation, batches, same_request, stored_nodes, {},
      ontology_context(engine));
  const auto workers = engine_workers(engine);
  if (const auto& read = nodes.get(); !read) return input_error(read.error());
  if (!validated) return input_error(validated.error());
  if (CallCancellationScope::requested()) return engine_error(call_cancelled_error());
  // The digest and the provenance change read the endpoints from the input's columns, and the
  // receipt takes those columns themselves: their copies go before the write's own columns come.
  bulk::release_shared_endpoint_identities(validated->rows);
  Publication p{EntityKind::kEdge, operation_uuid, *generation, {}, &validated->rows,
                node_ids ? &*node_ids : nullptr,
                {&validated->source_ids, &validated->target_ids},
                max_node_id,
                [&] {
                  node_ids.reset();
                  validated->source_ids.clear();
                  validated->target_ids.clear();
                }};
  if (validated->rows.size() == 0) {
    if (named && !batches.empty()) {
      auto checked = bulk::check_bulk_type_name(EntityKind::kEdge, *named, *batches[0]->schema(),
                                                ontology_context(engine));
      if (!checked) return input_error(checked.error());
    }
    auto receipt = receipt_of(p);
    if (!receipt) return engine_error(receipt.error());
    return *receipt;
  }
  PendingUuid digest([&] {
    return bulk::derive_bulk_publication_uuid(EntityKind::kEdge, operation_uuid, validated->rows,
                                              workers);
  });
  return publish(engine, p, digest);
}

}  // namespace

// The refresh notice runs once the write slot is given back (see run_bound_statement).
BulkPublicationResult publish_bulk_nodes(const KnotWright& engine, const Uuid& operation_uuid,
                                         Batches batches, std::optional<std::string_view> named) {
  auto receipt = publish_bulk_nodes_in_slot(engine, operation_uuid, batches, named);
  if (receipt) notify_embedding_refresh(engine);
  return receipt;
}

BulkPublicationResult publish_bulk_edges(const KnotWright& engine, const Uuid& operation_uuid,
                                         Batches batches, std::optional<std::string_view> named) {
  auto receipt = publish_bulk_edges_in_slot(engine, operation_uuid, batches, named);
  if (receipt) notify_embedding_refresh(engine);
  return receipt;
}

}  // namespace kw::api
