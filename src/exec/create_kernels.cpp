/*
 * Carries out CREATE patterns over batches of input rows, staging nodes, edges and property
 * records in a topology builder and counting what was made. The row road goes row by row, binding
 * the pattern's nodes before its edges, because an edge finds its ends among the row's bound
 * variables. It can also emit the input rows widened by the created columns. The column road
 * handles a lone new node with one label and stages all batches as one group, giving out ids
 * itself from the builder's next one. Computed properties are evaluated beforehand and handed to
 * either road.
 */
#include "exec/create_kernels.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "contract/reserve_more.h"
#include "contract/uuid/uuid.h"
#include "contract/uuid/uuid_many.h"
#include "exec/created_property_columns.h"
#include "exec/operators/graph_set_exec.h"
#include "rel/expr/lower_expr.h"
#include "relational/functions/function_util.h"
#include "relational/physical/physical_expr.h"
#include "storage/adjacency/adjacency_delta.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/generation_counters.h"
#include "storage/properties/literal_conversion.h"
#include "storage/topology/topology_writer.h"

namespace kw::exec {
namespace {

namespace rl = relational;
using storage::EntityUuid;
using storage::PropertyMap;

// The type name an edge without a relationship type is stored under and shown with in emitted
// rows.
constexpr std::string_view kUntypedRelationship = "_UNKNOWN";

KwError exec_error(std::string message) { return KwError::execution(std::move(message)); }
std::string num(uint64_t v) { return std::to_string(v); }

// A user's message names the variable as it was written; its id only where no name is known.
std::string var_text(const MatchedNodeBinding& b) { return b.name.empty() ? num(b.var) : b.name; }

// Type, null and width are checked in that order: the cast needs the type, and a fixed-size binary
// column may have a width other than the 16 bytes copied here.
Result<EntityUuid> uuid_from(const arrow::Array& uuids, const MatchedNodeBinding& b, int64_t row) {
  if (uuids.type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return fail(exec_error("CREATE node_uuid is not fixed binary"));
  }
  if (uuids.IsNull(row)) {
    return fail(exec_error("matched node_uuid is null for var " + var_text(b)));
  }
  const auto view = static_cast<const arrow::FixedSizeBinaryArray&>(uuids).GetView(row);
  if (view.size() != 16) return fail(exec_error("CREATE node_uuid must contain exactly 16 bytes"));
  EntityUuid out{};
  std::copy_n(view.data(), 16, out.begin());
  return out;
}

// A node reference comes in one of three shapes: a plain UUID column, a struct whose UUID field is
// known by index, or a tagged struct with one child per variant. The null test on the whole cell
// comes first, since a struct's children need not be null where the struct is.
Result<EntityUuid> matched_uuid(const arrow::RecordBatch& batch, const MatchedNodeBinding& b,
                                int64_t row) {
  const auto& cell = *batch.column(static_cast<int>(b.column));
  if (cell.IsNull(row)) return fail(exec_error("matched node_uuid is null for var " + var_text(b)));
  // A flat reference: the UUID column itself, with or without the dense id beside it.
  if (!b.struct_field && cell.type_id() == arrow::Type::FIXED_SIZE_BINARY) {
    return uuid_from(cell, b, row);
  }
  if (cell.type_id() != arrow::Type::STRUCT) {
    return fail(exec_error("CREATE node reference is not a struct"));
  }
  const auto& structs = static_cast<const arrow::StructArray&>(cell);
  if (b.struct_field) return uuid_from(*structs.field(static_cast<int>(*b.struct_field)), b, row);
  const auto tag = structs.GetFieldByName("__het_tag");
  if (tag == nullptr || tag->type_id() != arrow::Type::INT8) {
    return fail(exec_error("CREATE node reference has no type tag"));
  }
  // The row's tag picks the child to read: tag 2 leads to `__het_value_2`, whose `node_uuid` is
  // taken at the same row. Other rows of the batch may lead to other children.
  const auto variant = structs.GetFieldByName(
      "__het_value_" + std::to_string(static_cast<const arrow::Int8Array&>(*tag).Value(row)));
  if (variant == nullptr || variant->type_id() != arrow::Type::STRUCT) {
    return fail(exec_error("CREATE node reference variant is not a node"));
  }
  const auto uuids = static_cast<const arrow::StructArray&>(*variant).GetFieldByName("node_uuid");
  if (uuids == nullptr) return fail(exec_error("CREATE node reference has no node_uuid"));
  return uuid_from(*uuids, b, row);
}

// Literals in the pattern's order, then the variable's computed values at the row (nulls skipped).
Result<PropertyMap> row_properties(const plan::LiteralProperties& literals, uint32_t var,
                                   const CreateContext& context, int64_t row) {
  PropertyMap props;
  for (const auto& [name, literal] : literals) {
    props.insert_or_assign(name, storage::property_value_from_literal(literal));
  }
  // Without computed columns, or with none for this variable, the literals are the whole record.
  if (context.computed == nullptr) return props;
  const auto it = context.computed->find(var);
  if (it == context.computed->end()) return props;
  for (const auto& [name, array] : it->second) {
    if (array->IsNull(row)) continue;
    KW_ASSIGN_OR_RETURN(auto value, cell_to_property_value(*array, row));
    // A computed value replaces a literal of the same name, while a null one was skipped above and
    // leaves the literal standing.
    props.insert_or_assign(name, std::move(value));
  }
  return props;
}

// Null values stay in the record but do not count as set: {a: 1, b: null} adds 1.
uint64_t non_null_count(const PropertyMap& props) {
  uint64_t n = 0;
  for (const auto& [name, value] : props) {
    if (!std::holds_alternative<storage::NullValue>(value.value)) ++n;
  }
  return n;
}

// Appends one array per expression in the pattern's order. A variable without computed properties
// gets no entry in `out`, so readers must look it up with `find`.
Status evaluate_into(const rl::PlanSchema& schema, const arrow::RecordBatch& batch, uint32_t var,
                     const plan::ComputedProperties& props, ComputedPropertyColumns& out) {
  for (const auto& [name, expr] : props) {
    KW_ASSIGN_OR_RETURN(auto physical, as_execution(rl::create_physical_expr(expr, schema)));
    KW_ASSIGN_OR_RETURN(auto array, as_execution(rl::evaluate_to_array(*physical, batch)));
    out[var].emplace_back(name, std::move(array));
  }
  return {};
}

// The builder is taken by value so that a caller can pass a fresh temporary; no values give an
// empty array.
template <typename Builder, typename T>
Result<ArrayPtr> build_values(Builder builder, const std::vector<T>& values) {
  if (auto st = builder.AppendValues(values); !st.ok()) return fail(execution_error(st));
  ArrayPtr out;
  if (auto st = builder.Finish(&out); !st.ok()) return fail(execution_error(st));
  return out;
}

// A literal repeated for every row, in the field's type.
Result<ArrayPtr> literal_column(const ir::LiteralValue& literal,
                                const std::shared_ptr<arrow::DataType>& type, int64_t rows) {
  auto scalar = ::kw::rel::ir_literal_to_arrow(literal);
  // The column must have the type the row schema promises, which can differ from the literal's
  // own, as with an integer literal in a floating-point field. A value that cannot be cast fails
  // the statement.
  if (!scalar->type->Equals(*type)) {
    auto cast = scalar->CastTo(type);
    if (!cast.ok()) return fail(execution_error(cast.status()));
    scalar = *cast;
  }
  // Arrow repeats a list scalar by concatenating copies, and zero copies is an error there.
  auto array = rows == 0 ? arrow::MakeEmptyArray(type) : arrow::MakeArrayFromScalar(*scalar, rows);
  if (!array.ok()) return fail(execution_error(array.status()));
  return *array;
}

// Append copies as many bytes as the builder's width, which equals the size of an identity. No
// identities give an empty column of the right type.
Result<ArrayPtr> uuid_column(const std::vector<EntityUuid>& values) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (const auto& u : values) {
    if (auto st = builder.Append(u.data()); !st.ok()) return fail(execution_error(st));
  }
  ArrayPtr out;
  if (auto st = builder.Finish(&out); !st.ok()) return fail(execution_error(st));
  return out;
}

// The columns a created node variable adds to its rows ahead of its properties: its identity,
// dense id and type id per row, and its labels as a list on every row. Both CREATE roads lay
// their rows out through this.
Status append_node_identity_columns(ArrayPtr uuids, std::span<const uint64_t> node_ids,
                                    std::span<const uint32_t> type_ids,
                                    std::span<const uint32_t> labels,
                                    std::vector<ArrayPtr>& columns) {
  const auto rows = static_cast<int64_t>(node_ids.size());
  // The row count is taken from the node ids, so the other two inputs must agree with it before
  // their values are laid beside them.
  if (uuids->length() != rows || type_ids.size() != node_ids.size()) {
    return fail(exec_error("created node identities are not aligned"));
  }
  columns.push_back(std::move(uuids));
  arrow::UInt64Builder ids;
  if (auto st = ids.AppendValues(node_ids.data(), rows); !st.ok()) return fail(execution_error(st));
  ArrayPtr id_column;
  if (auto st = ids.Finish(&id_column); !st.ok()) return fail(execution_error(st));
  columns.push_back(std::move(id_column));
  arrow::UInt32Builder types;
  if (auto st = types.AppendValues(type_ids.data(), rows); !st.ok()) {
    return fail(execution_error(st));
  }
  ArrayPtr type_column;
  if (auto st = types.Finish(&type_column); !st.ok()) return fail(execution_error(st));
  columns.push_back(std::move(type_column));
  // The list type is spelled out because the builder's default has a nullable item, and Arrow
  // treats that as a different type.
  arrow::ListBuilder lists(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>(),
                           arrow::list(arrow::field("item", arrow::uint32(), false)));
  auto& items = static_cast<arrow::UInt32Builder&>(*lists.value_builder());
  if (auto st = lists.Reserve(rows); !st.ok()) return fail(execution_error(st));
  // Room for every label of every row is needed here, since the loop appends items without a
  // capacity check. Three rows with two labels reserve six items.
  if (auto st = items.Reserve(rows * static_cast<int64_t>(labels.size())); !st.ok()) {
    return fail(execution_error(st));
  }
  for (int64_t r = 0; r < rows; ++r) {
    // Opens the row's list; the labels appended next belong to it. A node without labels gets an
    // empty list, not a null.
    if (auto st = lists.Append(); !st.ok()) return fail(execution_error(st));
    for (const uint32_t label : labels) items.UnsafeAppend(label);
  }
  ArrayPtr list_column;
  if (auto st = lists.Finish(&list_column); !st.ok()) return fail(execution_error(st));
  columns.push_back(std::move(list_column));
  return {};
}

}  // namespace

