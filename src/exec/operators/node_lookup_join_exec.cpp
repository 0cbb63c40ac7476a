/*
 * Replaces an inner hash join on node UUID by fetching just the node rows that the other side's
 * keys name. try_make recognises the plan shape and records it in a Shape, and execute first
 * collects the whole input, then hands it to lookup. lookup pairs node rows with input rows, takes
 * and filters the distinct node rows, and assembles the output in the order the hash join would
 * give. When lookup returns none, execute runs the original join over the input it has already
 * collected, so the input plan is not run twice.
 */
#include "exec/operators/node_lookup_join_exec.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "exec/operators/indexed_filter_exec.h"
#include "exec/operator_common.h"
#include "relational/physical/physical_expr.h"
#include "storage/catalog/keyed_reads.h"

namespace kw::exec {

namespace rel = relational;

namespace {

// Past this share of the node table, hashing every node row is as quick as the lookups.
constexpr int64_t kLookupShare = 4;

bool is_uuid_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::FIXED_SIZE_BINARY &&
         static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width() == 16;
}

// The node table scan beneath filters, with the filters' predicates innermost first.
std::optional<NodeLookupJoinExec::Shape> node_side(const rel::ExecPlanPtr& plan) {
  NodeLookupJoinExec::Shape shape;
  rel::ExecPlanPtr at = plan;
  // The walk starts at the outermost filter, so the predicates are gathered in the reverse of
  // their running order: filter A above filter B above the scan gives [A, B], which the reverse
  // below turns into [B, A].
  while (const auto* f = dynamic_cast<const rel::FilterExec*>(at.get())) {
    shape.node_filters.push_back(f->predicate());
    at = f->children()[0];
  }
  std::reverse(shape.node_filters.begin(), shape.node_filters.end());
  shape.scan = std::dynamic_pointer_cast<const storage::TableFileScanExec>(at);
  // lookup reads batches()[0] alone and dereferences identity() to reach the index, so a scan with
  // several batches or no identity cannot be used. A scan with a fetch is refused too, since the
  // lookup takes rows from the whole table without regard to it.
  if (shape.scan == nullptr || shape.scan->table() != storage::ScannedTable::kNodes ||
      !shape.scan->identity() || shape.scan->batches().size() != 1 || shape.scan->fetch()) {
    return std::nullopt;
  }
  return shape;
}

// The input narrows its rows through an index: an indexed filter beneath projections, filters
// and the inputs of joins.
bool is_selective(const rel::ExecPlanPtr& plan) {
  if (dynamic_cast<const IndexedFilterExec*>(plan.get()) != nullptr) return true;
  if (dynamic_cast<const rel::ProjectionExec*>(plan.get()) != nullptr ||
      dynamic_cast<const rel::FilterExec*>(plan.get()) != nullptr) {
    return is_selective(plan->children()[0]);
  }
  // An inner join drops rows that find no match, so one selective side is enough for its result to
  // count as selective.
  if (const auto* join = dynamic_cast<const rel::HashJoinExec*>(plan.get());
      join != nullptr && join->join_type() == rel::JoinType::kInner) {
    return is_selective(plan->children()[0]) || is_selective(plan->children()[1]);
  }
  // try_make builds this operator only over a selective input, so joins stacked on one another can
  // be replaced one after the other.
  return dynamic_cast<const NodeLookupJoinExec*>(plan.get()) != nullptr;
}

// The matches found by reading every node UUID once (no index yet, or UUIDs that repeat):
// (node row, input row) in input order, a node's repeated rows in row order.
rel::RelResult<std::vector<std::pair<int64_t, int64_t>>> scan_matches(
    const arrow::FixedSizeBinaryArray& keys, const arrow::Array& table_uuids) {
  // try_make tests the type of the scan's output column, not that of the stored column read here,
  // so it is checked before the cast.
  if (!is_uuid_type(*table_uuids.type())) {
    return rel::rel_fail(rel::EngineError::internal("node_uuid is not FixedSizeBinary(16)"));
  }
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(table_uuids);
  // The map's keys are views into the buffers of the input key array, which must outlive the map.
  // Repeated input keys share one entry, and each of them later reads the same list of node rows.
  std::unordered_map<std::string_view, std::vector<int64_t>> wanted;
  for (int64_t i = 0; i < keys.length(); ++i) {
    if (keys.IsValid(i)) wanted[keys.GetView(i)];
  }
  for (int64_t row = 0; row < uuids.length(); ++row) {
    if (uuids.IsNull(row)) continue;
    const auto found = wanted.find(uuids.GetView(row));
    if (found != wanted.end()) found->second.push_back(row);
  }
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (int64_t i = 0; i < keys.length(); ++i) {
    if (keys.IsNull(i)) continue;
    // For input keys [A, B, A] with A stored at rows 4 and 9 and B absent, this yields (4,0),
    // (9,0), (4,2), (9,2).
    for (const int64_t row : wanted[keys.GetView(i)]) pairs.emplace_back(row, i);
  }
  return pairs;
}

template <typename T>
rel::RelResult<T> as_engine(Result<T> result) {
  if (!result) return rel::rel_fail(engine_error(std::move(result).error()));
  return std::move(*result);
}

}  // namespace

