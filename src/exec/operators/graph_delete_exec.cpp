/*
 * Deletes the nodes and relationships that an input stream names, in two phases. execute first
 * drains the input into UUID sets, from identity columns and from evaluated expressions, and then
 * delete_entities stages the removal and commits it as one change. Because the sets are complete
 * before anything is staged, the check for remaining relationships sees all the targets at once,
 * whatever row or batch they came from. Counting the property values of deleted entities and
 * building a one-row counter batch are separate helpers.
 */
#include "exec/operators/graph_delete_exec.h"

#include <arrow/api.h>

#include <algorithm>

#include "exec/delete_targets.h"
#include "exec/variable_columns.h"
#include "plan/write_nodes.h"
#include "storage/adjacency/adjacency_delta.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_io.h"
#include "storage/properties/property_table.h"
#include "storage/topology/generation_counters.h"

namespace kw::exec {

namespace rel = relational;
namespace fs = std::filesystem;

// Adds to the sets without clearing them, so it can be called batch after batch. A node that
// appears in three rows is held once, and is therefore deleted and counted once.
Status collect_delete_targets(const arrow::RecordBatch& batch, const DeleteTargetColumns& targets,
                              UuidSet& nodes, UuidSet& edges) {
  for (const auto& [column, is_edge] : targets) {
    const auto& array = batch.column(static_cast<int>(column));
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      // A null cell names no entity, so it is passed over rather than treated as an error.
      if (array->IsNull(row)) continue;
      KW_ASSIGN_OR_RETURN(auto uuid, read_uuid_cell(batch, column, row));
      (is_edge ? edges : nodes).insert(uuid);
    }
  }
  return {};
}

Result<uint64_t> count_deleted_entity_properties(const fs::path& root, const UuidSet& deleted,
                                                 EntityKind kind) {
  // With an empty staged list the tables are read as they stand under `root`.
  return count_deleted_entity_properties(storage::StagedList{}, root, deleted, kind);
}

Result<uint64_t> count_deleted_entity_properties(const storage::StagedList& staged,
                                                 const fs::path& root, const UuidSet& deleted,
                                                 EntityKind kind) {
  // Nothing deleted means nothing to count, and no table has to be opened.
  if (deleted.empty()) return uint64_t{0};
  KW_ASSIGN_OR_RETURN(const auto tables,
                      staged_tables_of(staged, root,
                                       kind == EntityKind::kNode ? "properties" : "edge_properties"));
  uint64_t total = 0;
  for (const fs::path& table : tables) {
    // A table rewritten by the pending write is read from its staged file, since the one in place
    // does not show that write yet.
    const auto temp = storage::staged_path_of(staged, table);
    const fs::path path = temp ? *temp : table;
    if (storage::read_parquet_schema(path) == nullptr) continue;
    auto batch = storage::read_parquet_if_exists(path);
    if (!batch) return fail(KwError::storage(batch.error().message()));
    // A table that does not exist is skipped, while one that fails to read ends the count with an
    // error.
    if (!*batch) continue;
    const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {**batch};
    KW_ASSIGN_OR_RETURN(auto rows, kind == EntityKind::kNode
                                       ? storage::decode_node_property_rows(batches)
                                       : storage::decode_edge_property_rows(batches));
    for (const auto& row : rows) {
      if (!deleted.contains(row.uuid)) continue;
      for (const auto& [name, value] : row.properties) {
        // A stored null does not count as a property. A deleted node with name 'A' and a null age
        // adds 1 to the total.
        if (!std::holds_alternative<storage::NullValue>(value.value)) ++total;
      }
    }
  }
  return total;
}