// Adds a variable's literal columns and then its computed ones. The number of columns already
// present tells which schema field comes next, so callers must append in exactly the order of the
// row schema, identity columns before properties.
Status append_property_columns(const CreatePattern& pattern, uint32_t var,
                               const plan::LiteralProperties& literals,
                               const ComputedPropertyColumns& computed, int64_t rows,
                               std::vector<ArrayPtr>& columns) {
  for (const auto& [name, literal] : literals) {
    const int index = static_cast<int>(columns.size());
    // Once the schema has no field left there is no type to build a literal column in, so the
    // remaining literals are passed over.
    if (index >= pattern.schema->num_fields()) break;
    KW_ASSIGN_OR_RETURN(auto column,
                        literal_column(literal, pattern.schema->field(index)->type(), rows));
    columns.push_back(std::move(column));
  }
  if (const auto it = computed.find(var); it != computed.end()) {
    for (const auto& [name, array] : it->second) {
      // Computed arrays are shared and not copied, so their length must already be that of the
      // batch.
      if (array->length() != rows) {
        return fail(exec_error("computed property column for var " + num(var) + " has " +
                               num(static_cast<uint64_t>(array->length())) + " rows, expected " +
                               num(static_cast<uint64_t>(rows))));
      }
      columns.push_back(array);
    }
  }
  return {};
}

