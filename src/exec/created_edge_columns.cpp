/*
 * Adds the relationships of one CREATE between matched nodes to the topology builder as a single
 * columnar group and lays out the matching result rows. The work is gated twice: first on the
 * shape of the pattern and its bindings, then on the cells of every batch, where an unsuitable one
 * yields an empty optional while the builder is still untouched. Edge ids are forecast from the
 * builder's next id so that the rows can be built first. The group then moves into the builder,
 * the forecast is checked, and the counters grow last.
 */
#include "exec/created_edge_columns.h"

#include <arrow/api.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "contract/uuid/uuid_many.h"
#include "exec/created_property_columns.h"
#include "storage/topology/columnar_input.h"

namespace kw::exec {
namespace {

using Named = std::vector<std::pair<std::string, ArrayPtr>>;

// Gives nullptr for a variable that is unbound, sits in a struct field or has no dense id column,
// so a caller holding a result may dereference `node_id_column`. The pointer aims into `bindings`
// and lives no longer than that entry.
const MatchedNodeBinding* flat_binding(const NodeBindings& bindings, uint32_t var) {
  const auto it = bindings.find(var);
  if (it == bindings.end() || it->second.struct_field || !it->second.node_id_column) {
    return nullptr;
  }
  return &it->second;
}

// The identities of a matched endpoint as the rows hold them, when every row holds one.
ArrayPtr whole_uuids(const arrow::RecordBatch& batch, const MatchedNodeBinding& binding) {
  const ArrayPtr& column = batch.column(static_cast<int>(binding.column));
  // The type test comes first because the cast that reads the byte width is valid only for a fixed
  // size binary type. A nullptr means the batch does not suit this road; it is not an error.
  if (column->type_id() != arrow::Type::FIXED_SIZE_BINARY || column->null_count() != 0 ||
      static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16) {
    return nullptr;
  }
  return column;
}

// The dense ids of a matched endpoint, when every row holds one (ids start at 1).
ArrayPtr whole_ids(const arrow::RecordBatch& batch, const MatchedNodeBinding& binding) {
  const ArrayPtr& column = batch.column(static_cast<int>(*binding.node_id_column));
  if (column->type_id() != arrow::Type::UINT64 || column->null_count() != 0) return nullptr;
  const auto& ids = static_cast<const arrow::UInt64Array&>(*column);
  const uint64_t* values = ids.raw_values();
  // A zero is a present cell, so the null count does not reveal it: ids 4, 0, 7 have no null and
  // are still turned down. An empty column passes.
  if (std::find(values, values + ids.length(), uint64_t{0}) != values + ids.length()) {
    return nullptr;
  }
  return column;
}

// Consecutive ids, one per row: `first` 41 with 3 rows gives 41, 42, 43. The unchecked appends
// rely on the reservation just before them.
Result<ArrayPtr> id_range(uint64_t first, int64_t rows) {
  arrow::UInt64Builder builder;
  if (auto st = builder.Reserve(rows); !st.ok()) return fail(execution_error(st));
  for (int64_t r = 0; r < rows; ++r) builder.UnsafeAppend(first + static_cast<uint64_t>(r));
  ArrayPtr out;
  if (auto st = builder.Finish(&out); !st.ok()) return fail(execution_error(st));
  return out;
}

}  // namespace

bool creates_edge_columns(const CreatePattern& pattern, const NodeBindings& bindings,
                          std::span<const ComputedPropertyColumns> computed) {
  if (pattern.edges.size() != 1) return false;
  for (const auto& node : pattern.nodes) {
    if (!node.is_reference || flat_binding(bindings, node.var.value) == nullptr) return false;
  }
  const auto& spec = pattern.edges.front();
  if (!spec.rel_type_name || spec.direction == ir::Direction::kUndirected) return false;
  // The emitter dereferences the lookups of both ends without a null test, so they are checked
  // here by the variables the relationship itself names.
  if (flat_binding(bindings, spec.src.value) == nullptr ||
      flat_binding(bindings, spec.dst.value) == nullptr) {
    return false;
  }
  // A relationship without a property has no property row.
  if (spec.properties.empty() && spec.computed_properties.empty()) return false;
  std::set<std::string> names;
  for (const auto& [name, literal] : spec.properties) {
    // Literal and computed names go into one set, so a name given once as a literal and once as an
    // expression is turned down too.
    if (!names.insert(name).second || name == "edge_uuid") return false;
  }
  for (const auto& [name, expr] : spec.computed_properties) {
    if (!names.insert(name).second || name == "edge_uuid") return false;
  }
  for (const auto& batch : computed) {
    const auto it = batch.find(spec.var.value);
    // A batch without an entry for the variable counts as zero columns, which fits a relationship
    // with literal properties only.
    const size_t count = it == batch.end() ? 0 : it->second.size();
    if (count != spec.computed_properties.size()) return false;
  }
  return true;
}

Result<std::optional<std::vector<BatchPtr>>> emit_created_edge_columns(
    const CreatePattern& pattern, storage::TopologyBuilder& topology,
    std::span<const BatchPtr> batches, std::span<const ComputedPropertyColumns> computed,
    const NodeBindings& bindings, CreateCounters& counters) {
  using Out = std::optional<std::vector<BatchPtr>>;
  // The gate runs again because the dereferences below depend on it. Failing it is an error here,
  // unlike unsuitable cells, which give an empty optional.
  if (batches.size() != computed.size() || !creates_edge_columns(pattern, bindings, computed)) {
    return fail(KwError::execution("CREATE relationships cannot be made as whole columns"));
  }
  const auto& spec = pattern.edges.front();
  const uint32_t var = spec.var.value;
  const bool reversed = spec.direction == ir::Direction::kIn;
  // From here on `start` and `end` follow the arrow, not the written order: for `kIn` the `dst`
  // variable supplies the start and `src` the end.
  const MatchedNodeBinding& start = *flat_binding(bindings, reversed ? spec.dst.value
                                                                     : spec.src.value);
  const MatchedNodeBinding& end = *flat_binding(bindings, reversed ? spec.src.value
                                                                   : spec.dst.value);
  storage::ColumnarEdgeGroup group;
  group.rel_type = *spec.rel_type_name;
  // Over stored tables too the files are the ones the row road writes, its columns in its order.
  group.grown_as_rows = true;
  group.properties_in_order = true;
  std::vector<int64_t> batch_rows;
  std::vector<const Named*> computed_columns;
  // Stands in for a batch without computed columns. It is declared outside the loop because
  // `computed_columns` keeps its address until the property columns are built.
  const Named none;
  int64_t total = 0;
  for (size_t k = 0; k < batches.size(); ++k) {
    const arrow::RecordBatch& batch = *batches[k];
    ArrayPtr starts = whole_uuids(batch, start);
    ArrayPtr ends = whole_uuids(batch, end);
    ArrayPtr start_ids = whole_ids(batch, start);
    ArrayPtr end_ids = whole_ids(batch, end);
    // The row road says in its own words what is wrong with such a row.
    if (!starts || !ends || !start_ids || !end_ids) return Out();
    const auto it = computed[k].find(var);
    computed_columns.push_back(it == computed[k].end() ? &none : &it->second);
    // Without literals a row whose computed cells are all null would have no property, so the
    // cells themselves must be looked at.
    if (spec.properties.empty() && !every_row_gives_a_property(*computed_columns.back())) {
      return Out();
    }
    group.src_uuids.push_back(std::move(starts));
    group.dst_uuids.push_back(std::move(ends));
    group.src_ids.push_back(std::move(start_ids));
    group.dst_ids.push_back(std::move(end_ids));
    batch_rows.push_back(batch.num_rows());
    total += batch.num_rows();
  }
  if (total == 0) return Out();
  KW_ASSIGN_OR_RETURN(auto stored, created_property_columns(spec.properties, computed_columns,
                                                            batch_rows));
  if (!stored || stored->empty()) return Out();
  // One buffer serves all batches. Batches of 2 and 3 rows take 80 bytes, and the slices below
  // start at elements 0 and 2, not at byte offsets.
  auto uuid_buffer = arrow::AllocateBuffer(total * 16);
  if (!uuid_buffer.ok()) return fail(execution_error(uuid_buffer.status()));
  std::shared_ptr<arrow::Buffer> uuid_bytes = *std::move(uuid_buffer);
  fill_uuids_v7({uuid_bytes->mutable_data(), static_cast<size_t>(total) * 16});
  const auto all_uuids = std::make_shared<arrow::FixedSizeBinaryArray>(
      arrow::fixed_size_binary(16), total, uuid_bytes);
  int64_t offset = 0;
  for (const int64_t rows : batch_rows) {
    group.edge_uuids.push_back(all_uuids->Slice(offset, rows));
    offset += rows;
  }
  uint64_t set = 0;
  for (auto& column : *stored) {
    // Counts property values, not columns: a literal over 3 rows and a computed column with 2
    // present cells make 5.
    set += column.values;
    group.properties.push_back(
        {std::move(column.name), std::move(column.chunks), std::move(column.type)});
  }
  // The emitted rows are laid out before the group moves into the builder.
  const uint64_t first_id = topology.next_edge_id();
  const auto type_name = std::make_shared<arrow::StringScalar>(*spec.rel_type_name);
  std::vector<BatchPtr> emitted;
  emitted.reserve(batches.size());
  uint64_t next_id = first_id;
  for (size_t k = 0; k < batches.size(); ++k) {
    const int64_t rows = batch_rows[k];
    // The input columns come first, then relationship UUID, start, end, id, type and properties.
    // Columns are matched to `pattern.schema` by position, so this order must stay in step with
    // it.
    std::vector<ArrayPtr> columns = batches[k]->columns();
    columns.push_back(group.edge_uuids[k]);
    columns.push_back(group.src_uuids[k]);
    columns.push_back(group.dst_uuids[k]);
    KW_ASSIGN_OR_RETURN(auto ids, id_range(next_id, rows));
    columns.push_back(std::move(ids));
    auto type_column = arrow::MakeArrayFromScalar(*type_name, rows);
    if (!type_column.ok()) return fail(execution_error(type_column.status()));
    columns.push_back(*type_column);
    // Takes the computed columns as given rather than `stored`, which has been sorted by first row
    // and lacks the names no row gives.
    KW_TRY(append_property_columns(pattern, var, spec.properties, computed[k], rows, columns));
    KW_ASSIGN_OR_RETURN(auto out, make_batch(pattern.schema, rows, std::move(columns)));
    emitted.push_back(std::move(out));
    // With a first id of 10 and batches of 2 and 3 rows, the ids are 10 to 11 and 12 to 14.
    next_id += static_cast<uint64_t>(rows);
  }
  KW_TRY(topology.add_columnar_edges(std::move(group), storage::NodeIdIndex()));
  // The emitted rows already carry ids counted from `first_id`; a builder that ended elsewhere
  // would have numbered the relationships differently from those rows.
  if (topology.next_edge_id() != first_id + static_cast<uint64_t>(total)) {
    return fail(KwError::execution("CREATE relationship ids do not continue the builder's count"));
  }
  counters.edges_created += static_cast<uint64_t>(total);
  counters.properties_set += set;
  return Out(std::move(emitted));
}

}  // namespace kw::exec
