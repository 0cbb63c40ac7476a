#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <arrow/type_fwd.h>

#include "exec/adjacency/adjacency_csr.h"
#include "exec/adjacency/adjacency_map.h"
#include "exec/operator_common.h"
#include "relational/physical/execution_plan.h"

namespace kw::plan {
class VarLenExpandNode;
}

namespace kw::exec {

struct VarLenConfig {
  std::string rel_type_name;
  std::filesystem::path dir;
  uint8_t mode = 0;
  uint8_t direction = kDirOut;
  std::shared_ptr<arrow::Schema> schema;
  AdjacencyProviderPtr adjacency;
  size_t source_column = 0;
  uint16_t min_hops = 1;
  std::optional<uint16_t> max_hops;
  size_t threads = 1;  // walking the source rows
  bool rels = true;     // the last column lists each path's relationships
  // The destination's node table columns by name; none: every column in stored order.
  std::optional<std::vector<std::string>> node_columns;
};

// One emitted path: its input row, its last node and its relationships in order.
struct PathRecord {
  uint64_t row = 0;
  uint64_t destination = 0;
  std::vector<uint64_t> edges;
};

struct EdgeRecord {
  std::optional<std::string> rel_type;
  storage::EntityUuid edge_uuid{};
  storage::EntityUuid src_uuid{};
  storage::EntityUuid dst_uuid{};
};
using EdgeRecordMap = std::unordered_map<uint64_t, EdgeRecord>;

// The paths from the non-null sources of a batch, a few at a time: no relationship twice in a
// path, hop counts within the bounds. Paths come out as a breadth-first walk would list them
// (every path of one hop count, row by row, before any longer one), found by a depth-first walk
// to each hop count in turn, so what is held is one path, not a level of them. A relationship
// listed twice in one node's list (a self-loop seen from both ends) is followed once.
class PathWalker {
 public:
  PathWalker(const VarLenConfig& config, std::shared_ptr<const arrow::UInt64Array> sources,
             AdjacencyLists adjacency);
  // Appends up to `limit` paths; false when the walk has ended and none was added.
  Result<bool> next_paths(size_t limit, std::vector<PathRecord>& out);

 private:
  struct Frame {
    uint64_t node;
    size_t next;  // the next entry of the node's list to try
  };
  static constexpr size_t kLinearTrail = 16;
  bool took(uint64_t edge) const;
  void push(uint64_t edge, uint64_t node);
  void pop();

  uint8_t direction_;
  std::optional<uint16_t> max_hops_;
  std::shared_ptr<const arrow::UInt64Array> sources_;
  AdjacencyLists adjacency_;
  uint32_t depth_;  // the hop count walked to
  int64_t row_ = 0;
  uint64_t current_row_ = 0;
  bool found_ = false;  // some path reached depth_
  bool done_ = false;
  std::vector<Frame> frames_;
  std::vector<uint64_t> edges_;
  std::unordered_set<uint64_t> taken_;
};

// The input rows and the walk over them.
struct VarLenWalk {
  BatchPtr batch;  // null without input
  std::unique_ptr<PathWalker> walker;
};
Result<VarLenWalk> open_var_len(const VarLenConfig& config, const BatchVector& input);

Result<std::vector<uint32_t>> map_destination_rows(
    const std::vector<PathRecord>& paths, const std::unordered_map<uint64_t, uint32_t>& rows);
Result<ArrayPtr> build_edge_list_column(const VarLenConfig& config,
                                        const std::vector<PathRecord>& paths,
                                        const EdgeRecordMap& records);

// The output rows of some paths of the walk over `batch`.
Result<BatchPtr> var_len_batch(const VarLenConfig& config, const arrow::RecordBatch& batch,
                               const std::vector<PathRecord>& paths);

class VarLenExpandExec final : public relational::ExecutionPlan {
 public:
  VarLenExpandExec(relational::ExecPlanPtr input, VarLenConfig config);
  static std::shared_ptr<const VarLenExpandExec> from_node(const plan::VarLenExpandNode& node,
                                                           relational::ExecPlanPtr input,
                                                           AdjacencyProviderPtr adjacency);

  std::string name() const override { return "VarLenExpandExec"; }
  const std::shared_ptr<const relational::PlanProperties>& properties() const override {
    return props_;
  }
  std::vector<relational::ExecPlanPtr> children() const override { return {input_}; }
  relational::RelResult<relational::ExecPlanPtr> with_new_children(
      std::vector<relational::ExecPlanPtr> children) const override;
  relational::RelResult<relational::StreamPtr> execute(
      size_t partition, relational::TaskContextPtr context) const override;
  std::string explain_line(relational::DisplayFormat format) const override;
  std::string debug_text() const;
  const VarLenConfig& config() const { return config_; }

 private:
  relational::ExecPlanPtr input_;
  VarLenConfig config_;
  std::shared_ptr<const relational::PlanProperties> props_;
};

}  // namespace kw::exec