// Rejects edge shapes the kernels do not create. An edge without a type is accepted as long as it
// carries no properties, literal or computed, and every edge must point one way.
Status validate_create_edges(const std::vector<plan::ResolvedEdgeSpec>& edges) {
  for (const auto& edge : edges) {
    const bool has_props = !edge.properties.empty() || !edge.computed_properties.empty();
    if (has_props && !edge.rel_type_name) {
      return fail(exec_error(
          "CREATE: an edge with properties must have a relationship type (e.g. `-[:KNOWS {since: "
          "2020}]->`)"));
    }
    if (edge.direction == ir::Direction::kUndirected) {
      return fail(exec_error("CREATE: undirected edges are not supported; use a directed edge (-> "
                             "or <-)"));
    }
  }
  return {};
}

// The expressions are evaluated against the input batch and its schema alone, so they cannot see
// nodes or edges that the same pattern creates. The result holds whole columns keyed by variable,
// which the row road then reads cell by cell.
Result<ComputedPropertyColumns> evaluate_computed_properties(const CreatePattern& pattern,
                                                             const arrow::RecordBatch& batch) {
  ComputedPropertyColumns out;
  for (const auto& node : pattern.nodes) {
    KW_TRY(evaluate_into(*pattern.input_schema, batch, node.var.value, node.computed_properties,
        out));
  }
  for (const auto& edge : pattern.edges) {
    KW_TRY(evaluate_into(*pattern.input_schema, batch, edge.var.value, edge.computed_properties,
        out));
  }
  return out;
}

namespace {

// The property records of the entities one batch creates, handed to the builder a run at a time:
// consecutive records of one pattern entity share a table, and runs keep the rows' order.
class NewPropertyRun final {
 public:
  // The flag decides for the whole lifetime whether runs go to the edge tables or the node tables.
  explicit NewPropertyRun(bool edges) : edges_(edges) {}

  // `entity` is only compared by address, never read, and marks which pattern element a record
  // belongs to. `table` is kept as a view, so the name behind it must live until the run is
  // flushed.
  Status add(storage::TopologyBuilder& topology, const void* entity,
             std::optional<std::string_view> table, const EntityUuid& uuid, PropertyMap props) {
    if (entity != entity_) {
      // The pending records belong to the previous table and must leave before `table_` changes. A
      // pattern with one propertied node collects the whole batch in one run, while two that
      // alternate row by row flush at each change.
      KW_TRY(flush(topology));
      entity_ = entity;
      table_ = table;
    }
    records_.push_back(storage::PendingProperties{uuid, std::move(props)});
    return {};
  }

  // Must be called once more after the last record, or the final run never reaches the builder. An
  // empty run does nothing.
  Status flush(storage::TopologyBuilder& topology) {
    if (records_.empty()) return {};
    // The exchange leaves the run empty and ready for new records before the builder is called.
    auto records = std::exchange(records_, {});
    if (edges_) return topology.add_properties_of_new_edges(table_, std::move(records));
    return topology.add_properties_of_new_nodes(table_, std::move(records));
  }

