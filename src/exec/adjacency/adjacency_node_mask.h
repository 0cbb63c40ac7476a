// Which node ids the node table holds and which of them carry a set of labels, as bits by id:
// what an expansion tests at every destination it reaches, read once per node file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "contract/error.h"

namespace arrow {
class RecordBatch;
}

namespace kw::storage {
struct FileIdentity;
}

namespace kw::exec {

// Per row of a node table: whether its `type_ids` hold every label, as the filter
// `array_has(type_ids, label)` of each would keep it.
Result<std::vector<uint8_t>> label_mask(const arrow::RecordBatch& nodes,
                                        const std::vector<uint32_t>& labels);

struct NodeLabelMask {
  bool table = false;  // a node table exists
  // Dense ids: one bit per id below `limit`. Otherwise `ids` ascending, `carries_at` beside.
  bool dense = false;
  uint64_t limit = 0;
  std::vector<uint64_t> present;
  std::vector<uint64_t> labelled;
  std::vector<uint64_t> ids;
  std::vector<uint8_t> carries_at;
  // Every id in [first, last] is held, no other is, and each carries the labels.
  bool whole_range = false;
  uint64_t first = 0;
  uint64_t last = 0;
  // Every row holds an id no other row holds and a list of labels: the rows a filter on the
  // labels keeps are then exactly the ids that carry them.
  bool one_row_per_id = false;
  uint64_t carrying = 0;  // ids that carry the labels

  bool has(uint64_t id) const;
  bool carries(uint64_t id) const;
  uint64_t bytes() const;
};
using NodeLabelMaskPtr = std::shared_ptr<const NodeLabelMask>;

// The mask of `labels` (every one of them; none: every node) over topology/nodes.parquet below
// `root`, kept beside the decoded file while the file is unchanged. Of two rows with one id the
// later wins; a null id is held by no row.
Result<NodeLabelMaskPtr> node_label_mask(const std::filesystem::path& root,
                                         const std::vector<uint32_t>& labels);
// The same over the rows of a node table already read from the file of `identity`.
Result<NodeLabelMaskPtr> node_label_mask(
    const storage::FileIdentity& identity,
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& nodes,
    const std::vector<uint32_t>& labels);

}  // namespace kw::exec