std::optional<rel::ExecPlanPtr> NodeLookupJoinExec::try_make(
    const std::shared_ptr<const rel::HashJoinExec>& join) {
  // lookup compares a single key, skips null keys and evaluates no extra join condition, so a join
  // that has a filter, matches null with null or has more than one key pair must stay a hash join.
  if (join == nullptr || join->join_type() != rel::JoinType::kInner || join->filter() ||
      join->null_equals_null() || join->on().size() != 1) {
    return std::nullopt;
  }
  const auto kids = join->children();
  const auto left_key = rel::column_index(*join->on()[0].first);
  const auto right_key = rel::column_index(*join->on()[0].second);
  if (!left_key || !right_key) return std::nullopt;
  // Either side may hold the nodes. The left is tried first, and a side that fails a test gives
  // way to the other.
  for (const bool nodes_left : {true, false}) {
    const auto& nodes = kids[nodes_left ? 0 : 1];
    const auto& input = kids[nodes_left ? 1 : 0];
    auto shape = node_side(nodes);
    if (!shape || !is_selective(input)) continue;
    shape->nodes_left = nodes_left;
    shape->node_key = nodes_left ? *left_key : *right_key;
    shape->input_key = nodes_left ? *right_key : *left_key;
    const auto& key_field = *nodes->schema()->field(static_cast<int>(shape->node_key));
    const auto& input_field = *input->schema()->field(static_cast<int>(shape->input_key));
    const auto& table_schema = *shape->scan->batches()[0]->schema();
    // The key position is valid for the scan as well, because the filters between them keep the
    // columns in place. The name is tested in the stored table's schema, so what the scan's output
    // calls the column does not matter.
    const auto table_key = static_cast<int>(shape->scan->table_column(shape->node_key));
    if (table_schema.field(table_key)->name() != "node_uuid" ||
        !is_uuid_type(*key_field.type()) || !is_uuid_type(*input_field.type())) {
      continue;
    }
    return rel::ExecPlanPtr(std::make_shared<NodeLookupJoinExec>(join, std::move(*shape)));
  }
  return std::nullopt;
}

NodeLookupJoinExec::NodeLookupJoinExec(std::shared_ptr<const rel::HashJoinExec> join, Shape shape)
    : BaseExec(join->schema(), join->children()), join_(std::move(join)), shape_(std::move(shape)) {}

rel::RelResult<rel::ExecPlanPtr> NodeLookupJoinExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  // New children may no longer have the shape the lookup needs, so it is tested again from
  // scratch; if it fails, the rebuilt hash join is returned in place of this operator.
  KW_ASSIGN_OR_RETURN(auto rebuilt, join_->with_new_children(std::move(children)));
  auto join = std::dynamic_pointer_cast<const rel::HashJoinExec>(rebuilt);
  if (auto made = try_make(join)) return *made;
  return rebuilt;
}