 private:
  bool edges_;
  const void* entity_ = nullptr;
  std::optional<std::string_view> table_;
  std::vector<storage::PendingProperties> records_;
};

// What one pattern variable stands for in the current row.
struct BoundNode {
  uint32_t var = 0;
  EntityUuid uuid{};
  uint64_t node_id = 0;
};

// Returns null for an unbound variable. The pointer leads into the vector, so it holds only until
// the next binding or clear.
const BoundNode* bound_node(const std::vector<BoundNode>& vars, uint32_t var) {
  const auto it = std::find_if(vars.begin(), vars.end(),
                               [&](const BoundNode& b) { return b.var == var; });
  return it == vars.end() ? nullptr : &*it;
}

// Replaces an existing binding in place, so a variable has at most one entry and lookups cannot
// meet an older one.
void bind_node(std::vector<BoundNode>& vars, uint32_t var, const EntityUuid& uuid,
               uint64_t node_id) {
  for (BoundNode& b : vars) {
    if (b.var == var) {
      b = BoundNode{var, uuid, node_id};
      return;
    }
  }
  vars.push_back(BoundNode{var, uuid, node_id});
}

}  // namespace

// Stages everything the pattern creates for each row of one batch. An error returns at once and
// undoes nothing: what earlier rows staged stays in the builder, and their counts stay in
// `counters`. Checks on edge shapes are not repeated here.
Status apply_create_to_batch(const CreatePattern& pattern, storage::TopologyBuilder& topology,
                             const arrow::RecordBatch& batch, const NodeBindings& bindings,
                             const CreateContext& context, CreateCounters& counters) {
  // The batch's new identities in the order the rows make them, from one reading of the clock
  // and of the random source: a call per identity costs more than the rest of a relationship.
  size_t created_per_row = pattern.edges.size();
  // References take no identity, new nodes and edges one each. A pattern with one reference, one
  // new node and one edge needs two per row, so 100 rows fill 3200 bytes.
  for (const auto& spec : pattern.nodes) created_per_row += spec.is_reference ? 0 : 1;
  std::vector<uint8_t> new_uuids(static_cast<size_t>(batch.num_rows()) * created_per_row * 16);
  fill_uuids_v7(new_uuids);
  size_t next_uuid = 0;
  // Hands out the identities one after another without a bounds check. The loops below must call
  // it exactly once per new node and once per edge, in step with `created_per_row`.
  const auto take_uuid = [&] {
    EntityUuid uuid{};
    std::memcpy(uuid.data(), new_uuids.data() + 16 * next_uuid++, 16);
    return uuid;
  };
  // Makes the collector's entries as well as their room, so a variable has an entry even when the
  // batch holds no rows.
  if (context.collector != nullptr) {
    const auto rows = static_cast<size_t>(batch.num_rows());
    for (const auto& spec : pattern.nodes) {
      if (spec.is_reference) continue;
      auto& created = context.collector->nodes[spec.var.value];
      reserve_more(created.uuids, rows);
      reserve_more(created.node_ids, rows);
      reserve_more(created.type_ids, rows);
    }
    for (const auto& spec : pattern.edges) {
      auto& created = context.collector->edges[spec.var.value];
      reserve_more(created.uuids, rows);
      reserve_more(created.starts, rows);
      reserve_more(created.ends, rows);
      reserve_more(created.edge_ids, rows);
    }
  }
  NewPropertyRun node_properties(false);
  NewPropertyRun edge_properties(true);
  std::vector<BoundNode> vars;
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    // Bindings belong to one row; an edge must not join a node left over from the row before.
    vars.clear();
    for (const auto& spec : pattern.nodes) {
      const uint32_t var = spec.var.value;
      if (spec.is_reference) {
        // A referenced node needs its UUID and its dense id. The id comes from the input column if
        // there is one, else from the builder if it already knows the UUID, else from the
        // persisted index.
        const auto b = bindings.find(var);
        if (b == bindings.end()) {
          return fail(exec_error("CREATE references var " + num(var) +
                                  " not found in the input schema " +
                                  batch.schema()->ToString(true)));
        }
        KW_ASSIGN_OR_RETURN(auto uuid, matched_uuid(batch, b->second, row));
        // Only checked when the caller supplies the set of deleted entities.
        if (context.deleted != nullptr && context.deleted->contains(uuid)) {
          return fail(exec_error("CREATE references an entity deleted earlier in this statement"));
        }
        uint64_t node_id = 0;
        if (b->second.node_id_column) {
          const auto& ids = *batch.column(static_cast<int>(*b->second.node_id_column));
          if (ids.type_id() != arrow::Type::UINT64) {
            return fail(exec_error("expected UInt64 column at index " +
                                   num(*b->second.node_id_column)));
          }
          if (ids.IsNull(row)) {
            return fail(exec_error("matched node_id is null for var " + var_text(b->second)));
          }
          node_id = static_cast<const arrow::UInt64Array&>(ids).Value(row);
          // Here the id serves only to bind the variable, and the builder is not told about it.
          if (!context.registers_matched_ids) {
            bind_node(vars, var, uuid, node_id);
            continue;
          }
        } else if (auto known = topology.topology_node_id(uuid)) {
          // Registered by an earlier row: nothing to add.
          bind_node(vars, var, uuid, *known);
          continue;
        } else {
          const auto it = context.persisted != nullptr ? context.persisted->find(uuid)
                                                       : PersistedNodeIndex::const_iterator();
          // The null test comes first, so the default iterator above is never compared or read
          // when no index was given.
          if (context.persisted == nullptr || it == context.persisted->end()) {
            return fail(exec_error("CREATE references node " + storage::uuid_text(uuid) +
                                   " absent from persisted topology"));
          }
          node_id = it->second;
        }
        // Reached with an id from the input column or from the persisted index. After an index
        // lookup, a later row with the same node finds it in the builder and skips the index.
        topology.register_topology_node_id(uuid, node_id);
        bind_node(vars, var, uuid, node_id);
        continue;
      }
      const EntityUuid uuid = take_uuid();
      const uint64_t node_id = topology.add_topology_node_with_types(uuid, spec.label_ids);
      // The node keeps all its labels, but its type id is the first of them, or the no-type marker
      // when it has none. The property table below is likewise chosen by the first label name.
      const uint32_t type_id = spec.label_ids.empty() ? storage::kNoTypeId : spec.label_ids.front();
      bind_node(vars, var, uuid, node_id);
      KW_ASSIGN_OR_RETURN(auto props, row_properties(spec.properties, var, context, row));
      // Counted before the record is moved away below.
      counters.properties_set += non_null_count(props);
      // A node left without any property, such as one whose computed values are all null, gets no
      // property record.
      if (!props.empty()) {
        std::optional<std::string_view> label;
        if (!spec.label_names.empty()) label = spec.label_names.front();
        KW_TRY(node_properties.add(topology, &spec, label, uuid, std::move(props)));
      }
      if (context.collector != nullptr) {
        auto& created = context.collector->nodes[var];
        created.uuids.push_back(uuid);
        created.node_ids.push_back(node_id);
        created.type_ids.push_back(type_id);
      }
      ++counters.nodes_created;
    }
    for (const auto& spec : pattern.edges) {
      // Both pointers lead into `vars`, which stays valid because nothing is bound while the edges
      // are made.
      const BoundNode* src = bound_node(vars, spec.src.value);
      if (src == nullptr) {
        return fail(exec_error("CREATE edge references unbound src var " + num(spec.src.value)));
      }
      const BoundNode* dst = bound_node(vars, spec.dst.value);
      if (dst == nullptr) {
        return fail(exec_error("CREATE edge references unbound dst var " + num(spec.dst.value)));
      }
      // The pattern names its ends as written, but edges are stored from start to end. For
      // `(a)<-[:R]-(b)` with src a and dst b, the start is b and the end is a.
      const bool reversed = spec.direction == ir::Direction::kIn;
      const BoundNode& start = reversed ? *dst : *src;
      const BoundNode& end = reversed ? *src : *dst;
      const std::string_view rel = spec.rel_type_name ? std::string_view(*spec.rel_type_name)
                                                      : kUntypedRelationship;
      const EntityUuid uuid = take_uuid();
      // Converted before the edge is added, so a value that cannot be stored fails the row without
      // leaving its edge behind.
      KW_ASSIGN_OR_RETURN(auto props, row_properties(spec.properties, spec.var.value, context,
          row));
      KW_ASSIGN_OR_RETURN(const uint64_t edge_id,
                          topology.add_topology_edge_between(uuid, rel, start.uuid, start.node_id,
                                                             end.uuid, end.node_id));
      if (context.collector != nullptr) {
        auto& created = context.collector->edges[spec.var.value];
        created.uuids.push_back(uuid);
        created.starts.push_back(start.uuid);
        created.ends.push_back(end.uuid);
        created.edge_ids.push_back(edge_id);
      }
      counters.properties_set += non_null_count(props);
      if (!props.empty()) {
        std::optional<std::string_view> type;
        if (spec.rel_type_name) type = *spec.rel_type_name;
        KW_TRY(edge_properties.add(topology, &spec, type, uuid, std::move(props)));
      }
      ++counters.edges_created;
    }
  }
  // Hands over the last run of each kind, which no change of entity has pushed out.
  KW_TRY(node_properties.flush(topology));
  return edge_properties.flush(topology);
}

