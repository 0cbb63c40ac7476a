// What the checkpoint list and the checkpoint diffs share: diff scopes and details, the page
// window over "kw-page-v2" tokens with its cursor digest, the bindings tokens are tied to, the
// contract tables with their metadata, and the receipt and list tables themselves.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "invocation/page_tokens.h"
#include "storage/checkpoints/checkpoint_receipt.h"
#include "storage/records/checkpoint_registry.h"

namespace kw::api {

enum class CheckpointDiffScope : uint8_t {
  kSummary = 0,
  kGraph = 1,
  kOntology = 2,
  kConfiguration = 3,
  kCapabilities = 4,
  kProvenance = 5,
  kKnowledge = 6,
  kEpistemic = 7,
  kAll = 8,
};
enum class CheckpointDiffDetail : uint8_t { kSummary = 0, kRecords = 1 };

std::optional<CheckpointDiffScope> parse_checkpoint_diff_scope(std::string_view name);
std::optional<CheckpointDiffDetail> parse_checkpoint_diff_detail(std::string_view name);
// Summary and all match every participant; the others their own scope name exactly.
bool scope_matches(CheckpointDiffScope scope, std::string_view participant_scope);

inline constexpr std::string_view kCheckpointListOperation = "checkpoint-list";
inline constexpr std::string_view kCheckpointDiffRecordsOperation = "checkpoint-diff-records";
inline constexpr std::string_view kCheckpointDiffSummaryOperation = "checkpoint-diff-summary";

// SHA-256 of "knotwright-page-last-sort-tuple/1" and each component behind its 64-bit length.
Sha256Digest sort_tuple_digest(std::span<const std::string_view> components);

// The half-open row range of the requested page over a result whose rows have the given sort
// tuple digests, checking the token against the operation, its bindings and its cursor.
Result<invocation::PageWindow> resolve_diff_page_window(std::string_view operation,
                                                        const Uuid& request_binding,
                                                        const invocation::PageRequest& page,
                                                        const Uuid& page_binding,
                                                        std::span<const Sha256Digest> row_digests);
// The continuation token of a window that ends before the last row, else nothing.
std::optional<std::string> next_page_token(std::string_view operation, const Uuid& request_binding,
                                           const Uuid& page_binding, uint32_t limit,
                                           const invocation::PageWindow& window,
                                           std::span<const Sha256Digest> row_digests);

// The same over `total` ordered rows whose digests are asked for one at a time: only the row
// before the window (to check the token's cursor) and the window's last row (for the next
// token), so a caller need not digest, or even order, every row of the result.
using RowDigestAt = std::function<Result<Sha256Digest>(uint64_t row)>;
Result<invocation::PageWindow> resolve_diff_page_window(std::string_view operation,
                                                        const Uuid& request_binding,
                                                        const invocation::PageRequest& page,
                                                        const Uuid& page_binding, uint64_t total,
                                                        const RowDigestAt& digest_at);
Result<std::optional<std::string>> next_page_token(std::string_view operation,
                                                   const Uuid& request_binding,
                                                   const Uuid& page_binding, uint32_t limit,
                                                   const invocation::PageWindow& window,
                                                   uint64_t total, const RowDigestAt& digest_at);

// Changes with any create or delete: the active records' UUIDs and created revisions in order.
Uuid list_page_binding_uuid(std::span<const storage::CheckpointRecord> active);
// The one request binding of the list: it takes no request arguments.
Uuid checkpoint_list_request_binding();
Uuid diff_request_binding_uuid(const std::optional<std::string>& from_checkpoint,
                               const std::optional<std::string>& to_checkpoint,
                               CheckpointDiffScope scope, CheckpointDiffDetail detail);
Uuid diff_page_binding_uuid(const Uuid& from_checkpoint, const Sha256Digest& from_manifest,
                            const Uuid& to_checkpoint, const Sha256Digest& to_manifest);

// A batch whose schema carries the contract id, version "1" and the token when given.
Result<std::shared_ptr<arrow::RecordBatch>> build_contract_batch(
    std::string_view contract_id, const std::vector<std::shared_ptr<arrow::Field>>& fields,
    const std::vector<std::shared_ptr<arrow::Array>>& columns,
    const std::optional<std::string>& token);
Status append_optional_digest(arrow::FixedSizeBinaryBuilder& builder,
                              const std::optional<Sha256Digest>& digest);
KwError arrow_error_as_execution(const arrow::Status& status);
KwError checkpoint_parquet_error(const arrow::Status& status);

// Contract "checkpoint_receipt": one row, never a token.
std::shared_ptr<arrow::RecordBatch> build_checkpoint_receipt(const storage::CheckpointReceipt& receipt);
// Contract "checkpoint": one row per record, in the given order.
Result<std::shared_ptr<arrow::RecordBatch>> build_checkpoint_list_table(
    std::span<const storage::CheckpointRecord> records, const std::optional<std::string>& token);

}  // namespace kw::api
