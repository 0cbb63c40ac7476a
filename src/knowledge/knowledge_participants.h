// The participant codec of the knowledge tables (one record batch to Parquet bytes and back),
// the contract check of a committed participant, and the result frame of the knowledge reads.
#pragma once

#include <arrow/type_fwd.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/table_spec.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication_request.h"

namespace kw::knowledge {

inline constexpr std::string_view kNextPageTokenKey = "knotwright.next_page_token";

// The batch as a Parquet participant of its knowledge table, the schema stored in the file.
Result<storage::StagedParticipant> write_participant_parquet(
    const KnowledgeTableSpec& spec, const std::shared_ptr<arrow::RecordBatch>& batch);

// The committed participant of the knowledge table, grown by `batch` as one more row
// group: the committed row groups are carried byte for byte and one footer lists them all, so a
// write encodes the rows it adds, not the whole table. The caller guarantees the rows follow the
// committed ones in the table's order. None when the file already holds `kAppendedRowGroups`
// row groups (it is then staged whole, which compacts it) or does not end like a Parquet file.
inline constexpr int kAppendedRowGroups = 64;
Result<std::optional<storage::StagedParticipant>> append_participant_parquet(
    const KnowledgeTableSpec& spec, const storage::LoadedParticipant& committed,
    const std::shared_ptr<arrow::RecordBatch>& batch);

// Every record batch of one committed participant, in file order; unreadable bytes are
// "invalid knowledge parquet: ..." (KW_VALIDATION).
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_participant_batches(
    std::string_view bytes);

// "unsupported knowledge participant contract" (KW_SCHEMA_MISMATCH) unless the participant has
// the registered table's versions, its schema fingerprint and the encoding "parquet".
Status check_knowledge_participant_contract(const storage::LoadedParticipant& participant,
                                            std::string_view table);

// One table of a record family as its loader reads it: the table name and the family's encoder
// run on no records, which gives the batch of a table stored with zero rows.
struct FamilyTable {
  std::string_view table;
  std::function<KnowledgeResult<std::shared_ptr<arrow::RecordBatch>>()> encode_empty;
};

// The batches of each table of one family, in the order of its tables.
using FamilyBatches = std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>;

// The committed batches of a family whose tables live in `capability_id` (required at version
// 1). None when the generation has none of the tables (the family was never written); when it
// has only some, `incomplete_message` (KW_SCHEMA_MISMATCH). Every participant passes the
// contract check before any is read; a zero-row participant is not read at all.
Result<std::optional<FamilyBatches>> load_family_batches(
    const storage::GenerationHandle& generation, std::string_view capability_id,
    std::span<const FamilyTable> tables, std::string_view incomplete_message);

// The batches as one batch of `schema`; none gives an empty batch.
Result<std::shared_ptr<arrow::RecordBatch>> concat_result_batches(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
    const std::shared_ptr<arrow::Schema>& schema);

// The batch under its schema with `knotwright.next_page_token` added when a token is given.
Result<std::shared_ptr<arrow::RecordBatch>> attach_next_page_token(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::optional<std::string>& token);

}  // namespace kw::knowledge
