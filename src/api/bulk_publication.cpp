/*
 * Loads whole batches of nodes or edges into the graph and publishes them as one new project
 * generation, identified by the caller's operation UUID. Both entry points take the write slot,
 * validate the batches against the engine's generation, derive the publication UUID from the input
 * and pass a `Publication` to `publish`. That function answers a replay with a rebuilt receipt;
 * otherwise it writes the workspace first and the project last. A failure before the commit
 * restores the workspace from a snapshot. The runtime catalog is changed on a working copy that
 * replaces the engine's own only once the generation exists.
 */
#include "api/bulk_publication.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>

#include "api/graph_publication.h"
#include "api/write_coordinator.h"
#include "bulk/bulk_contract.h"
#include "bulk/bulk_property_columns.h"
#include "bulk/bulk_receipt.h"
#include "ontology/ontology_handle.h"
#include "provenance/provenance_participants.h"
#include "storage/project/participants.h"
#include "storage/catalog/topology_reads.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication.h"
#include "storage/topology/topology_builder.h"
#include "storage/topology/topology_writer.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::api {
namespace {

using bulk::BulkError;
using bulk::BulkReasonCode;
using bulk::BulkValidationError;
using bulk::EntityKind;
using Batches = std::span<const std::shared_ptr<arrow::RecordBatch>>;

// Two kinds of failure share one result type: engine and storage errors go through here, while
// faults found in the input or in persisted rows go through `input_error`, which can carry a row
// and field.
std::unexpected<BulkError> engine_error(KwError e) { return std::unexpected(BulkError(std::move(e))); }
std::unexpected<BulkError> input_error(BulkValidationError e) {
  return std::unexpected(BulkError(std::move(e)));
}

// Persisted identities as a sorted vector, read once per call.
std::expected<bulk::UuidSet, BulkValidationError> persisted_uuids(const KnotWright& engine,
                                                                  EntityKind kind) {
  const auto& root = engine.graph_workspace_path;
  const bool node = kind == EntityKind::kNode;
  // Edges are read for all relation types at once through "*". The last argument tells the reader
  // whether the workspace is typed, which is the case in any ontology mode but the exploratory
  // one.
  auto batches = node ? storage::read_topology_nodes(root)
                      : storage::read_edge_batches(
                            root, "*", engine.ontology_mode != ir::OntologyMode::kExploratory);
  if (!batches) {
    return std::unexpected(BulkValidationError::without_location(
        kind, BulkReasonCode::kProjectState, batches.error().message()));
  }
  const std::string column = node ? "node_uuid" : "edge_uuid";
  bulk::UuidSet out;
  for (const auto& batch : *batches) {
    const auto array = batch->GetColumnByName(column);
    if (!array || array->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      auto e = BulkValidationError::without_location(kind, BulkReasonCode::kSchemaMismatch,
                                                     "field is not FixedSizeBinary(16)");
      e.field = column;
      return std::unexpected(std::move(e));
    }
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*array);
    for (int64_t i = 0; i < uuids.length(); ++i) {
      if (uuids.IsNull(i)) continue;
      // The width is tested inside the loop, after the null check, so a column without any
      // non-null value passes even when its width is wrong. For the rest, 16 bytes are guaranteed
      // before the copy below.
      if (uuids.byte_width() != 16) {
        return std::unexpected(BulkValidationError::without_location(
            kind, BulkReasonCode::kProjectState,
            node ? "persisted node UUID is malformed" : "persisted edge UUID is malformed"));
      }
      Uuid::Bytes bytes;
      std::copy_n(uuids.GetValue(i), 16, bytes.begin());
      out.emplace_back(bytes);
    }
  }
  // The ascending order is what `bulk::contains` and the edge validation are given to search in.
  // Rows from different batches arrive in no agreed order, so the sort covers them all together.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

storage::PropertyValue to_storage(const bulk::PropertyValue& value) {
  // One overload for each alternative of the variant, so a new alternative on the bulk side fails
  // to compile here until it is mapped.
  struct Visitor {
    storage::PropertyValue operator()(std::monostate) const { return storage::PropertyValue::null(); }
    storage::PropertyValue operator()(bool b) const { return storage::PropertyValue::boolean(b); }
    storage::PropertyValue operator()(int64_t i) const { return storage::PropertyValue::integer(i); }
    storage::PropertyValue operator()(double d) const { return storage::PropertyValue::floating(d); }
    storage::PropertyValue operator()(const std::string& s) const {
      return storage::PropertyValue::string(s);
    }
    storage::PropertyValue operator()(const bulk::PropertyList& items) const {
      std::vector<storage::PropertyValue> out;
      out.reserve(items.size());
      // Passing the visitor itself makes lists recurse: the list [1, [true]] becomes a list
      // holding an integer and a list with one boolean. Nesting depth is call depth.
      for (const auto& item : items) out.push_back(std::visit(*this, item.value));
      return storage::PropertyValue::list(std::move(out));
    }
  };
  return std::visit(Visitor{}, value.value);
}

// The properties of one row, interned under its type name in the working catalog.
Result<storage::PropertyMap> row_properties(const bulk::BulkRows& rows, uint64_t ordinal,
                                            ir::RuntimeCatalog& catalog, int64_t now) {
  // `ordinal` counts rows across all batches, and `locate` splits it into a batch index and a row
  // within that batch. `names` is indexed by the ordinal itself, not by the row in the batch.
  const auto [k, r] = rows.locate(ordinal);
  const auto& batch = *rows.batches[k];
  storage::PropertyMap out;
  // Columns before `property_offset` hold identity and type fields, not properties. A null cell is
  // not filtered here: it goes through `to_storage` like any other value.
  for (int f = rows.property_offset; f < batch.num_columns(); ++f) {
    const auto& name = batch.schema()->field(f)->name();
    auto value = bulk::property_value_at(*batch.column(f), r);
    if (!value) return fail(KwError::execution(value.error()));
    KW_TRY(catalog.intern_property_at(name, rows.names[ordinal], now));
    out.emplace(name, to_storage(*value));
  }
  return out;
}

// Carries what one load needs through the helpers. `rows` is borrowed from the validated input, so
// that must stay alive until `publish` and `receipt_of` have returned.
struct Publication {
  EntityKind kind;
  Uuid operation_uuid;
  Uuid generation_uuid;   // what the engine stood on when validation began
  Uuid publication_uuid;  // the generation this operation publishes
  const bulk::BulkRows* rows = nullptr;
};

// Needs nothing but the rows and the two UUIDs, so a replay can rebuild its receipt from the input
// without one having been stored.
Result<std::shared_ptr<arrow::RecordBatch>> receipt_of(const Publication& p) {
  return p.kind == EntityKind::kNode
             ? bulk::build_bulk_node_receipt(*p.rows, p.operation_uuid, p.publication_uuid)
             : bulk::build_bulk_edge_receipt(*p.rows, p.operation_uuid, p.publication_uuid);
}

Status install_catalog(const KnotWright& engine, ir::RuntimeCatalog working) {
  KW_ASSIGN_OR_RETURN(auto guard, engine.lock_runtime_catalog());
  *guard = std::move(working);
  return ok();
}

// Whether the project holds this operation's generation: the current one, or the generation
// its transaction published.
Result<bool> project_published(const KnotWright& engine, const Publication& p) {
  const auto& root = engine.generation.root;
  KW_ASSIGN_OR_RETURN(auto current, storage::resolve_current_generation(root));
  // The current generation is the quick answer. If the project has moved on since, the transaction
  // lookup still finds the generation that this operation published.
  if (current.generation_uuid == p.publication_uuid) return true;
  KW_ASSIGN_OR_RETURN(auto receipt, storage::find_published_transaction(root, p.operation_uuid));
  return receipt && receipt->generation_uuid == p.publication_uuid;
}

Status check_provenance_room(const KnotWright& engine, const Publication& p) {
  KW_ASSIGN_OR_RETURN(auto current, storage::resolve_current_generation(engine.generation.root));
  KW_ASSIGN_OR_RETURN(auto enabled, storage::find_capability(current, "provenance"));
  // A project without the provenance capability has no provenance rows to count against the limit,
  // so the load is not held back.
  if (!enabled) return ok();
  KW_ASSIGN_OR_RETURN(auto committed, provenance::load_provenance_participants(current));
  const uint64_t rows = p.rows->size();
  const uint64_t events = committed.events.size() + 1;
  // A node row adds one lineage row, its output. An edge row adds three: two endpoint inputs and
  // one output. With 100 lineage rows committed, loading 10 edges gives 130, and loading 10 nodes
  // gives 110. Either load adds a single event.
  const uint64_t lineage = committed.lineage.size() + (p.kind == EntityKind::kNode ? rows : 3 * rows);
  const auto limit = provenance::kProvenanceRowLimit;
  if (events > limit) {
    return fail(provenance::provenance_error_to_api_error(
        provenance::ProvenanceError::row_limit_exceeded("events", events, limit)));
  }
  if (lineage > limit) {
    return fail(provenance::provenance_error_to_api_error(
        provenance::ProvenanceError::row_limit_exceeded("lineage", lineage, limit)));
  }
  return ok();
}

BulkPublicationResult publish(const KnotWright& engine, const Publication& p) {
  const auto& workspace = engine.graph_workspace_path;
  const bool node = p.kind == EntityKind::kNode;
  const std::string_view kind_text = node ? "bulk-node" : "bulk-edge";

  // Must come before the identity checks and any write: after a successful first attempt the
  // input's UUIDs are already persisted, and a retry would otherwise be refused as a conflict with
  // itself.
  auto published = storage::find_published_transaction(engine.generation.root, p.operation_uuid);
  if (!published) return engine_error(published.error());
  if (*published) {
    // The publication UUID is derived from the kind, the operation UUID and the rows. The same
    // operation with another publication UUID therefore means that the caller reused the operation
    // UUID for other input.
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
  if (node) {
    // New node UUIDs are compared with both persisted nodes and persisted edges, since the two
    // share one identity space. The first clash in row order is reported, before anything has been
    // written.
    auto nodes = persisted_uuids(engine, EntityKind::kNode);
    if (!nodes) return input_error(nodes.error());
    auto edges = persisted_uuids(engine, EntityKind::kEdge);
    if (!edges) return input_error(edges.error());
    for (uint64_t i = 0; i < p.rows->size(); ++i) {
      const auto& uuid = p.rows->entity_uuids[i];
      if (bulk::contains(*nodes, uuid) || bulk::contains(*edges, uuid)) {
        return input_error(BulkValidationError::at_row(i, "node_uuid",
                                                       "duplicate or existing UUID", p.kind,
                                                       BulkReasonCode::kIdentityConflict));
      }
    }
  } else {
    auto edges = persisted_uuids(engine, EntityKind::kEdge);
    if (!edges) return input_error(edges.error());
    for (uint64_t i = 0; i < p.rows->size(); ++i) {
      if (bulk::contains(*edges, p.rows->entity_uuids[i])) {
        return input_error(BulkValidationError::at_row(i, "edge_uuid",
                                                       "duplicate or existing UUID", p.kind,
                                                       BulkReasonCode::kIdentityConflict));
      }
    }
  }

  // The provenance tables are capped: a load that would pass the cap fails before anything is
  // written, leaving the project readable and unchanged.
  if (auto capped = check_provenance_room(engine, p); !capped) return engine_error(capped.error());

  // Taken before the first workspace write, as it is the state that a failed attempt goes back to.
  // Capturing it after the builder has flushed would make the rollback keep the new rows.
  auto snapshot = storage::capture_graph_workspace_snapshot(workspace);
  if (!snapshot) return engine_error(snapshot.error());
  ir::RuntimeCatalog working;
  {
    auto guard = engine.lock_runtime_catalog();
    if (!guard) return engine_error(guard.error());
    // A copy, so names interned during the load stay invisible to the engine until the publication
    // has gone through. On failure the copy is simply dropped and the engine's catalog needs no
    // repair.
    working = **guard;
  }
  // The clock is read once, and this value stamps the topology, the interned names and the
  // generation alike, so the whole load carries one time.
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
    const bool typed = engine.ontology_mode != ir::OntologyMode::kExploratory;
    KW_ASSIGN_OR_RETURN(auto builder, storage::TopologyBuilder::open(workspace, typed, now));
    // One change for the whole input: rows in row order, an edge's endpoints read as inputs.
    provenance::StatementChange change;
    // All rows share one event. Outputs follow row order, and for edges row i puts its source at
    // input 2i and its target at 2i+1.
    change.event_kind = node ? provenance::ProvenanceEventKind::kCreateNode
                             : provenance::ProvenanceEventKind::kCreateEdge;
    change.outputs.reserve(p.rows->size());
    if (!node) change.inputs.reserve(p.rows->size() * 2);
    if (!node) {
      // Endpoints must still be nodes of the workspace's node table.
      std::vector<Uuid> wanted;
      // Endpoints repeat across edges, so they are sorted and made unique before counting. For A→B
      // and A→C the four entries A, A, B, C shrink to three, which is the number `found` has to
      // reach. The sort also allows the binary search in the scan below.
      wanted.reserve(p.rows->size() * 2);
      wanted.insert(wanted.end(), p.rows->source_uuids.begin(), p.rows->source_uuids.end());
      wanted.insert(wanted.end(), p.rows->target_uuids.begin(), p.rows->target_uuids.end());
      std::sort(wanted.begin(), wanted.end());
      wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
      auto batches = storage::read_topology_nodes(workspace);
      if (!batches) {
        return fail(KwError::storage("failed to read node topology: " + batches.error().message()));
      }
      size_t found = 0;
      for (const auto& batch : *batches) {
        const auto uuids = batch->GetColumnByName("node_uuid");
        const auto ids = batch->GetColumnByName("node_id");
        // Both columns are type-checked for each batch, because the casts that follow are
        // unchecked.
        if (!uuids || uuids->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
          return fail(KwError::storage("node topology has malformed UUID column"));
        }
        if (!ids || ids->type_id() != arrow::Type::UINT64) {
          return fail(KwError::storage("node topology has malformed ID column"));
        }
        const auto& u = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids);
        const auto& d = static_cast<const arrow::UInt64Array&>(*ids);
        for (int64_t i = 0; i < u.length(); ++i) {
          if (u.IsNull(i) || u.byte_width() != 16) continue;
          Uuid::Bytes bytes;
          std::copy_n(u.GetValue(i), 16, bytes.begin());
          // The scan passes over the whole node table but registers only the wanted endpoints,
          // handing the builder the node ID that the table already holds for each.
          if (!std::binary_search(wanted.begin(), wanted.end(), Uuid(bytes))) continue;
          if (!builder.register_topology_node_id(bytes, d.Value(i))) ++found;
        }
      }
      // Validation saw these endpoints, but this looks at the workspace as it is now. Failing here
      // leaves the edges unwritten, so none can point at a missing node.
      if (found < wanted.size()) {
        return fail(KwError::validation("bulk edge endpoint disappeared before publication"));
      }
    }
    for (uint64_t i = 0; i < p.rows->size(); ++i) {
      const auto& uuid = p.rows->entity_uuids[i];
      const std::string_view name = p.rows->names[i];
      if (node) {
        // The ontology's own type ID wins. A label is interned in the working catalog only if
        // there is no ontology or it does not know the name.
        std::optional<uint32_t> type_id;
        if (engine.ontology) type_id = engine.ontology->entity_type_id(name);
        if (!type_id) {
          KW_ASSIGN_OR_RETURN(type_id, working.intern_label_at(name, now));
        }
        builder.add_topology_node(uuid.bytes(), *type_id);
      } else {
        // For edges the relation name is interned for its effect on the catalog alone. The builder
        // is given the name itself, not an ID.
        KW_TRY(working.intern_relation_type_at(name, now));
        KW_TRY(builder.add_topology_edge(uuid.bytes(), name, p.rows->source_uuids[i].bytes(),
                                         p.rows->target_uuids[i].bytes()));
      }
      KW_ASSIGN_OR_RETURN(auto properties, row_properties(*p.rows, i, working, now));
      // Every row is a new entity, so its properties are appended, never looked up.
      if (!properties.empty()) {
        // The properties are moved into the builder, so the map must not be read after this. Rows
        // without property columns add no property record at all.
        if (node) {
          KW_TRY(builder.add_node_properties(uuid.bytes(), name, std::move(properties)));
        } else {
          KW_TRY(builder.add_edge_properties(uuid.bytes(), name, std::move(properties)));
        }
      }
      if (node) {
        change.outputs.push_back({provenance::LineageSubjectKind::kNode, uuid});
      } else {
        change.inputs.push_back({provenance::LineageSubjectKind::kNode, p.rows->source_uuids[i]});
        change.inputs.push_back({provenance::LineageSubjectKind::kNode, p.rows->target_uuids[i]});
        change.outputs.push_back({provenance::LineageSubjectKind::kEdge, uuid});
      }
    }
    // The order matters: the flush puts the topology into the workspace, the catalog is staged
    // next to it, and only then is the generation published. Since publication comes last, an
    // error in any earlier step leaves the project as it was.
    KW_TRY(storage::flush_topology_builder(builder));
    // Staged only for an engine that has a path, and from the working copy, so the published
    // catalog includes the names this load introduced.
    if (engine.path) KW_TRY(stage_runtime_catalog_participant(workspace, working));
    const std::vector<provenance::StatementChange> changes = {std::move(change)};
    return publish_bulk_graph_generation(engine, changes, p.operation_uuid, p.publication_uuid,
                                         p.generation_uuid, now);
  };

