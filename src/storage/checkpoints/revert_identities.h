// The identities of a checkpoint revert: its request digest and the UUIDs derived from it, the
// checks of its reason and of a replay, and its receipt rebuilt from the journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "storage/checkpoints/checkpoint_receipt.h"
#include "storage/records/generation_manifest.h"
#include "storage/records/journal_record.h"

namespace kw::storage {

Sha256Digest revert_request_digest(const Uuid& operation_uuid, std::string_view name,
                                   const Uuid& checkpoint_uuid, const Uuid& source_generation_uuid,
                                   const Sha256Digest& source_manifest_sha256,
                                   std::string_view reason, const std::optional<Uuid>& actor_uuid);
Uuid derive_revert_transaction_uuid(const Uuid& operation_uuid);
Uuid derive_restored_generation_uuid(const Uuid& revert_transaction_uuid, const Uuid& checkpoint_uuid,
                                     const Uuid& source_generation_uuid,
                                     const Sha256Digest& source_manifest_sha256,
                                     const Uuid& prior_current_generation_uuid, int64_t restored_at,
                                     const Sha256Digest& revert_request_digest);
Uuid derive_restoration_transition_uuid(const Uuid& operation_uuid,
                                        const Sha256Digest& revert_request_digest);

// The reason without surrounding Unicode white space, 1 to 1024 bytes.
Result<std::string> validate_revert_reason(std::string_view reason);

struct RevertRequest {
  std::string name;
  std::string reason;
  Uuid operation_uuid;
  std::optional<Uuid> actor_uuid;
};

// Same operation, name, trimmed reason and actor as the stored extension, or the conflict.
Status check_revert_replay(const RevertRequest& validated, const RevertJournalExtension& stored);
Result<Uuid> parse_revert_journal_uuid(std::string_view text);
Result<CheckpointReceipt> receipt_from_revert_journal(std::string_view name,
                                                      const Uuid& operation_uuid,
                                                      const RevertJournalExtension& extension,
                                                      const Uuid& published_generation_uuid);
// "parquet", "arrow" or "json" exactly; anything else is a corrupt checkpoint source.
Result<ParticipantEncoding> parse_checkpoint_participant_encoding(std::string_view encoding);

}  // namespace kw::storage
