/*
 * Builds, writes and reads the record that tells recovery how far a transaction got. Writing has
 * two steps: the encoded record goes into a scratch file, then it is flushed and moved over the
 * journal, and the record's phase decides whether the directory is flushed too.
 * `write_transaction_journal` does both steps at once, while callers that batch their flushes use
 * them separately. Reading treats a missing journal as an ordinary answer, and a published revert
 * is looked up through its own stricter function.
 */
#include "storage/project/journal.h"

#include <cerrno>

#include "storage/project/file_io.h"
#include "storage/project/machine_files.h"
#include "storage/project/project_checks.h"
#include "storage/project/storage_errors.h"

namespace kw::storage {

namespace fs = std::filesystem;

fs::path journal_path(const fs::path& root, const Uuid& transaction_uuid) {
  return root / "transactions" / (uuid_text(transaction_uuid) + ".json");
}

// The journal itself is untouched until the commit; a prepared record that is dropped instead
// removes its scratch file. The phase is carried along because the commit no longer has the
// record.
Result<PreparedJournal> prepare_transaction_journal(const fs::path& path,
                                                    const JournalRecord& record) {
  KW_ASSIGN_OR_RETURN(const std::string bytes, encode_project_record(record));
  KW_ASSIGN_OR_RETURN(PreparedReplacement replacement, PreparedReplacement::write(path, bytes));
  return PreparedJournal{std::move(replacement), path, record.phase};
}

namespace {

// Recovery settles STAGED and VALIDATED exactly as PREPARING, whose record is already durable,
// so losing their rename to a crash changes nothing; the DURABLE record flushes the directory
// before CURRENT can name the generation. A PUBLISHED record is written once CURRENT is
// durable: a crash that loses its rename leaves DURABLE, which recovery settles as published
// from CURRENT's history, as it does for a writer killed just before this rename.
bool directory_flush_needed(JournalPhase phase) {
  // PREPARING and DURABLE give true. The test names the exceptions, so a phase added to the enum
  // gets the flush unless it is listed here.
  return phase != JournalPhase::kStaged && phase != JournalPhase::kValidated &&
         phase != JournalPhase::kPublished;
}

}  // namespace

// On success the new record is in place, but where its phase needs the directory flush, the rename
// is durable only after the caller has waited for `directory_flush`. For the other phases the
// group is left as it was.
Status commit_transaction_journal(PreparedJournal& prepared, RetiredFiles* retired,
                                  FlushGroup& directory_flush) {
  KW_TRY(prepared.replacement.flush());
  // Collects the replaced file when the caller gave no list; it lasts until this function returns.
  RetiredFiles now;
  KW_TRY(prepared.replacement.commit_freeing_later(retired != nullptr ? *retired : now));
  if (!directory_flush_needed(prepared.phase)) return ok();
  if (auto added = directory_flush.add_directory(prepared.path.parent_path()); !added) {
    return fail(storage_error_from_io(added.error()));
  }
  return ok();
}

// Waits for the directory flush itself. An error from that last step comes after the rename, so a
// failure here does not mean the former record is still in place.
Status commit_transaction_journal(PreparedJournal& prepared, RetiredFiles* retired) {
  KW_TRY(prepared.replacement.flush());
  RetiredFiles now;
  KW_TRY(prepared.replacement.commit_freeing_later(retired != nullptr ? *retired : now));
  if (!directory_flush_needed(prepared.phase)) return ok();
  return sync_machine_directory(prepared.path.parent_path());
}

Status write_transaction_journal(const fs::path& path, const JournalRecord& record,
                                 RetiredFiles* retired) {
  KW_ASSIGN_OR_RETURN(PreparedJournal prepared, prepare_transaction_journal(path, record));
  return commit_transaction_journal(prepared, retired);
}

Result<std::optional<JournalRecord>> read_journal_if_present(const fs::path& path) {
  // Only ENOENT counts as absent. A look refused with EACCES gives false, so the read below runs
  // and its error is reported. Links are not followed, so a dangling one is not taken for a
  // missing journal.
  const auto absent = [&] {
    const auto st = stat_no_follow(path);
    return !st && st.error().code == ENOENT;
  };
  if (absent()) return std::optional<JournalRecord>();
  auto record = read_journal_record(path);
  // Removed by its writer since the look (a journal nobody replays goes once published).
  if (!record && absent()) return std::optional<JournalRecord>();
  // The file is still there, so the failure belongs to its content or its access and is passed on
  // unchanged.
  if (!record) return fail(std::move(record.error()));
  return std::optional<JournalRecord>(std::move(*record));
}

// Fills a record in memory and writes nothing. An absent parent, manifest digest or revert stays
// unset in the record.
JournalRecord begin_journal_record(const Uuid& transaction_uuid,
                                   const Uuid& generation_uuid,
                                   const std::optional<Uuid>& parent_generation_uuid,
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
  // Just the relative paths are kept, in the order of `participants`; their digests and lengths
  // are not copied.
  for (const auto& p : participants) record.participant_paths.push_back(p.relative_path);
  record.generation_manifest_sha256 = std::move(manifest_sha256);
  record.revert = std::move(revert);
  return record;
}

// Gives an empty result for a journal that is no revert or is not yet PUBLISHED, and an error for
// a published revert whose UUID or digest cannot be used.
Result<std::optional<PublishedRevert>> find_published_revert_journal(
    const fs::path& root, const Uuid& transaction_uuid) {
  const fs::path path = journal_path(root, transaction_uuid);
  if (!stat_follow(path)) return std::optional<PublishedRevert>();
  KW_ASSIGN_OR_RETURN(const JournalRecord record, read_journal_record(path));
  // A revert still at DURABLE counts as none here, even though its extension is already recorded.
  if (!record.revert || record.phase != JournalPhase::kPublished) {
    return std::optional<PublishedRevert>();
  }
  const auto generation = Uuid::parse(record.generation_uuid);
  if (!generation) return fail(corrupt("published journal has an invalid generation UUID"));
  // This check must stay ahead of the unconditional dereference of `parse_sha256_hex` below, which
  // relies on the text having been accepted here.
  if (!record.generation_manifest_sha256 || !is_digest_hex(*record.generation_manifest_sha256)) {
    return fail(corrupt("published journal has an invalid manifest digest"));
  }
  PublishedRevert out;
  out.revert = *record.revert;
  out.transaction_uuid = transaction_uuid;
  out.generation_uuid = *generation;
  out.manifest_sha256 = *parse_sha256_hex(*record.generation_manifest_sha256);
  return std::optional<PublishedRevert>(std::move(out));
}

// Only the two UUIDs vary: the phase and committed parts are fixed text and are not read from any
// journal.
KwError identity_conflict_error(const Uuid& transaction_uuid, const Uuid& generation_uuid) {
  return KwError::project(ProjectErrorCode::kIdempotencyConflict,
                          "transaction_uuid=" + uuid_text(transaction_uuid) +
                              " generation_uuid=" + uuid_text(generation_uuid) +
                              " phase=PREPARING committed=false cause=identity_conflict");
}

// For a digest that is present but disagrees; the next function covers one that is absent or
// malformed. Both are reported as corruption.
KwError published_manifest_mismatch_error() {
  return corrupt("published transaction manifest does not match its journal");
}

KwError published_digest_missing_error() {
  return corrupt("published transaction journal has no valid manifest digest");
}

}  // namespace kw::storage