// Runs the row road and returns the input columns followed by the created ones. A new node adds
// UUID, id, type id, labels and its properties; an edge adds UUID, start, end, id, type name and
// its properties. Three input columns, a node with two properties and an edge with one make 3 + 6
// + 6 = 15. Nodes all come before edges.
Result<BatchPtr> emit_create_rows(const CreatePattern& pattern, storage::TopologyBuilder& topology,
                                  const arrow::RecordBatch& batch,
                                  const ComputedPropertyColumns& computed,
                                  const NodeBindings& bindings, const PersistedNodeIndex* persisted,
                                  CreateCounters& counters, bool registers_matched_ids) {
  CreatedIdentities collector;
  // The first member is left null, so this road makes no check against entities deleted earlier in
  // the statement.
  CreateContext context{nullptr, &collector, &computed, persisted, registers_matched_ids};
  KW_TRY(apply_create_to_batch(pattern, topology, batch, bindings, context, counters));
  std::vector<ArrayPtr> columns = batch.columns();
  const int64_t rows = batch.num_rows();
  for (const auto& spec : pattern.nodes) {
    // A reference is already among the input columns and adds nothing.
    if (spec.is_reference) continue;
    const uint32_t var = spec.var.value;
    CreatedIdentities::Nodes ids;
    // Without rows the identities stay empty, yet the columns are still appended at length zero so
    // that the batch matches the schema.
    if (rows > 0) {
      const auto it = collector.nodes.find(var);
      if (it == collector.nodes.end()) {
        return fail(exec_error("emit-rows CREATE did not record identities for var " + num(var)));
      }
      ids = std::move(it->second);
      const auto n = static_cast<size_t>(rows);
      // Every row must have recorded all three values, because they become columns of the same
      // batch.
      if (ids.uuids.size() != n || ids.node_ids.size() != n || ids.type_ids.size() != n) {
        return fail(exec_error("created var " + num(var) + " has incomplete emitted identities"));
      }
    }
    KW_ASSIGN_OR_RETURN(auto uuids, uuid_column(ids.uuids));
    KW_TRY(append_node_identity_columns(std::move(uuids), ids.node_ids, ids.type_ids,
                                        spec.label_ids, columns));
    KW_TRY(append_property_columns(pattern, var, spec.properties, computed, rows, columns));
  }
  for (const auto& spec : pattern.edges) {
    const uint32_t var = spec.var.value;
    CreatedIdentities::Edges ids;
    if (const auto it = collector.edges.find(var); it != collector.edges.end()) {
      ids = std::move(it->second);
    }
    // A missing entry also ends up here with zero identities, which passes only for a batch
    // without rows.
    if (ids.uuids.size() != static_cast<size_t>(rows)) {
      return fail(exec_error("created relationship var " + num(var) +
                             " has incomplete emitted identities"));
    }
    // This order is the column order of the emitted rows: the edge's own identity, then its start,
    // then its end.
    for (const auto* values : {&ids.uuids, &ids.starts, &ids.ends}) {
      KW_ASSIGN_OR_RETURN(auto column, uuid_column(*values));
      columns.push_back(std::move(column));
    }
    KW_ASSIGN_OR_RETURN(auto id_column, build_values(arrow::UInt64Builder(), ids.edge_ids));
    columns.push_back(id_column);
    const auto type_name = std::make_shared<arrow::StringScalar>(
        spec.rel_type_name.value_or(std::string(kUntypedRelationship)));
    auto type_column = arrow::MakeArrayFromScalar(*type_name, rows);
    if (!type_column.ok()) return fail(execution_error(type_column.status()));
    columns.push_back(*type_column);
    KW_TRY(append_property_columns(pattern, var, spec.properties, computed, rows, columns));
  }
  return make_batch(pattern.schema, rows, std::move(columns));
}

