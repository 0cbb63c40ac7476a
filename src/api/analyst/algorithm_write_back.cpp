#include "api/analyst/algorithm_write_back.h"

#include <arrow/api.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "algorithms/framework/write_back_checks.h"
#include "api/analyst/analyst_verbs.h"
#include "api/engine/ontology_adapters.h"
#include "api/write/graph_publication.h"
#include "api/query/statement_executor.h"
#include "api/write/write_coordinator.h"
#include "contract/cancellation.h"
#include "contract/hashing/fingerprint.h"
#include "contract/type_name.h"
#include "contract/uuid/uuid.h"
#include "exec/driver/strict_value_types.h"
#include "exec/driver/write_driver.h"
#include "ir/binder/strict_property.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_files.h"
#include "storage/topology/generation_counters.h"
#include "storage/properties/property_updates.h"
#include "storage/workspace/workspace_rollback.h"

namespace kw::api {

namespace {

using UuidBytes = std::array<uint8_t, 16>;

Result<const arrow::FixedSizeBinaryArray*> node_uuid_column(const arrow::RecordBatch& result) {
  const auto column = result.GetColumnByName("node_uuid");
  if (column == nullptr || column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16 ||
      column->null_count() > 0) {
    return fail(KwError::validation(
        "algorithm result \"node_uuid\" must be non-null FixedSizeBinary(16)"));
  }
  return static_cast<const arrow::FixedSizeBinaryArray*>(column.get());
}

Result<std::shared_ptr<arrow::Array>> value_column_of(const arrow::RecordBatch& result,
                                                      std::string_view name,
                                                      const arrow::DataType& expected) {
  const auto column = result.GetColumnByName(std::string(name));
  if (column == nullptr) {
    return fail(KwError::validation("algorithm result is missing " + quote_literal(name)));
  }
  if (!column->type()->Equals(expected) || column->null_count() > 0) {
    return fail(KwError::validation("algorithm result " + quote_literal(name) +
                                    " must be non-null " + type_name(expected)));
  }
  return column;
}

storage::PropertyValue property_value(const arrow::Array& column, int64_t row) {
  if (column.type_id() == arrow::Type::INT64) {
    return storage::PropertyValue::integer(
        static_cast<const arrow::Int64Array&>(column).Value(row));
  }
  return storage::PropertyValue::floating(
      static_cast<const arrow::DoubleArray&>(column).Value(row));
}

bool generation_unchanged(const KnotWright& engine, const Uuid& expected) {
  auto guard = engine.lock_generation_uuid();
  return guard && **guard == expected;
}

// The graph's node UUIDs and first label ids, read once for the write: which nodes the result
// may name, and which table each one's value goes to. The label ids only under an ontology.
struct GraphNodes {
  storage::BatchList batches;
  std::set<UuidBytes> uuids;
};

Result<GraphNodes> read_graph_nodes(const std::filesystem::path& root, bool with_labels) {
  std::vector<std::string> names{"node_uuid"};
  if (with_labels) names.emplace_back("type_id");
  auto read = storage::read_node_columns(root, names);
  if (!read) return fail(algorithms::as_storage(read.error()));
  GraphNodes out{std::move(*read), {}};
  KW_ASSIGN_OR_RETURN(out.uuids, algorithms::node_uuid_set(out.batches));
  return out;
}

// The nodes that carry `label_id` among their labels.
Result<std::set<UuidBytes>> label_node_uuids(const std::filesystem::path& root,
                                             std::optional<uint32_t> label_id) {
  std::set<UuidBytes> out;
  if (!label_id) return out;
  auto read = storage::read_node_columns(root, {"node_uuid", "type_ids"});
  if (!read) return fail(algorithms::as_storage(read.error()));
  for (const auto& batch : *read) {
    KW_ASSIGN_OR_RETURN(const auto* uuids, algorithms::node_uuids_of(*batch));
    const auto lists = batch->GetColumnByName("type_ids");
    if (lists == nullptr || lists->type_id() != arrow::Type::LIST ||
        static_cast<const arrow::ListType&>(*lists->type()).value_type()->id() !=
            arrow::Type::UINT32) {
      return fail(KwError::storage("graph has malformed type_ids data"));
    }
    const auto& ids = *uuids;
    const auto& types = static_cast<const arrow::ListArray&>(*lists);
    const auto& values = static_cast<const arrow::UInt32Array&>(*types.values());
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (ids.IsNull(row) || types.IsNull(row)) continue;
      for (int64_t at = types.value_offset(row); at < types.value_offset(row + 1); ++at) {
        if (values.IsNull(at) || values.Value(at) != *label_id) continue;
        UuidBytes uuid;
        std::memcpy(uuid.data(), ids.GetValue(row), uuid.size());
        out.insert(uuid);
        break;
      }
    }
  }
  return out;
}

using TableUpdates = std::map<std::string, storage::PropertyUpdateSet>;

// The table SET would file each node's value in: the one its first label names under an
// ontology, else "_untyped". A node of L and M stored as L keeps its properties in L's table also
// when the verb ran over M.
Result<TableUpdates> updates_by_table(const GraphNodes& nodes, const ResolvedLabel& resolved,
                                      storage::PropertyUpdateSet updates) {
  TableUpdates out;
  if (resolved.written_tables.empty()) {
    out.emplace(std::string(storage::kUntypedTableKey), std::move(updates));
    return out;
  }
  for (const auto& batch : nodes.batches) {
    const auto uuids = batch->GetColumnByName("node_uuid");
    const auto firsts = batch->GetColumnByName("type_id");
    if (firsts == nullptr || firsts->type_id() != arrow::Type::UINT32) {
      return fail(KwError::storage("graph has malformed type_ids data"));
    }
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids);
    const auto& types = static_cast<const arrow::UInt32Array&>(*firsts);
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      UuidBytes uuid;
      std::memcpy(uuid.data(), ids.GetValue(row), uuid.size());
      const auto found = updates.find(uuid);
      if (found == updates.end()) continue;
      const auto named = types.IsNull(row) ? resolved.written_tables.end()
                                           : resolved.written_tables.find(types.Value(row));
      const std::string table = named == resolved.written_tables.end()
                                    ? std::string(storage::kUntypedTableKey)
                                    : named->second;
      out[table].insert(updates.extract(found));
    }
  }
  return out;
}

