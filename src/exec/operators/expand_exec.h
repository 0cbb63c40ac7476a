#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <arrow/array/array_primitive.h>
#include <arrow/type_fwd.h>

#include "exec/adjacency/adjacency_csr.h"
#include "exec/adjacency/adjacency_map.h"
#include "exec/demand/demand_cell.h"
#include "exec/operator_common.h"
#include "relational/physical/execution_plan.h"

namespace kw::plan {
class ExpandNode;
}

namespace kw::exec {

// The stored columns an expansion produces after its input's, in output order: edge table
// columns, then the edge property columns, then node table columns.
struct ExpandColumns {
  std::vector<std::string> edge;
  std::vector<std::string> node;
};

// What one expansion step reads.
struct ExpandConfig {
  std::string rel_type_name;
  std::filesystem::path dir;
  uint8_t mode = 0;
  uint8_t direction = kDirOut;
  std::shared_ptr<arrow::Schema> schema;
  AdjacencyProviderPtr adjacency;
  size_t source_column = 0;
  uint64_t edge_prop_count = 0;
  size_t input_width = 0;
  std::shared_ptr<DemandCell> cancel;
  uint32_t ordinal = 0;  // names the operator in the demand statistics
  // None: every column of the edge and node tables.
  std::optional<ExpandColumns> columns;
  // Rows are only produced for destinations carrying every label type id, and for
  // relationships other than the one in each of these input columns (kNoColumn: unresolved).
  std::vector<uint32_t> dst_labels;
  std::vector<size_t> distinct_columns;
  // Whether every distinct column holds dense relationship ids (compared without the edge
  // table) rather than identities.
  bool distinct_by_id = false;
};

inline constexpr size_t kNoColumn = SIZE_MAX;

// Rows of a table found by id.
struct IndexedRows {
  BatchPtr batch;
  const arrow::UInt64Array* ids = nullptr;
  bool dense = false;      // row p holds id p + 1
  bool ascending = false;  // ids strictly ascending
  std::vector<std::pair<uint64_t, uint32_t>> sorted;  // otherwise: (id, row) by id
  std::optional<uint64_t> row_of(uint64_t id) const {
    if (dense && ids != nullptr) {
      if (id >= 1 && id <= static_cast<uint64_t>(ids->length())) return id - 1;
      return std::nullopt;
    }
    return search(id);
  }
  // The row of `id` when the ids are not dense.
  std::optional<uint64_t> search(uint64_t id) const;
};

// The batches as one, indexed by the UInt64 column at `id_column`; null ids find nothing and of
// two rows with one id the later wins.
Result<IndexedRows> index_rows(const std::vector<BatchPtr>& batches, int id_column);

// The edge and node tables one expansion stream has read, each once.
struct ExpandTables {
  std::optional<IndexedRows> edges;
  std::optional<IndexedRows> nodes;
  std::vector<uint8_t> dst_ok;  // per node row, with destination labels: it carries them all
  bool dst_all = false;         // every node row carries them: no destination is tested
  AdjacencyLists adjacency;  // read once per stream as well
  // Attached columns: their rows, and per node row the row holding its node_uuid (or -1).
  BatchPtr attached;
  // Shared with the key match kept for the attached plan's rows (never null once attached).
  std::shared_ptr<const std::optional<std::vector<int64_t>>> attached_match;
  const std::vector<int64_t>* attached_rows = nullptr;
};

// Rows of another plan keyed by node_uuid, added to each row by its destination as a left join
// on that key adds them; when the plan repeats a key the join itself runs instead.
struct AttachedColumns {
  relational::ExecPlanPtr plan;
  size_t key = 0;
  relational::ExecPlanPtr join;
};

// Where the expansion of one input batch stands.
// Where an expansion of one input batch stands: the input row and the position in its source's
// list. It stops where the stop row and position are reached (none: at the batch's end).
struct ExpandCursor {
  uint64_t row = 0;
  uint64_t position = 0;
  uint64_t stop_row = UINT64_MAX;
  uint64_t stop_position = 0;
};

// The destination node table as the expansion reads it, indexed by node_id, with the label mask
// in `tables` when the step has destination labels; null when there is no node table.
Result<const IndexedRows*> expand_node_rows(const ExpandConfig& config, ExpandTables& tables);

// At most `limit` output rows from the batch, resuming at the cursor.
Result<BatchPtr> emit_expand_batch(const ExpandConfig& config, const arrow::RecordBatch& input,
                                   ExpandCursor& cursor, uint64_t limit,
                                   ExpandTables* tables = nullptr);

// One relationship hop from a bound source node, streamed in bounded batches.
class ExpandExec final : public relational::ExecutionPlan {
 public:
  ExpandExec(relational::ExecPlanPtr input, ExpandConfig config);
  // `ordinal` names the operator in the demand statistics.
  static std::shared_ptr<const ExpandExec> from_node(const plan::ExpandNode& node,
                                                     relational::ExecPlanPtr input,
                                                     AdjacencyProviderPtr adjacency,
                                                     uint32_t ordinal = 0);

  std::string name() const override { return "ExpandExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  std::vector<relational::ExecPlanPtr> children() const override {
    if (attached_) return {input_, attached_->plan};
    return {input_};
  }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  std::string debug_text() const;

  std::optional<size_t> fetch() const override { return fetch_; }
  relational::ExecPlanPtr with_fetch(std::optional<size_t> limit) const override;
  bool benefits_from_input_partitioning() const override { return false; }

  std::shared_ptr<const ExpandExec> with_demand(uint64_t batch_size,
                                                std::shared_ptr<DemandCell> cell) const;
  // The expansion producing `join`'s rows itself: `join` is a left join of this expansion's
  // rows with `attached.plan` on the destination's node_uuid, with the schema `schema`.
  std::shared_ptr<const ExpandExec> with_attached(AttachedColumns attached,
                                                  std::shared_ptr<arrow::Schema> schema) const;
  const std::optional<AttachedColumns>& attached() const { return attached_; }
  std::optional<uint64_t> demand_batch() const { return demand_batch_; }
  const std::shared_ptr<DemandCell>& cancel() const { return config_.cancel; }
  const ExpandConfig& config() const { return config_; }

 private:
  relational::ExecPlanPtr input_;
  ExpandConfig config_;
  std::shared_ptr<const relational::PlanProperties> props_;
  std::optional<size_t> fetch_;
  std::optional<uint64_t> demand_batch_;
  std::optional<AttachedColumns> attached_;
};

}  // namespace kw::exec
