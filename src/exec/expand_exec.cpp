/*
 * Follows relationships from the node in each input row and emits one row per edge found: the
 * input's columns, then the edge, its requested properties and the neighbour node. ExpandExec is
 * the plan step; it holds the configuration, and its with_ methods return changed copies. Its
 * execute opens an ExpandStream, which pulls input batches and calls emit_expand_batch on each
 * until it is used up. A cursor carries the place in the batch from call to call, so a long
 * adjacency list can be cut at a limit and resumed.
 */
#include "exec/expand_exec.h"

#include <arrow/api.h>

#include <unordered_map>

#include "exec/demand_statistics.h"
#include "exec/edge_property_columns.h"
#include "exec/plan_bridge.h"
#include "exec/variable_columns.h"
#include "plan/expand_nodes.h"
#include "relational/function_util.h"
#include "storage/catalog/keyed_reads.h"

namespace kw::exec {
namespace {

namespace rel = relational;

// One output row before its values are read: `row` is a position in the input batch, while `edge`
// and `node` are graph ids that still have to be looked up in storage.
struct ExpandRecord {
  uint64_t row;
  uint64_t edge;
  uint64_t node;
};

std::string optional_text(const std::optional<uint64_t>& v, const char* none) {
  return v ? std::to_string(*v) : std::string(none);
}

// The returned pointer is borrowed from the batch, which must stay alive while it is used.
Result<const arrow::UInt64Array*> u64_at(const arrow::RecordBatch& batch, int index) {
  if (batch.num_columns() <= index || batch.column(index)->type_id() != arrow::Type::UINT64) {
    return fail(KwError::execution("expected UInt64 column at index " + std::to_string(index)));
  }
  return static_cast<const arrow::UInt64Array*>(batch.column(index).get());
}

// Holds one input batch at a time and asks for growing slices of its expansion. With a first
// demand of 4 and a batch size of 1000 the limits run 4, 8, 16 up to 512 and then 1000, so a
// reader that stops early costs little storage work.
class ExpandStream final : public rel::RecordBatchStream {
 public:
  ExpandStream(rel::StreamPtr child, ExpandConfig config, std::optional<size_t> fetch,
               uint64_t demand, uint64_t batch_size)
      : child_(std::move(child)), config_(std::move(config)), demand_(demand),
        batch_size_(batch_size) {
    if (fetch) remaining_ = *fetch;
  }

  std::shared_ptr<arrow::Schema> schema() const override { return config_.schema; }

  rel::RelResult<BatchPtr> next() override {
    // Goes round again whenever an expansion yields no rows, so the reader gets either a batch
    // with rows or the null batch that ends the stream.
    while (!done_) {
      // Tested before the child is asked, so a fetch already met pulls no further input.
      if (remaining_ && *remaining_ == 0) break;
      if (config_.cancel != nullptr && config_.cancel->is_cancelled()) break;
      if (current_ == nullptr) {
        auto batch = child_->next();
        if (!batch) {
          done_ = true;
          return batch;
        }
        if (*batch == nullptr) break;
        record_demand(config_.ordinal, static_cast<uint64_t>((*batch)->num_rows()));
        current_ = std::move(*batch);
        // Position and seen edges mean something only for the batch they were made on, so each new
        // batch needs a fresh cursor.
        cursor_ = ExpandCursor{};
        continue;
      }
      // With 3 rows left to fetch and a demand of 8, the limit is 3, so no rows are read just to
      // be cut off.
      const uint64_t limit = remaining_ ? std::min(*remaining_, demand_) : demand_;
      auto out = emit_expand_batch(config_, *current_, cursor_, limit);
      if (!out) {
        done_ = true;
        return rel::rel_fail(engine_error(std::move(out).error()));
      }
      // When the limit stops the expansion midway, the cursor is still inside the batch, which
      // must then be kept for the next call.
      if (cursor_.row >= static_cast<uint64_t>(current_->num_rows())) current_.reset();
      const auto n = static_cast<uint64_t>((*out)->num_rows());
      if (remaining_) {
        *remaining_ -= std::min(*remaining_, n);
      } else if (n > 0) {
        // The demand grows only when there is no fetch. The first test is needed because doubling
        // 2^63 or more would wrap around in 64 bits.
        demand_ = demand_ >= (uint64_t{1} << 63) || 2 * demand_ > batch_size_ ? batch_size_
                                                                              : 2 * demand_;
      }
      if (n > 0) return std::move(*out);
    }
    done_ = true;
    child_.reset();
    return BatchPtr();
  }