// What the write does to one node table: the values it files there and, as a statement's SET
// does, the property taken out of it for the nodes whose value is filed in another of their
// tables. Both point into sets built once per table that gains values: a table that loses the
// property for the nodes of one such table (the usual case) takes that table's set as it is.
struct TableWrite {
  const storage::PropertyUpdateSet* updates = nullptr;
  std::vector<const storage::PropertyRemovalSet*> removal_parts;
  storage::PropertyRemovalSet merged;  // the parts joined, where there are several

  const storage::PropertyRemovalSet& removals() const {
    static const storage::PropertyRemovalSet kNone;
    if (removal_parts.empty()) return kNone;
    return removal_parts.size() == 1 ? *removal_parts.front() : merged;
  }
};

struct TableWrites {
  std::map<std::string, storage::PropertyRemovalSet> removed_by_source;
  std::map<std::string, TableWrite> by_table;
};

Result<TableWrites> table_writes(const std::filesystem::path& root, std::string_view property,
                                 const TableUpdates& by_table) {
  TableWrites out;
  for (const auto& [table, updates] : by_table) {
    out.by_table[table].updates = &updates;
    auto& removed = out.removed_by_source[table];
    for (const auto& [uuid, values] : updates) removed[uuid].insert(std::string(property));
    KW_ASSIGN_OR_RETURN(const auto others, storage::other_node_property_tables(root, table));
    for (const auto& other : others) out.by_table[other].removal_parts.push_back(&removed);
  }
  for (auto& [table, write] : out.by_table) {
    if (write.removal_parts.size() < 2) continue;
    for (const auto* part : write.removal_parts) {
      for (const auto& [uuid, names] : *part) write.merged[uuid].insert(names.begin(), names.end());
    }
  }
  return out;
}