namespace {

Result<ArrayPtr> concatenated(const arrow::ArrayVector& chunks) {
  // A single chunk is shared as it is; only several chunks cost a copy.
  if (chunks.size() == 1) return chunks.front();
  auto whole = arrow::Concatenate(chunks);
  if (!whole.ok()) return fail(execution_error(whole.status()));
  return *whole;
}

}  // namespace

// Tells whether each row has at least one non-null value. Columns [1, null] and [null, 2] do, [1,
// null] and [3, null] do not, as the second row is empty. The arrays must be equally long, since
// the first one's length is used for all.
bool every_row_gives_a_property(const std::vector<std::pair<std::string, ArrayPtr>>& columns) {
  if (columns.empty()) return false;
  for (const auto& [name, array] : columns) {
    // One column without nulls already answers for every row and saves the row-by-row test.
    if (array->null_count() == 0) return true;
  }
  const int64_t rows = columns.front().second->length();
  for (int64_t r = 0; r < rows; ++r) {
    const bool given = std::any_of(columns.begin(), columns.end(),
                                   [&](const auto& column) { return column.second->IsValid(r); });
    if (!given) return false;
  }
  return true;
}

// Decides whether whole columns can stand for what the row road would store. It accepts one new
// node with exactly one label id, no edges and at least one property, and refuses when in doubt.
// It only inspects, so a false answer costs nothing but the tests.
bool creates_node_columns(const CreatePattern& pattern,
                          std::span<const ComputedPropertyColumns> computed) {
  if (pattern.nodes.size() != 1 || !pattern.edges.empty()) return false;
  const auto& spec = pattern.nodes.front();
  if (spec.is_reference || spec.label_ids.size() != 1 || spec.label_names.size() > 1) {
    return false;
  }
  // A node without a property has no property row.
  if (spec.properties.empty() && spec.computed_properties.empty()) return false;
  // The literals' columns take the row schema's types; the property columns end the rows.
  const int first_literal =
      pattern.schema->num_fields() -
      static_cast<int>(spec.properties.size() + spec.computed_properties.size());
  // Negative when the schema has fewer fields than the node has properties, so the literals would
  // have no field to take their types from.
  if (first_literal < 0) return false;
  std::set<std::string> names;
  for (const auto& [name, literal] : spec.properties) {
    // In the row road a repeated name collapses into one entry of the property map, whereas here
    // it would become two columns.
    if (!names.insert(name).second || name == "node_uuid") return false;
    // A null literal is a property the row road names but stores no value for.
    if (std::holds_alternative<ir::LiteralValue::Null>(literal.value)) return false;
  }
  for (const auto& [name, expr] : spec.computed_properties) {
    if (!names.insert(name).second || name == "node_uuid") return false;
  }
  for (const auto& batch : computed) {
    const auto it = batch.find(spec.var.value);
    const size_t count = it == batch.end() ? 0 : it->second.size();
    // Each batch must bring one array per computed property; a batch without an entry for the
    // variable counts as zero.
    if (count != spec.computed_properties.size()) return false;
    // A literal, already known to be non-null, gives every row a property. Only a node with
    // nothing but computed properties can have a row without any, for which the row road writes no
    // record.
    if (count == 0 || !spec.properties.empty()) continue;
    if (!every_row_gives_a_property(it->second)) return false;
  }
  return true;
}

