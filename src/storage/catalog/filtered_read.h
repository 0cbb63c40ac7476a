#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/catalog/parquet_reading.h"

namespace kw::storage {

using KeySet = std::unordered_set<uint64_t>;

// Which file a keyed read addresses; only node files may be read by position.
enum class KeyKind : uint8_t { kNode, kEdge };

enum class ScanStrategy : uint8_t { kDense = 0, kPruned = 1, kFullScan = 2 };

// What one filtered read decoded, for demand statistics.
struct ScanPlan {
  uint64_t row_groups_total = 0;
  uint64_t row_groups_selected = 0;
  uint64_t pages_total = 0;     // dense only
  uint64_t pages_selected = 0;  // dense only
  uint64_t rows_selected = 0;   // dense only
  uint64_t dense_rejected = 0;
  uint64_t dense_retried = 0;
  uint8_t strategy = 0;
  bool operator==(const ScanPlan&) const = default;
};

// Told what each read did. Implementations must be safe to call from any thread.
class ScanObserver {
 public:
  virtual ~ScanObserver() = default;
  virtual void scan_started(KeyKind kind) = 0;
  virtual void rows_scanned(KeyKind kind, uint64_t rows) = 0;
  virtual void scan_finished(KeyKind kind, uint64_t rows_returned, bool full_scan) = 0;
  virtual void scan_abandoned(KeyKind kind) = 0;
  virtual void scan_planned(KeyKind kind, const ScanPlan& plan) = 0;
};

// The rows of one Parquet file whose UInt64 `key_column` is in `keys` (not empty), in file
// order. Chooses a whole-file scan for large key sets, row-group pruning by statistics, or —
// for a node file whose metadata proves ids 1..n in row order — selection by position.
Result<BatchList> filtered_read(const std::filesystem::path& path,
                                const std::shared_ptr<arrow::Schema>& expected_schema,
                                const std::string& key_column,
                                const std::shared_ptr<const KeySet>& keys, KeyKind kind,
                                const std::shared_ptr<ScanObserver>& observer, bool allow_dense);

// The rows of decoded batches whose UInt64 `key_column` is in `keys`, batch by batch; one empty
// batch of `expected_schema` when there is no batch.
Result<BatchList> filter_batches_by_keys(const BatchList& batches,
                                         const std::shared_ptr<arrow::Schema>& expected_schema,
                                         const std::string& key_column, const KeySet& keys);

}  // namespace kw::storage