 private:
  rel::StreamPtr child_;
  ExpandConfig config_;
  std::optional<uint64_t> remaining_;
  uint64_t demand_;
  uint64_t batch_size_;
  BatchPtr current_;
  ExpandCursor cursor_;
  bool done_ = false;
};

}  // namespace

// Works in two steps: it first gathers up to `limit` records from the adjacency lists, moving the
// cursor, then reads all their edges and nodes from storage at once and lines them up with the
// records. The cursor must belong to `input`. An empty batch does not mean the input is used up;
// only the cursor tells that.
Result<BatchPtr> emit_expand_batch(const ExpandConfig& config, const arrow::RecordBatch& input,
                                   ExpandCursor& cursor, uint64_t limit) {
  const auto empty = [&]() -> Result<BatchPtr> {
    return as_execution(rel::concat_batches(config.schema, {}));
  };
  if (limit == 0 || input.num_rows() == 0) return empty();
  if (config.source_column >= static_cast<size_t>(input.num_columns())) {
    return fail(KwError::execution("Expand source column index " +
                                   std::to_string(config.source_column) + " out of range (" +
                                   std::to_string(input.num_columns()) + " input columns)"));
  }
  KW_ASSIGN_OR_RETURN(const auto* sources,
                      u64_at(input, static_cast<int>(config.source_column)));
  KW_ASSIGN_OR_RETURN(auto adjacency,
                      config.adjacency->adjacency_for(config.rel_type_name, config.direction));
  std::vector<ExpandRecord> records;
  const auto rows = static_cast<uint64_t>(input.num_rows());
  // Clearing the seen edges here makes the duplicate check apply to a single input row: two rows
  // with the same source node each get all its edges.
  const auto next_row = [&] {
    ++cursor.row;
    cursor.position = 0;
    cursor.seen_edges.clear();
  };
  while (cursor.row < rows && records.size() < limit) {
    const auto row = static_cast<int64_t>(cursor.row);
    // A null source gives no output row, and neither does a node without an adjacency entry.
    if (sources->IsNull(row)) {
      next_row();
      continue;
    }
    const auto it = adjacency->find(sources->Value(row));
    if (it == adjacency->end()) {
      next_row();
      continue;
    }
    const auto& list = it->second;
    while (cursor.position < list.size() && records.size() < limit) {
      const auto [edge, neighbour] = list[cursor.position++];
      // When both directions are followed, an edge listed twice for the same node gives one row.
      // The set lives in the cursor, so this also holds when the limit splits the list between two
      // calls.
      if (config.direction == kDirBoth && !cursor.seen_edges.insert(edge).second) continue;
      records.push_back({cursor.row, edge, neighbour});
    }
    // Moves on even when the limit was reached exactly at the end of the list. If that was the
    // last row, the caller sees the batch finished without another call.
    if (cursor.position >= list.size()) next_row();
  }
  if (records.empty()) return empty();

  auto edge_keys = std::make_shared<storage::KeySet>();
  auto node_keys = std::make_shared<storage::KeySet>();
  for (const auto& r : records) {
    edge_keys->insert(r.edge);
    node_keys->insert(r.node);
  }
  // The permit covers only the storage read and is given back right after it. When none is
  // granted, the gathered records are dropped although the cursor has passed them, so the
  // expansion cannot be resumed from there.
  std::optional<ReadPermit> permit;
  if (config.cancel != nullptr) {
    permit = config.cancel->try_acquire();
    if (!permit) return empty();
  }
  auto edge_batches = storage::read_edges_by_ids(config.dir, config.rel_type_name,
                                                 config.mode != 0, edge_keys);
  permit.reset();
  if (!edge_batches) return fail(KwError::execution(edge_batches.error().to_string()));
  if (edge_batches->empty()) {
    return fail(KwError::execution("Expand: edge scan returned no batches"));
  }
  KW_ASSIGN_OR_RETURN(auto edges, concat_or_empty((*edge_batches)[0]->schema(), *edge_batches));
  // Columns are taken by position: the edge id at 3, the edge uuid at 0 and, further down, the
  // node id at 1. A change to the column order of the storage reads has to be followed here.
  KW_ASSIGN_OR_RETURN(const auto* edge_ids, u64_at(*edges, 3));
  if (edges->column(0)->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*edges->column(0)->type()).byte_width() !=
          16) {
    return fail(KwError::execution("Expand: edge_uuid column is not FixedSizeBinary(16)"));
  }
  // The read is by key set, so its rows need not come in record order, and several records may
  // share one node. The maps from id to row restore the match.
  std::unordered_map<uint64_t, uint64_t> edge_row;
  for (int64_t i = 0; i < edges->num_rows(); ++i) {
    if (!edge_ids->IsNull(i)) edge_row[edge_ids->Value(i)] = static_cast<uint64_t>(i);
  }

