// The transaction journal: one atomically replaced record per transaction, phase by phase.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contract/error.h"
#include "storage/project/ids.h"
#include "storage/project/machine_files.h"
#include "storage/records/generation_manifest.h"
#include "storage/records/journal_record.h"

namespace kw::storage {

std::filesystem::path journal_path(const std::filesystem::path& root,
                                   const Uuid& transaction_uuid);

// Replaces the journal through a scratch file beside it (".atomicwrite" + six characters)
// and, except for the STAGED and VALIDATED records, flushes the transactions
// directory. The records' own
// `read_journal_record` reads it back.
// The record replaced goes to `retired` when one is given, else to the removal helper at once.
Status write_transaction_journal(const std::filesystem::path& path, const JournalRecord& record,
                                 RetiredFiles* retired = nullptr);

// The same in two steps, so a record can be written and flushed together with other files and
// put in place later: `commit_transaction_journal` flushes the prepared record (a no-op when it
// was flushed already), renames it over the journal and flushes the directory as above.
struct PreparedJournal {
  PreparedReplacement replacement;
  std::filesystem::path path;
  JournalPhase phase = JournalPhase::kPreparing;
};
Result<PreparedJournal> prepare_transaction_journal(const std::filesystem::path& path,
                                                    const JournalRecord& record);
Status commit_transaction_journal(PreparedJournal& prepared, RetiredFiles* retired = nullptr);
// The same, the directory's flush (where the phase needs one) added to `directory_flush` for the
// caller to wait for before anything that depends on the record.
Status commit_transaction_journal(PreparedJournal& prepared, RetiredFiles* retired,
                                  FlushGroup& directory_flush);
// Only a missing file reads as none; every other failure is reported.
Result<std::optional<JournalRecord>> read_journal_if_present(const std::filesystem::path& path);

JournalRecord begin_journal_record(const Uuid& transaction_uuid, const Uuid& generation_uuid,
                                   const std::optional<Uuid>& parent_generation_uuid,
                                   JournalPhase phase, std::string request_fingerprint,
                                   std::string operation_fingerprint,
                                   const std::vector<ParticipantDescriptor>& participants,
                                   std::optional<std::string> manifest_sha256,
                                   std::optional<RevertJournalExtension> revert);

struct PublishedRevert {
  RevertJournalExtension revert;
  Uuid transaction_uuid{};
  Uuid generation_uuid{};
  Sha256Digest manifest_sha256{};
};
Result<std::optional<PublishedRevert>> find_published_revert_journal(
    const std::filesystem::path& root, const Uuid& transaction_uuid);

KwError identity_conflict_error(const Uuid& transaction_uuid, const Uuid& generation_uuid);
KwError published_manifest_mismatch_error();
KwError published_digest_missing_error();

}  // namespace kw::storage
