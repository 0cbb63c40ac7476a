#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exec/operator_common.h"
#include "exec/topology_edits.h"
#include "plan/write_nodes.h"
#include "storage/topology/topology_builder.h"

namespace kw::exec {

// Where a matched node variable sits in an input batch.
struct MatchedNodeBinding {
  size_t column = 0;
  std::optional<size_t> struct_field;
  std::optional<size_t> node_id_column;
  uint32_t var = 0;
  // The variable as the statement wrote it, quoted, for messages; empty where it is not known.
  std::string name;
};
using NodeBindings = std::map<uint32_t, MatchedNodeBinding>;

// Per variable: (property name, evaluated column) in evaluation order.
using ComputedPropertyColumns = std::map<uint32_t, std::vector<std::pair<std::string, ArrayPtr>>>;
using PersistedNodeIndex = std::unordered_map<storage::EntityUuid, uint64_t, storage::UuidHasher>;

struct CreateCounters {
  uint64_t nodes_created = 0;
  uint64_t edges_created = 0;
  uint64_t properties_set = 0;
};

// The identities of the nodes and relationships a CREATE made, per variable, one entry per
// input row.
struct CreatedIdentities {
  struct Nodes {
    std::vector<storage::EntityUuid> uuids;
    std::vector<uint64_t> node_ids;
    std::vector<uint32_t> type_ids;
  };
  struct Edges {
    std::vector<storage::EntityUuid> uuids;
    std::vector<storage::EntityUuid> starts;
    std::vector<storage::EntityUuid> ends;
    std::vector<uint64_t> edge_ids;
  };
  std::map<uint32_t, Nodes> nodes;
  std::map<uint32_t, Edges> edges;
};

struct CreateContext {
  const UuidSet* deleted = nullptr;
  CreatedIdentities* collector = nullptr;
  const ComputedPropertyColumns* computed = nullptr;
  const PersistedNodeIndex* persisted = nullptr;
  // Whether matched endpoints whose ids the rows carry are registered with the builder, for a
  // later clause of the statement that finds them by identity alone. A statement whose writes
  // end with this clause has no such reader.
  bool registers_matched_ids = true;
};

struct CreatePattern {
  std::vector<plan::ResolvedNodeSpec> nodes;
  std::vector<plan::ResolvedEdgeSpec> edges;
  std::shared_ptr<arrow::Schema> schema;     // the operator's row schema
  relational::SchemaPtr input_schema;        // the logical schema of the input
};

Status validate_create_edges(const std::vector<plan::ResolvedEdgeSpec>& edges);
Result<ComputedPropertyColumns> evaluate_computed_properties(const CreatePattern& pattern,
                                                             const arrow::RecordBatch& batch);
Status apply_create_to_batch(const CreatePattern& pattern, storage::TopologyBuilder& topology,
                             const arrow::RecordBatch& batch, const NodeBindings& bindings,
                             const CreateContext& context, CreateCounters& counters);
Result<BatchPtr> emit_create_rows(const CreatePattern& pattern, storage::TopologyBuilder& topology,
                                  const arrow::RecordBatch& batch,
                                  const ComputedPropertyColumns& computed,
                                  const NodeBindings& bindings, const PersistedNodeIndex* persisted,
                                  CreateCounters& counters, bool registers_matched_ids = true);
// Whether a CREATE over rows whose computed properties are `computed` (one map per batch) may
// hand its nodes to the builder as whole columns: one new node of one label and nothing else,
// no null literal, and every row gives the node some property.
bool creates_node_columns(const CreatePattern& pattern,
                          std::span<const ComputedPropertyColumns> computed);
// The rows of `emit_create_rows` over all `batches` at once, for a pattern that
// `creates_node_columns` admits: the new nodes go to the builder as one columnar group, whose
// files, ids and counters are the ones the row road gives. Nothing, and the builder untouched,
// when some value is one those columns cannot stand for (see `created_property_columns`): the
// row road takes the rows then.
Result<std::optional<std::vector<BatchPtr>>> emit_created_node_columns(
    const CreatePattern& pattern, storage::TopologyBuilder& topology,
    std::span<const BatchPtr> batches, std::span<const ComputedPropertyColumns> computed,
    CreateCounters& counters);
// Whether every row gives the entity some property of `columns` (computed, one batch): an
// entity without one has no property row on the row road, which whole columns do not leave out.
bool every_row_gives_a_property(const std::vector<std::pair<std::string, ArrayPtr>>& columns);
// The literal then the computed property columns of one created variable, in schema order,
// after the columns already in `columns`.
Status append_property_columns(const CreatePattern& pattern, uint32_t var,
                               const plan::LiteralProperties& literals,
                               const ComputedPropertyColumns& computed, int64_t rows,
                               std::vector<ArrayPtr>& columns);
Result<PersistedNodeIndex> load_persisted_node_ids(const std::filesystem::path& root);
// The same over a write's staged nodes table when it has one.
Result<PersistedNodeIndex> load_persisted_node_ids(const storage::StagedList& staged,
                                                   const std::filesystem::path& root);
// The number of distinct labels of the created (not referenced) nodes; 0 when none was made.
uint64_t count_created_labels(const std::vector<plan::ResolvedNodeSpec>& nodes,
                              uint64_t nodes_created);
// Publishes the builder's tables as one topology generation and records the new relationships
// for the adjacency index.
Status commit_topology_mutator(storage::TopologyBuilder& topology);
// Records the relationships a published generation added for the adjacency index.
Status append_edge_deltas(const std::filesystem::path& root, uint64_t generation,
                          std::span<const storage::EdgeDelta> deltas);

}  // namespace kw::exec