// None is not an error: it tells execute to fall back to the hash join. Failures of the storage or
// compute calls are returned as errors and do not fall back.
rel::RelResult<std::optional<std::shared_ptr<arrow::RecordBatch>>> NodeLookupJoinExec::lookup(
    const std::shared_ptr<arrow::RecordBatch>& input) const {
  using None = std::optional<std::shared_ptr<arrow::RecordBatch>>;
  const auto& scan = *shape_.scan;
  const auto& table = *scan.batches()[0];
  // With 1000 node rows, an input of 250 rows gives 1000 and is looked up, while 251 gives 1004
  // and goes to the hash join.
  if (input->num_rows() * kLookupShare > table.num_rows()) return None();
  const auto table_key = static_cast<int>(scan.table_column(shape_.node_key));
  // The cast relies on try_make having checked that the input key is a 16-byte binary column.
  const auto& keys = static_cast<const arrow::FixedSizeBinaryArray&>(
      *input->column(static_cast<int>(shape_.input_key)));
  const auto& uuids = *table.column(table_key);
  // (node row, input row) of every match, in input order.
  std::vector<std::pair<int64_t, int64_t>> pairs;
  // The index gives one row per UUID, negative when the UUID is absent; without an index the
  // matches come from a pass over the whole column.
  if (const auto index = storage::uuid_row_index(*scan.identity(), "node_uuid", uuids)) {
    for (int64_t i = 0; i < keys.length(); ++i) {
      if (keys.IsNull(i)) continue;
      const int64_t row = index->find(keys.GetValue(i));
      if (row >= 0) pairs.emplace_back(row, i);
    }
  } else {
    KW_ASSIGN_OR_RETURN(pairs, scan_matches(keys, uuids));
  }
  std::vector<int64_t> positions;
  positions.reserve(pairs.size());
  for (const auto& p : pairs) positions.push_back(p.first);
  // Each node row is fetched once however many input rows name it, and ascending order is what the
  // binary search in node_row needs. Pairs (7,0), (2,1), (7,2) give positions [2, 7].
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  KW_ASSIGN_OR_RETURN(auto nodes, storage::take_scanned_rows(scan, positions));
  // The node side's own filters, one after another as their operators would run them.
  KW_ASSIGN_OR_RETURN(auto kept_positions, storage::row_index_array(positions));
  for (const auto& predicate : shape_.node_filters) {
    if (nodes->num_rows() == 0) break;
    KW_ASSIGN_OR_RETURN(auto mask, rel::evaluate_to_array(*predicate, *nodes));
    if (mask->type_id() != arrow::Type::BOOL) return None();
    // A mask that is true everywhere would copy the rows for nothing. Nulls are ruled out first
    // because Filter drops rows whose mask is null.
    if (mask->null_count() == 0 &&
        static_cast<const arrow::BooleanArray&>(*mask).true_count() == mask->length()) {
      continue;
    }
    auto filtered = arrow::compute::Filter(nodes, mask);
    if (!filtered.ok()) return rel::rel_fail(rel::from_arrow_status(filtered.status()));
    nodes = filtered->record_batch();
    // The positions go through the same mask as the rows, so entry r still names the table row
    // held in row r of nodes.
    auto rows = arrow::compute::Filter(kept_positions, mask);
    if (!rows.ok()) return rel::rel_fail(rel::from_arrow_status(rows.status()));
    kept_positions = rows->make_array();
  }
  const auto& kept = static_cast<const arrow::Int64Array&>(*kept_positions);
  const std::vector<int64_t> survivors(kept.raw_values(), kept.raw_values() + kept.length());
  // Turns a table row into its place among the rows that passed the filters, or -1 if it was
  // dropped: with survivors [7], position 7 gives 0 and position 2 gives -1.
  const auto node_row = [&](int64_t position) -> int64_t {
    const auto it = std::lower_bound(survivors.begin(), survivors.end(), position);
    if (it == survivors.end() || *it != position) return -1;
    return it - survivors.begin();
  };
  // The hash join keeps its left order, and each left row's matches in right order.
  if (shape_.nodes_left) {
    // Pairs arrive in input order, which is already right when the input is on the left. With
    // nodes on the left they are ordered by node row, and the sort must be stable so that input
    // rows sharing a node stay in order: (7,0), (2,1), (7,2) becomes (2,1), (7,0), (7,2).
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::vector<int64_t> node_rows;
  std::vector<int64_t> input_rows;
  for (const auto& [position, i] : pairs) {
    const int64_t r = node_row(position);
    if (r < 0) continue;
    node_rows.push_back(r);
    input_rows.push_back(i);
  }
  KW_ASSIGN_OR_RETURN(auto node_take, storage::row_index_array(node_rows));
  KW_ASSIGN_OR_RETURN(auto input_take, storage::row_index_array(input_rows));
  KW_ASSIGN_OR_RETURN(auto node_columns, as_engine(take_columns(*nodes, node_take)));
  KW_ASSIGN_OR_RETURN(auto input_columns, as_engine(take_columns(*input, input_take)));
  // The output schema is the join's, left columns before right, whichever side holds the nodes.
  arrow::ArrayVector columns = shape_.nodes_left ? node_columns : input_columns;
  const auto& rest = shape_.nodes_left ? input_columns : node_columns;
  columns.insert(columns.end(), rest.begin(), rest.end());
  const auto out_schema = schema();
  // A batch that does not fit the join's declared schema in width or types is given up, and the
  // hash join produces the rows instead.
  if (static_cast<int>(columns.size()) != out_schema->num_fields()) return None();
  for (int c = 0; c < out_schema->num_fields(); ++c) {
    if (!columns[static_cast<size_t>(c)]->type()->Equals(*out_schema->field(c)->type())) {
      return None();
    }
  }
  return std::optional(arrow::RecordBatch::Make(out_schema, static_cast<int64_t>(node_rows.size()),
                                                std::move(columns)));
}

rel::RelResult<rel::StreamPtr> NodeLookupJoinExec::execute(size_t partition,
                                                           rel::TaskContextPtr context) const {
  KW_TRY(rel::check_single_partition(*this, partition));
  const auto kids = children();
  const auto& input_plan = kids[shape_.nodes_left ? 1 : 0];
  KW_ASSIGN_OR_RETURN(auto batches, rel::collect(input_plan, context));
  KW_ASSIGN_OR_RETURN(auto input, as_engine(concat_or_empty(input_plan->schema(), batches)));
  KW_ASSIGN_OR_RETURN(auto found, lookup(input));
  if (found) {
    BatchVector out;
    // At least one, because a step of zero would keep the loop below from advancing.
    const int64_t size = std::max<int64_t>(1, static_cast<int64_t>(context->batch_size()));
    for (int64_t at = 0; at < (*found)->num_rows(); at += size) {
      out.push_back((*found)->Slice(at, size));
    }
    return rel::make_memory_stream(schema(), std::move(out));
  }
  // The input already computed stands in for its plan under the hash join.
  rel::ExecPlanPtr computed = std::make_shared<rel::MemoryExec>(
      input_plan->schema(), std::vector<BatchVector>{{input}}, std::nullopt);
  auto rebuilt_kids = kids;
  rebuilt_kids[shape_.nodes_left ? 1 : 0] = std::move(computed);
  // The original join is rebuilt with both children in their old places, so its keys still refer
  // to the right sides.
  KW_ASSIGN_OR_RETURN(auto join, join_->with_new_children(std::move(rebuilt_kids)));
  return join->execute(0, std::move(context));
}

std::string NodeLookupJoinExec::explain_line(rel::DisplayFormat) const {
  const auto& [l, r] = join_->on()[0];
  return "NodeLookupJoinExec: nodes=" + std::string(shape_.nodes_left ? "left" : "right") +
         ", on=[(" + l->to_string() + ", " + r->to_string() + ")]";
}

}  // namespace kw::exec