// Creates the nodes of all batches in one step and returns one widened batch per input batch. An
// empty optional is not an error: it means the stored columns could not be made, and the caller
// can still take the row road because the builder and the counters are untouched.
Result<std::optional<std::vector<BatchPtr>>> emit_created_node_columns(
    const CreatePattern& pattern, storage::TopologyBuilder& topology,
    std::span<const BatchPtr> batches, std::span<const ComputedPropertyColumns> computed,
    CreateCounters& counters) {
  // `computed` is matched to `batches` by position, so the two must be equally long.
  if (batches.size() != computed.size() || !creates_node_columns(pattern, computed)) {
    return fail(exec_error("CREATE rows cannot be made as whole columns"));
  }
  const auto& spec = pattern.nodes.front();
  const uint32_t var = spec.var.value;
  const uint32_t type_id = spec.label_ids.front();
  // The stored form of every property first: rows it cannot stand for take the row road, and
  // nothing has reached the builder yet.
  std::vector<int64_t> batch_rows;
  std::vector<const std::vector<std::pair<std::string, ArrayPtr>>*> computed_columns;
  const std::vector<std::pair<std::string, ArrayPtr>> none;
  for (size_t k = 0; k < batches.size(); ++k) {
    batch_rows.push_back(batches[k]->num_rows());
    const auto it = computed[k].find(var);
    // The shared empty list stands in for a batch without computed columns and keeps the positions
    // aligned.
    computed_columns.push_back(it == computed[k].end() ? &none : &it->second);
  }
  KW_ASSIGN_OR_RETURN(auto stored, created_property_columns(spec.properties, computed_columns,
                                                            batch_rows));
  if (!stored) return std::optional<std::vector<BatchPtr>>();
  int64_t total = 0;
  for (const int64_t rows : batch_rows) total += rows;
  // The identities of every row at once, then sliced per batch.
  auto uuid_buffer = arrow::AllocateBuffer(total * 16);
  if (!uuid_buffer.ok()) return fail(execution_error(uuid_buffer.status()));
  std::shared_ptr<arrow::Buffer> uuid_bytes = *std::move(uuid_buffer);
  // The emitted rows and the staged group use this one buffer, so the identities a query sees are
  // those that are stored.
  fill_uuids_v7({uuid_bytes->mutable_data(), static_cast<size_t>(total) * 16});
  const auto all_uuids =
      std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(16), total,
                                                    uuid_bytes);
  std::vector<BatchPtr> emitted;
  emitted.reserve(batches.size());
  // The ids are given out here before the builder makes the nodes, so no other node may be added
  // to it until the group is in. With next id 40, batches of two and three rows get 40 to 41 and
  // 42 to 44.
  uint64_t next_id = topology.next_node_id();
  int64_t offset = 0;
  for (size_t k = 0; k < batches.size(); ++k) {
    const arrow::RecordBatch& batch = *batches[k];
    const int64_t rows = batch.num_rows();
    std::vector<ArrayPtr> columns = batch.columns();
    std::vector<uint64_t> ids(static_cast<size_t>(rows));
    for (auto& id : ids) id = next_id++;
    // The slice shares the bytes of the full column. `offset` is the number of rows in the batches
    // before this one.
    KW_TRY(append_node_identity_columns(all_uuids->Slice(offset, rows), ids,
                                        std::vector<uint32_t>(ids.size(), type_id),
                                        spec.label_ids, columns));
    KW_TRY(append_property_columns(pattern, var, spec.properties, computed[k], rows, columns));
    KW_ASSIGN_OR_RETURN(auto out, make_batch(pattern.schema, rows, std::move(columns)));
    emitted.push_back(std::move(out));
    offset += rows;
  }
  uint64_t set = 0;
  // One chunk each, as the row road hands its new rows to the writer.
  std::vector<storage::ColumnarProperty> properties;
  for (auto& column : *stored) {
    // The number of values the column adds to the properties-set counter.
    set += column.values;
    KW_ASSIGN_OR_RETURN(auto whole, concatenated(column.chunks));
    properties.push_back({std::move(column.name), {std::move(whole)}, std::move(column.type)});
  }
  // No row, no node: nothing is staged, as on the row road.
  if (total > 0) {
    storage::ColumnarNodeGroup group;
    // Without a name the row road stores the properties in the untyped table.
    group.untyped_properties = spec.label_names.empty();
    if (!spec.label_names.empty()) group.label = spec.label_names.front();
    group.type_id = type_id;
    // The whole UUID column goes in as one chunk, in the order in which the ids were given out.
    group.uuids = {all_uuids};
    group.properties = std::move(properties);
    // Over stored tables as well, the files are the ones the row road writes.
    group.grown_as_rows = true;
    group.properties_in_order = true;
    const uint64_t first_id = topology.next_node_id();
    KW_TRY(topology.add_columnar_nodes(std::move(group)));
    // Confirms that the builder numbered the nodes as the emitted rows already claim. Five nodes
    // from id 40 must leave it at 45; any other value would mean the rows show wrong ids.
    if (topology.next_node_id() != first_id + static_cast<uint64_t>(total)) {
      return fail(exec_error("CREATE node ids do not continue the builder's count"));
    }
  }
  // The counters move only after everything has succeeded, so an error above leaves them as they
  // were.
  counters.nodes_created += static_cast<uint64_t>(total);
  counters.properties_set += set;
  return std::optional<std::vector<BatchPtr>>(std::move(emitted));
}