// Works in two steps: settle which relationships go, then stage the edits. The refusal comes
// before any edit, so on that error `staged` is as the caller passed it. The caller's `edges` set
// is changed by DETACH and can be used afterwards, for instance to count properties.
Result<DeleteCounts> stage_entity_deletion(storage::StagedList& staged, const fs::path& root,
                                           UuidSet& nodes, UuidSet& edges, bool detach) {
  KW_ASSIGN_OR_RETURN(auto incident, find_incident_edges(staged, root, nodes));
  for (const auto& edge : incident) {
    if (detach) {
      edges.insert(edge);
    } else if (!edges.contains(edge)) {
      return fail(KwError::execution(
          "Cannot delete node, because it still has relationships. To delete this node, you must "
          "first delete its relationships, or use DETACH DELETE."));
    }
  }
  DeleteCounts counts;
  // `edges` already includes what DETACH added, so those relationships are part of this count.
  KW_ASSIGN_OR_RETURN(counts.edges_deleted, delete_topology_edges(staged, root, edges));
  KW_ASSIGN_OR_RETURN(counts.nodes_deleted, delete_topology_nodes(staged, root, nodes));
  return counts;
}

// Takes the sets by value because staging may add to `edges`.
Result<DeleteCounts> delete_entities(const fs::path& root, UuidSet nodes, UuidSet edges,
                                     bool detach) {
  storage::StagedList staged;
  KW_ASSIGN_OR_RETURN(auto counts, stage_entity_deletion(staged, root, nodes, edges, detach));
  // With nothing staged there is no change to publish, so no commit is made and the counts are
  // returned directly.
  if (staged.empty()) return counts;
  KW_ASSIGN_OR_RETURN(auto generation, storage::commit_topology_files(std::move(staged), root));
  // A delta would add the deleted relationships back to the index; without it the next reader
  // rebuilds.
  if (generation) storage::remove_delta(root, *generation);
  return counts;
}

// Column i holds counts[i], so the values must come in the schema's order and number: {3, 5} gives
// one row with 3 in the first column and 5 in the second.
Result<BatchPtr> counts_batch(const std::shared_ptr<arrow::Schema>& schema,
                              const std::vector<uint64_t>& counts) {
  std::vector<ArrayPtr> columns;
  for (const uint64_t c : counts) {
    arrow::UInt64Builder builder;
    if (auto st = builder.Append(c); !st.ok()) return fail(execution_error(st));
    ArrayPtr column;
    if (auto st = builder.Finish(&column); !st.ok()) return fail(execution_error(st));
    columns.push_back(std::move(column));
  }
  return make_batch(schema, 1, std::move(columns));
}

GraphDeleteExec::GraphDeleteExec(rel::ExecPlanPtr input, DeleteTargetColumns targets, bool detach,
                                 fs::path dir, std::shared_ptr<arrow::Schema> schema,
                                 std::vector<rel::PhysicalExprPtr> target_values)
    : input_(std::move(input)), targets_(std::move(targets)),
      target_values_(std::move(target_values)), detach_(detach), dir_(std::move(dir)),
      props_(single_partition_properties(std::move(schema))) {}

// Binds both kinds of target against the input schema up front, so an unknown variable or an
// expression that cannot be planned fails here, before any row is read or entity removed.
Result<std::shared_ptr<const GraphDeleteExec>> GraphDeleteExec::from_node(
    const plan::GraphDeleteNode& node, rel::ExecPlanPtr input) {
  const auto& schema = *node.input.schema();
  DeleteTargetColumns targets;
  for (const auto& target : node.targets) {
    const auto column = resolve_delete_target(schema, target.var.value, target.is_edge);
    if (!column) {
      return fail(KwError::execution("DELETE references var " + std::to_string(target.var.value) +
                                     " not found in the input schema " + schema.to_string()));
    }
    targets.emplace_back(*column, target.is_edge);
  }
  std::vector<rel::PhysicalExprPtr> values;
  for (const auto& expr : node.target_exprs) {
    // Column positions are resolved against the input schema, which is why execute can evaluate
    // the result directly on each input batch.
    auto physical = rel::create_physical_expr(expr, schema);
    if (!physical) return fail(KwError::plan(physical.error().message()));
    values.push_back(std::move(*physical));
  }
  return std::make_shared<const GraphDeleteExec>(std::move(input), std::move(targets), node.detach,
                                                 node.dir, node.schema()->to_arrow(),
                                                 std::move(values));
}

