// The transaction-time reads over one generation: the epistemic snapshot at a cutoff, and the
// valid-time interpretation of its assertions. Each is a function of the generation it is
// given, so one caller's reads never mix two generations.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "storage/project/generation_handle.h"

namespace kw::api {

inline constexpr std::string_view kValidTimePolicyKey = "knotwright.valid_time.policy";
inline constexpr std::string_view kValidTimePolicy = "half-open/1";
inline constexpr std::string_view kBaseSnapshotUnchangedKey = "knotwright.base_snapshot_unchanged";

// The sealed snapshot of the generation's knowledge families at `transaction_cutoff`.
Result<std::shared_ptr<arrow::RecordBatch>> epistemic_snapshot_at(
    const storage::GenerationHandle& generation, int64_t transaction_cutoff);

// The assertions of the snapshot at `transaction_cutoff`, in the order of its rows, failing as
// the snapshot would; taken from the kept snapshot when there is one, and kept in turn.
Result<std::shared_ptr<const std::vector<Uuid>>> epistemic_assertions_at(
    const storage::GenerationHandle& generation, int64_t transaction_cutoff);

// One row per assertion row of the snapshot at `transaction_cutoff`, judged at `valid_time` by
// the validity event in force at the cutoff, with one fingerprint over the whole table.
Result<std::shared_ptr<arrow::RecordBatch>> valid_time_at(
    const storage::GenerationHandle& generation, int64_t transaction_cutoff, int64_t valid_time);

// A test seam: when set, runs between the valid-time read of the validity events and that of
// the snapshot.
void set_valid_time_read_hook(std::function<void()> hook);

}  // namespace kw::api