  if (config.cancel != nullptr) {
    permit = config.cancel->try_acquire();
    if (!permit) return empty();
  }
  auto node_batches = storage::read_nodes_by_ids(config.dir, node_keys);
  permit.reset();
  if (!node_batches) return fail(KwError::execution(node_batches.error().to_string()));
  if (node_batches->empty()) return empty();
  KW_ASSIGN_OR_RETURN(auto nodes, concat_or_empty((*node_batches)[0]->schema(), *node_batches));
  KW_ASSIGN_OR_RETURN(const auto* node_ids, u64_at(*nodes, 1));
  std::unordered_map<uint64_t, uint64_t> node_row;
  for (int64_t i = 0; i < nodes->num_rows(); ++i) {
    if (!node_ids->IsNull(i)) node_row[node_ids->Value(i)] = static_cast<uint64_t>(i);
  }

  // These four lists grow together, one entry per record; the columns taken through them line up
  // only because of that.
  std::vector<uint32_t> input_idx, edge_idx, node_idx;
  std::vector<storage::EntityUuid> uuids;
  input_idx.reserve(records.size());
  edge_idx.reserve(records.size());
  node_idx.reserve(records.size());
  uuids.reserve(records.size());
  const auto& edge_uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*edges->column(0));
  for (const auto& r : records) {
    const auto e = edge_row.find(r.edge);
    if (e == edge_row.end()) {
      // An id in the adjacency that storage does not return stops the query with an error, since
      // skipping the record would silently lose a row.
      return fail(KwError::execution("Expand: adjacency entry references unknown edge_id " +
                                     std::to_string(r.edge)));
    }
    const auto n = node_row.find(r.node);
    if (n == node_row.end()) {
      return fail(KwError::execution("Expand reached unknown destination node_id " +
                                     std::to_string(r.node)));
    }
    KW_ASSIGN_OR_RETURN(auto in_row, row_index_u32(r.row));
    KW_ASSIGN_OR_RETURN(auto e_row, row_index_u32(e->second));
    KW_ASSIGN_OR_RETURN(auto n_row, row_index_u32(n->second));
    if (edge_uuids.IsNull(static_cast<int64_t>(e->second))) {
      return fail(KwError::execution("Expand: edge_id " + std::to_string(r.edge) +
                                     " has a null edge_uuid"));
    }
    storage::EntityUuid uuid{};
    std::copy_n(edge_uuids.GetValue(static_cast<int64_t>(e->second)), 16, uuid.begin());
    uuids.push_back(uuid);
    input_idx.push_back(in_row);
    edge_idx.push_back(e_row);
    node_idx.push_back(n_row);
  }
  KW_ASSIGN_OR_RETURN(auto in_take, u32_array(input_idx));
  KW_ASSIGN_OR_RETURN(auto edge_take, u32_array(edge_idx));
  KW_ASSIGN_OR_RETURN(auto node_take, u32_array(node_idx));
  // The columns must be appended in the order of the configured schema: input, edge, edge
  // properties, node.
  KW_ASSIGN_OR_RETURN(auto columns, take_columns(input, in_take));
  KW_ASSIGN_OR_RETURN(auto edge_columns, take_columns(*edges, edge_take));
  columns.insert(columns.end(), edge_columns.begin(), edge_columns.end());
  if (config.edge_prop_count > 0) {
    arrow::FieldVector prop_fields;
    // The property fields are found by position, right after the columns gathered so far: with 5
    // input columns, 4 edge columns and 2 properties they are fields 9 and 10.
    const size_t first = columns.size();
    for (size_t i = 0; i < config.edge_prop_count; ++i) {
      if (first + i >= static_cast<size_t>(config.schema->num_fields())) break;
      prop_fields.push_back(config.schema->field(static_cast<int>(first + i)));
    }
    // `uuids` is in record order, so these columns already fit the output rows and need no take.
    KW_ASSIGN_OR_RETURN(auto props, read_edge_property_columns(config.rel_type_name, config.dir,
                                                               prop_fields, uuids));
    columns.insert(columns.end(), props.begin(), props.end());
  }
  KW_ASSIGN_OR_RETURN(auto node_columns, take_columns(*nodes, node_take));
  columns.insert(columns.end(), node_columns.begin(), node_columns.end());
  return make_batch(config.schema, static_cast<int64_t>(records.size()), std::move(columns));
}

