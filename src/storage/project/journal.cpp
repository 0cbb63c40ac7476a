#include "storage/project/journal.h"

#include <cerrno>

#include "storage/project/file_io.h"
#include "storage/project/machine_files.h"
#include "storage/project/project_checks.h"

namespace kw::storage {

namespace fs = std::filesystem;

fs::path journal_path(const fs::path& root, const UuidBytes& transaction_uuid) {
  return root / "transactions" / (uuid_text(transaction_uuid) + ".json");
}

Status write_journal_record(const fs::path& path, const JournalRecord& record) {
  KW_ASSIGN_OR_RETURN(const std::string bytes, encode_project_record(record));
  KW_TRY(replace_file_atomically(path, bytes));
  return sync_directory(path.parent_path());
}

Result<JournalRecord> read_journal_record(const fs::path& path) {
  const auto st = stat_no_follow(path);
  if (!st) return fail(KwError::storage(st.error().text));
  if (entry_kind(*st) != EntryKind::kFile || static_cast<uint64_t>(st->st_size) > kJournalReadLimit) {
    return fail(corrupt("transaction journal is invalid"));
  }
  auto bytes = read_bounded_file(path, kJournalReadLimit);
  if (!bytes) {
    if (bytes.error().code == 0) return fail(corrupt("transaction journal is invalid"));
    return fail(KwError::storage(bytes.error().text));
  }
  auto record = decode_journal_record(*bytes);
  if (!record) return fail(corrupt("transaction journal is not canonical JSON"));
  KW_ASSIGN_OR_RETURN(const std::string encoded, encode_project_record(*record));
  const bool fields_ok =
      record->format == "knotwright-transaction" && record->format_version == 1 &&
      is_lower_hex64(record->request_fingerprint) &&
      (!record->operation_fingerprint || is_lower_hex64(*record->operation_fingerprint));
  if (encoded != *bytes || !fields_ok) return fail(corrupt("transaction journal is not canonical"));
  return std::move(*record);
}

Result<std::optional<JournalRecord>> read_journal_if_present(const fs::path& path) {
  const auto st = stat_no_follow(path);
  if (!st && st.error().code == ENOENT) return std::optional<JournalRecord>();
  KW_ASSIGN_OR_RETURN(JournalRecord record, read_journal_record(path));
  return std::optional<JournalRecord>(std::move(record));
}

JournalRecord begin_journal_record(const UuidBytes& transaction_uuid,
                                   const UuidBytes& generation_uuid,
                                   const std::optional<UuidBytes>& parent_generation_uuid,
                                   JournalPhase phase, std::string request_fingerprint,
                                   std::string operation_fingerprint,
                                   const std::vector<ParticipantDescriptor>& participants,
                                   std::optional<std::string> manifest_sha256,
                                   std::optional<RevertJournalExtension> revert) {
  JournalRecord record;
  record.format = "knotwright-transaction";
  record.format_version = 1;
  record.transaction_uuid = uuid_text(transaction_uuid);
  record.generation_uuid = uuid_text(generation_uuid);
  if (parent_generation_uuid) record.parent_generation_uuid = uuid_text(*parent_generation_uuid);
  record.phase = phase;
  record.request_fingerprint = std::move(request_fingerprint);
  record.operation_fingerprint = std::move(operation_fingerprint);
  for (const auto& p : participants) record.participant_paths.push_back(p.relative_path);
  record.generation_manifest_sha256 = std::move(manifest_sha256);
  record.revert = std::move(revert);
  return record;
}

Result<std::optional<PublishedRevert>> find_published_revert_journal(
    const fs::path& root, const UuidBytes& transaction_uuid) {
  const fs::path path = journal_path(root, transaction_uuid);
  if (!stat_follow(path)) return std::optional<PublishedRevert>();
  KW_ASSIGN_OR_RETURN(const JournalRecord record, read_journal_record(path));
  if (!record.revert || record.phase != JournalPhase::kPublished) {
    return std::optional<PublishedRevert>();
  }
  const auto generation = parse_uuid_any_form(record.generation_uuid);
  if (!generation) return fail(corrupt("published journal has an invalid generation UUID"));
  if (!record.generation_manifest_sha256 || !is_lower_hex64(*record.generation_manifest_sha256)) {
    return fail(corrupt("published journal has an invalid manifest digest"));
  }
  PublishedRevert out;
  out.revert = *record.revert;
  out.transaction_uuid = transaction_uuid;
  out.generation_uuid = *generation;
  out.manifest_sha256 = *parse_sha256_hex(*record.generation_manifest_sha256);
  return std::optional<PublishedRevert>(std::move(out));
}

KwError identity_conflict_error(const UuidBytes& transaction_uuid, const UuidBytes& generation_uuid) {
  return KwError::project(ProjectErrorCode::kIdempotencyConflict,
                          "transaction_uuid=" + uuid_text(transaction_uuid) +
                              " generation_uuid=" + uuid_text(generation_uuid) +
                              " phase=PREPARING committed=false cause=identity_conflict");
}

KwError published_manifest_mismatch_error() {
  return corrupt("published transaction manifest does not match its journal");
}

KwError published_digest_missing_error() {
  return corrupt("published transaction journal has no valid manifest digest");
}

}  // namespace kw::storage