// Under the caller's write slot: the property joins the runtime catalog, the nodes' property
// tables take the values, and the workspace is published as a new generation. A failure after the
// snapshot puts the workspace and the catalog back unless another writer published meanwhile.
Status publish_property_updates(const KnotWright& engine, std::string_view label,
                                std::string_view property, const TableUpdates& by_table,
                                const MutationLog& log) {
  Uuid generation_at_start;
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    generation_at_start = *guard;
  }
  KW_ASSIGN_OR_RETURN(const auto rollback,
                      storage::WorkspaceRollback::capture(engine.graph_workspace_path));
  const auto restore_workspace = [&](KwError error) -> KwError {
    if (!generation_unchanged(engine, generation_at_start)) return error;
    if (auto restored = rollback.restore(engine.graph_workspace_path); !restored) {
      return restored.error();
    }
    engine.adjacency->invalidate();
    return error;
  };
  ir::RuntimeCatalog saved;
  {
    KW_ASSIGN_OR_RETURN(auto catalog, engine.lock_runtime_catalog());
    saved = *catalog;
    ir::RuntimeCatalog updated = saved;
    KW_TRY(updated.intern_property(property, label));
    storage::StagedList staged;
    // Each table rebuilt once, with what it gains and what it loses.
    auto writes = table_writes(engine.graph_workspace_path, property, by_table);
    if (!writes) return fail(restore_workspace(std::move(writes).error()));
    static const storage::PropertyUpdateSet kNoUpdates;
    for (const auto& [table, write] : writes->by_table) {
      auto rewritten = storage::rewrite_node_property_table(
          staged, engine.graph_workspace_path, table,
          write.updates != nullptr ? *write.updates : kNoUpdates, write.removals());
      if (!rewritten) return fail(restore_workspace(std::move(rewritten).error()));
    }
    // Scores land in the tables a statement's SET would fill, and strict mode judges them as
    // it judges a statement's values. Nothing is committed yet: the staged files go with the list.
    if (const auto strict = strict_ontology_lookup(engine.live_ontology.mode,
                                                   engine.live_ontology.handle)) {
      KW_TRY(exec::driver::check_strict_value_types(*strict, staged, engine.graph_workspace_path));
    }
    auto committed = storage::commit_topology_files(std::move(staged), engine.graph_workspace_path);
    if (!committed) return fail(restore_workspace(std::move(committed).error()));
    if (engine.path) {
      auto staged_catalog = stage_runtime_catalog_participant(engine.graph_workspace_path, updated);
      if (!staged_catalog) return fail(restore_workspace(std::move(staged_catalog).error()));
    }
    // Only one name more: the epoch stays, so statements bound meanwhile still fit.
    catalog->take_grown(std::move(updated));
  }
  // A cancelled call stops before it publishes, and puts back what it staged.
  Status published = CallCancellationScope::requested() ? Status(fail(call_cancelled_error()))
                                                        : publish_graph_generation(engine, log);
  if (!published) {
    if (!generation_unchanged(engine, generation_at_start)) return fail(published.error());
    KwError error = restore_workspace(std::move(published).error());
    auto catalog = engine.lock_runtime_catalog();
    if (!catalog) return fail(catalog.error());
    **catalog = std::move(saved);
    return fail(std::move(error));
  }
  return ok();
}

}  // namespace

Result<WriteBackAssignments> build_write_back_assignments(
    WriteBackKind kind, std::string_view property, uint64_t row_count,
    const arrow::FixedSizeBinaryArray& node_uuids, const arrow::Array& values,
    const std::set<std::array<uint8_t, 16>>& graph_nodes) {
  WriteBackAssignments out;
  for (uint64_t i = 0; i < row_count; ++i) {
    const auto row = static_cast<int64_t>(i);
    if (row % 65536 == 0 && CallCancellationScope::requested()) {
      return fail(call_cancelled_error());
    }
    if (node_uuids.byte_width() != 16) {
      return fail(KwError::validation("malformed algorithm node_uuid"));
    }
    UuidBytes uuid;
    std::memcpy(uuid.data(), node_uuids.GetValue(row), uuid.size());
    auto [at, fresh] = out.try_emplace(uuid);
    if (!fresh) {
      return fail(KwError::validation("algorithm result contains duplicate node_uuid rows"));
    }
    if (!graph_nodes.contains(uuid)) {
      return fail(KwError::validation("algorithm result contains a node_uuid outside this graph"));
    }
    if (kind == WriteBackKind::kRank &&
        !std::isfinite(static_cast<const arrow::DoubleArray&>(values).Value(row))) {
      return fail(KwError::validation("rank write_property values must be finite"));
    }
    at->second.emplace(std::string(property), property_value(values, row));
  }
  return out;
}