  auto written = write();
  if (!written) {
    // The project, not the engine's cached UUID, tells whether the generation exists: a
    // publication that committed but failed afterwards is adopted, anything else rolled back.
    auto adopted = project_published(engine, p);
    // If the project cannot be read either, the generation is treated as not published and the
    // workspace is rolled back. The adjacency is invalidated before the restore result is looked
    // at, so stale planning state does not survive a failed restore. An error from the restore is
    // returned in place of the original one.
    if (!adopted || !*adopted) {
      auto restored = storage::apply_graph_workspace_snapshot(snapshot->bytes, workspace);
      engine.adjacency->invalidate();
      if (!restored) return engine_error(restored.error());
      return engine_error(written.error());
    }
    // Reached when the write reported an error although the generation exists. The engine's cached
    // UUID is moved to it, and the load then finishes as a success with a normal receipt.
    auto guard = engine.lock_generation_uuid();
    if (!guard) return engine_error(guard.error());
    **guard = p.publication_uuid;
  }
  // Done only after the generation is known to exist. An error from here on does not undo the
  // publication, and a retry with the same input is answered by the replay check at the top.
  if (auto installed = install_catalog(engine, std::move(working)); !installed) {
    return engine_error(installed.error());
  }
  // The adjacency was built from the graph before this load, so it has to be rebuilt from the new
  // files on next use.
  engine.adjacency->invalidate();
  auto receipt = receipt_of(p);
  if (!receipt) return engine_error(receipt.error());
  return *receipt;
}

