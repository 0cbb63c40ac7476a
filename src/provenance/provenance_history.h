// The provenance history of a generation: lineage rows joined with their events, selected by
// subject and operation, and one page of them as an Arrow table.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "provenance/provenance_records.h"

namespace kw::provenance {

inline constexpr std::string_view kHistoryContractId = "provenance_history";
inline constexpr std::string_view kHistoryContractVersion = "1";

using EventIndex = std::unordered_map<Uuid, const ProvenanceEvent*>;

// Whether the lineage row belongs to the history asked for: its subject is `subject_uuid` (when
// given) and its event belongs to `operation_uuid` (when given). The event index is consulted
// only for rows that pass the subject test, and only with an operation filter; a row whose
// event is not indexed belongs to no operation.
bool provenance_history_filter(const std::optional<Uuid>& subject_uuid,
                               const std::optional<Uuid>& operation_uuid, const EventIndex& events,
                               const LineageRecord& record);

// The twelve history columns without metadata.
const std::shared_ptr<arrow::Schema>& provenance_history_schema();

// One page: each row joined with its event, under the history schema with the contract keys
// and, when given, `knotwright.next_page_token`. A row whose event is not indexed fails with
// "dangling provenance history event" (KW_VALIDATION).
Result<std::shared_ptr<arrow::RecordBatch>> provenance_history_page(
    const EventIndex& events, std::span<const LineageRecord* const> rows,
    const std::optional<std::string>& next_page_token);

}  // namespace kw::provenance