// The properties are built from the member `config_`, because the parameter has been moved from by
// then. This relies on `config_` being declared before `props_`.
ExpandExec::ExpandExec(rel::ExecPlanPtr input, ExpandConfig config)
    : input_(std::move(input)), config_(std::move(config)),
      props_(single_partition_properties(config_.schema)) {}

std::shared_ptr<const ExpandExec> ExpandExec::from_node(const plan::ExpandNode& node,
                                                        rel::ExecPlanPtr input,
                                                        AdjacencyProviderPtr adjacency,
                                                        uint32_t ordinal) {
  ExpandConfig config;
  config.ordinal = ordinal;
  config.rel_type_name = node.rel_type_name;
  config.dir = node.dir;
  config.mode = static_cast<uint8_t>(node.mode);
  config.direction = direction_byte(node.direction);
  config.schema = node.schema()->to_arrow();
  config.adjacency = std::move(adjacency);
  const auto& input_schema = *node.input.schema();
  // Looked up with the qualifier of the source variable, since several variables in the input can
  // each have a `node_id` column.
  config.source_column =
      input_schema.index_of(var_qualifier(node.src_var.value), "node_id").value_or(0);
  config.input_width = input_schema.size();
  config.edge_prop_count = node.edge_prop_count;
  return std::make_shared<ExpandExec>(std::move(input), std::move(config));
}

rel::RelResult<rel::ExecPlanPtr> ExpandExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.empty()) {
    return rel::rel_fail(rel::EngineError::internal("ExpandExec needs one child"));
  }
  // Copying the whole step keeps its fetch, demand and cancel cell; only the input is replaced.
  auto copy = std::make_shared<ExpandExec>(*this);
  copy->input_ = std::move(children[0]);
  return copy;
}

rel::ExecPlanPtr ExpandExec::with_fetch(std::optional<size_t> limit) const {
  auto copy = std::make_shared<ExpandExec>(*this);
  copy->fetch_ = limit;
  return copy;
}

// Sets the first demand and the cancel cell together. The cell is shared, not copied, so later
// copies of the step and the streams they open all watch the same one.
std::shared_ptr<const ExpandExec> ExpandExec::with_demand(uint64_t batch_size,
                                                          std::shared_ptr<DemandCell> cell) const {
  auto copy = std::make_shared<ExpandExec>(*this);
  copy->demand_batch_ = batch_size;
  copy->config_.cancel = std::move(cell);
  return copy;
}

rel::RelResult<rel::StreamPtr> ExpandExec::execute(size_t partition,
                                                   rel::TaskContextPtr context) const {
  if (auto st = rel::check_single_partition(*this,
      partition); !st) return rel::rel_fail(st.error());
  auto child = rel::execute_stream(input_, context);
  if (!child) return rel::rel_fail(child.error());
  const uint64_t batch_size = context->batch_size();
  // The smaller of the two wins: a demand of 8 under a batch size of 1024 starts at 8, while one
  // of 4096 starts at 1024.
  const uint64_t demand =
      demand_batch_ && *demand_batch_ <= batch_size ? *demand_batch_ : batch_size;
  return std::make_unique<ExpandStream>(std::move(*child), config_, fetch_, demand, batch_size);
}

// The cache status is asked for at each call, so the same step may print differently once its
// adjacency has been loaded.
std::string ExpandExec::explain_line(rel::DisplayFormat) const {
  return "ExpandExec: rel=" + config_.rel_type_name +
         ", dir=" + std::string(direction_arrow(config_.direction)) + ", adjacency=" +
         std::string(cache_status_word(
             config_.adjacency->cache_status(config_.rel_type_name, config_.direction))) +
         ", fetch=" + optional_text(fetch_ ? std::optional<uint64_t>(*fetch_) : std::nullopt,
             "all") +
         ", demand_batch=" + optional_text(demand_batch_, "all") +
         ", cancel=" + (config_.cancel != nullptr ? "guarded" : "none");
}

std::string ExpandExec::debug_text() const {
  // An unset value prints as None and a fetch of 10 as Some(10).
  const auto some = [](const auto& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
  };
  return "ExpandExec { rel: " + config_.rel_type_name +
         ", dir: " + std::string(direction_debug(config_.direction)) + ", fetch: " + some(fetch_) +
         ", demand_batch: " + some(demand_batch_) + " }";
}

}  // namespace kw::exec