rel::RelResult<rel::ExecPlanPtr> GraphDeleteExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.empty()) {
    return rel::rel_fail(rel::EngineError::internal("GraphDeleteExec needs one child"));
  }
  // A fresh copy receives the new child, so a plan already shared elsewhere keeps its own input.
  // Children after the first are ignored.
  auto copy = std::make_shared<GraphDeleteExec>(*this);
  copy->input_ = std::move(children[0]);
  return copy;
}

rel::RelResult<rel::StreamPtr> GraphDeleteExec::execute(size_t partition,
                                                        rel::TaskContextPtr context) const {
  if (auto st = rel::check_single_partition(*this,
      partition); !st) return rel::rel_fail(st.error());
  // The closure owns a copy of the operator and the context, so the stream does not depend on the
  // lifetime of this object.
  return make_once_stream(
      schema(), [self = std::make_shared<GraphDeleteExec>(*this),
          context]() -> rel::RelResult<BatchPtr> {
        auto stream = rel::execute_stream(self->input_, context);
        if (!stream) return rel::rel_fail(stream.error());
        // These live outside the loop to gather targets across all batches. `identities` takes
        // what expression values yield that still has to be settled against the topology.
        UuidSet nodes, edges, identities;
        while (true) {
          auto batch = (*stream)->next();
          // Errors of the input and of expressions pass through unchanged; those raised by the
          // deletion code are converted with engine_error.
          if (!batch) return rel::rel_fail(batch.error());
          if (*batch == nullptr) break;
          if (auto st = collect_delete_targets(**batch, self->targets_, nodes, edges); !st) {
            return rel::rel_fail(engine_error(st.error()));
          }
          // Expression targets are evaluated on the whole batch and then resolved cell by cell,
          // into the same sets as the column targets. An entity named both ways is still deleted
          // once.
          for (const auto& value : self->target_values_) {
            auto values = rel::evaluate_to_array(*value, **batch);
            if (!values) return rel::rel_fail(values.error());
            for (int64_t row = 0; row < (*values)->length(); ++row) {
              auto cell = (*values)->GetScalar(row);
              if (!cell.ok()) return rel::rel_fail(rel::from_arrow_status(cell.status()));
              if (auto st = resolve_delete_targets(**cell, nodes, edges, &identities); !st) {
                return rel::rel_fail(engine_error(st.error()));
              }
            }
          }
        }
        // Releases the input stream, and whatever it holds, before the deletion starts to replace
        // topology files.
        stream->reset();
        // Has to run before delete_entities, which takes the sets away by move; an identity
        // settled later would not be deleted.
        if (auto st = settle_delete_identities(storage::StagedList{}, self->dir_, identities, nodes,
                                               edges);
            !st) {
          return rel::rel_fail(engine_error(st.error()));
        }
        auto counts = delete_entities(self->dir_, std::move(nodes), std::move(edges),
            self->detach_);
        if (!counts) return rel::rel_fail(engine_error(std::move(counts).error()));
        // Nodes come first and relationships second, the order the output schema is filled in.
        auto out = counts_batch(self->schema(), {counts->nodes_deleted, counts->edges_deleted});
        if (!out) return rel::rel_fail(engine_error(std::move(out).error()));
        return std::move(*out);
      });
}

std::string GraphDeleteExec::explain_line(rel::DisplayFormat) const {
  // Counts the targets bound to columns. One column target and two expression targets print
  // "targets=1".
  return "GraphDeleteExec: targets=" + std::to_string(targets_.size()) +
         ", detach=" + (detach_ ? "true" : "false");
}

std::string GraphDeleteExec::debug_text() const {
  return "GraphDeleteExec { targets: " + std::to_string(targets_.size()) +
         ", detach: " + (detach_ ? "true" : "false") + " }";
}

}  // namespace kw::exec