bulk::BulkOntologyContext ontology_context(const KnotWright& engine) {
  // The first member is true in strict mode alone. The ontology pointer is borrowed from the
  // engine and null when it has none, so the context must not outlive the engine.
  return {engine.ontology_mode == ir::OntologyMode::kStrict, engine.ontology.get()};
}

Result<Uuid> engine_generation(const KnotWright& engine) {
  // The UUID is copied out and the lock released on return, so it is not held during validation or
  // publication.
  KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
  return *guard;
}

}  // namespace

BulkPublicationResult publish_bulk_nodes(const KnotWright& engine, const Uuid& operation_uuid,
                                         Batches batches) {
  // Held until the function returns, so that the generation read next, the validation and the
  // publication all happen within one turn of the write coordinator.
  auto slot = acquire_write_slot(engine.write_coordinator);
  if (!slot) return engine_error(slot.error());
  auto generation = engine_generation(engine);
  if (!generation) return engine_error(generation.error());
  auto validated = bulk::validate_bulk_node_batches(operation_uuid, *generation, batches, {},
                                                    ontology_context(engine));
  if (!validated) return input_error(validated.error());
  Publication p{EntityKind::kNode, operation_uuid, *generation, {}, &validated->rows};
  // An empty load still validates its batches but publishes nothing. The receipt then carries a
  // default publication UUID, and the operation UUID is not recorded, so it can still be used for
  // a real load.
  if (validated->rows.size() == 0) {
    auto receipt = receipt_of(p);
    if (!receipt) return engine_error(receipt.error());
    return *receipt;
  }
  auto uuid = bulk::derive_bulk_publication_uuid(EntityKind::kNode, operation_uuid, validated->rows);
  if (!uuid) return engine_error(uuid.error());
  p.publication_uuid = *uuid;
  return publish(engine, p);
}