namespace {

// Maps each stored node's UUID to its dense id. Columns are found by name, so their position in
// the table does not matter. If a UUID occurs twice, the later row wins.
Result<PersistedNodeIndex> index_node_ids(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  PersistedNodeIndex index;
  for (const auto& batch : batches) {
    const auto uuids = batch->GetColumnByName("node_uuid");
    if (uuids == nullptr || uuids->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      return fail(KwError::storage("nodes file missing node_uuid"));
    }
    const auto ids = batch->GetColumnByName("node_id");
    if (ids == nullptr || ids->type_id() != arrow::Type::UINT64) {
      return fail(KwError::storage("nodes file missing node_id"));
    }
    const auto& u = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids);
    const auto& n = static_cast<const arrow::UInt64Array&>(*ids);
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      const auto view = u.GetView(row);
      if (view.size() != 16) {
        return fail(KwError::storage("node_uuid must contain exactly 16 bytes"));
      }
      EntityUuid key{};
      std::copy_n(view.data(), 16, key.begin());
      index[key] = n.Value(row);
    }
  }
  return index;
}

}  // namespace

// Reads the node table under `root` in full, so the cost grows with all stored nodes and not with
// those a statement refers to.
Result<PersistedNodeIndex> load_persisted_node_ids(const std::filesystem::path& root) {
  auto batches = storage::read_topology_nodes(root);
  if (!batches) return fail(KwError::storage(batches.error().message()));
  return index_node_ids(*batches);
}

// Prefers the node table staged by the running work, so that nodes not yet in place under `root`
// can be found. Without a staged version it reads the table there.
Result<PersistedNodeIndex> load_persisted_node_ids(const storage::StagedList& staged,
                                                   const std::filesystem::path& root) {
  const auto path = storage::node_table_path(root);
  if (!storage::staged_path_of(staged, path)) return load_persisted_node_ids(root);
  KW_ASSIGN_OR_RETURN(const auto batches, storage::read_staged_table_batches(staged, path));
  return index_node_ids(batches);
}

// Counts distinct labels in the pattern, not labels per node: ten nodes made from `(:A:B)` and
// `(:A)` give 2. Labels on references do not count, and neither does anything when no node was
// created.
uint64_t count_created_labels(const std::vector<plan::ResolvedNodeSpec>& nodes,
                              uint64_t nodes_created) {
  if (nodes_created == 0) return 0;
  std::set<uint32_t> labels;
  for (const auto& spec : nodes) {
    if (!spec.is_reference) labels.insert(spec.label_ids.begin(), spec.label_ids.end());
  }
  return labels.size();
}

// Writes the new edges as one adjacency delta under the given generation, keeping their order. Its
// signature is the one the flush in `commit_topology_mutator` expects of its callback.
Status append_edge_deltas(const std::filesystem::path& root, uint64_t generation,
                          std::span<const storage::EdgeDelta> deltas) {
  std::vector<storage::DeltaRow> rows;
  rows.reserve(deltas.size());
  for (const auto& d : deltas) rows.push_back({d.rel_type, d.edge_id, d.src_id, d.dst_id});
  return storage::write_delta(root, generation, rows);
}

// Flushes what the kernels staged. The delta writer is passed in as a function, so the flush
// decides when it runs and with which generation.
Status commit_topology_mutator(storage::TopologyBuilder& topology) {
  return storage::flush_topology_builder(topology, append_edge_deltas);
}

}  // namespace kw::exec
