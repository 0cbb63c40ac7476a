// The transaction journal: one atomically replaced record per transaction, phase by phase.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contract/error.h"
#include "storage/project/ids.h"
#include "storage/project/project_records.h"

namespace kw::storage {

inline constexpr uint64_t kJournalReadLimit = 1048576;

std::filesystem::path journal_path(const std::filesystem::path& root,
                                   const UuidBytes& transaction_uuid);

Status write_journal_record(const std::filesystem::path& path, const JournalRecord& record);
Result<JournalRecord> read_journal_record(const std::filesystem::path& path);
// Only a missing file reads as none; every other failure is reported.
Result<std::optional<JournalRecord>> read_journal_if_present(const std::filesystem::path& path);

JournalRecord begin_journal_record(const UuidBytes& transaction_uuid, const UuidBytes& generation_uuid,
                                   const std::optional<UuidBytes>& parent_generation_uuid,
                                   JournalPhase phase, std::string request_fingerprint,
                                   std::string operation_fingerprint,
                                   const std::vector<ParticipantDescriptor>& participants,
                                   std::optional<std::string> manifest_sha256,
                                   std::optional<RevertJournalExtension> revert);

struct PublishedRevert {
  RevertJournalExtension revert;
  UuidBytes transaction_uuid{};
  UuidBytes generation_uuid{};
  Sha256Digest manifest_sha256{};
};
Result<std::optional<PublishedRevert>> find_published_revert_journal(
    const std::filesystem::path& root, const UuidBytes& transaction_uuid);

KwError identity_conflict_error(const UuidBytes& transaction_uuid, const UuidBytes& generation_uuid);
KwError published_manifest_mismatch_error();
KwError published_digest_missing_error();

}  // namespace kw::storage