BulkPublicationResult publish_bulk_edges(const KnotWright& engine, const Uuid& operation_uuid,
                                         Batches batches) {
  auto slot = acquire_write_slot(engine.write_coordinator);
  if (!slot) return engine_error(slot.error());
  auto generation = engine_generation(engine);
  if (!generation) return engine_error(generation.error());
  // Holds no nodes, so an edge endpoint cannot be satisfied by the request itself and has to be
  // among the persisted nodes read next. Nodes and the edges between them therefore take two
  // calls, nodes first.
  const bulk::ValidatedBulkNodes same_request{{}, operation_uuid, *generation};
  auto nodes = persisted_uuids(engine, EntityKind::kNode);
  if (!nodes) return input_error(nodes.error());
  auto validated = bulk::validate_bulk_edge_batches(operation_uuid, *generation, batches,
                                                    same_request, *nodes, {},
                                                    ontology_context(engine));
  if (!validated) return input_error(validated.error());
  Publication p{EntityKind::kEdge, operation_uuid, *generation, {}, &validated->rows};
  // As with nodes, an empty input ends here with a receipt and without a new generation.
  if (validated->rows.size() == 0) {
    auto receipt = receipt_of(p);
    if (!receipt) return engine_error(receipt.error());
    return *receipt;
  }
  // Including the kind separates a node load from an edge load made under the same operation UUID,
  // so the second of them is reported as a conflict and not taken for a replay.
  auto uuid = bulk::derive_bulk_publication_uuid(EntityKind::kEdge, operation_uuid, validated->rows);
  if (!uuid) return engine_error(uuid.error());
  p.publication_uuid = *uuid;
  return publish(engine, p);
}

}  // namespace kw::api