Status check_write_property_declared(const KnotWright& engine, std::string_view label,
                                     std::string_view property) {
  if (engine.live_ontology.mode != ir::OntologyMode::kStrict) return ok();
  // Without an ontology the lookup is none, and every name is refused as a statement's is.
  const auto lookup = ontology_lookup(engine.live_ontology.handle);
  using Owner = ir::binder::EntityType;
  auto declared = ir::binder::check_strict_properties(
      lookup.get(), {std::string(property)}, Owner{Owner::Kind::kNode, std::string(label), {}});
  if (declared || (lookup && lookup->entity_type_id(label))) return declared;
  // A label without a declaration declares no property either; the statement tells both.
  return fail(KwError::bind(ir::binder::strict_unknown_label(label) + "; " +
                                declared.error().message(),
                            Span{}));
}

Status write_algorithm_node_property(const KnotWright& engine, std::string_view label,
                                     std::string_view property, const arrow::RecordBatch& result,
                                     std::string_view value_column) {
  KW_TRY(algorithms::validate_write_property_name(property));
  if (CallCancellationScope::requested()) return fail(call_cancelled_error());
  KW_ASSIGN_OR_RETURN(const auto slot, acquire_write_slot(engine.write_coordinator));
  return write_algorithm_node_property(engine, slot, label, property, result, value_column);
}

Status write_algorithm_node_property(const KnotWright& engine, const WriteSlot& /*slot*/,
                                     std::string_view label, std::string_view property,
                                     const arrow::RecordBatch& result,
                                     std::string_view value_column, bool kind_checked) {
  KW_TRY(algorithms::validate_write_property_name(property));
  KW_ASSIGN_OR_RETURN(const auto resolved, resolve_algorithm_label(engine, label, "write-back"));
  KW_TRY(check_write_property_declared(engine, label, property));
  KW_ASSIGN_OR_RETURN(const auto* uuids, node_uuid_column(result));
  const std::shared_ptr<arrow::DataType> expected =
      value_column == "community_id" ? arrow::int64() : arrow::float64();
  KW_ASSIGN_OR_RETURN(const auto values, value_column_of(result, value_column, *expected));
  if (!kind_checked) KW_TRY(check_write_property_kind(engine, resolved, property, *expected));
  if (result.num_rows() == 0) return ok();
  KW_ASSIGN_OR_RETURN(const GraphNodes nodes,
                      read_graph_nodes(engine.graph_workspace_path,
                                       !resolved.written_tables.empty()));
  const auto kind =
      value_column == "community_id" ? WriteBackKind::kCluster : WriteBackKind::kRank;
  KW_ASSIGN_OR_RETURN(auto updates,
                      build_write_back_assignments(kind, property,
                                                   static_cast<uint64_t>(result.num_rows()),
                                                   *uuids, *values, nodes.uuids));
  MutationLog log;
  auto& changed = log.by_kind[static_cast<uint8_t>(exec::driver::GraphEventKind::kSetProperty)];
  // In result order, as the rows were checked.
  for (int64_t row = 0; row < result.num_rows(); ++row) {
    UuidBytes uuid;
    std::memcpy(uuid.data(), uuids->GetValue(row), uuid.size());
    changed.push_back(MutatedEntity{false, Uuid(uuid)});
  }
  KW_ASSIGN_OR_RETURN(const auto by_table, updates_by_table(nodes, resolved, std::move(updates)));
  return publish_property_updates(engine, label, property, by_table, log);
}

Status check_write_property_kind(const KnotWright& engine, const ResolvedLabel& resolved,
                                 std::string_view property, const arrow::DataType& expected) {
  // Read only once a column of another type is met, which most write-backs never meet.
  std::optional<std::set<UuidBytes>> holders;
  const algorithms::HolderSource label_nodes = [&]() -> Result<const std::set<UuidBytes>*> {
    if (!holders) {
      KW_ASSIGN_OR_RETURN(holders,
                          label_node_uuids(engine.graph_workspace_path, resolved.known_id()));
    }
    return &*holders;
  };
  for (const auto& table : resolved.tables) {
    const bool shared = table == storage::kUntypedTableKey;
    KW_TRY(algorithms::check_write_property_collision(
        engine.graph_workspace_path, table, property, expected,
        shared ? label_nodes : algorithms::HolderSource{}));
  }
  return ok();
}

}  // namespace kw::api
